// The vendor command layer on both transports: records and setup packets,
// piece sizes, address encoding, erases, pauses, retries and what the
// progress counter counts.
#include <numeric>

#include "devlib_fixture.h"

namespace vk::devlib::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Checks the exact stream of requests that flash, register, raw, erase and boot mode calls put on
// each transport. One fixture connects through the driver and the other through WinUSB; both clear
// the records and the progress count at the end of SetUp, so a test sees only its own traffic.
// ClearRecords does not touch the progress count, which keeps adding up inside a test until
// rmGetProgress(1). Payloads come from this helper, whose neighbouring bytes differ, so misplaced
// pieces show up when the flash is compared.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed = 1) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

class DriverVendor : public DevlibTest {
 protected:
  void SetUp() override {
    DevlibTest::SetUp();
    // Has to come before the connection, which runs through the driver opened here. A failed
    // ASSERT in SetUp also keeps the test body from running.
    ASSERT_EQ(rmInitialize(), 1);
    device = PlugNormal(bench::BuildFirmware(SmallBanks(0x01, 0xFF, 0x0100, 0x0200)));
    ASSERT_EQ(rmConnect(0x1234, 0x5678, nullptr, nullptr, 0, 0), 1);
    ASSERT_EQ(rmIsMonitoring(), 1);
    // Connecting makes requests of its own, so count and records are cleared last.
    rmGetProgress(1);
    ClearRecords();
  }
  bench::DeviceId device = 0;
};

TEST_F(DriverVendor, FlashWriteAndReadInPiecesOf64WithTheAddressEncoded) {
  // The write below asks for no erase, so the flash is blanked behind the library's back first.
  ASSERT_TRUE(bench.EraseFlashRaw(device));
  auto data = Pattern(130);
  ASSERT_EQ(rmTransferFlash(1, 0x12345, data.data(), 130, EraseNone), 1);
  auto reqs = api.VendorRequests();
  ASSERT_EQ(reqs.size(), 3u);
  const std::uint32_t lengths[] = {64, 64, 2};
  // The low 16 bits of the address go into the value and the bits above into the high byte of the
  // index: 0x12345 gives 0x2345 and 0x0100. Each piece then adds 0x40.
  const std::uint16_t values[] = {0x2345, 0x2385, 0x23C5};
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_TRUE(reqs[i].record);
    EXPECT_EQ(reqs[i].input.size(), bench::kNativeVendorRequestSize);
    EXPECT_EQ(reqs[i].record->kind, 3);
    EXPECT_EQ(reqs[i].record->request, 3);
    EXPECT_EQ(reqs[i].record->direction, 1);
    EXPECT_EQ(reqs[i].record->index, 0x0100);
    EXPECT_EQ(reqs[i].record->value, values[i]);
    EXPECT_EQ(reqs[i].record->length, lengths[i]);
  }
  EXPECT_EQ(reqs[2].data, std::vector<std::uint8_t>(data.begin() + 128, data.end()));
  EXPECT_THAT(Sleeps(), ElementsAre(2u, 2u, 2u));  // 2 ms after every piece
  EXPECT_EQ(rmGetProgress(0), 130u);
  ClearRecords();
  std::vector<std::uint8_t> back(130, 0);
  ASSERT_EQ(rmTransferFlash(0, 0x12345, back.data(), 130, EraseNone), 1);
  EXPECT_EQ(back, data);
  reqs = api.VendorRequests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].record->request, 4);
  EXPECT_EQ(reqs[0].record->direction, 0);
  // 130 written plus 130 read; reads and writes share one count.
  EXPECT_EQ(rmGetProgress(0), 260u);
}

