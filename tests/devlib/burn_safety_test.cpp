// Burn safety: a bank update either ends verified with the new bank current,
// or leaves the old bank current. A fault is injected at every k-th transfer
// of the whole burn (a failing transfer: a write piece, a read piece, an
// erase, a status poll or the counter; an unplug), and at cells across the
// new bank that will not program; after each burn the device is plugged in
// again and must boot: the new firmware when the burn returned 1, the old one
// otherwise.
#include <cstdio>
#include <map>

#include "devlib_fixture.h"

namespace vk::devlib::test {
namespace {

constexpr std::uint16_t OldVersion = 0x0101;
constexpr std::uint16_t NewVersion = 0x0303;

enum class Road { Driver, WinUsb };

class BurnSafety : public DevlibTest {
 protected:
  std::vector<std::uint8_t> oldFlash = bench::BuildFirmware(SmallBanks(0x01, 0xFF, OldVersion, 0x0202));
  std::vector<std::uint8_t> newImage = bench::BuildFirmware(SmallBanks(0x02, 0x01, NewVersion, 0x0404));
  bench::DeviceId device = 0;

  void SetUp() override {
    DevlibTest::SetUp();
    ASSERT_EQ(rmInitialize(), 1);
    device = bench.AddDevice();
  }

  // The old firmware on the device, plugged in and connected on the road.
  void Prepare(Road road) {
    rmDisconnect();
    bench.Unplug(device);
    bench.ClearFaults(device);
    ASSERT_TRUE(bench.EraseFlashRaw(device));
    ASSERT_TRUE(bench.LoadFlash(device, 0, oldFlash));
    bench::PlugOptions o;
    if (road == Road::WinUsb) {
      o.boot = bench::BootRequest::RomCode;
      o.binding = bench::RomBinding::WinUsb;
    }
    ASSERT_TRUE(bench.Plug(device, o));
    ASSERT_EQ(rmConnect(0, 0, nullptr, nullptr, 0, 0), road == Road::Driver ? 1 : 2);
    ASSERT_EQ(rmIsMonitoring(), 1);
  }

  int Burn() { return rmBurnFirmware(newImage.data(), static_cast<std::uint32_t>(newImage.size())); }

  std::uint16_t Replug() {
    rmDisconnect();
    bench.Unplug(device);
    bench.ClearFaults(device);
    bench.Plug(device);
    auto st = bench.Status(device);
    return st && st->mode == bench::Mode::Normal ? st->revision : 0;
  }

  // Names each transfer of an undisturbed burn, in order.
  std::vector<std::string> TransferKinds(Road road) {
    Prepare(road);
    bench.SetFaults(device, bench::FaultPlan{});
    api.Clear();
    EXPECT_EQ(Burn(), BurnSuccess);
    std::vector<std::string> kinds;
    auto name = [](int request, std::uint32_t length) -> std::string {
      switch (request) {
        case 3: return length == 1 ? "counter write" : "write piece";
        case 4: return length == 1 ? "counter read" : "read piece";
        case 5: return "erase";
        case 6: return "status poll";
        default: return "other";
      }
    };
    if (road == Road::Driver) {
      for (auto& r : api.VendorRequests()) kinds.push_back(name(r.record->request, r.record->length));
    } else {
      for (auto& c : api.Controls()) kinds.push_back(name(c.setup.Request, c.setup.Length));
    }
    // The reads after the counter write read it back.
    for (std::size_t i = CounterWriteAt(kinds); i < kinds.size(); ++i) {
      if (kinds[i] == "read piece") kinds[i] = "counter read";
    }
    EXPECT_EQ(kinds.size(), bench.Status(device)->transfers);
    EXPECT_EQ(Replug(), NewVersion);
    return kinds;
  }

  // One burn with a fault; checks the property and returns the result. Once
  // the counter was written but cannot be read back, the burn is not known to
  // have landed: it fails as a read failure, whichever bank then boots.
  int RunWithFault(Road road, const bench::FaultPlan& plan, const std::string& what, bool afterCounterWrite = false) {
    Prepare(road);
    bench.SetFaults(device, plan);
    const int r = Burn();
    const std::uint16_t booted = Replug();
    if (r != BurnSuccess && afterCounterWrite) {
      EXPECT_EQ(r, BurnReadFailed) << what;
      EXPECT_TRUE(booted == NewVersion || booted == OldVersion) << what << ": booted " << booted;
    } else {
      EXPECT_EQ(booted, r == BurnSuccess ? NewVersion : OldVersion) << what << ": result " << r;
    }
    return r;
  }

