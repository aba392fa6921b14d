// Burn and verify, the identity block and FAT queries.
#include "devlib_fixture.h"

namespace vk::devlib::test {
namespace {

using ::testing::IsEmpty;

// Runs burns against a bench device, then judges them twice: by the requests recorded on the way
// and by the version the device boots after a replug. Tests connect through the fixture, burn an
// image, inspect the records and flash, and call the replug helper last, because it disconnects.
// Most start from a flash whose bank 1 is current and bank 2 erased, so an update lands in bank 2
// and any failure must leave bank 1 booting. The remaining tests query firmware identity and FAT
// entries from an image buffer or, given a null buffer, from the device.
constexpr std::uint16_t OldVersion = 0x0101;
constexpr std::uint16_t NewVersion = 0x0303;

class Burn : public DevlibTest {
 protected:
  void OpenDriver(const std::vector<std::uint8_t>& flash) {
    ASSERT_EQ(rmInitialize(), 1);
    device = PlugNormal(flash);
    ASSERT_EQ(rmConnect(0x1234, 0x5678, nullptr, nullptr, 0, 0), 1);
    ASSERT_EQ(rmIsMonitoring(), 1);
    // Zeroes the progress count and drops the requests made while connecting, so that later totals
    // and record positions belong to the burn alone.
    rmGetProgress(1);
    ClearRecords();
  }
  int BurnImage(const std::vector<std::uint8_t>& image) {
    return rmBurnFirmware(image.data(), static_cast<std::uint32_t>(image.size()));
  }
  // Plugs the device in again and returns the version it boots (0: ROM-code mode).
  std::uint16_t Replug() {
    // Faults are cleared before plugging in, so the boot depends only on what the flash holds. A
    // hook set in api.failIoctl is not cleared here; a test that must be rid of it resets it
    // itself.
    rmDisconnect();
    bench.Unplug(device);
    bench.ClearFaults(device);
    bench.Plug(device);
    auto st = bench.Status(device);
    EXPECT_TRUE(st);
    return st && st->mode == bench::Mode::Normal ? st->revision : 0;
  }
  // Requests that wrote exactly one byte at `address`.
  std::size_t OneByteWritesAt(std::uint32_t address) {
    std::size_t n = 0;
    for (auto& r : api.VendorRequests()) {
      // The length of 1 keeps out the 64-byte piece that also covers the counter cell during the
      // bank write.
      n += r.record->request == 3 && r.record->length == 1 && r.record->value == AddressValue(address) &&
           r.record->index == AddressIndex(address);
    }
    return n;
  }