TEST_F(DriverVendor, ARecordCarriesThisProcessesBufferAddress) {
  auto reqs = std::vector<IoctlCall>{};
  std::uint8_t b[4] = {1, 2, 3, 4};
  ASSERT_EQ(rmTransferFlash(1, 0x20000, b, 4, EraseNone), 1);
  reqs = api.VendorRequests();
  ASSERT_EQ(reqs.size(), 1u);
  // The record holds an address, so its size follows the pointer size of the process: 24 bytes
  // against 16.
  if (sizeof(void*) == 8) {
    ASSERT_EQ(reqs[0].input.size(), 24u);
    EXPECT_EQ(std::vector<std::uint8_t>(reqs[0].input.begin() + 12, reqs[0].input.begin() + 16),
              (std::vector<std::uint8_t>{0, 0, 0, 0}));  // reserved
  } else {
    ASSERT_EQ(reqs[0].input.size(), 16u);
  }
  EXPECT_NE(reqs[0].record->buffer, 0u);
  EXPECT_EQ(reqs[0].data, (std::vector<std::uint8_t>{1, 2, 3, 4}));
}

// One flash write and the sector erases it must cause. The high byte of index carries the address
// bits above 16, the low byte is 2 for a sector erase: 0x23000 gives value 0x3000 and index
// 0x0202.
struct EraseCase {
  std::uint32_t address;
  std::uint32_t length;
  std::vector<std::uint16_t> values;  // wValue of each sector erase
  std::uint16_t index;
};

TEST_F(DriverVendor, SectorEraseCountDependsOnTheLengthOnly) {
  // The length is rounded up to sectors of 4096, so 4097 bytes take two erases. The second case
  // runs from 0x10800 to 0x117FF but erases only the sector at 0x10000. It relies on the first
  // case, which left the next sector blank except for its first byte; that byte is 1, and the
  // pattern puts a 1 there again, since 2048 * 7 is a multiple of 256. Keep this order.
  const EraseCase cases[] = {
      {0x10000, 4097, {0x0000, 0x1000}, 0x0102},
      {0x10800, 4096, {0x0000}, 0x0102},
      {0x23000, 1, {0x3000}, 0x0202},
  };
  for (const auto& c : cases) {
    ClearRecords();
    auto data = Pattern(c.length);
    ASSERT_EQ(rmTransferFlash(1, c.address, data.data(), c.length, EraseSectors), 1);
    std::vector<std::uint16_t> erased;
    int statusPolls = 0;
    for (const auto& r : api.VendorRequests()) {
      if (r.record->request == 5) {
        erased.push_back(r.record->value);
        EXPECT_EQ(r.record->index, c.index);
        EXPECT_EQ(r.record->length, 0u);
      }
      if (r.record->request == 6) {
        ++statusPolls;
        EXPECT_EQ(r.record->length, 1u);
        EXPECT_EQ(r.record->direction, 0);
      }
    }
    EXPECT_EQ(erased, c.values);
    // Every erase is followed by at least one status request; how many more depends on the
    // simulated erase time.
    EXPECT_GE(statusPolls, static_cast<int>(c.values.size()));
    EXPECT_EQ(Flash(device, c.address, c.length), data);
  }
  // Erases and status polls are not counted.
  EXPECT_EQ(rmGetProgress(0), 4097u + 4096u + 1u);
}

TEST_F(DriverVendor, EraseStatusIsPolledEvery10Ms) {
  ASSERT_EQ(EraseSector(0x30000), 1);
  auto reqs = api.VendorRequests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].record->request, 5);
  for (std::size_t i = 1; i < reqs.size(); ++i) EXPECT_EQ(reqs[i].record->request, 6);
  // One 10 ms wait for each status request and none for the erase request itself, hence the minus
  // one.
  EXPECT_EQ(Sleeps(), std::vector<std::uint32_t>(reqs.size() - 1, 10u));
  // The bench's 45 ms sector erase is seen busy a few times, then idle.
  EXPECT_GE(reqs.size() - 1, 4u);
}

TEST_F(DriverVendor, StuckEraseFailsTheWriteInsteadOfHanging) {
  bench::FaultPlan plan;
  plan.eraseNeverEnds = true;
  bench.SetFaults(device, plan);
  EXPECT_EQ(EraseSector(0x30000), 0);
  std::size_t polls = 0;
  // The comparison adds 1 for a status request and 0 for anything else.
  for (const auto& r : api.VendorRequests()) polls += r.record->request == 6;
  // Without this bound the polling would never end, because the simulated erase stays busy for
  // good.
  EXPECT_EQ(polls, EraseStatusPollLimit);

  ClearRecords();
  std::uint8_t b[16] = {};
  EXPECT_EQ(rmTransferFlash(1, 0x30000, b, 16, EraseSectors), 0);
  for (const auto& r : api.VendorRequests()) EXPECT_NE(r.record->request, 3);  // nothing was programmed
  // The chip erase gives up on a device that stays busy as well.
  EXPECT_EQ(rmEraseFlash(), 0);
}

