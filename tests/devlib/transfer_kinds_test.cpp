// Every kind of transfer on each transport, seen from outside: the pieces
// sent, the pauses, the progress count, the result and what reaches the
// caller's buffer, when a piece fails, when pieces are skipped after an erase
// and when a raw request carries no data.
#include <optional>
#include <ostream>

#include "devlib_fixture.h"

namespace vk::devlib::test {
namespace {

using ::testing::ElementsAreArray;

// Runs tables of single transfers over the driver or over WinUSB and compares everything visible
// from outside with the row's expectations. Connect opens one transport and seeds flash and
// registers; Run then arms the failures of a row, makes the call and checks requests, pauses,
// progress, result and buffer. The rows of a table share one device and one connection, so flash
// written or erased by a row is what the next one meets. Expected read bytes are therefore taken
// from the device after the call, not from the seed.
enum class Road { Driver, WinUsb };
enum class Op { Flash, Register, Raw };

// One request of the transfer's number: its wValue and data-stage length.
struct Sent {
  std::uint16_t value = 0;
  std::uint32_t length = 0;
  friend bool operator==(const Sent&, const Sent&) = default;
  // Lets a failed comparison print readable requests. The stream is set back to decimal before the
  // length, so 64 does not show up as 40.
  friend std::ostream& operator<<(std::ostream& o, const Sent& s) {
    return o << "{0x" << std::hex << s.value << std::dec << ", " << s.length << "}";
  }
};

// One row of a table: the call to make first, then what must be seen. Rows use designated
// initializers, which have to follow the order of declaration here; a field left out keeps its
// default, so a missing progress means that 0 is expected.
struct KindCase {
  const char* name;
  Op op;
  bool write;
  std::uint32_t address;
  std::uint32_t length;
  std::uint32_t failFrom = 0;  // > 0: this request and every later one fail
  int eraseMode = EraseNone;
  std::uint8_t rawRequest = 0;  // Op::Raw: the request number
  std::uint16_t rawIndex = 0;   // Op::Raw: the caller's wIndex
  std::uint32_t ffFrom = 0;  // write: bytes [ffFrom, ffTo) are 0xFF
  std::uint32_t ffTo = 0;

  // Holds only requests with the transfer's own number, in order and including the ones that fail.
  // Erases and status polls do not belong here.
  std::vector<Sent> sent;
  std::vector<std::uint32_t> pauses;  // leaving out the erase wait's 10 ms
  std::uint32_t progress = 0;
  int result = 0;
  // Together with zeroed this splits a read buffer into three runs. A read of 20 with copied 16
  // and zeroed 4 leaves nothing untouched; with only zeroed 16, the last 4 bytes must still be
  // 0xEE.
  std::uint32_t copied = 0;  // read: leading bytes that hold the device's bytes
  std::uint32_t zeroed = 0;  // read: bytes after those that came back as 0; the rest stay untouched
};

// The low 16 bits are 0, so the wValue of a piece equals its offset from here.
constexpr std::uint32_t FlashBase = 0x30000;
constexpr std::uint32_t RegisterBase = 0x120;
// Fills read buffers before the call. It differs from 0, so a byte the library cleared can be told
// from one it never wrote.
constexpr std::uint8_t Untouched = 0xEE;

// Neighbouring bytes differ by 7 modulo 256, so a run repeats only after 256 bytes and no piece of
// two or more bytes is all 0xFF by chance. Seed 9 gives 9, 16, 23 and so on.
std::vector<std::uint8_t> Pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 7);
  return v;
}

class TransferKinds : public DevlibTest {
 protected:
  // The driver has to be initialized before its device can be connected; WinUSB needs no such
  // step. The result of rmConnect tells the transports apart: 1 for the driver, 2 for WinUSB.
  void Connect(Road r) {
    road = r;
    if (road == Road::Driver) {
      ASSERT_EQ(rmInitialize(), 1);
      device = PlugNormal(bench::BuildFirmware(SmallBanks(0x01, 0xFF, 0x0100, 0x0200)));
      ASSERT_EQ(rmConnect(0x1234, 0x5678, nullptr, nullptr, 0, 0), 1);
    } else {
      device = PlugRomCode();
      ASSERT_EQ(rmConnect(0x7A3E, 0x0069, nullptr, nullptr, 0, 0), 2);
    }
    ASSERT_EQ(rmIsMonitoring(), 1);
    ASSERT_TRUE(bench.LoadFlash(device, FlashBase, Pattern(256, 9)));
    auto regs = Pattern(20, 0x41);
    // The driver call takes at most 16 registers, so only those are seeded there, against 20 over
    // WinUSB. Driver rows should not read past the sixteenth.
    ASSERT_EQ(road == Road::Driver ? DriverRegisterTransfer(1, RegisterBase, regs.data(), 16)
                                   : rmBurnRegister(1, RegisterBase, regs.data(), 20),
              1);
  }

