// Ports and hubs of the bench, the location Windows gives each device, and
// the frames that devices on one host controller share.
#include <gtest/gtest.h>

#include <map>

#include "bench_fixture.h"

namespace vk::bench {
namespace {

using test::BenchTest;
using test::In;
using test::Out;

using Ports = BenchTest;

TEST(PortPath, WellFormedPathsAndWhatIsWrongWithOthers) {
  struct Case {
    const char* port;
    bool good;
  };
  const Case cases[] = {
      {"1-1", true},          {"4-15", true},      {"1-2.3", true},     {"1-1.2.3.4.5.6", true},
      {"", false},            {"1", false},        {"1-", false},       {"0-1", false},
      {"5-1", false},         {"1-0", false},      {"1-16", false},     {"1-02", false},
      {"1-2.", false},        {"1-.2", false},     {"1-2..3", false},   {"1-1.2.3.4.5.6.7", false},
      {"a-1", false},         {"1-2,3", false},    {" 1-2", false},     {"1-2.3 ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    EXPECT_EQ(PortPathProblem(c.port).empty(), c.good) << PortPathProblem(c.port);
  }
}

TEST_F(Ports, EachPortGivesItsLocationAsWindowsWritesIt) {
  struct Case {
    const char* port;
    const char* path;
    const char* information;
  };
  // Hubs are numbered after the four root hubs, in the order a device first sits below one.
  const Case cases[] = {
      {"1-1", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)", "Port_#0001.Hub_#0001"},
      {"1-2.3", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)", "Port_#0003.Hub_#0005"},
      {"1-2.4", "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(4)", "Port_#0004.Hub_#0005"},
      {"3-15.7.1", "PCIROOT(0)#PCI(1402)#USBROOT(2)#USB(15)#USB(7)#USB(1)", "Port_#0001.Hub_#0006"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.port);
    const DeviceId id = bench.AddDevice();
    ASSERT_TRUE(bench.PlugAt(id, {}, c.port));
    const DeviceLocation l = bench.Location(id);
    EXPECT_EQ(l.port, c.port);
    EXPECT_EQ(l.locationPath, c.path);
    EXPECT_EQ(l.locationInformation, c.information);
  }
  const DeviceLocation mi = InterfaceLocation(bench.Location(2), 1);
  EXPECT_EQ(mi.locationPath, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)#USBMI(1)");
  EXPECT_EQ(mi.locationInformation, "0000.0014.0000.002.003.000.000.000.000");
}

TEST_F(Ports, APortHoldsOneDeviceAndAHubPortNone) {
  const DeviceId a = bench.AddDevice(), b = bench.AddDevice(), c = bench.AddDevice();
  ASSERT_TRUE(bench.PlugAt(a, {}, "1-2"));
  ASSERT_TRUE(bench.PlugAt(c, {}, "1-3.1"));
  struct Case {
    const char* port;
    bool takes;
  };
  const Case cases[] = {
      {"1-2", false},    // another device there
      {"1-2.1", false},  // 1-2 is a device, not a hub
      {"1-3", false},    // a hub with a device on it
      {"1-3.1", false},
      {"1-3.2", true},   // another port of that hub
      {"not a port", false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.port);
    EXPECT_EQ(bench.PlugAt(b, {}, k.port), k.takes);
    if (k.takes) {
      ASSERT_TRUE(bench.Unplug(b));
    }
  }
  // Once the device leaves, its port is free again.
  ASSERT_TRUE(bench.Unplug(a));
  EXPECT_TRUE(bench.PlugAt(b, {}, "1-2"));
}

TEST_F(Ports, PlainPlugsGetDistinctPortsAndARePlugGoesBackWhenItCan) {
  const DeviceId a = bench.AddDevice(), b = bench.AddDevice(), c = bench.AddDevice();
  ASSERT_TRUE(bench.PlugAt(c, {}, "1-1"));
  ASSERT_TRUE(bench.Plug(a));
  ASSERT_TRUE(bench.Plug(b));
  EXPECT_EQ(bench.Location(a).port, "1-2");
  EXPECT_EQ(bench.Location(b).port, "1-3");
  // A leaves and comes back to its port.
  ASSERT_TRUE(bench.Unplug(a));
  EXPECT_EQ(bench.Location(a).port, "1-2") << "off the bus it still tells its last port";
  ASSERT_TRUE(bench.Plug(a));
  EXPECT_EQ(bench.Location(a).port, "1-2");
  // B leaves, C takes B's port, B comes back on the first free one.
  ASSERT_TRUE(bench.Unplug(b));
  ASSERT_TRUE(bench.Unplug(c));
  ASSERT_TRUE(bench.PlugAt(c, {}, "1-3"));
  ASSERT_TRUE(bench.Plug(b));
  EXPECT_EQ(bench.Location(b).port, "1-1");
}

TEST_F(Ports, TheRomCodeDeviceComesBackOnThePortItLeft) {
  const DeviceId id = bench.AddDevice();
  ASSERT_TRUE(bench.LoadFlash(id, 0, test::BankedFirmware(1, 0)));
  ASSERT_TRUE(bench.PlugAt(id, {}, "2-4.2"));
  ASSERT_EQ(bench.Status(id)->mode, Mode::Normal);
  // The boot register write sends it to ROM code.
  ASSERT_EQ(Send(id, Out(1, kBootModeRegister, 0, 1), {kBootToRomCode}).status,
            TransferStatus::Ok);
  bench.AdvanceUs(100'000);
  ASSERT_FALSE(bench.Status(id)->present);
  // While it is away its port stays its own.
  const DeviceId other = bench.AddDevice();
  EXPECT_FALSE(bench.PlugAt(other, {}, "2-4.2"));
  EXPECT_TRUE(bench.Plug(other));
  EXPECT_NE(bench.Location(other).port, "2-4.2");
  bench.AdvanceUs(2'000'000);
  const auto s = bench.Status(id);
  ASSERT_TRUE(s->present);
  EXPECT_EQ(s->mode, Mode::RomCode);
  EXPECT_EQ(bench.Location(id).port, "2-4.2");
  EXPECT_EQ(bench.Location(id).locationPath, "PCIROOT(0)#PCI(1401)#USBROOT(1)#USB(4)#USB(2)");
}

// Time that moves only when the test moves it: transfers asked for at one
// instant meet in the same frames.
class StillClock final : public Clock {
 public:
  std::uint64_t NowUs() const override { return now; }
  void Spend(std::uint64_t) override {}
  bool IsRealTime() const override { return false; }
  std::uint64_t now = 10'000;
};

TEST(Frames, OneDeviceKeepsItsOwnPace) {
  auto clock = std::make_shared<ManualClock>(10'000);
  Bench bench(clock);
  const DeviceId id = bench.AddDevice();
  ASSERT_TRUE(bench.Plug(id));
  const std::uint64_t start = clock->NowUs();
  for (int i = 0; i < 200; ++i) {
    const auto o = bench.DeviceControl(id, In(4, 0, 0, 64), {}, Transport::Driver);
    ASSERT_EQ(o.status, TransferStatus::Ok);
    ASSERT_EQ(o.busTimeUs, 1044u) << "transfer " << i;
  }
  EXPECT_EQ(clock->NowUs() - start, 200u * 1044);
}

TEST(Frames, DevicesOnOneControllerShareThirteenTransfersAFrame) {
  struct Case {
    unsigned devices;
    unsigned busTwo;  // of them, on the second controller
    std::map<std::uint64_t, unsigned> byBusTime;
  };
  const Case cases[] = {
      {1, 0, {{1044, 1}}},
      {13, 0, {{1044, 13}}},
      {14, 0, {{1044, 13}, {2044, 1}}},
      {26, 0, {{1044, 13}, {2044, 13}}},
      {30, 0, {{1044, 13}, {2044, 13}, {3044, 4}}},
      // Another controller has frames of its own.
      {26, 13, {{1044, 26}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.devices) + " devices, " + std::to_string(c.busTwo) + " on bus 2");
    auto clock = std::make_shared<StillClock>();
    Bench bench(clock);
    std::vector<DeviceId> ids;
    for (unsigned k = 0; k < c.devices; ++k) {
      ids.push_back(bench.AddDevice());
      const unsigned bus = k < c.devices - c.busTwo ? 1 : 2;
      const unsigned n = bus == 1 ? k : k - (c.devices - c.busTwo);
      ASSERT_TRUE(bench.PlugAt(ids.back(), {}, std::to_string(bus) + "-" + std::to_string(n % 15 + 1) + "." +
                                                   std::to_string(n / 15 + 1)));
    }
    std::map<std::uint64_t, unsigned> got;
    for (DeviceId id : ids) {
      const auto o = bench.DeviceControl(id, In(4, 0, 0, 64), {}, Transport::Driver);
      ASSERT_EQ(o.status, TransferStatus::Ok);
      ++got[o.busTimeUs];
    }
    EXPECT_EQ(got, c.byBusTime);
  }
}

TEST(Frames, FramesGoneByFreeTheirCapacity) {
  auto clock = std::make_shared<StillClock>();
  Bench bench(clock);
  std::vector<DeviceId> ids;
  for (unsigned k = 0; k < 20; ++k) {
    ids.push_back(bench.AddDevice());
    ASSERT_TRUE(bench.PlugAt(ids.back(), {}, k < 15 ? "1-1." + std::to_string(k + 1) : "1-2." + std::to_string(k - 14)));
  }
  // Rounds of 20 transfers, each round when the slowest of the last one has
  // ended: every round finds the frames free again.
  for (int round = 0; round < 5; ++round) {
    std::uint64_t longest = 0;
    unsigned late = 0;
    for (DeviceId id : ids) {
      const auto o = bench.DeviceControl(id, Out(3, 0, 0, 64), std::vector<std::uint8_t>(64, 0xA5), Transport::Driver);
      longest = std::max(longest, o.busTimeUs);
      late += o.busTimeUs > 1044;
    }
    EXPECT_EQ(late, 7u) << "round " << round;
    EXPECT_EQ(longest, 2044u);
    clock->now += longest;
  }
}

}  // namespace
}  // namespace vk::bench