TEST_F(DriverVendor, ChipErasePollsUntilIdle) {
  ASSERT_EQ(rmEraseFlash(), 1);
  auto reqs = api.VendorRequests();
  ASSERT_GE(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].record->request, 5);
  // Index 1 marks the chip erase, where a sector erase has 2 in the low byte. No address is
  // carried.
  EXPECT_EQ(reqs[0].record->index, 1);
  EXPECT_EQ(reqs[0].record->value, 0);
  EXPECT_EQ(reqs.back().record->request, 6);
  EXPECT_EQ(Flash(device, 0, 0x80000), std::vector<std::uint8_t>(0x80000, 0xFF));
}

TEST_F(DriverVendor, AFailedPieceEndsTheTransferAtOnce) {
  int n = 0;
  // Only the second request fails. If the piece were repeated, the repeat would succeed and more
  // than two requests would be on record. All 200 bytes would have taken four: 64, 64, 64 and 8.
  api.failIoctl = [&n](const IoctlCall& c) { return c.code == IoctlVendorRequest && ++n == 2; };
  auto data = Pattern(200);
  EXPECT_EQ(rmTransferFlash(1, 0x30000, data.data(), 200, EraseNone), 0);
  EXPECT_EQ(api.VendorRequests().size(), 2u);  // no retry, nothing after the failure
  EXPECT_EQ(rmGetProgress(0), 64u);            // only the piece that went through
  EXPECT_EQ(Sleeps().size(), 1u);
}

TEST_F(DriverVendor, RegisterTransfers) {
  std::uint8_t big[17] = {};
  // 16 bytes is the limit, and a longer transfer is refused as a whole, before the driver is
  // called.
  EXPECT_EQ(DriverRegisterTransfer(1, 0x100, big, 17), 0);
  EXPECT_THAT(api.Ioctls(), IsEmpty());

  std::uint8_t v[2] = {0xAB, 0xCD};
  ASSERT_EQ(DriverRegisterTransfer(1, 0x120, v, 2), 1);
  std::uint8_t r[2] = {};
  ASSERT_EQ(DriverRegisterTransfer(0, 0x120, r, 2), 1);
  EXPECT_EQ(r[0], 0xAB);
  EXPECT_EQ(r[1], 0xCD);
  auto reqs = api.VendorRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].record->request, 1);
  EXPECT_EQ(reqs[0].record->index, 0);
  EXPECT_EQ(reqs[0].record->value, 0x120);
  EXPECT_EQ(reqs[1].record->request, 2);
  EXPECT_EQ(rmGetProgress(0), 0u);  // registers are not counted
  EXPECT_THAT(Sleeps(), IsEmpty());
}

TEST_F(DriverVendor, AccessFlashInPiecesOf16) {
  auto data = Pattern(31);
  ASSERT_EQ(rmAccessFlash(1, 3, 0x31000, 0xBEEF, data.data(), 31), 1);
  auto reqs = api.VendorRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].record->length, 16u);
  EXPECT_EQ(reqs[1].record->length, 15u);
  // 0x31000 splits into index 0x0300 and value 0x1000, and the second piece lies 16 bytes further
  // on. The 0xBEEF passed in must not appear.
  EXPECT_EQ(reqs[0].record->index, 0x0300);  // from the address, not the WinUSB wIndex
  EXPECT_EQ(reqs[1].record->value, 0x1010);
  EXPECT_EQ(rmGetProgress(0), 0u);

  ClearRecords();
  // A length of 0 still sends one request (which the device refuses for a flash read).
  EXPECT_EQ(rmAccessFlash(0, 4, 0x31000, 0, nullptr, 0), 0);
  reqs = api.VendorRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].record->length, 0u);
}

