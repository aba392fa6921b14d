// What the operator sees after a job: the verdict (banner and notice window)
// stays through the device's removal until the next device arrives or the
// next burn starts, also when the job failed because its device left; and the
// terminal view shows it, with the counts of PASS and FAIL since the start.
#include <string>
#include <vector>

#include "station/terminal_console.h"
#include "station_jobs_fixture.h"

namespace vk::station::test {
namespace {

const std::wstring PassTitle = L"File -> Flash completely.";
const std::wstring FailTitle = L"File -> Flash Fail.";

class StationVerdict : public StationJobsTest {
 protected:
  void SetUp() override {
    StationJobsTest::SetUp();
    options.DriverSteps = &steps;
    WriteIni({{"DeviceChangeDelayMS", "100"}});
    WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  }
  void LetBenchRun(std::uint64_t ms) {
    benchClock->Advance(ms * 1000);
    bench.Pump();
    ASSERT_TRUE(ui.RunUntilIdle());
  }
  // The operator's road from a connected normal-mode device: "Burn", the boot
  // switch, the recovery and the job, to its end. `unplugAt` > 0: the device
  // leaves at that transfer after the boot switch (inside the burn).
  void BurnToTheEnd(bench::DeviceId id, std::uint32_t unplugAt = 0) {
    ASSERT_EQ(dialog->Connected.load(), 1);
    ASSERT_TRUE(ui.Click(Dlg(), IdBurn));
    Settle();
    ASSERT_EQ(dialog->BootSwitchPending.load(), 1);
    if (unplugAt != 0) {
      bench::FaultPlan plan;
      plan.unplugAtTransfer = unplugAt;
      ASSERT_TRUE(bench.SetFaults(id, plan));
    }
    LetBenchRun(5000);
    DeviceChange();
    Settle();  // the device has left for its ROM-code mode: the recovery runs to the job
    WaitWorkers();
    ASSERT_EQ(Starts("BurnJobThread"), jobsBefore + 1);
    ++jobsBefore;
  }
  // The device change of an unplug, settled: the removal handling.
  void UnplugAndSettle(bench::DeviceId id) {
    if (bench.Status(id) && bench.Status(id)->present) {
      ASSERT_TRUE(bench.Unplug(id));
    }
    ASSERT_TRUE(ui.RunUntilIdle());
    DeviceChange();
    Settle();
  }
  void ExpectVerdict(const std::wstring& banner, const std::wstring& title, const std::wstring& message) {
    EXPECT_EQ(Text(IdResultBanner), banner);
    EXPECT_TRUE(Visible(IdResultBanner));
    EXPECT_EQ(dialog->BannerPass.load(), banner == L"PASS" ? 1 : 0);
    EXPECT_TRUE(TipVisible());
    EXPECT_EQ(TipText(IdTipTitle), title);
    EXPECT_EQ(TipText(IdTipMessage), message);
  }
  void ExpectNoVerdict() {
    EXPECT_FALSE(Visible(IdResultBanner));
    EXPECT_FALSE(TipVisible());
  }

