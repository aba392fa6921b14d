// Reads that decide a burn: the whole transfer pieces around the bytes, read
// until enough reads in a row agree, with the pauses through the library's clock.
#include <algorithm>

#include "devlib_fixture.h"

namespace vk::devlib::test {
namespace {

enum class Road { Driver, WinUsb };

class AgreeingRead : public DevlibTest {
 protected:
  std::vector<std::uint8_t> flash = [] {
    auto spec = SmallBanks(0xFE, 0xFD, 0x0101, 0x0102);
    spec.serialRecord = {0x10, 'V', 0, 'K', 0, '-', 0, '7', 0};
    return bench::BuildFirmware(spec);
  }();
  bench::DeviceId device = 0;

  void Open(Road road, const bench::FaultPlan& faults = {}) {
    if (device == 0) {
      ASSERT_EQ(rmInitialize(), 1);
    }
    if (road == Road::Driver) {
      device = PlugNormal(flash);
      ASSERT_EQ(rmConnect(0x1234, 0x5678, nullptr, nullptr, 0, 0), 1);
    } else {
      device = PlugRomCode(bench::RomBinding::WinUsb, flash);
      ASSERT_EQ(rmConnect(0x7A3E, 0x0069, nullptr, nullptr, 0, 0), 2);
    }
    ASSERT_EQ(rmIsMonitoring(), 1);
    bench.SetFaults(device, faults);
    ClearRecords();
  }
  std::size_t PausesOf(std::uint32_t ms) {
    auto s = Sleeps();
    return static_cast<std::size_t>(std::count(s.begin(), s.end(), ms));
  }
};

// Heavy faults on every read: a read may fail, but what it gives is what the
// flash holds. Two reads of one byte once agreed on the same flipped bit (or on
// the zero a cut read leaves), and a misread counter picked the bank to erase.
TEST_F(AgreeingRead, MisreadsNeverPassForTheFlash) {
  struct Target {
    const char* what;
    std::uint32_t address, length;
  };
  const Target targets[] = {{"bank 1 counter", 0x10000 + CounterOffset, 1},
                            {"bank 2 counter", 0x18000 + CounterOffset, 1},
                            {"FAT header", FatOffset, FatSize},
                            {"serial record area, over a piece edge", 0x673, 24}};
  struct Fault {
    const char* what;
    double bench::FaultPlan::*probability;
  };
  const Fault faults[] = {{"bit flips", &bench::FaultPlan::bitFlipProbability},
                          {"short reads", &bench::FaultPlan::shortReadProbability}};
  for (Road road : {Road::Driver, Road::WinUsb}) {
    for (const Fault& f : faults) {
      SCOPED_TRACE(std::string(road == Road::Driver ? "driver, " : "WinUSB, ") + f.what);
      bench::FaultPlan plan;
      plan.seed = 1193183541;
      plan.*f.probability = 0.5;
      Open(road, plan);
      int agreed = 0;
      int wrong = 0;
      for (int round = 0; round < 300; ++round) {
        for (const Target& t : targets) {
          std::vector<std::uint8_t> got(t.length, 0xA5);
          if (!rmReadFlashVerified(t.address, got.data(), t.length)) {
            EXPECT_EQ(got, std::vector<std::uint8_t>(t.length, 0xA5)) << t.what << ": a failed read changed the buffer";
            continue;
          }
          ++agreed;
          const std::vector<std::uint8_t> truth(flash.begin() + t.address, flash.begin() + t.address + t.length);
          if (got != truth) ++wrong;
          EXPECT_EQ(got, truth) << t.what << ", round " << round;
        }
      }
      EXPECT_EQ(wrong, 0);
      // The faults still let reads through, so what they gave was judged.
      EXPECT_GT(agreed, 50);
      rmDisconnect();
      bench.Unplug(device);
    }
  }
}

TEST_F(AgreeingRead, PausesAfterAFailedOrDisagreeingReadOnlyAndGivesUp) {
  struct Case {
    const char* what;
    bench::FaultPlan plan;
    bool ok;
    std::size_t pauses;  // of 20 ms
    std::size_t reads;
  };
  auto failAt = [](std::uint32_t n) {
    bench::FaultPlan p;
    p.failAtTransfer = n;
    return p;
  };
  bench::FaultPlan always;
  always.seed = 5;
  always.failProbability = 1.0;
  const Case cases[] = {{"clean", {}, true, 0, 3},
                        {"first read fails", failAt(1), true, 1, 4},
                        {"second read fails", failAt(2), true, 1, 5},
                        {"every read fails", always, false, 15, 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Open(Road::Driver, c.plan);
    std::uint8_t counter = 0;
    EXPECT_EQ(rmReadFlashVerified(0x10000 + CounterOffset, &counter, 1), c.ok ? 1 : 0);
    EXPECT_EQ(counter, c.ok ? 0xFE : 0);
    EXPECT_EQ(api.VendorRequests().size(), c.reads);
    EXPECT_EQ(PausesOf(20), c.pauses);
    rmDisconnect();
    bench.Unplug(device);
  }
}

}  // namespace
}  // namespace vk::devlib::test