TEST_F(DriverVendor, BootModeWritesRegister1C5AndTheDeviceComesBackInRomCode) {
  EXPECT_EQ(rmSetBootMode(1), 1);
  auto reqs = api.VendorRequests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].record->request, 1);
  EXPECT_EQ(reqs[0].record->value, 0x1C5);
  EXPECT_EQ(reqs[0].data, (std::vector<std::uint8_t>{7}));
  // Moves the simulated clock on by three seconds, so the device can leave and return in its new
  // mode before it is looked at.
  bench.AdvanceUs(3'000'000);
  auto st = bench.Status(device);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode, bench::Mode::RomCode);
}

TEST_F(DriverVendor, ProgressResetReturnsZeroAndCountsAfresh) {
  std::uint8_t b[10] = {};
  ASSERT_EQ(rmTransferFlash(0, 0, b, 10, EraseNone), 1);
  // A reset returns the new count, not the 10 bytes moved before it. Reading with 0 changes
  // nothing, so the two reads further down agree.
  EXPECT_EQ(rmGetProgress(1), 0u);
  ASSERT_EQ(rmTransferFlash(0, 0, b, 3, EraseNone), 1);
  EXPECT_EQ(rmGetProgress(0), 3u);
  EXPECT_EQ(rmGetProgress(0), 3u);
}

// Whether a write could have reached a watched range: any flash write
// request sent to one of its bytes counts, also one that failed on its way
// (the device may have programmed it); reads, writes elsewhere and pieces
// never sent do not.
TEST_F(DriverVendor, AWatchedRangeTellsWhetherAWriteRequestReachedIt) {
  struct Case {
    const char* name;
    int write;
    std::uint32_t address;
    std::uint32_t length;
    int failPiece;  // the vendor request that fails (1 the first), 0 none
    int seen;
  };
  const Case cases[] = {
      {"a read of the range", 0, 0x600, 0x100, 0, 0},
      {"a write ending just before it", 1, 0x600, 0x73, 0, 0},
      {"a write starting just after it", 1, 0x673 + 19, 64, 0, 0},
      {"a write of its last byte", 1, 0x673 + 18, 1, 0, 1},
      {"a write over it", 1, 0x600, 0x100, 0, 1},
      {"a write cut off before the piece that reaches it", 1, 0x600, 0x100, 1, 0},
      {"a write whose piece reaching it failed", 1, 0x600, 0x100, 2, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int n = 0;
    api.failIoctl = [&n, &c](const IoctlCall& call) { return call.code == IoctlVendorRequest && ++n == c.failPiece; };
    rmWatchFlashWrites(0x673, 19);
    EXPECT_EQ(rmFlashWritesSeen(), 0);
    auto data = Pattern(c.length);
    rmTransferFlash(c.write, c.address, data.data(), c.length, EraseNone);
    EXPECT_EQ(rmFlashWritesSeen(), c.seen);
  }
  rmWatchFlashWrites(0, 0);
  api.failIoctl = nullptr;
  auto data = Pattern(64);
  ASSERT_EQ(rmTransferFlash(1, 0x640, data.data(), 64, EraseNone), 1);
  EXPECT_EQ(rmFlashWritesSeen(), 0);  // nothing watched
}

TEST_F(DriverVendor, NothingRunsAfterDisconnect) {
  // Only the device connection ends here; the driver opened in SetUp has not been released. The
  // calls must refuse on the missing connection, without reaching the driver.
  rmDisconnect();
  ClearRecords();
  std::uint8_t b[4] = {};
  EXPECT_EQ(rmTransferFlash(0, 0, b, 4, EraseNone), 0);
  EXPECT_EQ(DriverFlashTransfer(0, 0, b, 4, EraseNone), 0);
  EXPECT_EQ(rmAccessFlash(0, 4, 0, 0, b, 4), 0);
  EXPECT_EQ(rmSetBootMode(1), 0);
  EXPECT_EQ(rmEraseFlash(), 0);
  EXPECT_THAT(api.Ioctls(), IsEmpty());
}

class WinUsbVendor : public DevlibTest {
 protected:
  void SetUp() override {
    DevlibTest::SetUp();
    // There is no rmInitialize in this fixture, so no driver handle exists in its tests.
    device = PlugRomCode();
    ASSERT_EQ(rmConnect(0x7A3E, 0x0069, nullptr, nullptr, 0, 0), 2);
    ASSERT_EQ(rmIsMonitoring(), 1);
    rmGetProgress(1);
    ClearRecords();
  }
  // Returns the recorded control transfers with one request number, in order. The name hides the
  // base class's Flash, which reads the device's memory, and the using declaration below brings
  // that one back; the arguments decide which is meant.
  std::vector<ControlCall> Flash(UCHAR request) {
    std::vector<ControlCall> v;
    for (auto& c : api.Controls()) {
      if (c.setup.Request == request) v.push_back(c);
    }
    return v;
  }
  using DevlibTest::Flash;
  bench::DeviceId device = 0;
};

TEST_F(WinUsbVendor, WriteWaits300MsThenSendsPiecesOf16) {
  auto data = Pattern(40);
  ASSERT_EQ(rmTransferFlash(1, 0x12345, data.data(), 40, EraseNone), 1);
  // A single pause before the first piece, where the driver path pauses after each one.
  EXPECT_THAT(Sleeps(), ElementsAre(300u));
  auto c = api.Controls();
  ASSERT_EQ(c.size(), 3u);
  const USHORT lengths[] = {16, 16, 8};
  // The same address split as on the driver, in steps of 0x10: 40 bytes become 16, 16 and 8.
  const USHORT values[] = {0x2345, 0x2355, 0x2365};
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(c[i].setup.RequestType, 0x43);
    EXPECT_EQ(c[i].setup.Request, 3);
    EXPECT_EQ(c[i].setup.Value, values[i]);
    EXPECT_EQ(c[i].setup.Index, 0x0100);
    EXPECT_EQ(c[i].setup.Length, lengths[i]);
  }
  EXPECT_EQ(Flash(device, 0x12345, 40), data);
  EXPECT_EQ(rmGetProgress(0), 40u);

  ClearRecords();
  std::vector<std::uint8_t> back(40);
  ASSERT_EQ(rmTransferFlash(0, 0x12345, back.data(), 40, EraseNone), 1);
  EXPECT_EQ(back, data);
  EXPECT_THAT(Sleeps(), IsEmpty());  // no pause for reads
  // 0xC3 is 0x43 with the top bit set, which in a USB setup packet means device to host.
  for (auto& r : api.Controls()) EXPECT_EQ(r.setup.RequestType, 0xC3);

  ClearRecords();
  std::uint8_t one = 0x5A;
  ASSERT_EQ(rmBurnFlash(1, 0x40000, &one, 1, EraseNone), 1);
  EXPECT_THAT(Sleeps(), ElementsAre(300u));  // even a single byte
}

