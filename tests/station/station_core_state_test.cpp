// The state machine of device monitoring and the burn request: every
// transition of the table, the coalescing of device changes, and the guards
// that keep workers and the dialog apart.
#include "station_core_fixture.h"
#include "unwritable_file.h"

#include <set>
#include <thread>

namespace vk::station::test {
namespace {

class StationStates : public StationCoreTest {
 protected:
  void SetUp() override {
    StationCoreTest::SetUp();
    WriteIni({});
    WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  }
  // Lets the bench's boot switch and arrivals happen, then a device change settle.
  void LetBenchRun(std::uint64_t ms) {
    benchClock->Advance(ms * 1000);
    bench.Pump();
    ASSERT_TRUE(ui.RunUntilIdle());
  }
  void ClickBurn() {
    ASSERT_TRUE(ui.Click(Dlg(), IdBurn));
    ASSERT_TRUE(ui.RunUntilIdle());
  }
};

TEST_F(StationStates, ArrivalOfTheConfiguredDeviceReadsTheIniAgainAndConnects) {
  Start();
  ASSERT_EQ(dialog->Connected.load(), 0);
  // A change made while the tool runs takes effect at the next arrival.
  WriteIni({{"BurnfileName", "other.bin"}});
  WriteBin(bench::BuildFirmware(SmallImage(0x0300)), "other.bin");
  PlugNormal(0x0102);
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_EQ(dialog->DeviceChangePending.load(), 1);
  Settle();
  EXPECT_EQ(dialog->Connected.load(), 1);  // S1
  EXPECT_EQ(dialog->RomCodeDevice.load(), 0);
  EXPECT_EQ(dialog->DeviceChangePending.load(), 0);
  EXPECT_EQ(Text(IdImageVersion), L"0300");
  EXPECT_TRUE(Enabled(IdBurn));
  EXPECT_EQ(Waits(AfterTimerSleepMs), 1u);
}

TEST_F(StationStates, ArrivalWithAutoBurnArmsTheRequest) {
  WriteIni({{"AutoBurn", "1"}});
  Start();
  PlugNormal(0x0102);
  ASSERT_TRUE(ui.RunUntilIdle());
  Settle();
  EXPECT_FALSE(Enabled(IdBurn));  // S4
  Settle();
  EXPECT_EQ(dialog->BootSwitchPending.load(), 1);  // S5
}

struct RomCase {
  const char* name;
  bench::RomBinding binding;
  int viaWinUsb;
};

class StationRomArrival : public StationStates, public ::testing::WithParamInterface<RomCase> {};

TEST_P(StationRomArrival, RomCodeDeviceIsOpenedUnderItsOwnIds) {
  // At start-up the connection falls back to the ROM-code device on either class.
  PlugRomCode(GetParam().binding);
  Start();
  EXPECT_EQ(dialog->Connected.load(), 1);
  EXPECT_EQ(dialog->RomCodeDevice.load(), 1);
  EXPECT_EQ(dialog->ViaWinUsb.load(), GetParam().viaWinUsb);  // S3 or S2
  EXPECT_EQ(dialog->RomIdsSubstituted.load(), 1);
  EXPECT_EQ(Text(IdVid), L"7A3E");
  EXPECT_EQ(Text(IdPid), L"0069");
  EXPECT_EQ(Text(IdSerial), L"");
  EXPECT_EQ(dialog->ReadShared(dialog->RomCodeHardwareId), L"USB\\VID_7a3e&PID_0069&MI_01");
}

TEST_F(StationStates, ArrivalOfRomCodeDeviceBehindTheDriverConnectsIt) {
  Start();
  PlugRomCode(bench::RomBinding::VendorPackage);
  ASSERT_TRUE(ui.RunUntilIdle());
  Settle();
  EXPECT_EQ(dialog->Connected.load(), 1);  // S2
  EXPECT_EQ(dialog->RomCodeDevice.load(), 1);
  EXPECT_EQ(dialog->ViaWinUsb.load(), 0);
}

TEST_F(StationStates, ArrivalLooksForTheRomCodeDeviceUnderTheGenericClassOnly) {
  Start();
  PlugRomCode(bench::RomBinding::WinUsb);
  ASSERT_TRUE(ui.RunUntilIdle());
  Settle();
  EXPECT_EQ(dialog->Connected.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Cases, StationRomArrival,
                         ::testing::Values(RomCase{"WinUsb", bench::RomBinding::WinUsb, 1},
                                           RomCase{"VendorDriver", bench::RomBinding::VendorPackage, 0}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(StationStates, BurnOnNormalDeviceSwitchesItToRomCodeAndFollowsItIntoTheRecovery) {
  launcher.SetHolding(true);
  const auto id = PlugNormal(0x0102);
  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  ClickBurn();
  EXPECT_FALSE(Enabled(IdBurn));
  EXPECT_EQ(ui.ArmedTimers(), 1u);  // S4
  Settle();
  EXPECT_EQ(dialog->BootSwitchPending.load(), 1);  // S5
  EXPECT_EQ(Waits(BootSwitchSleepMs), 1u);
  {
    // The device left for its ROM-code mode (or is on its way there).
    const auto status = bench.Status(id);
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->pendingArrival || status->mode == bench::Mode::RomCode) << status->bootReason;
  }

  // A change while the device is still there: nothing happens (S5 stays).
  DeviceChange();
  Settle();
  if (bench.Status(id)->present && bench.Status(id)->mode == bench::Mode::Normal) {
    EXPECT_EQ(dialog->BootSwitchPending.load(), 1);
    EXPECT_TRUE(launcher.Started().empty());
  }

  // The device leaves for its ROM-code mode.
  LetBenchRun(5000);
  Settle();
  EXPECT_EQ(dialog->BootSwitchPending.load(), 0);
  EXPECT_EQ(dialog->Connected.load(), 0);
  EXPECT_EQ(Waits(BeforeRecoverySleepMs), 1u);
  EXPECT_EQ(Starts("RomCodeRecoveryThread"), 1u);  // S6
  EXPECT_EQ(dialog->RecoveryRunning.load(), 1);
  // The display keeps the old device's data through the recovery.
  EXPECT_EQ(Text(IdVid), L"1234");
  EXPECT_EQ(Text(IdStatus), L"Device connected");
  // Device changes are ignored while the recovery runs.
  DeviceChange();
  EXPECT_EQ(ui.ArmedTimers(), 0u);
}

TEST_F(StationStates, BootSwitchThatCannotBeIssuedFailsAndLetsTheOperatorTryAgain) {
  driverFilePresent = false;  // no vendor command driver: the register write cannot go out
  PlugNormal(0x0102);
  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  ClickBurn();
  Settle();
  EXPECT_EQ(dialog->BootSwitchPending.load(), 0);
  EXPECT_EQ(Waits(BootSwitchSleepMs), 0u);
  // Not a silent wait with a greyed-out button: FAIL, and Burn can be asked again.
  EXPECT_EQ(Text(IdResultBanner), L"FAIL");
  EXPECT_TRUE(Enabled(IdBurn));
  EXPECT_TRUE(launcher.Started().empty());
}

TEST_F(StationStates, BurnOnWinUsbRomCodeDeviceStartsTheRecovery) {
  launcher.SetHolding(true);
  PlugRomCode(bench::RomBinding::WinUsb);
  Start();
  ASSERT_EQ(dialog->ViaWinUsb.load(), 1);
  ClickBurn();
  Settle();
  EXPECT_EQ(dialog->Connected.load(), 0);
  EXPECT_EQ(Starts("RomCodeRecoveryThread"), 1u);
  EXPECT_EQ(Starts("BurnJobThread"), 0u);
}

struct JobCase {
  const char* name;
  const char* fwBurn;
  const char* serialBurn;
  std::size_t progressThreads;
};

class StationJobStart : public StationStates, public ::testing::WithParamInterface<JobCase> {};

TEST_P(StationJobStart, BurnOnRomCodeDeviceBehindTheDriverStartsTheJobAtOnce) {
  WriteIni({{"FWBurn", GetParam().fwBurn}, {"SerialNumberBurn", GetParam().serialBurn}, {"SerialNumber", "A-"}});
  launcher.SetHolding(true);
  PlugRomCode(bench::RomBinding::VendorPackage);
  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  ASSERT_EQ(dialog->ViaWinUsb.load(), 0);
  ClickBurn();
  Settle();
  EXPECT_EQ(Starts("BurnJobThread"), 1u);  // S7
  EXPECT_EQ(Starts("ProgressThread"), GetParam().progressThreads);
  EXPECT_EQ(Starts("RomCodeRecoveryThread"), 0u);
  EXPECT_TRUE(dialog->JobRunning());
  EXPECT_EQ(dialog->CurrentJobThread()->Name(), "BurnJobThread");

  // A second request while the job runs starts nothing beside it.
  ui::Current().Invoke(Dlg(), [&] { dialog->RequestBurn(); });
  EXPECT_EQ(Starts("BurnJobThread"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Cases, StationJobStart,
                         ::testing::Values(JobCase{"Firmware", "1", "0", 1}, JobCase{"SerialOnly", "0", "1", 0}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(StationStates, RemovalResetsTheDisplayKeepsTheVerdictAndEndsTheRtqBox) {
  const auto id = PlugNormal(0x0102, L"SN-1");
  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  ui::Current().Invoke(Dlg(), [&] {
    dialog->ShowResultBanner(true);
    dialog->TipDialog->Show(SW_SHOW);
  });
  // An open box of that title (the tool's own boxes carry its name).
  std::atomic<int> answer{0};
  ui.SetMessageBoxResponder([](const ui::MessageBoxRecord&) { return 0; });
  std::thread box([&] { answer = ui::ShowMessageBox(nullptr, L"re-plug", L"RTQ508"); });
  while (!ui.OpenMessageBox()) std::this_thread::yield();

  ASSERT_TRUE(bench.Unplug(id));
  ASSERT_TRUE(ui.RunUntilIdle());
  Settle();
  box.join();
  EXPECT_EQ(answer.load(), 7);
  EXPECT_EQ(dialog->Connected.load(), 0);  // S0
  EXPECT_EQ(Text(IdStatus), L"Device not found");
  EXPECT_EQ(Text(IdVid), L"");
  EXPECT_EQ(Text(IdSerial), L"");
  // The verdict stays until the next device or burn.
  EXPECT_EQ(Text(IdResultBanner), L"PASS");
  EXPECT_TRUE(Visible(IdResultBanner));
  EXPECT_EQ(dialog->BannerPass.load(), 1);
  EXPECT_TRUE(ui.State(dialog->TipDialog->Handle())->Visible);
  EXPECT_FALSE(Enabled(IdBurn));
  EXPECT_TRUE(run && !run->Finished());  // the dialog itself is never ended
}

TEST_F(StationStates, RemovalWithoutAVerdictHidesTheTipWindow) {
  const auto id = PlugNormal(0x0102);
  Start();
  ui::Current().Invoke(Dlg(), [&] { dialog->TipDialog->Show(SW_SHOW); });
  ASSERT_TRUE(bench.Unplug(id));
  ASSERT_TRUE(ui.RunUntilIdle());
  Settle();
  EXPECT_EQ(Text(IdStatus), L"Device not found");
  EXPECT_FALSE(Visible(IdResultBanner));
  EXPECT_EQ(dialog->BannerPass.load(), 0);
  EXPECT_FALSE(ui.State(dialog->TipDialog->Handle())->Visible);
}

TEST_F(StationStates, RemovalOfSubstitutedRomDeviceRestoresTheConfiguredIds) {
  const auto id = PlugRomCode(bench::RomBinding::WinUsb);
  Start();
  ASSERT_EQ(dialog->RomIdsSubstituted.load(), 1);
  ASSERT_TRUE(bench.Unplug(id));
  ASSERT_TRUE(ui.RunUntilIdle());
  Settle();
  EXPECT_EQ(dialog->Connected.load(), 0);
  EXPECT_EQ(dialog->RomIdsSubstituted.load(), 0);
  EXPECT_EQ(dialog->CurrentVid.load(), DevVid);
  EXPECT_EQ(dialog->CurrentPid.load(), DevPid);
}

TEST_F(StationStates, RemovalDuringAJobShowsNotFoundAtOnceAndTheJobFailsOnItsOwn) {
  launcher.SetHolding(true);
  const auto id = PlugRomCode(bench::RomBinding::VendorPackage);
  Start();
  ClickBurn();
  Settle();
  ASSERT_TRUE(dialog->JobRunning());  // S7
  ASSERT_TRUE(bench.Unplug(id));
  ASSERT_TRUE(ui.RunUntilIdle());
  Settle();
  EXPECT_EQ(Text(IdStatus), L"Device not found");  // S0
  // What the job thread still holds is no longer usable, never freed under it:
  // its next request fails cleanly.
  std::uint8_t byte = 0;
  EXPECT_EQ(devlib::rmTransferFlash(0, 0x673, &byte, 1, 0), 0);
}

TEST_F(StationStates, DeviceChangesWithinHalfASecondSettleOnce) {
  Start();
  DeviceChange();
  ASSERT_TRUE(ui.AdvanceTime(100));
  DeviceChange();
  ASSERT_TRUE(ui.AdvanceTime(100));
  DeviceChange();
  ASSERT_TRUE(ui.AdvanceTime(300));
  EXPECT_EQ(Waits(AfterTimerSleepMs), 1u);
  EXPECT_EQ(dialog->DeviceChangePending.load(), 0);
  // 600 ms after the first one a new change arms the timer again.
  ASSERT_TRUE(ui.AdvanceTime(100));
  DeviceChange();
  EXPECT_EQ(ui.ArmedTimers(), 1u);
  Settle();
  EXPECT_EQ(Waits(AfterTimerSleepMs), 2u);
}

TEST_F(StationStates, ChangeWithNothingPresentAndNothingOpenDoesNothing) {
  Start();
  DeviceChange();
  Settle();
  EXPECT_EQ(dialog->Connected.load(), 0);
  EXPECT_EQ(Text(IdStatus), L"Device not found");
}

TEST_F(StationStates, OnlyOneRecoveryRunsAtATime) {
  launcher.SetHolding(true);
  Start();
  bool first = false, second = false;
  ui::Current().Invoke(Dlg(), [&] {
    first = dialog->StartRecoveryThread();
    second = dialog->StartRecoveryThread();
  });
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(Starts("RomCodeRecoveryThread"), 1u);
  EXPECT_EQ(dialog->RecoveryRunning.load(), 1);
}

TEST_F(StationStates, CloseWhileAWorkerRunsWaitsForItsEnd) {
  launcher.SetHolding(true);
  PlugRomCode(bench::RomBinding::VendorPackage);
  Start();
  ClickBurn();
  Settle();
  ASSERT_EQ(dialog->ActiveWorkers(), 2);
  ui::Post(Dlg(), WM_CLOSE);
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_FALSE(run->Finished());  // deferred: the job still uses the dialog
  launcher.DropHeld();
  run->Wait();
  EXPECT_TRUE(run->Finished());
  EXPECT_EQ(dialog->ActiveWorkers(), 0);
}

TEST_F(StationStates, EndingTheDialogJoinsWorkersThatStillCallIntoIt) {
  PlugRomCode(bench::RomBinding::VendorPackage);
  Start();
  // A worker that keeps calling the dialog's controls while the dialog ends.
  std::atomic<bool> go{true};
  std::atomic<int> calls{0};
  static std::atomic<bool>* goFlag;
  static std::atomic<int>* callCount;
  goFlag = &go;
  callCount = &calls;
  ui::Current().Invoke(Dlg(), [&] {
    dialog->StartWorker("Chatty", [](CRTQ508_Burn_ToolDlg* d) -> unsigned {
      for (int i = 0; i < 200 && goFlag->load(); ++i) {
        d->ProgressBar.SetPos(i);
        callCount->fetch_add(1);
      }
      return 0;
    });
  });
  while (calls.load() == 0) std::this_thread::yield();
  ui::EndDialog(Dlg(), IDABORT);
  run->Wait();
  EXPECT_EQ(dialog->ActiveWorkers(), 0);
  go = false;
}

TEST_F(StationStates, FailedAdvanceRefusesFurtherSerialBurnsUntilTheIniChanges) {
  // The next running part would leave the signed 32-bit range in base 10.
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "A-"}, {"StartNumber", "2147483647"}, {"HexConvert", "10"},
            {"RollingCode", "1"}});
  launcher.SetHolding(true);
  PlugRomCode(bench::RomBinding::VendorPackage);
  Start();
  AdvanceStatus status{};
  ui::Current().Invoke(Dlg(), [&] { status = dialog->AdvanceStartNumber(); });
  ASSERT_EQ(status, AdvanceStatus::Failed);
  EXPECT_EQ(dialog->StartNumberBlocked.load(), 1);
  ClickBurn();
  Settle();
  EXPECT_EQ(Starts("BurnJobThread"), 0u);
  ASSERT_FALSE(ui.MessageBoxes().empty());
  EXPECT_NE(ui.MessageBoxes().back().Text.find(L"StartNumber"), std::wstring::npos);

  // Another running part in the file lifts the refusal at the next arrival.
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "A-"}, {"StartNumber", "100"}});
  ui::Current().Invoke(Dlg(), [&] { dialog->ReloadBurnConfig(); });
  EXPECT_EQ(dialog->StartNumberBlocked.load(), 0);
}

// A number the ledger refuses, or an INI file that takes no write, is found at
// the burn request: the device is never sent to its ROM-code mode for a job
// that would then refuse it.
TEST_F(StationStates, ASerialNumberRefusalComesBeforeTheBootSwitch) {
  for (bool unwritableIni : {false, true}) {
    SCOPED_TRACE(unwritableIni ? "INI file takes no write" : "number already on a device");
    WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"}, {"RollingCode", "1"}});
    {
      std::ofstream ledger(dir / "SerialLedger.csv", std::ios::binary | std::ios::trunc);
      ledger << "Time,Serial number,Device path,Firmware version,Job,Outcome\r\n";
      if (!unwritableIni) ledger << "2024-01-01T00:00:00Z,VK-0007,p,0102,firmware,written\r\n";
    }
    launcher.SetHolding(true);
    const auto id = PlugNormal(0x0102);
    Start();
    ASSERT_EQ(dialog->Connected.load(), 1);
    std::unique_ptr<UnwritableFile> lock;
    if (unwritableIni) {
      lock = std::make_unique<UnwritableFile>(IniFile());
      if (!lock->Holds()) GTEST_SKIP() << "this machine lets the test write a read-only file";
    }
    ClickBurn();
    Settle();
    lock.reset();
    EXPECT_EQ(dialog->BootSwitchPending.load(), 0);
    EXPECT_EQ(Waits(BootSwitchSleepMs), 0u);
    const auto status = bench.Status(id);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->pendingArrival);
    EXPECT_EQ(status->mode, bench::Mode::Normal);
    EXPECT_TRUE(launcher.Started().empty());
    EXPECT_EQ(Text(IdResultBanner), L"FAIL");
    const std::wstring note = ui.StateOf(dialog->TipDialog->Handle(), IdTipMessage)->Text;
    EXPECT_NE(note.find(L"StartNumber"), std::wstring::npos) << os::ToUtf8(note);
    EXPECT_TRUE(Enabled(IdBurn));  // the operator may correct the file and burn again
    run.reset();
    dialog.reset();
    launcher.DropHeld();
    bench.Unplug(id);
    devlib::ResetLibraryStateForTest();
  }
}

// An operator who corrects "StartNumber" while the device stays plugged is
// heard at the next "Burn", not only at the next plug.
TEST_F(StationStates, AStartNumberEditedWhilePluggedLiftsTheRefusalAtTheNextBurn) {
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "A-"}, {"StartNumber", "2147483647"}, {"HexConvert", "10"},
            {"RollingCode", "1"}});
  launcher.SetHolding(true);
  PlugRomCode(bench::RomBinding::VendorPackage);
  Start();
  AdvanceStatus status{};
  ui::Current().Invoke(Dlg(), [&] { status = dialog->AdvanceStartNumber(); });
  ASSERT_EQ(status, AdvanceStatus::Failed);
  ASSERT_EQ(dialog->StartNumberBlocked.load(), 1);
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "A-"}, {"StartNumber", "100"}, {"RollingCode", "1"}});
  ClickBurn();
  Settle();
  EXPECT_EQ(dialog->StartNumberBlocked.load(), 0);
  EXPECT_EQ(Starts("BurnJobThread"), 1u);
  EXPECT_EQ(dialog->Config().StartNumber, L"100");
}

