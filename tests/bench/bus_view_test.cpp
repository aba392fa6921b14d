// The bus as Windows sees it: nodes, hardware IDs, interface classes and
// paths, the boot switch, driver packages, notifications and pending installs.
#include "bench_fixture.h"

namespace vk::bench::test {
namespace {

// Plugs devices with known firmware and reads back the interfaces, nodes and change events the
// bench publishes for them. The fixture registers its listener in SetUp, before a test plugs
// anything, so changes holds the events in the order they were delivered; tests that count only a
// later step clear it after plugging. Boot switches and delayed arrivals take effect as bench time
// advances, so those tests send or plug first, then advance, then look.
class BusView : public BenchTest {
 protected:
  void SetUp() override {
    bench.AddListener([this](const DeviceChange& c) { changes.push_back(c); });
  }
  std::vector<DeviceChange> changes;
};

TEST_F(BusView, NormalModeDeviceUnderGenericAndAudioClasses) {
  // Counter 2 is newer than 1, so bank 1 boots and the hardware IDs below must carry its revision
  // 0x0110, not the 0x0100 of bank 2.
  const DeviceId id = PlugWith(BankedFirmware(2, 1, 0x0BDA, 0x4A01, 0x0110, 0x0100));
  const auto generic = bench.Interfaces(kUsbDeviceClassGuid);
  ASSERT_EQ(generic.size(), 1u);
  // rfind with position 0 can match only at the start, so this is a prefix test. The path is lower
  // case with # as separator, while the instance ID below is upper case with backslashes.
  EXPECT_EQ(generic[0].path.rfind("\\\\?\\usb#vid_0bda&pid_4a01#", 0), 0u) << generic[0].path;
  EXPECT_NE(generic[0].path.find("#{a5dcbf10-6530-11d2-901f-00c04fb951ed}"), std::string::npos);
  EXPECT_EQ(generic[0].device, id);
  const auto node = bench.NodeOf(generic[0].instanceId);
  ASSERT_TRUE(node);
  EXPECT_EQ(node->instanceId.rfind("USB\\VID_0BDA&PID_4A01\\", 0), 0u);
  ASSERT_FALSE(node->hardwareIds.empty());
  EXPECT_EQ(node->hardwareIds[0], "USB\\VID_0BDA&PID_4A01&REV_0110");

  const auto audio = bench.Interfaces(kAudioClassGuid);
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_NE(audio[0].path.find("vid_0bda&pid_4a01&mi_00"), std::string::npos);
  EXPECT_EQ(bench.NodeOf(audio[0].instanceId)->hardwareIds[0], "USB\\VID_0BDA&PID_4A01&REV_0110&MI_00");
  EXPECT_TRUE(bench.Interfaces(kWinUsbClassGuid).empty());
  // One arrival per interface.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_TRUE(changes[0].arrival);
}

TEST_F(BusView, FixedNodesIncludeOneWithoutHardwareIds) {
  // Nothing is plugged in this test, so these nodes come from the bench itself.
  const auto nodes = bench.DevNodes();
  ASSERT_GE(nodes.size(), 3u);
  EXPECT_TRUE(std::any_of(nodes.begin(), nodes.end(), [](const DevNode& n) { return n.hardwareIds.empty(); }));
}

TEST_F(BusView, BootSwitchLeavesAndArrivesInRomCodeUnderWinUsb) {
  // A counter of 0xFF marks bank 2 as not valid, so bank 1 boots and the device starts in normal
  // mode.
  const DeviceId id = PlugWith(BankedFirmware(1, 0xFF, 0x1234, 0x5678));
  // Drops the arrivals of the plug, so the counts below start at the boot switch.
  changes.clear();
  ASSERT_EQ(Send(id, Out(1, kBootModeRegister, 0, 1), {kBootToRomCode}).status, TransferStatus::Ok);
  EXPECT_TRUE(bench.Status(id)->present) << "the device answers the write before it leaves";
  // Passes only the leave delay. The arrival delay is advanced separately further down, so that
  // the time in which the device is absent can be observed.
  bench.AdvanceUs(Timing{}.bootSwitchLeaveUs);
  EXPECT_FALSE(bench.Status(id)->present);
  EXPECT_TRUE(bench.Interfaces(kUsbDeviceClassGuid).empty());
  // Two departures, one for the generic and one for the audio interface of the normal-mode device.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_FALSE(changes[0].arrival);
  EXPECT_EQ(Send(id, In(4, 0, 0, 1)).status, TransferStatus::Gone);

  bench.AdvanceUs(Timing{}.bootSwitchArriveUs);
  const auto s = bench.Status(id);
  ASSERT_TRUE(s->present);
  EXPECT_EQ(s->mode, Mode::RomCode);
  const auto w = bench.Interfaces(kWinUsbClassGuid);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].path.rfind("\\\\?\\usb#vid_7a3e&pid_0069&mi_01#", 0), 0u) << w[0].path;
  EXPECT_TRUE(bench.Interfaces(kUsbDeviceClassGuid).empty());
  const auto node = bench.NodeOf(w[0].instanceId);
  EXPECT_NE(std::find(node->hardwareIds.begin(), node->hardwareIds.end(), "USB\\VID_7A3E&PID_0069&MI_01"),
            node->hardwareIds.end());
  // The two departures plus a single arrival: in this mode the device shows one interface, under
  // WinUSB.
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_TRUE(changes[2].arrival);
  EXPECT_EQ(changes[2].classGuid, kWinUsbClassGuid);
  // The flash survived the switch.
  EXPECT_EQ(bench.DumpFlash(id, 0x800, 4), (std::vector<std::uint8_t>{'f', 'a', 't', '@'}));
}