TEST_F(WinUsbVendor, AFailingPieceIsRepeatedUpTo10Times) {
  int failures = 3;
  // The request number is tested first, so only write pieces use up failures. The first three
  // attempts fail and the fourth passes.
  api.failControl = [&failures](const ControlCall& c) { return c.setup.Request == 3 && failures-- > 0; };
  auto data = Pattern(32);
  ASSERT_EQ(rmBurnFlash(1, 0x50000, data.data(), 32, EraseNone), 1);
  // Three failed attempts and one success for the first piece, then one for the second.
  EXPECT_EQ(Flash(3).size(), 3u + 2u);
  EXPECT_EQ(rmGetProgress(0), 32u);

  // A piece that never goes through: 11 attempts, then 0; it still counts.
  ClearRecords();
  rmGetProgress(1);
  // 0x50000 + 16 has 0x0010 in its low bits, so this hits the second piece alone and the first
  // goes through once.
  api.failControl = [](const ControlCall& c) { return c.setup.Request == 3 && c.setup.Value == 0x0010; };
  EXPECT_EQ(rmBurnFlash(1, 0x50000, data.data(), 32, EraseNone), 0);
  EXPECT_EQ(Flash(3).size(), 1u + 11u);
  EXPECT_EQ(rmGetProgress(0), 32u);

  // A read piece that never goes through is not counted.
  ClearRecords();
  rmGetProgress(1);
  api.failControl = [](const ControlCall& c) { return c.setup.Request == 4 && c.setup.Value == 0x0010; };
  std::vector<std::uint8_t> back(32);
  EXPECT_EQ(rmBurnFlash(0, 0x50000, back.data(), 32, EraseNone), 0);
  EXPECT_EQ(Flash(4).size(), 1u + 11u);
  // Only the first piece. A write would show 32 here, because there a failed piece counts too.
  EXPECT_EQ(rmGetProgress(0), 16u);
}