  static std::uint32_t CounterWriteAt(const std::vector<std::string>& kinds) {
    for (std::size_t i = kinds.size(); i > 0; --i) {
      if (kinds[i - 1] == "counter write") return static_cast<std::uint32_t>(i);
    }
    return 0;
  }

  void Sweep(Road road, std::uint32_t k, const char* label) {
    const auto kinds = TransferKinds(road);
    const std::uint32_t counterWrite = CounterWriteAt(kinds);
    std::map<std::string, int> tried;
    std::map<int, int> results;
    int points = 0;
    for (std::uint32_t n = 1; n <= kinds.size(); n += k) {
      for (int unplug = 0; unplug < 2; ++unplug) {
        bench::FaultPlan plan;
        (unplug ? plan.unplugAtTransfer : plan.failAtTransfer) = n;
        const std::string what = std::string(unplug ? "unplug at " : "failure of ") + kinds[n - 1] + " #" +
                                 std::to_string(n);
        ++results[RunWithFault(road, plan, what, n > counterWrite)];
        ++tried[std::string(unplug ? "unplug during " : "failed ") + kinds[n - 1]];
        ++points;
      }
    }
    // Cells of the new bank that won't program, the counter cell among them.
    std::vector<std::uint32_t> cells;
    for (std::uint32_t off = 0x11; off < 0x8000; off += 0x3F1) cells.push_back(0x18000 + off);
    cells.push_back(0x18000 + CounterOffset);
    for (std::uint32_t a : cells) {
      bench::FaultPlan plan;
      plan.stuckAddresses = {a};
      ++results[RunWithFault(road, plan, "stuck cell " + std::to_string(a))];
      ++tried["corrupted cell"];
      ++points;
    }
    std::printf("[ burn safety ] %s: %d fault points over a burn of %zu transfers (every %u-th transfer):\n", label,
                points, kinds.size(), k);
    for (auto& [kind, n] : tried) std::printf("[ burn safety ]   %-26s %d\n", kind.c_str(), n);
    for (auto& [code, n] : results) std::printf("[ burn safety ]   result %d: %d burns\n", code, n);
    // Every kind of fault was met somewhere.
    EXPECT_GT(tried["failed write piece"], 0);
    EXPECT_GT(tried["failed read piece"], 0);
    EXPECT_GT(tried["unplug during write piece"], 0);
    EXPECT_GT(tried["unplug during read piece"], 0);
    EXPECT_GT(tried["corrupted cell"], 0);
  }
};

TEST_F(BurnSafety, DriverTransportEveryFaultPoint) { Sweep(Road::Driver, 3, "driver transport"); }

TEST_F(BurnSafety, WinUsbTransportEveryFaultPoint) { Sweep(Road::WinUsb, 13, "WinUSB transport"); }

TEST_F(BurnSafety, FaultsAtTheCounterItself) {
  // The transfers right at the end: the counter write and its agreeing read-backs.
  for (Road road : {Road::Driver, Road::WinUsb}) {
    const auto kinds = TransferKinds(road);
    const std::uint32_t total = static_cast<std::uint32_t>(kinds.size());
    const std::uint32_t write = CounterWriteAt(kinds);
    ASSERT_EQ(write, total - (road == Road::Driver ? 3 : 4));
    for (std::uint32_t i = write; i < total; ++i) ASSERT_EQ(kinds[i], "counter read");
    for (std::uint32_t n = write; n <= total; ++n) {
      for (int unplug = 0; unplug < 2; ++unplug) {
        bench::FaultPlan plan;
        (unplug ? plan.unplugAtTransfer : plan.failAtTransfer) = n;
        // Over WinUSB the counter write is repeated after a failure, so it lands;
        // one failed read-back is read again.
        const int r = RunWithFault(road, plan, kinds[n - 1] + (unplug ? " unplugged" : " failed"), n > write);
        if (!unplug && n > write) {
          EXPECT_EQ(r, BurnSuccess) << "failed read-back #" << n;
        }
      }
    }
  }
}

}  // namespace
}  // namespace vk::devlib::test