  // Counters decide which bank is current: 0x01 against an erased 0xFF makes bank 1 current on the
  // device. In the new image bank 1 wins with 0x02 over 0x01, so its version is the one expected
  // to boot.
  std::vector<std::uint8_t> oldFlash = bench::BuildFirmware(SmallBanks(0x01, 0xFF, OldVersion, 0x0202));
  std::vector<std::uint8_t> newImage = bench::BuildFirmware(SmallBanks(0x02, 0x01, NewVersion, 0x0404));
  bench::DeviceId device = 0;
};

TEST_F(Burn, BankUpdateWritesTheCounterLastAndTheDeviceBootsIt) {
  OpenDriver(oldFlash);
  ASSERT_EQ(BurnImage(newImage), BurnSuccess);

  auto reqs = api.VendorRequests();
  ASSERT_GE(reqs.size(), 2u);
  // Last: the counter (2) written at bank 2 + 0xFF0, then a whole 64-byte
  // piece from it read back three times (the reads must agree).
  const auto& write = reqs[reqs.size() - 4].record;
  EXPECT_EQ(write->request, 3);
  EXPECT_EQ(write->value, 0x8FF0);
  EXPECT_EQ(write->index, 0x0100);
  EXPECT_EQ(reqs[reqs.size() - 4].data, std::vector<std::uint8_t>{0x02});
  for (std::size_t i = reqs.size() - 3; i < reqs.size(); ++i) {
    EXPECT_EQ(reqs[i].record->request, 4);
    EXPECT_EQ(reqs[i].record->value, 0x8FF0);
    EXPECT_EQ(reqs[i].record->length, 64u);
  }
  // While the bank was written its counter position carried 0xFF.
  bool sawCounterPiece = false;
  for (std::size_t i = 0; i + 4 < reqs.size(); ++i) {
    if (reqs[i].record->request == 3 && reqs[i].record->value == 0x8FC0 && reqs[i].record->length == 64) {
      EXPECT_EQ(reqs[i].data[0x30], 0xFF);
      sawCounterPiece = true;
    }
  }
  EXPECT_TRUE(sawCounterPiece);

  auto bank2 = Flash(device, 0x18000, 0x8000);
  std::vector<std::uint8_t> expected(newImage.begin() + 0x10000, newImage.begin() + 0x18000);
  expected[0xFF0] = 0x02;
  EXPECT_EQ(bank2, expected);
  // Header and two counters (reads that agree count once), the counters again
  // before the first erase, write, read-back, counter write and its read-back.
  EXPECT_EQ(rmGetProgress(0), 59u + 2u + 2u + 2u * 0x8000u + 1u + 1u);
  EXPECT_EQ(Replug(), NewVersion);
}

TEST_F(Burn, CompareFailureLeavesTheCounterUnwritten) {
  OpenDriver(oldFlash);
  bench::FaultPlan plan;
  // A cell in the body of bank 2, so the mismatch shows in the read-back before the counter's
  // turn. The counter stays 0xFF and bank 1 remains current.
  plan.stuckAddresses = {0x18123};
  bench.SetFaults(device, plan);
  EXPECT_EQ(BurnImage(newImage), BurnCompareFailed);
  EXPECT_EQ(OneByteWritesAt(0x18FF0), 0u);
  EXPECT_EQ(Replug(), OldVersion);
}

TEST_F(Burn, FailedCounterWriteIsNotASuccess) {
  OpenDriver(oldFlash);
  api.failIoctl = [](const IoctlCall& c) {
    // Matches only the final one-byte write. By then the whole new bank is in flash and verified,
    // yet without its counter it must not boot.
    return c.record && c.record->request == 3 && c.record->length == 1 && c.record->value == 0x8FF0;
  };
  EXPECT_EQ(BurnImage(newImage), BurnWriteFailed);
  EXPECT_EQ(Replug(), OldVersion);
}

TEST_F(Burn, CounterThatDoesNotHoldIsNotASuccess) {
  OpenDriver(oldFlash);
  bench::FaultPlan plan;
  // The bank compare still passes, because this cell is expected to hold 0xFF at that point. Only
  // the read-back after the counter write can reveal the fault.
  plan.stuckAddresses = {0x18FF0};  // the counter cell itself won't program
  bench.SetFaults(device, plan);
  EXPECT_EQ(BurnImage(newImage), BurnCompareFailed);
  EXPECT_EQ(Replug(), OldVersion);
}

TEST_F(Burn, WriteAndReadFailures) {
  OpenDriver(oldFlash);
  int n = 0;
  // n goes up only for write requests, since the earlier conditions short-circuit. The 100th lies
  // well inside the bank, which takes 0x8000 / 64 = 512 pieces.
  api.failIoctl = [&n](const IoctlCall& c) { return c.record && c.record->request == 3 && ++n == 100; };
  EXPECT_EQ(BurnImage(newImage), BurnWriteFailed);
  // 0x9000 stands for 0x19000, inside bank 2 and away from the header and both counters, so the
  // plan is read normally and the failure falls in the read-back. The hook fails every attempt, so
  // reading again cannot help.
  api.failIoctl = [](const IoctlCall& c) { return c.record && c.record->request == 4 && c.record->value == 0x9000; };
  EXPECT_EQ(BurnImage(newImage), BurnReadFailed);
  api.failIoctl = nullptr;
  EXPECT_EQ(Replug(), OldVersion);
}

TEST_F(Burn, PlainImageToADeviceWithoutHeaderErasesTheWholeFlash) {
  bench::FirmwareSpec flash;
  flash.fatHeader = false;
  flash.startMarker = "XQ";
  flash.plain.id = bench::MakeIdentity(0x1234, 0x5678, OldVersion);
  OpenDriver(bench::BuildFirmware(flash));

  bench::FirmwareSpec img;
  img.fatHeader = false;
  img.startMarker = "XQ";  // bootable as it lies in flash
  img.plain.size = 0x1000;
  img.plain.id = bench::MakeIdentity(0x1234, 0x5678, NewVersion);
  auto image = bench::BuildFirmware(img);
  ASSERT_EQ(image.size(), 4096u);
  ASSERT_EQ(BurnImage(image), BurnSuccess);

  auto reqs = api.VendorRequests();
  std::size_t chipErases = 0, sectorErases = 0, written = 0;
  for (auto& r : reqs) {
    // Index 1 marks an erase of the whole chip; other index values are counted as sector erases.
    if (r.record->request == 5) (r.record->index == 1 ? chipErases : sectorErases)++;
    if (r.record->request == 3) written += r.record->length;
  }
  EXPECT_EQ(chipErases, 1u);
  EXPECT_EQ(sectorErases, 0u);
  // A one-byte counter write would make this 4097.
  EXPECT_EQ(written, 4096u);  // no counter write
  EXPECT_EQ(Flash(device, 0, 4096), image);
  EXPECT_EQ(Flash(device, 4096, 16), std::vector<std::uint8_t>(16, 0xFF));
  EXPECT_EQ(Replug(), NewVersion);
}

TEST_F(Burn, ImageBankBeyondTheImageEndIsFilledWithFF) {
  OpenDriver(oldFlash);
  auto spec = SmallBanks(0x02, 0x01, NewVersion, 0x0404);
  // The image ends 0x4000 bytes into bank 1, which runs from 0x10000 to 0x18000. The counter at
  // offset 0xFF0 is still inside, and the missing 0x4000 bytes must read as erased flash.
  spec.imageSize = 0x14000;  // bank 1 is only half inside
  auto image = bench::BuildFirmware(spec);
  ASSERT_EQ(BurnImage(image), BurnSuccess);
  auto bank2 = Flash(device, 0x18000, 0x8000);
  EXPECT_TRUE(std::equal(image.begin() + 0x10000, image.end(), bank2.begin()));
  EXPECT_EQ(std::vector<std::uint8_t>(bank2.begin() + 0x4000, bank2.end()), std::vector<std::uint8_t>(0x4000, 0xFF));
}

TEST_F(Burn, NotRunWithoutImageDriverOrConnection) {
  OpenDriver(oldFlash);
  std::uint8_t b = 0;
  EXPECT_EQ(rmBurnFirmware(&b, 0), BurnNotRun);
  EXPECT_THAT(api.Ioctls(), IsEmpty());
  rmDisconnect();
  EXPECT_EQ(BurnImage(newImage), BurnNotRun);
  FirmwareInfo info;
  // Even a query answered from an image in memory returns 0 once disconnected.
  EXPECT_EQ(rmGetFirmwareInfo(newImage.data(), static_cast<std::uint32_t>(newImage.size()), &info), 0);
}

TEST_F(Burn, PlanFailuresAreReturnedBeforeAnythingIsWritten) {
  OpenDriver(oldFlash);
  // Equal counters leave no newest bank to choose, so the image is refused as malformed.
  auto spec = SmallBanks(0x02, 0x02, NewVersion, 0x0404);
  EXPECT_EQ(BurnImage(bench::BuildFirmware(spec)), BurnFormatError);
  spec = SmallBanks(0x02, 0x01, NewVersion, 0x0404);
  // The banks are fine here, but the region table no longer matches the one on the device.
  spec.region4.size = 0x2000;
  EXPECT_EQ(BurnImage(bench::BuildFirmware(spec)), BurnFatInconsistent);
  for (auto& r : api.VendorRequests()) EXPECT_EQ(r.record->direction, 0);  // reads only
}

TEST_F(Burn, BankUpdateThroughWinUsb) {
  ASSERT_EQ(rmInitialize(), 1);
  device = PlugRomCode(bench::RomBinding::WinUsb, oldFlash);
  ASSERT_EQ(rmConnect(0x7A3E, 0x0069, nullptr, nullptr, 0, 0), 2);
  ASSERT_EQ(rmIsMonitoring(), 1);
  ClearRecords();
  ASSERT_EQ(BurnImage(newImage), BurnSuccess);
  auto c = api.Controls();
  ASSERT_GE(c.size(), 2u);
  EXPECT_EQ(c[c.size() - 5].setup.Request, 3);
  EXPECT_EQ(c[c.size() - 5].setup.Value, 0x8FF0);
  EXPECT_EQ(c[c.size() - 5].data, std::vector<std::uint8_t>{0x02});
  // Read back as a 16-byte piece, the size of a WinUSB flash read, four times.
  for (std::size_t i = c.size() - 4; i < c.size(); ++i) {
    EXPECT_EQ(c[i].setup.Request, 4);
    EXPECT_EQ(c[i].setup.Value, 0x8FF0);
    EXPECT_EQ(c[i].setup.Length, 16u);
  }
  EXPECT_EQ(Replug(), NewVersion);
}

TEST_F(Burn, FirmwareInfoFromImageAndDevice) {
  OpenDriver(oldFlash);
  FirmwareInfo info;
  // FAT image: the newest bank by the newest-bank rule (bank 1, counter 2).
  ASSERT_EQ(rmGetFirmwareInfo(newImage.data(), static_cast<std::uint32_t>(newImage.size()), &info), 1);
  EXPECT_EQ(info.VendorId(), 0x1234);
  EXPECT_EQ(info.ProductId(), 0x5678);
  EXPECT_EQ(info.Version(), NewVersion);
  // A null buffer with size 0 asks the connected device, whose current bank still holds the old
  // firmware.
  ASSERT_EQ(rmGetFirmwareInfo(nullptr, 0, &info), 1);
  EXPECT_EQ(info.Version(), OldVersion);

  // Plain image: "QX" first, block at N1 + N2 - 13 = 0x1F3.
  bench::FirmwareSpec plain;
  plain.fatHeader = false;
  plain.plain.id = bench::MakeIdentity(0xAAAA, 0xBBBB, 0x0C0C);
  auto image = bench::BuildFirmware(plain);
  ASSERT_EQ(rmGetFirmwareInfo(image.data(), static_cast<std::uint32_t>(image.size()), &info), 1);
  EXPECT_TRUE(std::equal(info.Bytes, info.Bytes + 13, image.begin() + 0x1F3));
  EXPECT_EQ(info.VendorId(), 0xAAAA);
  // Turns the marker into "XX", which is neither accepted order. It is restored below so that the
  // length alone causes the next refusal.
  image[0] = 'X';
  EXPECT_EQ(rmGetFirmwareInfo(image.data(), static_cast<std::uint32_t>(image.size()), &info), 0);
  // Too short to hold the block.
  image[0] = 'Q';
  // The block ends at 0x1F3 + 13 = 0x200, so 0x1F0 bytes cut it off.
  EXPECT_EQ(rmGetFirmwareInfo(image.data(), 0x1F0, &info), 0);
}

TEST_F(Burn, QueryFatEntry) {
  OpenDriver(oldFlash);
  // Seeded with a non-zero value so that a zero afterwards proves the call wrote it, on failure as
  // well as on success.
  std::uint32_t out = 0xDEAD;
  const auto size = static_cast<std::uint32_t>(newImage.size());
  EXPECT_EQ(QueryFatEntry(newImage.data(), size, 7, 1, &out), 0);
  EXPECT_EQ(out, 0u);
  out = 0xDEAD;
  EXPECT_EQ(QueryFatEntry(newImage.data(), size, 1, 3, &out), 1);
  EXPECT_EQ(out, 0u);
  // Field 1 gives an entry's start address and field 2 its size, as bank 2 at 0x18000 shows.
  EXPECT_EQ(QueryFatEntry(newImage.data(), size, 2, 1, &out), 1);
  EXPECT_EQ(out, 0x18000u);
  EXPECT_EQ(QueryFatEntry(newImage.data(), size, 3, 2, &out), 1);
  EXPECT_EQ(out, 0x1000u);
  EXPECT_EQ(QueryFatEntry(newImage.data(), size, 6, 1, &out), 1);
  EXPECT_EQ(out, 0x673u);
  EXPECT_EQ(QueryFatEntry(nullptr, 0, 16, 1, &out), 1);  // the device: bank 1 is current
  EXPECT_EQ(out, 0x10000u);
  EXPECT_EQ(QueryFatEntry(nullptr, 0, 16, 2, &out), 1);
  EXPECT_EQ(out, 0x8000u);
  // Entry 16 means the current bank, so equal counters leave it without an answer.
  auto equal = bench::BuildFirmware(SmallBanks(0x05, 0x05, NewVersion, 0x0404));
  EXPECT_EQ(QueryFatEntry(equal.data(), static_cast<std::uint32_t>(equal.size()), 16, 1, &out), 0);
}

}  // namespace
}  // namespace vk::devlib::test