TEST_F(WinUsbVendor, EraseModes) {
  auto data = Pattern(4097);
  ASSERT_EQ(rmBurnFlash(1, 0x10000, data.data(), 4097, EraseSectors), 1);
  auto erases = Flash(5);
  ASSERT_EQ(erases.size(), 2u);
  EXPECT_EQ(erases[0].setup.RequestType, 0x43);
  EXPECT_EQ(erases[0].setup.Value, 0x0000);
  EXPECT_EQ(erases[1].setup.Value, 0x1000);
  EXPECT_EQ(erases[0].setup.Index, 0x0102);
  // At least one status request for each of the two erases.
  EXPECT_GE(Flash(6).size(), 2u);
  for (auto& s : Flash(6)) EXPECT_EQ(s.setup.RequestType, 0xC3);
  // The pause being last means that all erase polling was over before it. Pausing first would not
  // keep the pieces away from a busy chip.
  EXPECT_EQ(Sleeps().back(), 300u);  // the pause follows the erase
  EXPECT_EQ(DevlibTest::Flash(device, 0x10000, 4097), data);

  // A chip erase over WinUSB is polled until the chip is idle, as a sector
  // erase is: a write sent while it is still erasing would be ignored.
  ClearRecords();
  ASSERT_EQ(rmEraseFlash(), 1);
  auto c = api.Controls();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[0].setup.Request, 5);
  EXPECT_EQ(c[0].setup.Index, 1);
  EXPECT_EQ(c[0].setup.Value, 0);
  EXPECT_EQ(c[0].setup.Length, 0);
  for (std::size_t i = 1; i < c.size(); ++i) EXPECT_EQ(c[i].setup.Request, 6);
  // Read from the device itself: the call may return only once the chip is idle.
  EXPECT_FALSE(bench.Status(device)->eraseBusy);
}

TEST_F(WinUsbVendor, WholeFlashWriteLandsAfterTheChipErase) {
  // 0x3000 bytes make 768 pieces. None is all 0xFF, so every one is sent, and any piece that came
  // too early would be missing in the comparison.
  auto data = Pattern(0x3000);
  ASSERT_EQ(rmBurnFlash(1, 0, data.data(), static_cast<std::uint32_t>(data.size()), EraseWholeFlash), 1);
  EXPECT_EQ(DevlibTest::Flash(device, 0, static_cast<std::uint32_t>(data.size())), data);
}

// After an erase, pieces of only 0xFF are not sent; everything else is, and
// without an erase nothing is skipped.
TEST_F(WinUsbVendor, ErasedPiecesAreNotSentAfterAnErase) {
  std::vector<std::uint8_t> data(64, 0xFF);
  // Byte 20 lies in the piece from 16 to 31, which is why the only write has value 0x0010.
  data[20] = 0x12;  // piece 2 of 4 (16 bytes each) holds a programmed byte
  ASSERT_EQ(rmBurnFlash(1, 0x20000, data.data(), 64, EraseSectors), 1);
  auto writes = Flash(3);
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_EQ(writes[0].setup.Value, 0x0010);
  EXPECT_EQ(rmGetProgress(0), 64u);  // skipped pieces still count as moved
  EXPECT_EQ(DevlibTest::Flash(device, 0x20000, 64), data);
  ClearRecords();
  // Same data, but no erase vouches for the flash being blank, so all four pieces go out.
  ASSERT_EQ(rmBurnFlash(1, 0x20000, data.data(), 64, EraseNone), 1);
  EXPECT_EQ(Flash(3).size(), 4u);
}

