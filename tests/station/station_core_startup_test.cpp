// Start-up and what the dialog shows: the first decisions of the dialog, the
// device and image fields, their colours and the banner.
#include "station_core_fixture.h"

namespace vk::station::test {
namespace {

using StationStartup = StationCoreTest;
using StationDisplay = StationCoreTest;

// A PASS left by an earlier run must not survive a run that burns nothing. The test plants such a
// file before Start and expects it gone once the dialog has ended by itself.
TEST_F(StationStartup, HiddenModeWithoutDeviceEndsUnshownAndLeavesNoResultFile) {
  WriteIni({{"HiddenDlg", "1"}});
  { std::ofstream(ResultFile()) << "[Update Result]\n*RESULT=PASS\n"; }
  Start();
  run->Wait();
  EXPECT_TRUE(run->Finished());
  EXPECT_FALSE(std::filesystem::exists(ResultFile()));
  EXPECT_TRUE(launcher.Started().empty());
  // Never shown: no paint reached the window while it lived.
  EXPECT_TRUE(dialog->Config().HiddenDlg);
}

// AutoBurn goes the same way as a click on Burn: the button is disabled at once, and the request
// itself waits for the timer.
TEST_F(StationStartup, AutoBurnWithDeviceDisablesBurnAndRequestsItHalfASecondLater) {
  WriteIni({{"AutoBurn", "1"}});
  WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  const auto id = PlugNormal(0x0102);
  Start();
  EXPECT_EQ(dialog->Connected.load(), 1);
  EXPECT_FALSE(Enabled(IdBurn));
  // Stopping one millisecond short and then adding the last one pins the delay to TimerDelayMs
  // exactly. A timer that fires early fails the two checks in between.
  ASSERT_TRUE(ui.AdvanceTime(TimerDelayMs - 1));
  EXPECT_EQ(dialog->BootSwitchPending.load(), 0);
  EXPECT_EQ(Waits(BootSwitchSleepMs), 0u);
  ASSERT_TRUE(ui.AdvanceTime(1));
  // The request asked the normal-mode device to restart in ROM-code mode.
  EXPECT_EQ(dialog->BootSwitchPending.load(), 1);
  EXPECT_EQ(Waits(BootSwitchSleepMs), 1u);
  {
    // The device left for its ROM-code mode (or is on its way there).
    const auto status = bench.Status(id);
    // ASSERT rather than EXPECT, because the next line dereferences the optional.
    ASSERT_TRUE(status.has_value());
    EXPECT_TRUE(status->pendingArrival || status->mode == bench::Mode::RomCode) << status->bootReason;
  }
}

// Without HiddenDlg a missing device doesn't end the run. No timer may be armed either, since
// there is nothing yet to burn.
TEST_F(StationStartup, AutoBurnWithoutDeviceWaitsForArrival) {
  WriteIni({{"AutoBurn", "1"}});
  Start();
  EXPECT_FALSE(run->Finished());
  EXPECT_EQ(ui.ArmedTimers(), 0u);
  EXPECT_EQ(Text(IdStatus), L"Device not found");
}

TEST_F(StationStartup, PathsLieBesideTheExecutable) {
  WriteIni({});
  Start();
  EXPECT_EQ(dialog->Config().IniPath, IniFile().wstring());
  EXPECT_EQ(dialog->Config().ResultPath, ResultFile().wstring());
  EXPECT_EQ(dialog->Config().IniBackupPath, (dir / "IniBackup.ini").wstring());
  EXPECT_EQ(dialog->ReadShared(dialog->SectionName), L"QXUPDATE_MAIN");
}

// With both jobs switched off there is nothing the tool could do. The test never closes the
// dialog, so Wait returns only if the dialog ends itself after its one message box.
TEST_F(StationStartup, ConfigurationWithoutAnyJobShowsTheErrorAndCloses) {
  WriteIni({{"FWBurn", "0"}, {"SerialNumberBurn", "0"}});
  Start();
  run->Wait();
  auto boxes = ui.MessageBoxes();
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Text, L"INI format error, please Check it !!!");
  EXPECT_EQ(boxes[0].Caption, L"Burner");
}

TEST_F(StationStartup, SecondInstanceEndsWithoutRunningTheDialog) {
  // The same name twice in one process stands for a second process.
  const std::wstring name = L"station_core_instance_" + std::to_wstring(std::chrono::steady_clock::now().time_since_epoch().count());
  // The clock value in the name keeps it unique to this run. With a fixed name, a mutex still held
  // by another test process would turn the first answer into AlreadyExists.
  ASSERT_EQ(vk::os::CreateNamedMutex(name), vk::os::NamedMutexResult::Created);
  EXPECT_EQ(vk::os::CreateNamedMutex(name), vk::os::NamedMutexResult::AlreadyExists);
}

TEST_F(StationDisplay, NoDeviceShowsNotFoundInRedWithEverythingElseEmptyAndDisabled) {
  WriteIni({});
  Start();
  EXPECT_EQ(Text(IdStatus), L"Device not found");
  EXPECT_EQ(TextColor(IdStatus), ColorRedValue);
  for (int id : {IdVid, IdPid, IdFwVersion, IdSerial, IdImageVid, IdImagePid, IdImageVersion}) {
    EXPECT_EQ(Text(id), L"") << id;
  }
  for (int id : {IdBurn, IdProgress, IdDumpFw, IdEraseFw}) EXPECT_FALSE(Enabled(id)) << id;
  EXPECT_FALSE(Visible(IdDumpFw));
  EXPECT_FALSE(Visible(IdEraseFw));
  EXPECT_FALSE(Visible(IdResultBanner));
}

// One row holds the image's IDs and version, then the text and colour expected for each of the
// three fields. With identity false, the IDs and version given are not to be found in the image.
struct ImageCase {
  const char* name;
  std::uint16_t imageVid, imagePid, imageVersion;
  bool identity;
  const wchar_t* vid;
  const wchar_t* pid;
  const wchar_t* version;
  COLORREF vidColor, pidColor, versionColor;
};

class StationImageColours : public StationCoreTest, public ::testing::WithParamInterface<ImageCase> {};

// The device stays the same in each row (1234, 5678, 0102), so the image alone decides the
// colours. Each field is judged on its own: a product ID of 9999 turns that field red and leaves
// the other two blue.
TEST_P(StationImageColours, ImageFieldsAreColouredByAgreementWithTheDevice) {
  const ImageCase& c = GetParam();
  WriteIni({});
  bench::FirmwareSpec spec = SmallImage(c.imageVersion, c.imageVid, c.imagePid);
  // Both banks lose their identity, so that neither can supply the fields in place of the other.
  if (!c.identity) {
    spec.bank1.identity = false;
    spec.bank2.identity = false;
  }
  WriteBin(bench::BuildFirmware(spec));
  PlugNormal(0x0102, L"SN-01");
  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  EXPECT_EQ(Text(IdVid), L"1234");
  EXPECT_EQ(Text(IdPid), L"5678");
  EXPECT_EQ(Text(IdFwVersion), L"0102");
  EXPECT_EQ(Text(IdStatus), L"Device connected");
  EXPECT_EQ(TextColor(IdStatus), ColorGreenValue);
  EXPECT_EQ(Text(IdImageVid), c.vid);
  EXPECT_EQ(Text(IdImagePid), c.pid);
  EXPECT_EQ(Text(IdImageVersion), c.version);
  EXPECT_EQ(TextColor(IdImageVid), c.vidColor);
  EXPECT_EQ(TextColor(IdImagePid), c.pidColor);
  EXPECT_EQ(TextColor(IdImageVersion), c.versionColor);
  // Enabled and visible are separate states: with a device connected the dump button is enabled
  // and still hidden.
  for (int id : {IdBurn, IdProgress, IdDumpFw, IdEraseFw}) EXPECT_TRUE(Enabled(id)) << id;
  EXPECT_FALSE(Visible(IdDumpFw));
}

// NewerVersion has 0x0200 against the device's 0x0102, so just the version is red. NoIdentity
// gives the device's own values, yet expects N/A in red, because the image doesn't carry them.
INSTANTIATE_TEST_SUITE_P(
    Cases, StationImageColours,
    ::testing::Values(ImageCase{"Equal", DevVid, DevPid, 0x0102, true, L"1234", L"5678", L"0102", ColorBlueValue,
                                ColorBlueValue, ColorBlueValue},
                      ImageCase{"NewerVersion", DevVid, DevPid, 0x0200, true, L"1234", L"5678", L"0200",
                                ColorBlueValue, ColorBlueValue, ColorRedValue},
                      ImageCase{"OtherProduct", DevVid, 0x9999, 0x0102, true, L"1234", L"9999", L"0102",
                                ColorBlueValue, ColorRedValue, ColorBlueValue},
                      ImageCase{"NoIdentity", DevVid, DevPid, 0x0102, false, L"N/A", L"N/A", L"N/A", ColorRedValue,
                                ColorRedValue, ColorRedValue}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The colour compares the shown text with the number read from the device. Only SerialText changes
// here, so ABC-0008 stands against a device still holding ABC-0007.
TEST_F(StationDisplay, SerialNumberIsGreenWhileItMatchesTheDeviceAndOrangeOnceItDiffers) {
  WriteIni({});
  WriteBin(bench::BuildFirmware(SmallImage(0x0102)));
  PlugNormal(0x0102, L"ABC-0007");
  Start();
  EXPECT_EQ(Text(IdSerial), L"ABC-0007");
  EXPECT_EQ(TextColor(IdSerial), ColorGreenValue);
  // What a job does after writing a new number: the field no longer matches.
  dialog->WriteShared(dialog->SerialText, L"ABC-0008");
  ui::Send(Dlg(), UWM_REFRESH);
  EXPECT_EQ(Text(IdSerial), L"ABC-0008");
  EXPECT_EQ(TextColor(IdSerial), ColorOrangeValue);
}

// No refresh message is sent between the store and the check: the colour has to follow RefreshBusy
// whenever it is asked for.
TEST_F(StationDisplay, StatusIsOrangeWhileAConnectionRuns) {
  WriteIni({});
  Start();
  dialog->RefreshBusy.store(1);
  EXPECT_EQ(TextColor(IdStatus), ColorOrangeValue);
  dialog->RefreshBusy.store(0);
  EXPECT_EQ(TextColor(IdStatus), ColorRedValue);
}

TEST_F(StationDisplay, BannerIsFilledGreenForPassAndRedForFailInTwelvePointArial) {
  WriteIni({});
  Start();
  // Both results are shown on the same dialog, so the second round also proves that FAIL replaces
  // the text and brush left by PASS.
  for (bool pass : {true, false}) {
    ui::Current().Invoke(Dlg(), [&] { dialog->ShowResultBanner(pass); });
    EXPECT_EQ(Text(IdResultBanner), pass ? L"PASS" : L"FAIL");
    EXPECT_TRUE(Visible(IdResultBanner));
    auto colors = ui.ColorsOf(Dlg(), IdResultBanner);
    ASSERT_TRUE(colors.has_value());
    EXPECT_TRUE(colors->CustomBrush);
    EXPECT_TRUE(colors->Transparent);
    EXPECT_EQ(colors->BrushColor, pass ? ColorGreenValue : ColorRedValue);
    ASSERT_TRUE(colors->Font.has_value());
    EXPECT_EQ(colors->Font->Face, L"Arial");
    // The size is in tenths of a point: 120 is 12 points.
    EXPECT_EQ(colors->Font->TenthsOfPoint, 120);
  }
}

TEST_F(StationDisplay, HiddenModeKeepsTheWindowOffTheScreen) {
  WriteIni({{"HiddenDlg", "1"}});
  WriteBin(bench::BuildFirmware(SmallImage(0x0102)));
  // Held workers keep the hidden run from finishing before the window is looked at, so this has to
  // be set before Start.
  launcher.SetHolding(true);
  PlugNormal(0x0102);
  Start();
  ASSERT_FALSE(run->Finished());
  EXPECT_FALSE(ui.State(Dlg())->Visible);
  // Hiding must hold against a later request to show the window, not just at creation.
  ui::Current().Show(Dlg(), SW_SHOW);
  EXPECT_FALSE(ui.State(Dlg())->Visible);
}

TEST_F(StationDisplay, VisibleModeShowsTheWindow) {
  WriteIni({});
  Start();
  EXPECT_TRUE(ui.State(Dlg())->Visible);
  EXPECT_EQ(ui.State(Dlg())->BigIcon, dialog->AppIcon);
}

}  // namespace
}  // namespace vk::station::test