  // Flash and raw calls find the open transport themselves, while registers have a separate
  // function for each one.
  int Call(const KindCase& c, std::uint8_t* buffer) {
    switch (c.op) {
      case Op::Flash:
        return rmTransferFlash(c.write, c.address, buffer, c.length, c.eraseMode);
      case Op::Register:
        return road == Road::Driver
                   ? DriverRegisterTransfer(c.write, static_cast<std::uint16_t>(c.address), buffer, c.length)
                   : rmBurnRegister(c.write, c.address, buffer, c.length);
      case Op::Raw:
        return rmAccessFlash(c.write, c.rawRequest, c.address, c.rawIndex, buffer, c.length);
    }
    // Reached only if op is none of the listed values. No row expects -1, so such a row fails.
    return -1;
  }

  // Gives the number by which SentOf picks a row's requests out of the record; it has to agree
  // with what Call triggers.
  static std::uint8_t RequestOf(const KindCase& c) {
    switch (c.op) {
      case Op::Flash: return c.write ? 3 : 4;
      case Op::Register: return c.write ? 1 : 2;
      case Op::Raw: return c.rawRequest;
    }
    return 0;
  }

  // Reduces the record of either transport to the same form, so one table format serves both.
  // Erase and status requests drop out because their numbers differ.
  std::vector<Sent> SentOf(std::uint8_t request) {
    std::vector<Sent> v;
    if (road == Road::Driver) {
      for (auto& r : api.VendorRequests()) {
        if (r.record->request == request) v.push_back({r.record->value, r.record->length});
      }
    } else {
      for (auto& c : api.Controls()) {
        if (c.setup.Request == request) v.push_back({c.setup.Value, c.setup.Length});
      }
    }
    return v;
  }

  // Asks the bench directly and not the library, so a faulty read cannot confirm itself.
  std::uint8_t DeviceByte(const KindCase& c, std::uint32_t i) {
    if (c.op == Op::Register) return bench.ReadRegister(device, c.address + i).value_or(0);
    return Flash(device, c.address + i, 1).at(0);
  }

  void Run(const std::vector<KindCase>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ClearRecords();
      // Sets the progress count to 0; otherwise the bytes of the row before would be added to this
      // one.
      rmGetProgress(1);
      std::uint32_t calls = 0;
      // Counts from 1: with failFrom 2 the first request passes, the second and all later ones
      // fail. With 0 the counter is never touched.
      auto fails = [&] { return c.failFrom != 0 && ++calls >= c.failFrom; };
      // The code is tested first, so other driver calls do not use up a count. Over WinUSB every
      // control transfer counts, which suits the rows because none combines failFrom with an
      // erase.
      api.failIoctl = [&](const IoctlCall& r) { return r.code == IoctlVendorRequest && fails(); };
      api.failControl = [&](const ControlCall&) { return fails(); };

      std::vector<std::uint8_t> buffer;
      if (c.write) {
        buffer = Pattern(c.length, 0x63);
        std::fill(buffer.begin() + c.ffFrom, buffer.begin() + c.ffTo, std::uint8_t{0xFF});
      } else {
        buffer.assign(c.length, Untouched);
      }
      // Kept apart from the buffer given to the library, so the flash is compared with what was
      // meant to be written.
      const std::vector<std::uint8_t> written = buffer;
      EXPECT_EQ(Call(c, c.length ? buffer.data() : nullptr), c.result);
      // Both hooks refer to locals of this round and must be gone before it ends. They would also
      // disturb the next row.
      api.failIoctl = nullptr;
      api.failControl = nullptr;

      EXPECT_THAT(SentOf(RequestOf(c)), ElementsAreArray(c.sent));
      std::vector<std::uint32_t> paused;
      for (std::uint32_t ms : Sleeps()) {
        // The number of 10 ms waits depends on how long the simulated erase takes, so they are
        // left out of the comparison.
        if (ms != 10) paused.push_back(ms);
      }
      EXPECT_THAT(paused, ElementsAreArray(c.pauses));
      EXPECT_EQ(rmGetProgress(0), c.progress);
      if (c.write) {
        // Register and raw writes are judged by their requests and result only.
        if (c.result == 1 && c.op == Op::Flash) {
          EXPECT_EQ(Flash(device, c.address, c.length), written);
        }
        continue;
      }
      for (std::uint32_t i = 0; i < c.length; ++i) {
        // For copied 16 and zeroed 4, bytes 0 to 15 must match the device, 16 to 19 must be 0, and
        // anything beyond must still hold the fill value.
        const std::uint8_t want = i < c.copied ? DeviceByte(c, i) : i < c.copied + c.zeroed ? 0 : Untouched;
        EXPECT_EQ(buffer[i], want) << "byte " << i;
      }
    }
  }

  Road road = Road::Driver;
  bench::DeviceId device = 0;
};