namespace vk::devlib::test {
namespace {

// ---- what a burn says it moves ----

// The library's pauses, with a look at the burn after each one.
class LookingClock final : public vk::os::Clock {
 public:
  LookingClock(vk::os::Clock& inner, std::function<void()> look) : inner_(inner), look_(std::move(look)) {}
  std::uint64_t NowMs() override { return inner_.NowMs(); }
  void SleepMs(std::uint32_t ms) override {
    inner_.SleepMs(ms);
    look_();
  }
  bool Runs() const override { return false; }

 private:
  vk::os::Clock& inner_;
  std::function<void()> look_;
};

struct PlanCase {
  const char* name;
  bool fatDevice;
  std::uint8_t device1, device2;  // the device's counters
  bool fatImage;
  std::uint8_t image1, image2;    // the image's counters
  std::uint32_t imageSize;        // 0: just past the layout; more: padded with 0xFF
  std::uint32_t length;           // the range the plan writes; 0: the whole image
  bool bankUpdate;
};

class BurnPlanProgress : public DevlibTest, public ::testing::WithParamInterface<PlanCase> {
 protected:
  bench::DeviceId device = 0;
};

// Bank 2 is half as long as bank 1: the range is the image's bank, not the one it goes to.
bench::FirmwareSpec UnevenBanks(bool fat, std::uint8_t c1, std::uint8_t c2, const char* marker) {
  bench::FirmwareSpec s = SmallBanks(c1, c2, 0x0101, 0x0202);
  s.bank2.size = 0x4000;
  s.fatHeader = fat;
  s.startMarker = marker;
  s.plain.size = 0x6000;
  s.plain.id = bench::MakeIdentity(0x1234, 0x5678, 0x0303);
  return s;
}

TEST_P(BurnPlanProgress, ThePlanSaysWhatTheBurnMoves) {
  const PlanCase& c = GetParam();
  ASSERT_EQ(rmInitialize(), 1);
  device = PlugNormal(bench::BuildFirmware(UnevenBanks(c.fatDevice, c.device1, c.device2, "XQ")));
  ASSERT_EQ(rmConnect(0x1234, 0x5678, nullptr, nullptr, 0, 0), 1);
  bench::FirmwareSpec spec = UnevenBanks(c.fatImage, c.image1, c.image2, "XQ");
  spec.imageSize = c.imageSize;
  const auto image = bench::BuildFirmware(spec);
  const std::uint32_t length = c.length ? c.length : static_cast<std::uint32_t>(image.size());

  BurnProgress before;
  const std::uint32_t earlier = rmGetBurnProgress(&before) ? before.Burn : 0;
  // Sampled at every pause of the burn: the plan's figures and the raw byte counter.
  struct Sample {
    BurnProgress progress;
    std::uint32_t counted;
  };
  std::vector<Sample> samples;
  LookingClock looking(pauses, [&] {
    BurnProgress p;
    if (rmGetBurnProgress(&p) && p.Burn != earlier) samples.push_back({p, rmGetProgress(0)});
  });
  rmSetClock(&looking);
  ASSERT_EQ(rmBurnFirmware(image.data(), static_cast<std::uint32_t>(image.size())), BurnSuccess);
  rmSetClock(&pauses);

  BurnProgress after;
  ASSERT_EQ(rmGetBurnProgress(&after), 1);
  EXPECT_EQ(after.Burn, earlier + 1);
  EXPECT_EQ(after.Length, length);
  EXPECT_EQ(after.BankUpdate, c.bankUpdate);
  EXPECT_EQ(after.Planned, 2 * length + (c.bankUpdate ? 2u : 0u));
  EXPECT_EQ(after.Moved, after.Planned);
  EXPECT_TRUE(after.Ended);
  EXPECT_EQ(after.Result, BurnSuccess);

  // While it ran: planned before the erase, moving forward, never ended, and
  // what the byte counter moved from the first piece on is the plan.
  ASSERT_GE(samples.size(), 2u);
  EXPECT_EQ(samples.front().progress.Moved, 0u);  // the erase's waits come first
  const auto piece = std::find_if(samples.begin(), samples.end(), [](const Sample& s) { return s.progress.Moved > 0; });
  ASSERT_NE(piece, samples.end());
  const Sample& first = *piece;
  std::uint32_t last = 0;
  for (const Sample& s : samples) {
    EXPECT_FALSE(s.progress.Ended);
    EXPECT_EQ(s.progress.Planned, after.Planned);
    EXPECT_GE(s.progress.Moved, last);
    last = s.progress.Moved;
  }
  // A piece counts after the pause that follows it: the last look misses the
  // last piece (the counter's verified read, or 64 bytes of the read-back).
  const std::uint32_t lastPiece = c.bankUpdate ? 1 : 64;
  EXPECT_EQ(samples.back().counted - (first.counted - first.progress.Moved), after.Planned - lastPiece);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BurnPlanProgress,
    ::testing::Values(PlanCase{"ImageBank2IntoTheFreeBank2", true, 0x01, 0xFF, true, 0x01, 0x02, 0, 0x4000, true},
                      PlanCase{"ImageBank2IntoTheLongerFreeBank1", true, 0xFF, 0x01, true, 0x03, 0x04, 0, 0x4000, true},
                      PlanCase{"WrappedImageCounterChoosesBank2", true, 0x01, 0xFF, true, 0xFE, 0x01, 0, 0x4000, true},
                      PlanCase{"PaddedImageCountsItsBank", true, 0x01, 0xFF, true, 0x01, 0x02, 0x40000, 0x4000, true},
                      PlanCase{"PlainImageIsWrittenWhole", false, 0, 0, false, 0, 0, 0, 0, false},
                      PlanCase{"PaddedPlainImageIsWrittenWhole", false, 0, 0, false, 0, 0, 0x30000, 0, false},
                      PlanCase{"FatImageOnAPlainDeviceIsWrittenWhole", false, 0, 0, true, 0x01, 0x02, 0, 0, false}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(Burn, AFailedBurnEndsShortAndARefusedOneIsNotPlanned) {
  OpenDriver(oldFlash);
  BurnProgress p;
  const std::uint32_t earlier = rmGetBurnProgress(&p) ? p.Burn : 0;
  // Refused before any plan: the last burn stays the one reported.
  auto unbootable = SmallBanks(0x02, 0x02, NewVersion, 0x0404);
  EXPECT_EQ(BurnImage(bench::BuildFirmware(unbootable)), BurnFormatError);
  EXPECT_EQ(rmGetBurnProgress(&p) ? p.Burn : 0, earlier);
  // The read-back fails: the write moved, the rest did not.
  api.failIoctl = [](const IoctlCall& c) { return c.record && c.record->request == 4 && c.record->value == 0x9000; };
  EXPECT_EQ(BurnImage(newImage), BurnReadFailed);
  api.failIoctl = nullptr;
  ASSERT_EQ(rmGetBurnProgress(&p), 1);
  EXPECT_EQ(p.Burn, earlier + 1);
  EXPECT_TRUE(p.Ended);
  EXPECT_EQ(p.Result, BurnReadFailed);
  EXPECT_GE(p.Moved, p.Length);
  EXPECT_LT(p.Moved, 2 * p.Length);
}

}  // namespace
}  // namespace vk::devlib::test