TEST_F(WinUsbVendor, RegisterAndAccess) {
  std::uint8_t v[20];
  std::iota(v, v + 20, 1);
  ASSERT_EQ(rmBurnRegister(1, 0x010120, v, 20), 1);
  auto c = api.Controls();
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].setup.Request, 1);
  EXPECT_EQ(c[0].setup.Value, 0x0120);
  // Here the address bits above 16 do reach the index, while the driver's register request has
  // index 0. 20 bytes go as 16 and 4, the second at 0x0130.
  EXPECT_EQ(c[0].setup.Index, 0x0100);
  EXPECT_EQ(c[0].setup.Length, 16);
  EXPECT_EQ(c[1].setup.Value, 0x0130);
  EXPECT_EQ(c[1].setup.Length, 4);
  EXPECT_EQ(rmGetProgress(0), 0u);

  ClearRecords();
  std::uint8_t big[31] = {};
  // 31 bytes are refused before any request is made.
  EXPECT_EQ(rmAccessFlash(0, 4, 0x1000, 0x0000, big, 31), 0);
  EXPECT_THAT(api.Controls(), IsEmpty());
  std::uint8_t small[16] = {};
  // The index is passed as the caller gives it, so the caller has to encode the upper address
  // bits: 0x0200 for 0x21000.
  ASSERT_EQ(rmAccessFlash(0, 4, 0x21000, 0x0200, small, 16), 1);
  c = api.Controls();
  ASSERT_EQ(c.size(), 1u);
  EXPECT_EQ(c[0].setup.RequestType, 0xC3);
  EXPECT_EQ(c[0].setup.Value, 0x1000);
  EXPECT_EQ(c[0].setup.Index, 0x0200);  // the caller's wIndex
  EXPECT_EQ(c[0].setup.Length, 16);
}

TEST_F(WinUsbVendor, BootModeNeedsTheDriverHandleEvenHere) {
  // The device is connected over WinUSB and would take a register write, yet the call returns 0
  // and sends nothing.
  EXPECT_EQ(rmSetBootMode(1), 0);
  EXPECT_THAT(api.Controls(), IsEmpty());
}

TEST_F(WinUsbVendor, EntryChecksWriteTheirDebugLines) {
  std::uint8_t b[4] = {};
  // The size is checked while the device is still connected, so these two lines cannot come from a
  // missing handle.
  EXPECT_EQ(rmBurnFlash(1, 0, b, 0, EraseNone), 0);
  EXPECT_EQ(rmBurnRegister(1, 0, b, 0), 0);
  rmDisconnect();
  EXPECT_EQ(rmBurnFlash(1, 0, b, 4, EraseNone), 0);
  // The handle is printed at full pointer width: 16 zeros in a 64-bit process, 8 in a 32-bit one.
  const std::wstring zero(sizeof(void*) * 2, L'0');
  EXPECT_THAT(Debug(), ElementsAre(L"[Pelu] rmBurnFlash 0 == size\n", L"[Pelu] rmBurnRegister 0 == size\n",
                                   L"[Pelu] rmBurnFlash WinusbHandle:0x" + zero + L" HandlesOpen:0\n"));

  // Open but not answering: the monitor line.
  api.failDescriptor = [](UCHAR type, UCHAR index) { return type == 3 && index == 50; };
  ASSERT_EQ(rmConnect(0x7A3E, 0x0069, nullptr, nullptr, 0, 0), 2);
  ClearRecords();
  EXPECT_EQ(rmBurnRegister(0, 0, b, 4), 0);
  EXPECT_THAT(Debug(), ElementsAre(L"[Pelu] rmBurnRegister !g_bMonitor\n"));
  EXPECT_THAT(api.Controls(), IsEmpty());
}

TEST(NoTransport, TransferFlashWithNeitherTransportIsZero) {
  // No fixture runs before this test, so state left by earlier ones has to be dropped here.
  ResetLibraryStateForTest();
  std::uint8_t b[4] = {};
  EXPECT_EQ(rmTransferFlash(0, 0, b, 4, EraseNone), 0);
  EXPECT_EQ(rmEraseFlash(), 0);
  EXPECT_EQ(rmAccessFlash(0, 4, 0, 0, b, 4), 0);
  EXPECT_EQ(EraseSector(0), 0);
}

}  // namespace
}  // namespace vk::devlib::test