TEST_F(TransferKinds, OnTheDriver) {
  Connect(Road::Driver);
  // Must stay a compile-time constant: v + 64 is an int, and the braces of a Sent accept it for a
  // 16-bit field only when the compiler can see that it fits.
  const std::uint16_t v = 0x0000;  // wValue of FlashBase
  // Pieces of flash are 64 bytes here, so 130 becomes 64, 64 and 2. The 2 ms pause follows only a
  // piece that was sent and went through: the failed read shows one pause, and the skipped middle
  // piece none. The row that writes 0xFF without an erase relies on the whole erase before it,
  // which has left that range at 0xFF.
  Run({
      {.name = "flash read, the second piece fails: the first is kept and counted",
       .op = Op::Flash, .write = false, .address = FlashBase, .length = 130, .failFrom = 2,
       .sent = {{v, 64}, {v + 64, 64}}, .pauses = {2}, .progress = 64, .result = 0, .copied = 64},
      {.name = "flash write after an erase: a piece of only 0xFF is not sent, but counted",
       .op = Op::Flash, .write = true, .address = FlashBase, .length = 130, .eraseMode = EraseSectors,
       .ffFrom = 64, .ffTo = 128,
       .sent = {{v, 64}, {v + 128, 2}}, .pauses = {2, 2}, .progress = 130, .result = 1},
      {.name = "flash write after an erase of only 0xFF: nothing sent, success",
       .op = Op::Flash, .write = true, .address = FlashBase, .length = 100, .eraseMode = EraseWholeFlash,
       .ffFrom = 0, .ffTo = 100,
       .sent = {}, .pauses = {}, .progress = 100, .result = 1},
      {.name = "flash write without an erase: 0xFF pieces are sent",
       .op = Op::Flash, .write = true, .address = FlashBase, .length = 70, .ffFrom = 0, .ffTo = 70,
       .sent = {{v, 64}, {v + 64, 6}}, .pauses = {2, 2}, .progress = 70, .result = 1},
      {.name = "register read that fails: nothing reaches the caller",
       .op = Op::Register, .write = false, .address = RegisterBase, .length = 4, .failFrom = 1,
       .sent = {{RegisterBase, 4}}, .pauses = {}, .result = 0},
      {.name = "register read of 16: one request, not counted, no pause",
       .op = Op::Register, .write = false, .address = RegisterBase, .length = 16,
       .sent = {{RegisterBase, 16}}, .pauses = {}, .result = 1, .copied = 16},
      {.name = "raw read, the second piece fails: the first is kept, nothing counted",
       .op = Op::Raw, .write = false, .address = FlashBase, .length = 31, .failFrom = 2, .rawRequest = 4,
       .sent = {{v, 16}, {v + 16, 15}}, .pauses = {}, .result = 0, .copied = 16},
      {.name = "raw write, the first piece fails: nothing more is sent",
       .op = Op::Raw, .write = true, .address = FlashBase + 0x100, .length = 31, .failFrom = 1, .rawRequest = 3,
       .sent = {{v + 0x100, 16}}, .pauses = {}, .result = 0},
  });
}