TEST_F(StationStates, AWorkerReadsOneWholeConfigurationWhileTheIniIsReadAgain) {
  // Two files whose values belong together: a reader that got the IDs of one
  // and the job or serial part of the other would burn the wrong thing.
  const std::map<std::string, std::string> files[2] = {
      {{"VendorId", "1111"}, {"DeviceId", "1111"}, {"BurnfileName", "a.bin"}, {"FWBurn", "1"},
       {"SerialNumberBurn", "0"}, {"SerialNumber", "A-"}, {"StartNumber", "0001"}, {"RollingCode", "1"}},
      {{"VendorId", "2222"}, {"DeviceId", "2222"}, {"BurnfileName", "b.bin"}, {"FWBurn", "0"},
       {"SerialNumberBurn", "1"}, {"SerialNumber", "B-"}, {"StartNumber", "0002"}, {"RollingCode", "2"}}};
  auto fingerprint = [](const vk::app::BurnConfig& c) {
    return c.VendorId + L"|" + c.DeviceId + L"|" + os::SplitPath(c.BinPath).BaseName + L"|" +
           std::to_wstring(c.FWBurn) + std::to_wstring(c.SerialNumberBurn) + L"|" + c.SerialNumber + c.StartNumber +
           L"|" + std::to_wstring(c.RollingCode);
  };
  const std::set<std::wstring> whole = {L"1111|1111|a|10|A-0001|1", L"2222|2222|b|01|B-0002|2"};
  WriteIni(files[0]);
  Start();
  ASSERT_EQ(fingerprint(dialog->Config()), *whole.begin());

  std::atomic<bool> stop{false};
  std::set<std::wstring> seen;
  std::thread reader([&] {
    while (!stop.load()) seen.insert(fingerprint(dialog->Config()));
  });
  for (int i = 1; i <= 40; ++i) {
    WriteIni(files[i % 2]);
    bool loaded = false;
    ui::Current().Invoke(Dlg(), [&] { loaded = dialog->ReloadBurnConfig(); });
    EXPECT_TRUE(loaded);
    EXPECT_EQ(fingerprint(dialog->Config()), *std::next(whole.begin(), i % 2));
  }
  stop = true;
  reader.join();
  for (const std::wstring& s : seen) EXPECT_EQ(whole.count(s), 1u) << os::ToUtf8(s);
}

}  // namespace
}  // namespace vk::station::test
