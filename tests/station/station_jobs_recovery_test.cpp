// The ROM-code recovery: its two phases, the tip texts on the way, the give-up
// after 120 one-second attempts (on the test clock), hidden mode, and the whole
// road from a normal-mode device to PASS.
#include "station_jobs_fixture.h"

namespace vk::station::test {
namespace {

// The recovery thread runs against the bench, while BenchDriverSteps decides whether the hardware
// ID is listed, an INF is found and the install takes effect. The first phase repeats lookup and
// install until one install succeeds; the second tries to connect to the device under its new
// driver and then starts the burn job. Waits(1000) counts the one-second waits and so the attempts
// of both phases together. Tests that must look at a state between two threads let the launcher
// hold them.
const std::wstring WaitingTitle = L"[File to Flash] : Waiting";
const std::wstring AbsentMessage = L"Fail to install the FPGA driver. Please wait, tool will try to install again...";
const std::wstring FailedMessage =
    L"Fail to install the FPGA driver (can not find the device). Please wait, tool will try to install again...";
const std::wstring ConnectingMessage = L"Try to connect FPGA device. Please wait...";
const std::wstring GiveUpText = L"Can not find the RomCode Device !!!";

class Recovery : public StationJobsTest {
 protected:
  void SetUp() override {
    StationJobsTest::SetUp();
    // This comes before any test calls Start, so that the recovery uses these steps.
    options.DriverSteps = &steps;
    WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  }
  // Starts the recovery on the dialog's thread and waits for it to end, along with any job it has
  // started. It needs a launcher that is not holding, and no recovery already running, since
  // StartRecoveryThread would then return false.
  void Recover() {
    bool started = false;
    ASSERT_TRUE(ui::Current().Invoke(Dlg(), [&] { started = dialog->StartRecoveryThread(); }));
    ASSERT_TRUE(started);
    WaitWorkers();
  }
  // Giving up must leave the dialog ready for another try: both flags cleared, the tip hidden and
  // no burn job started.
  void ExpectGaveUp() {
    ASSERT_FALSE(ui.MessageBoxes().empty());
    EXPECT_EQ(ui.MessageBoxes().back().Text, GiveUpText);
    EXPECT_EQ(ui.MessageBoxes().back().Caption, L"Burner");
    EXPECT_EQ(dialog->RecoveryRunning.load(), 0);
    EXPECT_EQ(dialog->BootSwitchPending.load(), 0);
    EXPECT_FALSE(TipVisible());
    EXPECT_EQ(Starts("BurnJobThread"), 0u);
  }
  BenchDriverSteps steps{bench};
};

TEST_F(Recovery, DeviceThatNeverShowsUpGivesUpAfter120Attempts) {
  WriteIni({});
  Start();
  // Set by hand so that the zero expected in ExpectGaveUp proves that giving up clears the flag.
  dialog->BootSwitchPending.store(1);
  Recover();
  EXPECT_EQ(Waits(1000), 120u);
  // With no device on the bench, an attempt ends before it reaches the driver lookup.
  EXPECT_EQ(steps.lookups.load(), 0);
  ExpectGaveUp();
}

// One way for the first phase to fail; `hiddenLookups` is how many lookups report the ID as
// absent, and `message` is the tip text left at the end.
struct PhaseOneCase {
  const char* name;
  bool hasInf;
  bool installFails;
  int hiddenLookups;
  std::wstring message;
};

class RecoveryPhaseOne : public Recovery, public ::testing::WithParamInterface<PhaseOneCase> {};

TEST_P(RecoveryPhaseOne, EveryAttemptFailsTheSameWayThenGivesUp) {
  const PhaseOneCase& c = GetParam();
  steps.hasInf = c.hasInf;
  steps.installFails = c.installFails;
  steps.hiddenLookups = c.hiddenLookups;
  WriteIni({});
  PlugRomCode(bench::RomBinding::WinUsb);
  Start();
  Recover();
  EXPECT_EQ(Waits(1000), 120u);
  // One lookup per attempt: a failed install does not end the phase, and the next attempt starts
  // again from the lookup.
  EXPECT_EQ(steps.lookups.load(), 120);
  EXPECT_EQ(TipText(IdTipTitle), WaitingTitle);
  EXPECT_EQ(TipText(IdTipMessage), c.message);
  EXPECT_EQ(dialog->ReadShared(dialog->TipMessage), c.message);
  ExpectGaveUp();
}

// In the first two cases the lookup succeeds and the attempt fails at the INF or at the installer.
// In the third, 1000 hidden lookups outlast the 120 attempts, so the install is never reached.
INSTANTIATE_TEST_SUITE_P(Cases, RecoveryPhaseOne,
                         ::testing::Values(PhaseOneCase{"NoInf", false, false, 0, FailedMessage},
                                           PhaseOneCase{"InstallerFails", true, true, 0, FailedMessage},
                                           PhaseOneCase{"InterfaceNotListed", true, false, 1000, AbsentMessage}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(Recovery, InstalledDeviceIsConnectedAndTheJobStartsAfterTheSettlingDelay) {
  steps.hiddenLookups = 2;  // interface 1 appears at the third attempt
  WriteIni({{"DeviceChangeDelayMS", "250"}});
  // The burn job stays held once the recovery has started it, so the checks see the dialog as the
  // recovery left it.
  launcher.SetHolding(true);
  PlugRomCode(bench::RomBinding::WinUsb);
  Start();
  ASSERT_EQ(dialog->ViaWinUsb.load(), 1);
  ASSERT_TRUE(ui::Current().Invoke(Dlg(), [&] { dialog->StartRecoveryThread(); }));
  ASSERT_EQ(launcher.RunHeld(), 1u);  // the recovery itself
  // The recovery runs on its own thread, so the test polls in real time, for at least 10 seconds
  // (2000 x 5 ms) before it fails.
  for (int i = 0; i < 2000 && Starts("BurnJobThread") == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(Starts("BurnJobThread"), 1u);
  EXPECT_EQ(Starts("ProgressThread"), 1u);
  EXPECT_EQ(steps.installs.load(), 1);
  EXPECT_EQ(dialog->Connected.load(), 1);
  EXPECT_EQ(dialog->ViaWinUsb.load(), 0);
  // A delay other than 1000 keeps the settling wait apart from the attempts in the counts.
  EXPECT_EQ(Waits(250), 1u);
  EXPECT_GE(Waits(1000), 4u);  // three install attempts, at least one connection attempt
  EXPECT_EQ(TipText(IdTipMessage), ConnectingMessage);
  EXPECT_TRUE(TipVisible());
  // The held job threads are discarded unrun, so that WaitWorkers can return.
  launcher.DropHeld();
  WaitWorkers();
  EXPECT_EQ(dialog->RecoveryRunning.load(), 0);
  EXPECT_TRUE(ui.MessageBoxes().empty());
}

TEST_F(Recovery, DeviceLeftOnWinUsbEndsTheConnectionPhaseAndGivesUp) {
  // The installer still returns 0, so the first phase ends after one attempt, but the device never
  // leaves WinUSB and cannot be connected.
  steps.applies = false;
  WriteIni({});
  PlugRomCode(bench::RomBinding::WinUsb);
  Start();
  ASSERT_TRUE(ui.Click(Dlg(), IdBurn));  // through WinUSB: the request starts the recovery
  Settle();
  WaitWorkers();
  EXPECT_EQ(Starts("RomCodeRecoveryThread"), 1u);
  EXPECT_EQ(steps.installs.load(), 1);
  // Each phase has its own limit: the install attempt is not taken off the 120 connection
  // attempts.
  EXPECT_EQ(Waits(1000), 121u);  // one install attempt, 120 connection attempts
  EXPECT_EQ(dialog->Connected.load(), 0);
  ExpectGaveUp();
}

TEST_F(Recovery, OnlyOneRecoveryRunsAtATime) {
  WriteIni({});
  launcher.SetHolding(true);
  Start();
  // Each flag starts as the opposite of what is expected, so a call that never ran would fail the
  // test.
  bool first = false, second = true;
  // Both calls are made in one go while the launcher holds the first thread, so the second always
  // meets a recovery that has not ended.
  ASSERT_TRUE(ui::Current().Invoke(Dlg(), [&] {
    first = dialog->StartRecoveryThread();
    second = dialog->StartRecoveryThread();
  }));
  EXPECT_TRUE(first);
  EXPECT_FALSE(second);
  EXPECT_EQ(Starts("RomCodeRecoveryThread"), 1u);
  launcher.RunHeld();
  WaitWorkers();
  EXPECT_EQ(Waits(1000), 120u);  // one recovery's attempts, not two
}

TEST_F(Recovery, HiddenModeRecordsTheGiveUpAndCloses) {
  WriteIni({{"HiddenDlg", "1"}});
  const auto id = PlugNormal(0x0102);
  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  ASSERT_TRUE(bench.Unplug(id));
  ASSERT_TRUE(ui::Current().Invoke(Dlg(), [&] { dialog->StartRecoveryThread(); }));
  // The dialog closes by itself in hidden mode, so the test waits for the run to end.
  run->Wait();
  ASSERT_FALSE(ui.MessageBoxes().empty());  // shown in hidden mode too
  EXPECT_EQ(ui.MessageBoxes().back().Text, GiveUpText);
  EXPECT_EQ(ResultValue(L"*RESULT"), L"FAIL");
  EXPECT_EQ(ResultValue(L"*NOTE"), GiveUpText);
}

// The typical road: a normal-mode device with a serial number, "Burn", the
// boot switch, the recovery with the driver package, the burn, PASS.
TEST_F(Recovery, NormalDeviceIsSwitchedRecoveredAndBurnedKeepingItsSerialNumber) {
  WriteIni({{"DeviceChangeDelayMS", "100"}});
  const auto id = PlugNormal(0x0102, L"SN-42");
  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  ASSERT_TRUE(ui.Click(Dlg(), IdBurn));
  Settle();
  ASSERT_EQ(dialog->BootSwitchPending.load(), 1);
  // The bench must carry out the switch before DeviceChange is sent, or the dialog would still
  // find the device in normal mode.
  benchClock->Advance(5'000'000);
  bench.Pump();
  DeviceChange();
  Settle();  // the device has left: the recovery starts and runs to the job
  WaitWorkers();
  EXPECT_EQ(Starts("RomCodeRecoveryThread"), 1u);
  EXPECT_EQ(Starts("BurnJobThread"), 1u);
  EXPECT_EQ(Text(IdResultBanner), L"PASS");
  EXPECT_EQ(TipText(IdTipTitle), L"File -> Flash completely.");
  EXPECT_EQ(steps.installs.load(), 1);
  // The bank update leaves the serial record where it was.
  const auto record = SerialRecordOf(L"SN-42");
  EXPECT_EQ(bench.DumpFlash(id, SerialRecordAddress, static_cast<std::uint32_t>(record.size())), record);
  devlib::FirmwareInfo info;
  ASSERT_EQ(devlib::rmGetFirmwareInfo(nullptr, 0, &info), 1);
  // The device reported 0x0102 before; 0x0200 is the version of the image written in SetUp.
  EXPECT_EQ(info.Version(), 0x0200);
}

}  // namespace
}  // namespace vk::station::test
