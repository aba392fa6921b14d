// A station bound to one port: it takes up only the devices on that port,
// counts "more than one device" there only, and writes its own result file.
#include <map>
#include <thread>

#include "devlib/devlib_fixture.h"
#include "platform/os/text.h"
#include "startup/burn_tool_app.h"
#include "station_jobs_fixture.h"

namespace vk::station::test {
namespace {

class StationPort : public StationJobsTest {
 protected:
  // Runs the application object until it ends by itself; false when it does not.
  bool RunToTheEnd(CRTQ508_Burn_ToolApp& app) {
    std::atomic<bool> done{false};
    std::thread tool([&] {
      ui::RunApp(app);
      done.store(true);
      ui.Wake();
    });
    for (int i = 0; i < 400 && !done.load(); ++i) {
      EXPECT_TRUE(ui.AdvanceTime(TimerDelayMs));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    const bool ended = done.load();
    if (!ended) {
      if (ui::Dialog* main = app.MainWindow) ui.EndDialog(main->Handle(), IDABORT);
    }
    tool.join();
    return ended;
  }

  StationPort() : located(*benchApi) {}
  void SetUp() override {
    StationJobsTest::SetUp();
    // The bench's devices answer a location path on the port the test gave them.
    devlib::test::AnswerLocationPaths(located, bench, [this](bench::DeviceId id) -> std::wstring {
      if (!ports.count(id)) return L"";
      return L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(" + std::to_wstring(ports[id]) + L")";
    });
    platform::SetApi(&located);
    options.Port = L"1-2";
  }
  bench::DeviceId On(int port, bench::DeviceId id) {
    ports[id] = port;
    return id;
  }
  std::wstring SlotResult(const wchar_t* key) {
    std::wstring out;
    os::GetProfileString(L"Update Result", key, L"<missing>", out, (dir / "UpdateResult-1-2.txt").wstring(), 4096);
    return out;
  }
  bool StillNormal(bench::DeviceId id) {
    const auto status = bench.Status(id);
    return status && status->present && status->mode == bench::Mode::Normal && !status->pendingArrival;
  }
  bool Ends() {
    for (int i = 0; i < 2000 && !run->Finished(); ++i) {
      if (!ui.RunUntilIdle()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!run->Finished()) return false;
    run->Wait();
    return true;
  }

  devlib::test::RecordingApi located;
  std::map<bench::DeviceId, int> ports;
};

struct PortCase {
  const char* name;
  std::vector<int> devicePorts;  // one configured device on each; the first is the one watched
  bool romCodeOnPort3;           // another slot's device in its ROM-code mode besides
  bool bootSwitch;               // the watched device is sent to its ROM-code mode
  const wchar_t* note;           // the slot's result note when it ends without a burn
};

class StationPortCases : public StationPort, public ::testing::WithParamInterface<PortCase> {};

TEST_P(StationPortCases, HiddenRunTakesOnlyItsOwnPort) {
  const PortCase& c = GetParam();
  WriteIni({{"HiddenDlg", "1"}});
  WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  std::vector<bench::DeviceId> devices;
  for (int port : c.devicePorts) devices.push_back(On(port, PlugNormal(0x0102)));
  if (c.romCodeOnPort3) On(3, PlugRomCode(bench::RomBinding::VendorPackage));
  launcher.SetHolding(true);  // the recovery, where one starts, stays held
  Start();
  if (c.bootSwitch) {
    ASSERT_TRUE(ui.AdvanceTime(TimerDelayMs));
    EXPECT_EQ(dialog->BootSwitchPending.load(), 1);
    EXPECT_FALSE(StillNormal(devices[0]));
    for (std::size_t i = 1; i < devices.size(); ++i) EXPECT_TRUE(StillNormal(devices[i])) << i;
    return;
  }
  if (dialog->Connected.load() == 1) {
    ASSERT_TRUE(ui.AdvanceTime(TimerDelayMs));
  }
  ASSERT_TRUE(Ends());
  for (bench::DeviceId id : devices) EXPECT_TRUE(StillNormal(id));
  EXPECT_EQ(dialog->BootSwitchPending.load(), 0);
  EXPECT_EQ(SlotResult(L"*NOTE"), c.note);
  EXPECT_FALSE(std::filesystem::exists(ResultFile()));  // the unbound tool's file is not this slot's
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationPortCases,
    ::testing::Values(
        // Unbound, the second device would make the burn refused.
        PortCase{"OwnPortBesideAnother", {2, 3}, false, true, L""},
        PortCase{"AnotherSlotInRomCodeMode", {2}, true, true, L""},
        PortCase{"TwoOnOwnPort", {2, 2, 3}, false, false,
                 L"More than one device to burn is plugged in (2 found). Leave only one plugged in and try again."},
        PortCase{"OnlyOtherPorts", {3, 4}, true, false, L"<missing>"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The slot's driver package step names its port: its own ROM-code device is
// bound and reached, another slot's ROM-code device beside it on WinUSB keeps
// its driver.
TEST_F(StationPort, DriverPackageStepBindsOnlyTheDeviceOnItsPort) {
  BenchDriverSteps steps{bench};
  options.DriverSteps = &steps;
  WriteIni({});
  WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  const auto plugRom = [&](int port) {
    const bench::DeviceId id = bench.AddDevice();
    bench::PlugOptions o;
    o.boot = bench::BootRequest::RomCode;
    o.binding = bench::RomBinding::Auto;
    EXPECT_TRUE(bench.PlugAt(id, o, "1-" + std::to_string(port)));
    return On(port, id);
  };
  const bench::DeviceId mine = plugRom(2), other = plugRom(3);
  const auto inClass = [&](bench::DeviceId id, const char* cls) {
    for (const auto& i : bench.Interfaces(cls)) {
      if (i.device == id) return true;
    }
    return false;
  };
  launcher.SetHolding(true);
  Start();
  ASSERT_EQ(dialog->ViaWinUsb.load(), 1);
  ASSERT_TRUE(ui::Current().Invoke(Dlg(), [&] { dialog->StartRecoveryThread(); }));
  ASSERT_EQ(launcher.RunHeld(), 1u);  // the recovery itself
  for (int i = 0; i < 2000 && Starts("BurnJobThread") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(Starts("BurnJobThread"), 1u);
  EXPECT_EQ(dialog->Connected.load(), 1);
  launcher.DropHeld();
  WaitWorkers();
  ASSERT_GE(steps.installs.load(), 1);
  for (const auto& port : steps.Ports()) EXPECT_EQ(port, L"1-2");
  EXPECT_TRUE(inClass(mine, bench::kUsbDeviceClassGuid));
  EXPECT_TRUE(inClass(other, bench::kWinUsbClassGuid)) << "another slot's ROM-code device was bound";
  EXPECT_FALSE(inClass(other, bench::kUsbDeviceClassGuid));
}

// The single-instance lock is the port's: a second tool on the same port
// ends at once, one on another port runs.
TEST_F(StationPort, OneInstancePerPort) {
  WriteIni({{"HiddenDlg", "1"}});  // no device: a run ends by itself
  const std::wstring name =
      L"station_port_" + std::to_wstring(std::chrono::steady_clock::now().time_since_epoch().count());
  ASSERT_EQ(vk::os::CreateNamedMutex(name + L"-port-1-2"), vk::os::NamedMutexResult::Created);
  for (const wchar_t* port : {L"1-2", L"1-3"}) {
    SCOPED_TRACE(vk::os::ToUtf8(port));
    options.Port = port;
    CRTQ508_Burn_ToolApp app(options, name);
    ASSERT_TRUE(RunToTheEnd(app));
    const bool samePort = std::wstring(port) == L"1-2";
    EXPECT_EQ(app.AnotherInstanceRan(), samePort);
    EXPECT_FALSE(app.OtherKindRan());
    EXPECT_EQ(app.Outcome().DialogRan, !samePort);
  }
}

// A tool without a port sees every device, so it never runs beside the slots
// of a station, nor they beside it; slots run beside each other.
TEST_F(StationPort, AToolWithoutAPortAndTheSlotsExcludeEachOther) {
  WriteIni({{"HiddenDlg", "1"}});  // no device: a run ends by itself
  struct Case {
    const char* what;
    bool unboundRuns;      // a tool without a port holds the station's name
    bool slotRuns;         // a slot (another port) holds the slots' name
    const wchar_t* port;   // the tool started now
    bool refused;
  };
  const Case cases[] = {
      {"a slot beside a tool without a port", true, false, L"1-2", true},
      {"a tool without a port beside a slot", false, true, L"", true},
      {"a slot beside another slot", false, true, L"1-3", false},
      {"a tool without a port alone", false, false, L"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::wstring name =
        L"station_kind_" + std::to_wstring(std::chrono::steady_clock::now().time_since_epoch().count());
    if (c.unboundRuns) {
      ASSERT_EQ(vk::os::CreateNamedMutex(name), vk::os::NamedMutexResult::Created);
    }
    if (c.slotRuns) {
      ASSERT_EQ(vk::os::HoldSharedName(name + L"-slots"), vk::os::NamedMutexResult::Created);
    }
    options.Port = c.port;
    CRTQ508_Burn_ToolApp app(options, name);
    ASSERT_TRUE(RunToTheEnd(app));
    EXPECT_EQ(app.AnotherInstanceRan(), c.refused);
    EXPECT_EQ(app.OtherKindRan(), c.refused);
    EXPECT_EQ(app.Outcome().DialogRan, !c.refused);
  }
}

}  // namespace
}  // namespace vk::station::test