  BenchDriverSteps steps{bench};
  std::size_t jobsBefore = 0;
};

struct KeptCase {
  const char* name;
  std::uint32_t unplugAt;  // 0: the burn passes, then the device is unplugged
  const wchar_t* banner;
  const std::wstring* title;
  const wchar_t* notePart;
};

class VerdictThroughRemoval : public StationVerdict, public ::testing::WithParamInterface<KeptCase> {};

TEST_P(VerdictThroughRemoval, StaysAfterTheRemovalUntilTheNextDeviceArrives) {
  const KeptCase& c = GetParam();
  const auto id = PlugNormal(0x0102);
  Start();
  BurnToTheEnd(id, c.unplugAt);
  // The job's own report, before the removal is handled.
  const std::wstring message = TipText(IdTipMessage);
  ASSERT_NE(message.find(c.notePart), std::wstring::npos) << message;
  ExpectVerdict(c.banner, *c.title, message);

  UnplugAndSettle(id);
  // The removal resets the device fields and closes the connection ...
  EXPECT_EQ(dialog->Connected.load(), 0);
  EXPECT_EQ(Text(IdStatus), L"Device not found");
  EXPECT_EQ(Text(IdVid), L"");
  EXPECT_FALSE(Enabled(IdBurn));
  // ... and the verdict stays, with the job's note.
  ExpectVerdict(c.banner, *c.title, message);
  // Time passing changes nothing.
  ASSERT_TRUE(ui.AdvanceTime(5000));
  ExpectVerdict(c.banner, *c.title, message);

  // The next device clears it.
  PlugNormal(0x0102);
  ASSERT_TRUE(ui.RunUntilIdle());
  DeviceChange();
  Settle();
  EXPECT_EQ(Text(IdStatus), L"Device connected");
  ExpectNoVerdict();
}

INSTANTIATE_TEST_SUITE_P(Cases, VerdictThroughRemoval,
                         ::testing::Values(KeptCase{"UnplugMidBurnFails", 200, L"FAIL", &FailTitle, L"[Reason for failure]"},
                                           KeptCase{"PassThenUnplug", 0, L"PASS", &PassTitle, L"re-plug"}),
                         [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(StationVerdict, TheNextBurnClearsTheVerdictWhenItStarts) {
  WriteIni({{"DeviceChangeDelayMS", "100"}, {"BurnfileName", "missing.bin"}});
  PlugNormal(0x0102);
  Start();
  // Refused before the boot switch: FAIL, and "Burn" is given back.
  ASSERT_TRUE(ui.Click(Dlg(), IdBurn));
  Settle();
  ExpectVerdict(L"FAIL", FailTitle, L"BIN file is not Exist");
  ASSERT_TRUE(Enabled(IdBurn));

  WriteIni({{"DeviceChangeDelayMS", "100"}});
  ASSERT_TRUE(ui::Current().Invoke(Dlg(), [&] { ASSERT_TRUE(dialog->ReloadBurnConfig()); }));
  ASSERT_TRUE(ui.Click(Dlg(), IdBurn));
  Settle();
  ASSERT_EQ(dialog->BootSwitchPending.load(), 1);  // this burn is under way
  ExpectNoVerdict();
}

// ---- the terminal view ----

class TerminalVerdict : public StationVerdict {
 protected:
  void SetUp() override {
    StationVerdict::SetUp();
    // The view finds the dialog as the application's main window.
    app = std::make_unique<ui::App>();
  }
  void TearDown() override {
    view.reset();
    app.reset();
    StationVerdict::TearDown();
  }
  void StartWithView() {
    Start();
    app->MainWindow = dialog.get();
    view = std::make_unique<TerminalConsole>(ui.Backend(), true, [](std::string_view) {});
  }
  std::string FrameText() {
    std::string all;
    for (const auto& line : view->Frame()) all += line + "\n";
    return all;
  }
  static bool Has(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

  std::unique_ptr<ui::App> app;
  std::unique_ptr<TerminalConsole> view;
};

TEST_F(TerminalVerdict, FailOfAnUnplugStaysInTheViewAfterTheRemoval) {
  const auto id = PlugNormal(0x0102);
  StartWithView();
  BurnToTheEnd(id, 200);
  const std::string note = os::ToUtf8(TipText(IdTipMessage));
  UnplugAndSettle(id);
  ASSERT_TRUE(ui.AdvanceTime(5000));
  const std::string frame = FrameText();
  EXPECT_TRUE(Has(frame, "Device not found")) << frame;
  EXPECT_TRUE(Has(frame, "FAIL")) << frame;
  EXPECT_TRUE(Has(frame, os::ToUtf8(FailTitle))) << frame;
  EXPECT_TRUE(Has(frame, note)) << frame;
  EXPECT_TRUE(Has(view->StateLine(), "result FAIL")) << view->StateLine();
}

TEST_F(TerminalVerdict, CountsPassAndFailSinceTheStart) {
  WriteIni({{"DeviceChangeDelayMS", "100"}, {"AutoBurn", "1"}});
  StartWithView();
  EXPECT_TRUE(Has(FrameText(), "Since start: 0 passed, 0 failed")) << FrameText();
  // Continuous mode: every arrival burns by itself.
  const std::uint32_t unplugAt[] = {0, 200, 0};
  for (std::uint32_t at : unplugAt) {
    const auto id = PlugNormal(0x0102);
    ASSERT_TRUE(ui.RunUntilIdle());
    DeviceChange();
    Settle();  // arrival: the request is armed
    Settle();  // the request: the boot switch
    ASSERT_EQ(dialog->BootSwitchPending.load(), 1);
    if (at != 0) {
      bench::FaultPlan plan;
      plan.unplugAtTransfer = at;
      ASSERT_TRUE(bench.SetFaults(id, plan));
    }
    LetBenchRun(5000);
    DeviceChange();
    Settle();
    WaitWorkers();
    UnplugAndSettle(id);
  }
  EXPECT_EQ(Starts("BurnJobThread"), 3u);
  EXPECT_TRUE(Has(FrameText(), "Since start: 2 passed, 1 failed")) << FrameText();
  EXPECT_TRUE(Has(view->StateLine(), "| since start 2 passed, 1 failed")) << view->StateLine();
}

}  // namespace
}  // namespace vk::station::test