TEST_F(TransferKinds, OnWinUsb) {
  Connect(Road::WinUsb);
  const std::uint16_t v = 0x0000;
  // Flash and register pieces are 16 bytes here, and a flash write has a single 300 ms pause, even
  // if every piece is then skipped. A failing register read differs from the driver's: the failed
  // piece reaches the caller as zeros. With the first of 16 + 4 failing, 16 bytes are 0 and the
  // last 4 stay 0xEE.
  Run({
      {.name = "flash write after an erase of only 0xFF: the 300 ms pause, nothing sent, success",
       .op = Op::Flash, .write = true, .address = FlashBase, .length = 32, .eraseMode = EraseSectors,
       .ffFrom = 0, .ffTo = 32,
       .sent = {}, .pauses = {300}, .progress = 32, .result = 1},
      {.name = "flash write after an erase, the last piece only 0xFF: success from the skipped piece",
       .op = Op::Flash, .write = true, .address = FlashBase, .length = 40, .eraseMode = EraseSectors,
       .ffFrom = 32, .ffTo = 40,
       .sent = {{v, 16}, {v + 16, 16}}, .pauses = {300}, .progress = 40, .result = 1},
      {.name = "register read, the first piece fails: it is still copied (as zeros), then the end",
       .op = Op::Register, .write = false, .address = RegisterBase, .length = 20, .failFrom = 1,
       .sent = {{RegisterBase, 16}}, .pauses = {}, .result = 0, .zeroed = 16},
      {.name = "register read, the second piece fails: the first holds the registers",
       .op = Op::Register, .write = false, .address = RegisterBase, .length = 20, .failFrom = 2,
       .sent = {{RegisterBase, 16}, {RegisterBase + 16, 4}}, .pauses = {}, .result = 0, .copied = 16, .zeroed = 4},
      {.name = "register write, the first piece fails: one attempt, nothing more is sent",
       .op = Op::Register, .write = true, .address = RegisterBase, .length = 20, .failFrom = 1,
       .sent = {{RegisterBase, 16}}, .pauses = {}, .result = 0},
      {.name = "raw read that fails: nothing reaches the caller",
       .op = Op::Raw, .write = false, .address = FlashBase, .length = 16, .failFrom = 1, .rawRequest = 4,
       .sent = {{v, 16}}, .pauses = {}, .result = 0},
      {.name = "raw read of 30: one request, not pieces of 16 (the device refuses it)",
       .op = Op::Raw, .write = false, .address = FlashBase + 0x10, .length = 30, .rawRequest = 4,
       .sent = {{v + 0x10, 30}}, .pauses = {}, .result = 0},
      {.name = "raw request without data: one request of length 0 (a sector erase)",
       .op = Op::Raw, .write = true, .address = FlashBase + 0x1000, .length = 0, .rawRequest = 5,
       .rawIndex = 0x0302, .sent = {{v + 0x1000, 0}}, .pauses = {}, .result = 1},
  });
}

// A read piece that comes back short leaves zeros in its tail, never the
// bytes of another piece; the transfer itself still succeeds.
TEST_F(TransferKinds, AShortReadPieceLeavesZerosNotOldBytes) {
  Connect(Road::WinUsb);
  bench::FaultPlan plan;
  // Makes every read piece come back short, so each of the three is checked.
  plan.shortReadProbability = 1.0;
  ASSERT_TRUE(bench.SetFaults(device, plan));
  std::vector<std::uint8_t> back(48, Untouched);
  ASSERT_EQ(rmTransferFlash(0, FlashBase, back.data(), 48, EraseNone), 1);
  const auto flash = Flash(device, FlashBase, 48);
  for (std::uint32_t piece = 0; piece < 3; ++piece) {
    // Walks over the bytes that did arrive. None of the 48 seeded bytes is 0 (9 + 7i first wraps
    // to 0 at i = 145), so a cleared byte cannot pass for a match and i stops exactly where the
    // device's data ends.
    std::uint32_t i = piece * 16;
    while (i < piece * 16 + 16 && back[i] == flash[i]) ++i;
    EXPECT_LT(i, piece * 16 + 16) << "piece " << piece << " was not short";
    for (; i < piece * 16 + 16; ++i) EXPECT_EQ(back[i], 0) << "byte " << i;
  }
}

}  // namespace
}  // namespace vk::devlib::test