TEST_F(BusView, DriverPackageMovesRomCodeDeviceToGenericClass) {
  const DeviceId id = PlugRomCode();
  changes.clear();
  // Case-insensitive hardware ID, as the installer passes it.
  EXPECT_EQ(bench.ApplyDriverPackage("USB\\VID_7a3e&PID_0069&MI_01", "C:\\t\\Driver\\qx.inf"), 1u);
  EXPECT_TRUE(bench.Interfaces(kWinUsbClassGuid).empty());
  const auto g = bench.Interfaces(kUsbDeviceClassGuid);
  ASSERT_EQ(g.size(), 1u);
  EXPECT_NE(g[0].path.find("vid_7a3e&pid_0069&mi_01"), std::string::npos);
  EXPECT_EQ(bench.Status(id)->binding, RomBinding::VendorPackage);
  // Changing the driver moves the interface between classes, so listeners must see the old class
  // leave before the new one arrives.
  ASSERT_EQ(changes.size(), 2u);
  EXPECT_FALSE(changes[0].arrival);
  EXPECT_EQ(changes[0].classGuid, kWinUsbClassGuid);
  EXPECT_TRUE(changes[1].arrival);
  EXPECT_EQ(changes[1].classGuid, kUsbDeviceClassGuid);
  // The driver store remembers the package for the next arrival, until cleared.
  bench.Unplug(id);
  // Plugged without options, so the generic class seen next can come only from the remembered
  // package.
  bench.Plug(id);
  EXPECT_EQ(bench.Interfaces(kUsbDeviceClassGuid).size(), 1u);
  bench.ClearDriverStore();
  bench.Unplug(id);
  PlugOptions o;
  o.binding = RomBinding::WinUsb;
  bench.Plug(id, o);
  EXPECT_EQ(bench.Interfaces(kWinUsbClassGuid).size(), 1u);
}

TEST_F(BusView, PackageForAnotherHardwareIdChangesNothing) {
  PlugRomCode();
  // Only the interface number differs from the device's own ID (MI_00 against MI_01), so a match
  // on vendor and product alone would wrongly count one device here.
  EXPECT_EQ(bench.ApplyDriverPackage("USB\\VID_7A3E&PID_0069&MI_00", "x.inf"), 0u);
  EXPECT_EQ(bench.Interfaces(kWinUsbClassGuid).size(), 1u);
}

TEST_F(BusView, PendingInstallWindowAfterArrival) {
  bench.SetPendingInstallWindowUs(300'000);
  EXPECT_FALSE(bench.InstallsPending());
  PlugRomCode();
  EXPECT_TRUE(bench.InstallsPending());
  bench.AdvanceUs(299'000);
  EXPECT_TRUE(bench.InstallsPending());
  // 299,000 + 1,000 reaches exactly 300,000 us, and at that instant the window is already over:
  // its end is exclusive.
  bench.AdvanceUs(1'000);
  EXPECT_FALSE(bench.InstallsPending());
}

TEST_F(BusView, DelayedPlugArrivesOnTheClock) {
  const DeviceId id = bench.AddDevice();
  PlugOptions o;
  o.arrivalDelayUs = 500'000;
  ASSERT_TRUE(bench.Plug(id, o));
  EXPECT_FALSE(bench.Status(id)->present);
  EXPECT_TRUE(bench.Status(id)->pendingArrival);
  bench.AdvanceUs(500'000);
  EXPECT_TRUE(bench.Status(id)->present);
  // The flash was never loaded, so the device arrives with one interface and causes one event. The
  // plug call itself must not record an arrival.
  EXPECT_EQ(bench.ChangesSince(0).size(), 1u);
}

TEST_F(BusView, RebootToFirmwareWithRegisterValueOne) {
  // The bank is bootable, but the lambda's options force RomCode on this plug, so normal mode can
  // come only from the register write below.
  const DeviceId id = PlugWith(BankedFirmware(1, 0xFF, 0x1234, 0x5678), [] { PlugOptions o; o.boot = BootRequest::RomCode; return o; }());
  ASSERT_EQ(bench.Status(id)->mode, Mode::RomCode);
  Send(id, Out(1, kBootModeRegister, 0, 1), {kBootToFirmware});
  // Both delays pass in one step, so the departure and the arrival that follows it must both be
  // handled within a single advance.
  bench.AdvanceUs(Timing{}.bootSwitchLeaveUs + Timing{}.bootSwitchArriveUs);
  EXPECT_EQ(bench.Status(id)->mode, Mode::Normal);
  EXPECT_EQ(bench.Status(id)->vid, 0x1234);
}

TEST_F(BusView, ListenerMayCallTheBench) {
  int seen = 0;
  // The count becomes 1 only if the call back into the bench returns and already finds the new
  // interface. A bench that held a non-recursive lock while notifying would hang here.
  bench.AddListener([&](const DeviceChange&) { seen += static_cast<int>(bench.Interfaces(kWinUsbClassGuid).size()); });
  PlugRomCode();
  EXPECT_EQ(seen, 1);
}

}  // namespace
}  // namespace vk::bench::test
