// Outcomes that must be true: the exit code of a run, configuration errors
// that keep every device untouched, more than one device to burn, a boot
// switch that never takes effect, and a close during the ROM-code recovery.
#include <thread>

#include "startup/burn_tool_app.h"
#include "startup/tool_entry.h"
#include "station/production_log.h"
#include "station/serial_ledger.h"
#include "support/write_faults.h"
#include "station_jobs_fixture.h"

namespace vk::station::test {
namespace {

const std::wstring FormatError = L"INI format error, please Check it !!!";

class StationOutcome : public StationJobsTest {
 protected:
  void WriteRawIni(const std::string& text) { std::ofstream(IniFile(), std::ios::binary) << text; }
  bool ResultFileExists() const { return std::filesystem::exists(ResultFile()); }
  bool Untouched(bench::DeviceId id) {
    const auto status = bench.Status(id);
    return status && status->present && status->mode == bench::Mode::Normal && !status->pendingArrival &&
           status->transfers == 0;
  }
  bool StillNormal(bench::DeviceId id) {
    const auto status = bench.Status(id);
    return status && status->present && status->mode == bench::Mode::Normal && !status->pendingArrival;
  }
  void ClickBurnAndSettle() {
    ASSERT_TRUE(ui.Click(Dlg(), IdBurn));
    Settle();
  }
  // Whether the dialog ends by itself; a run that would wait for ever fails
  // here instead of hanging the suite.
  bool Ends() {
    for (int i = 0; i < 2000 && !run->Finished(); ++i) {
      if (!ui.RunUntilIdle()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!run->Finished()) return false;
    run->Wait();
    return true;
  }
  bool HasBox(const std::wstring& part) {
    for (const auto& text : BoxTexts()) {
      if (text.find(part) != std::wstring::npos) return true;
    }
    return false;
  }

  // The whole tool as its entry point runs it: the application object, the
  // hidden flag read from the INI file before the start, the exit code.
  // `err`, when given, receives the closing lines the entry point prints.
  int RunTool(std::string* err = nullptr) {
    static std::atomic<int> counter{0};
    const bool hiddenBefore = HiddenModeConfigured(IniFile().wstring());
    CRTQ508_Burn_ToolApp app(options, L"station_outcome_" + std::to_wstring(counter++) + L"_" +
                                          std::to_wstring(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::atomic<bool> done{false};
    std::thread tool([&] {
      ui::RunApp(app);
      done.store(true);
      ui.Wake();
    });
    // Lets the timers run until the dialog ends (the job runs on its own thread).
    for (int i = 0; i < 4000 && !done.load(); ++i) {
      EXPECT_TRUE(ui.AdvanceTime(TimerDelayMs));
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    if (!done.load()) {
      ADD_FAILURE() << "the tool did not end by itself";
      while (auto box = ui.OpenMessageBox()) ui.AnswerMessageBox(box->Handle, IDCANCEL);
      if (ui::Dialog* main = app.MainWindow) ui.EndDialog(main->Handle(), IDABORT);
    }
    tool.join();
    if (err != nullptr) {
      ToolEntry entry({L"Burner"}, exePath);
      const int code = entry.AfterRun(app, [&](std::string_view text) { err->append(text); });
      EXPECT_EQ(code, ToolExitCode(app, hiddenBefore));
    }
    return ToolExitCode(app, hiddenBefore);
  }
};

// ---- exit code ----

// An INI file without its section header is repaired at the start; the run
// is then hidden, though the file read before the start said nothing.
constexpr const char* RepairedHiddenIni = "VendorId=1234\r\nDeviceId=5678\r\nBurnfileName=missing.bin\r\nHiddenDlg=1\r\n";

TEST_F(StationOutcome, ExitCodeFollowsTheRecordedFailAfterARepairedIni) {
  WriteRawIni(RepairedHiddenIni);
  PlugRomCode(bench::RomBinding::VendorPackage);
  ASSERT_FALSE(HiddenModeConfigured(IniFile().wstring()));
  EXPECT_EQ(RunTool(), ExitNotPass);
  EXPECT_EQ(ResultValue(L"*RESULT"), L"FAIL");
  EXPECT_EQ(ResultValue(L"*NOTE"), L"BIN file is not Exist");
}

TEST_F(StationOutcome, ExitCodeIsNoResultWithoutDeviceAfterARepairedIni) {
  WriteRawIni(RepairedHiddenIni);
  EXPECT_EQ(RunTool(), ExitNoResult);
  EXPECT_FALSE(ResultFileExists());
}

// A window system that gives no window (no display, no desktop): nothing ran,
// so the run is no result in both modes, never a PASS, and says why.
TEST_F(StationOutcome, NoWindowIsNoResultInBothModesAndTouchesNoDevice) {
  const auto device = PlugNormal(0x0102);
  for (const char* hidden : {"1", "0"}) {
    WriteIni({{"HiddenDlg", hidden}, {"AutoBurn", "1"}});
    ui.RefuseDialogs(true);
    std::string err;
    EXPECT_EQ(RunTool(&err), ExitNoResult) << hidden;
    ui.RefuseDialogs(false);
    EXPECT_NE(err.find("the tool's window could not be created"), std::string::npos) << err;
    EXPECT_FALSE(ResultFileExists()) << hidden;
    EXPECT_TRUE(Untouched(device)) << hidden;
  }
}

TEST_F(StationOutcome, ExitCodeOfAConfigurationErrorIsFourInBothModes) {
  for (const char* hidden : {"1", "0"}) {
    WriteIni({{"VendorId", "xyz"}, {"HiddenDlg", hidden}});
    EXPECT_EQ(RunTool(), ExitConfigError) << hidden;
  }
}

// ---- a full disk: the exit code and the standard error tell the device's outcome ----

// Each file of the station meets a full disk at its own moment (the test seam
// cuts the writes short as ENOSPC would); a hidden run with serial numbers
// on, through the whole tool.
struct FullDiskCase {
  const char* name;
  const wchar_t* file;      // writes to paths holding this fail ("": every file)
  std::size_t writesLeft;   // writes to them that still pass
  std::size_t bytesLeft;    // bytes the next one may still put down
  int exitCode;
  bool burned;              // the device holds VK-0007
  const wchar_t* result;    // the result file's *RESULT; null: no result file
  const char* stderrPart;   // in the closing lines
  const wchar_t* notePart;  // in the verdict's note
  const wchar_t* startNumber;
  const wchar_t* after = L"";  // the disk fills once a write to this file has passed
};

class StationFullDisk : public StationOutcome, public ::testing::WithParamInterface<FullDiskCase> {
 protected:
  std::string ReadAll(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  // Every line of the file whole: ends in CRLF, and holds `fields` fields.
  void ExpectWholeLines(const std::filesystem::path& path, std::size_t fields) {
    const std::string text = ReadAll(path);
    if (text.empty()) return;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n") << path;
    std::vector<std::string> lines;
    ASSERT_TRUE(os::ReadTextLines(path.wstring(), lines));
    for (const auto& line : lines) EXPECT_EQ(SplitCsvLine(os::FromUtf8(line)).size(), fields) << line;
  }
};

TEST_P(StationFullDisk, TheVerdictIsTheDevicesAndNoFileIsLeftTorn) {
  const FullDiskCase& c = GetParam();
  WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  WriteIni({{"BurnfileName", "fw.bin"}, {"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"},
            {"RollingCode", "1"}, {"HiddenDlg", "1"}});
  const auto id = PlugRomCode(bench::RomBinding::VendorPackage);
  const auto before = Flash(id, 0, 0x1000);
  std::vector<std::wstring> logProblems;
  SetProductionLogProblemSink([&](const std::wstring& text) { logProblems.push_back(text); });
  std::string err;
  int code = -1;
  {
    os::test::InjectedDiskFull full(c.file, c.writesLeft, c.bytesLeft, c.after);
    code = RunTool(&err);
    EXPECT_GT(full.Refused(), 0u);
  }
  SetProductionLogProblemSink(nullptr);

  EXPECT_EQ(code, c.exitCode) << err;
  EXPECT_NE(err.find(c.stderrPart), std::string::npos) << err;
  EXPECT_EQ(err.find("no configured device was opened"), std::string::npos) << err;
  EXPECT_NE(err.find(os::ToUtf8(c.notePart)), std::string::npos) << err;
  if (c.burned) {
    const auto record = SerialRecordOf(L"VK-0007");
    EXPECT_EQ(Flash(id, 0x673, static_cast<std::uint32_t>(record.size())), record);
  } else {
    EXPECT_EQ(Flash(id, 0, 0x1000), before);
  }
  if (c.result == nullptr) {
    EXPECT_FALSE(ResultFileExists());
  } else {
    EXPECT_EQ(ResultValue(L"*RESULT"), c.result);
    EXPECT_NE(ResultValue(L"*NOTE").find(c.notePart), std::wstring::npos) << os::ToUtf8(ResultValue(L"*NOTE"));
  }
  EXPECT_EQ(IniValue(L"StartNumber"), c.startNumber);
  // Nothing half written stays: no torn line, no file beside one.
  ExpectWholeLines(dir / "SerialLedger.csv", SerialLedgerHeader().size());
  ExpectWholeLines(dir / "ProductionLog.csv", ProductionLogHeader().size());
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    EXPECT_EQ(entry.path().filename().string().find(".~"), std::string::npos) << entry.path();
  }
  const std::wstring file = c.file;
  if (file == L"ProductionLog") {
    ASSERT_EQ(logProblems.size(), 1u);
    EXPECT_NE(logProblems[0].find(L"the disk is full: \"" + (dir / "ProductionLog.csv").wstring() +
                                  L"\" could not be written"),
              std::wstring::npos)
        << os::ToUtf8(logProblems[0]);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, StationFullDisk,
    ::testing::Values(
        // The device is burned; the result file cannot take its PASS, whole or in part.
        FullDiskCase{"ResultFileFromTheStart", L"UpdateResult", 0, 0, ExitPassUnrecorded, true, nullptr,
                     "no result file: the disk is full: ", L"Please re-plug the device", L"0008"},
        FullDiskCase{"ResultFileAfterItsVerdict", L"UpdateResult", 1, 0, ExitPassUnrecorded, true, nullptr,
                     "no result file: the disk is full: ", L"Please re-plug the device", L"0008"},
        // The pending line cannot be written: nothing is burned.
        FullDiskCase{"LedgerFromTheStart", L"SerialLedger", 0, 0, ExitNotPass, false, L"FAIL", "FAIL: ",
                     L"the disk is full: \"", L"0007"},
        FullDiskCase{"LedgerPendingLineCutShort", L"SerialLedger", 0, 40, ExitNotPass, false, L"FAIL", "FAIL: ",
                     L"SerialLedger.csv\" could not be written", L"0007"},
        // The disk fills during the burn (after the ledger's pending line): the
        // number is on the device, the next one cannot be stored.
        FullDiskCase{"IniAtTheAdvance", L"Burner.ini", 0, 0, ExitPass, true, L"PASS", "PASS: ",
                     L"the disk is full: the INI file", L"0007", L"SerialLedger"},
        // The production log line cannot be appended whole.
        FullDiskCase{"ProductionLogLineCutShort", L"ProductionLog", 0, 60, ExitPass, true, L"PASS", "PASS: ",
                     L"Please re-plug the device", L"0008"},
        // Every file: "StartNumber" cannot be stored, so nothing is burned, and
        // that FAIL reaches only the standard error.
        FullDiskCase{"EveryFile", L"", 0, 0, ExitNotPass, false, nullptr, "no result file: the disk is full: ",
                     L"the disk is full: the INI file", L"0007"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// ---- configuration errors: nothing is looked for, no device is touched ----

struct FormatErrorCase {
  const char* name;
  const char* vendor;
  const char* device;
  const wchar_t* detail;
};

class StationFormatError : public StationOutcome, public ::testing::WithParamInterface<FormatErrorCase> {};

TEST_P(StationFormatError, HiddenRunRecordsFailNamingTheKeyAndTouchesNoDevice) {
  const FormatErrorCase& c = GetParam();
  WriteIni({{"VendorId", c.vendor}, {"DeviceId", c.device}, {"HiddenDlg", "1"}});
  const auto foreign = PlugNormal(0x0102, L"", 0x1111, 0x2222);
  Start();
  ASSERT_TRUE(Ends());
  EXPECT_TRUE(Untouched(foreign));
  EXPECT_EQ(ResultValue(L"*RESULT"), L"FAIL");
  EXPECT_EQ(ResultValue(L"*NOTE"), FormatError + L" " + c.detail);
  EXPECT_TRUE(ui.MessageBoxes().empty());  // nobody watches a hidden run
  EXPECT_TRUE(launcher.Started().empty());
}

TEST_P(StationFormatError, VisibleRunShowsTheErrorClosesAndTouchesNoDevice) {
  const FormatErrorCase& c = GetParam();
  WriteIni({{"VendorId", c.vendor}, {"DeviceId", c.device}});
  const auto foreign = PlugNormal(0x0102, L"", 0x1111, 0x2222);
  Start();
  ASSERT_TRUE(Ends());
  EXPECT_TRUE(Untouched(foreign));
  EXPECT_EQ(BoxTexts(), std::vector<std::wstring>{FormatError + L" " + c.detail});
  EXPECT_FALSE(ResultFileExists());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationFormatError,
    ::testing::Values(FormatErrorCase{"VendorId", "xyz", "2222", L"\"VendorId\" = \"xyz\" is not a hexadecimal ID."},
                      FormatErrorCase{"DeviceId", "1111", "xyz", L"\"DeviceId\" = \"xyz\" is not a hexadecimal ID."}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(StationOutcome, WildcardIdsStillFindTheDevice) {
  WriteIni({{"VendorId", "0"}, {"DeviceId", ""}});
  PlugNormal(0x0102);
  Start();
  EXPECT_EQ(dialog->Connected.load(), 1);
  EXPECT_TRUE(ui.MessageBoxes().empty());
}

TEST_F(StationOutcome, FormatErrorWrittenWhileRunningClosesAtTheNextArrival) {
  WriteIni({});
  Start();
  WriteIni({{"DeviceId", "xyz"}});
  const auto id = PlugNormal(0x0102);  // found under the IDs of the previous load
  DeviceChange();
  Settle();
  ASSERT_TRUE(Ends());
  EXPECT_TRUE(Untouched(id));
  EXPECT_TRUE(HasBox(L"\"DeviceId\" = \"xyz\""));
  EXPECT_EQ(dialog->Connected.load(), 0);
}

TEST_F(StationOutcome, FolderInPlaceOfTheIniFileIsAConfigurationError) {
  std::filesystem::create_directory(IniFile());
  const auto id = PlugNormal(0x0102);
  Start();
  ASSERT_TRUE(Ends());
  EXPECT_TRUE(Untouched(id));
  EXPECT_EQ(BoxTexts(), std::vector<std::wstring>{FormatError + L" \"" + IniFile().wstring() +
                                                  L"\" is a folder, not the INI file."});
  EXPECT_EQ(RunTool(), ExitConfigError);
}

// ---- "VendorId" unreadable while the tool runs ----

TEST_F(StationOutcome, UnreadableVendorIdKeepsThePreviousValueOnReload) {
  WriteIni({});
  Start();
  ASSERT_EQ(dialog->Config().VendorId, L"1234");
  // The key is gone: an empty value would be the wildcard that takes any vendor.
  WriteRawIni("[QXUPDATE_MAIN]\r\nDeviceId=5678\r\nBurnfileName=fw.bin\r\n");
  const auto id = PlugNormal(0x0102);
  DeviceChange();
  Settle();  // the arrival reads the INI file again
  ASSERT_EQ(dialog->Connected.load(), 1);
  EXPECT_EQ(dialog->Config().VendorId, L"1234");

  // Another maker's device with the same product ID is not taken for it.
  ASSERT_TRUE(bench.Unplug(id));
  DeviceChange();
  Settle();
  ASSERT_EQ(dialog->Connected.load(), 0);
  const auto foreign = PlugNormal(0x0102, L"", 0x1111, 0x5678);
  DeviceChange();
  Settle();
  EXPECT_EQ(dialog->Connected.load(), 0);
  EXPECT_TRUE(Untouched(foreign));
}

// ---- more than one device to burn ----

struct SeveralCase {
  const char* name;
  std::map<std::string, std::string> ini;
  std::uint16_t secondVid, secondPid;  // 0: a ROM-code device behind the vendor driver
  bool refused;
};

class StationSeveralDevices : public StationOutcome, public ::testing::WithParamInterface<SeveralCase> {};

TEST_P(StationSeveralDevices, HiddenRunRefusesToBurnAndRecordsFail) {
  const SeveralCase& c = GetParam();
  auto ini = c.ini;
  ini["HiddenDlg"] = "1";
  WriteIni(ini);
  WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  const auto first = PlugNormal(0x0102);
  const auto second = c.secondVid != 0 ? PlugNormal(0x0102, L"", c.secondVid, c.secondPid)
                                       : PlugRomCode(bench::RomBinding::VendorPackage);
  launcher.SetHolding(true);  // a recovery, where one starts, stays held
  Start();
  ASSERT_TRUE(ui.AdvanceTime(TimerDelayMs));
  if (!c.refused) {
    EXPECT_EQ(dialog->BootSwitchPending.load(), 1);
    return;
  }
  ASSERT_TRUE(Ends());
  EXPECT_TRUE(StillNormal(first));
  if (c.secondVid != 0) {
    EXPECT_TRUE(StillNormal(second));
  }
  EXPECT_EQ(dialog->BootSwitchPending.load(), 0);
  EXPECT_TRUE(launcher.Started().empty());
  EXPECT_EQ(ResultValue(L"*RESULT"), L"FAIL");
  EXPECT_EQ(ResultValue(L"*NOTE"),
            L"More than one device to burn is plugged in (2 found). Leave only one plugged in and try again.");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StationSeveralDevices,
    ::testing::Values(SeveralCase{"TwoOfTheConfiguredPair", {}, DevVid, DevPid, true},
                      SeveralCase{"ListEntry", {{"Quantity", "1"}, {"VendorId*1", "1111"}, {"DeviceId*1", "2222"}},
                                  0x1111, 0x2222, true},
                      SeveralCase{"RomCodeDevice", {}, 0, 0, true},
                      SeveralCase{"WildcardVendor", {{"VendorId", "0"}}, 0x1111, DevPid, true},
                      SeveralCase{"OtherDeviceIsNotCounted", {}, 0x1111, 0x2222, false}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(StationOutcome, VisibleRunShowsTheRefusalAndLetsTheOperatorAskAgain) {
  WriteIni({});
  WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  const auto first = PlugNormal(0x0102);
  const auto second = PlugNormal(0x0102);
  Start();
  ClickBurnAndSettle();
  EXPECT_TRUE(HasBox(L"More than one device to burn is plugged in (2 found)."));
  EXPECT_TRUE(StillNormal(first));
  EXPECT_TRUE(StillNormal(second));
  EXPECT_TRUE(Enabled(IdBurn));
  EXPECT_FALSE(ResultFileExists());

  // One left: the next request goes ahead. Both go and one comes back, so the
  // station is connected to the one that stays whichever it had opened.
  ASSERT_TRUE(bench.Unplug(second));
  ASSERT_TRUE(bench.Unplug(first));
  DeviceChange();
  Settle();
  ASSERT_TRUE(bench.Plug(first));
  DeviceChange();
  Settle();
  ASSERT_EQ(dialog->Connected.load(), 1);
  ClickBurnAndSettle();
  EXPECT_EQ(dialog->BootSwitchPending.load(), 1);
}

TEST_F(StationOutcome, SecondDevicePluggedDuringTheRecoveryStopsItBeforeTheJob) {
  BenchDriverSteps steps(bench);
  options.DriverSteps = &steps;
  WriteIni({});
  WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  PlugRomCode(bench::RomBinding::WinUsb);
  launcher.SetHolding(true);
  Start();
  ClickBurnAndSettle();
  ASSERT_EQ(Starts("RomCodeRecoveryThread"), 1u);
  const auto second = PlugNormal(0x0102);
  launcher.SetHolding(false);
  ASSERT_EQ(launcher.RunHeld(), 1u);
  WaitWorkers();
  EXPECT_EQ(Starts("BurnJobThread"), 0u);
  EXPECT_TRUE(HasBox(L"More than one device to burn is plugged in (2 found)."));
  EXPECT_EQ(dialog->Connected.load(), 0);
  EXPECT_EQ(dialog->RecoveryRunning.load(), 0);
  EXPECT_TRUE(StillNormal(second));
}

// ---- a boot switch that never takes effect ----

class StationBootSwitch : public StationOutcome {
 protected:
  // The device acknowledges the boot switch but stays as it is.
  void MakeDeaf(bench::DeviceId id) {
    bench::FaultPlan plan;
    plan.bootSwitchIgnored = true;
    ASSERT_TRUE(bench.SetFaults(id, plan));
  }
};

TEST_F(StationBootSwitch, HiddenRunRecordsFailAfterTheBoundAndEnds) {
  WriteIni({{"HiddenDlg", "1"}});
  WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  const auto id = PlugNormal(0x0102);
  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  MakeDeaf(id);
  ASSERT_TRUE(ui.AdvanceTime(TimerDelayMs));
  ASSERT_EQ(dialog->BootSwitchPending.load(), 1);
  ASSERT_TRUE(ui.AdvanceTime(BootSwitchBoundMs - 1));
  EXPECT_FALSE(run->Finished());
  ASSERT_TRUE(ui.AdvanceTime(1));
  ASSERT_TRUE(Ends());
  EXPECT_EQ(ResultValue(L"*RESULT"), L"FAIL");
  EXPECT_EQ(ResultValue(L"*NOTE"), L"The device did not switch to its ROM-code mode within 30 s. Re-plug it and try again.");
  EXPECT_TRUE(launcher.Started().empty());
}

TEST_F(StationBootSwitch, HiddenRunEndsWhenTheSwitchCannotBeIssued) {
  driverFilePresent = false;  // no vendor command driver: the register write cannot go out
  WriteIni({{"HiddenDlg", "1"}});
  WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  const auto id = PlugNormal(0x0102);
  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  ASSERT_TRUE(ui.AdvanceTime(TimerDelayMs));
  ASSERT_TRUE(Ends());
  EXPECT_EQ(ResultValue(L"*RESULT"), L"FAIL");
  EXPECT_EQ(ResultValue(L"*NOTE"),
            L"The device did not take the switch to its ROM-code mode: re-plug the device and burn again.");
  EXPECT_TRUE(StillNormal(id));
}

TEST_F(StationBootSwitch, VisibleRunShowsFailAndEnablesBurnAgain) {
  WriteIni({});
  WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  const auto id = PlugNormal(0x0102);
  Start();
  MakeDeaf(id);
  ClickBurnAndSettle();
  ASSERT_EQ(dialog->BootSwitchPending.load(), 1);
  ASSERT_TRUE(ui.AdvanceTime(BootSwitchBoundMs));
  EXPECT_EQ(dialog->BootSwitchPending.load(), 0);
  EXPECT_EQ(Text(IdResultBanner), L"FAIL");
  EXPECT_TRUE(Visible(IdResultBanner));
  EXPECT_EQ(TipText(IdTipMessage), L"The device did not switch to its ROM-code mode within 30 s. Re-plug it and try again.");
  EXPECT_TRUE(Enabled(IdBurn));
  EXPECT_FALSE(ResultFileExists());
}

TEST_F(StationBootSwitch, DeviceThatLeftWithoutANoticeIsFollowedIntoTheRecoveryAtTheBound) {
  WriteIni({});
  WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  PlugNormal(0x0102);
  launcher.SetHolding(true);
  Start();
  ClickBurnAndSettle();
  ASSERT_EQ(dialog->BootSwitchPending.load(), 1);
  benchClock->Advance(5'000'000);  // the device leaves; no device change reaches the dialog
  bench.Pump();
  ASSERT_TRUE(ui.AdvanceTime(BootSwitchBoundMs));
  EXPECT_EQ(dialog->BootSwitchPending.load(), 0);
  EXPECT_EQ(Starts("RomCodeRecoveryThread"), 1u);
  EXPECT_NE(Text(IdResultBanner), L"FAIL");
}

// ---- a close during the ROM-code recovery ----

TEST_F(StationOutcome, CloseDuringTheRecoveryStopsItBeforeAnyJobAndShowsClosing) {
  BenchDriverSteps steps(bench);
  options.DriverSteps = &steps;
  WriteIni({});
  WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  PlugRomCode(bench::RomBinding::WinUsb);
  launcher.SetHolding(true);
  Start();
  ClickBurnAndSettle();
  ASSERT_EQ(Starts("RomCodeRecoveryThread"), 1u);
  ui::Post(Dlg(), WM_CLOSE);
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_FALSE(run->Finished());  // the recovery still holds the dialog
  EXPECT_EQ(Text(IdStatus), ClosingText);
  EXPECT_FALSE(Enabled(IdBurn));
  launcher.SetHolding(false);
  ASSERT_EQ(launcher.RunHeld(), 1u);
  ASSERT_TRUE(Ends());
  EXPECT_EQ(Starts("BurnJobThread"), 0u);
  EXPECT_EQ(steps.installs.load(), 0);
  EXPECT_LE(Waits(1000), 1u);
  EXPECT_TRUE(ui.MessageBoxes().empty());  // no give-up box on the way out
}

}  // namespace
}  // namespace vk::station::test
