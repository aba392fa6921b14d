// Progress of a burn: the bar's range is what the device library planned to
// move (a bank update counts its bank), a PASS leaves it full, the phase of a
// position, and the hidden-mode progress line.
#include <string>
#include <vector>

#include "station/burn_progress.h"
#include "station_jobs_fixture.h"

namespace vk::station::test {
namespace {

// ---- phases ----

TEST(BurnPhases, FromThePositionInTheRange) {
  struct Case {
    int pos;
    BurnPhase phase;
  };
  // A bank of 100 bytes: 200 bytes moved, then the counter's 2.
  for (const Case& c : {Case{0, BurnPhase::Erase}, Case{1, BurnPhase::Write}, Case{100, BurnPhase::Write}, Case{101, BurnPhase::Verify},
                        Case{199, BurnPhase::Verify}, Case{200, BurnPhase::Counter}, Case{202, BurnPhase::Done}}) {
    // Both sides of each border are covered. Position 100 is still Write, being the last byte
    // written, and 101 is the first one verified; 200 to 201 is the counter, and only the full 202
    // is Done.
    EXPECT_EQ(FirmwarePhase(c.pos, 0, 202), c.phase) << c.pos;
  }
  StationSnapshot s;
  s.BootSwitchPending = true;
  EXPECT_EQ(s.Phase(), BurnPhase::BootSwitch);
  s.BootSwitchPending = false;
  s.RecoveryRunning = true;
  EXPECT_EQ(s.Phase(), BurnPhase::Driver);
  s.RecoveryRunning = false;
  // A running job without FirmwareJob set counts as a serial number job. The flag stays set for
  // the firmware checks that follow.
  s.JobRunning = true;
  EXPECT_EQ(s.Phase(), BurnPhase::Serial);
  s.FirmwareJob = true;
  s.ProgressHigh = 202;
  s.ProgressPos = 150;
  EXPECT_EQ(s.Phase(), BurnPhase::Verify);
  // 150 of 202 is 74.26 percent, and the fraction is dropped.
  EXPECT_EQ(s.Percent(), 74);
}

// ---- the hidden-mode progress line ----

class ProgressLineTest : public ::testing::Test {
 protected:
  // The clock must stay declared before the UI that is built on it: members are created in this
  // order and destroyed in reverse.
  ui::ManualClock clock;
  ui::TestUi ui{clock, false};
  std::string written;
  // With a range of 1000, ten positions make one percent. Less the counter's 2, each half is 499
  // long: writing runs up to 499, verifying from 500 to 997, then the counter until 1000.
  StationSnapshot At(int pos) {
    StationSnapshot s;
    s.JobRunning = true;
    s.FirmwareJob = true;
    s.ProgressHigh = 1000;
    s.ProgressPos = pos;
    return s;
  }
};

TEST_F(ProgressLineTest, WithoutATerminalALinePerPhaseAndTenPercent) {
  ProgressLine line(ui, false, [this](std::string_view t) { written += t; }, std::chrono::milliseconds(0));
  StationSnapshot boot;
  boot.BootSwitchPending = true;
  line.Show(boot);
  line.Show(boot);
  // A line appears when the phase changes or a new ten percent is reached. 10 starts the write
  // phase at 1%; 50 is still below ten, so it prints nothing; 120 prints 12% and 180 nothing. 990
  // and 999 are both 99%, but the phase changes from verify to counter, so both print.
  for (int pos : {0, 10, 50, 120, 180, 499, 500, 990, 999, 1000}) line.Show(At(pos));
  line.Show(StationSnapshot{});  // idle between jobs: nothing
  line.Stop();
  EXPECT_EQ(written,
            "varnok-burn: 0% boot switch\n"
            "varnok-burn: 0% erase\n"
            "varnok-burn: 1% write\n"
            "varnok-burn: 12% write\n"
            "varnok-burn: 49% write\n"
            "varnok-burn: 50% verify\n"
            "varnok-burn: 99% verify\n"
            "varnok-burn: 99% counter\n"
            "varnok-burn: 100% done\n");
}

TEST_F(ProgressLineTest, OnATerminalOneLineRewrittenInPlace) {
  ProgressLine line(ui, true, [this](std::string_view t) { written += t; }, std::chrono::milliseconds(0));
  line.Show(At(100));
  line.Show(At(100));
  line.Show(At(600));
  line.Stop();
  // The carriage return goes back to the start of the line, and the escape sequence clears what is
  // left of the older, possibly longer text. The repeated position 100 writes nothing, and Stop()
  // ends the line with a newline.
  EXPECT_EQ(written, "\rvarnok-burn: 10% write\x1b[K\rvarnok-burn: 60% verify\x1b[K\n");
}

TEST_F(ProgressLineTest, PhasesBetweenTwoPollsAndAfterTheLastAreShown) {
  PhaseJournal journal;
  journal.Begin();  // a burn before the line: not its business
  journal.Reached(BurnPhase::Erase, 0);
  ProgressLine line(ui, false, [this](std::string_view t) { written += t; }, std::chrono::milliseconds(0));
  line.UseJournal(journal);
  journal.Begin();
  journal.Reached(BurnPhase::Erase, 0);
  journal.Reached(BurnPhase::Write, 0);
  line.Show(At(300));
  // Between two polls the write ended and the verify began; after the last
  // one the counter byte and the end came, and a late step goes no backwards.
  journal.Reached(BurnPhase::Verify, 50);
  line.Show(At(700));
  journal.Reached(BurnPhase::Counter, 99);
  journal.Reached(BurnPhase::Done, 100);
  journal.Reached(BurnPhase::Write, 10);
  line.Stop();
  EXPECT_EQ(written,
            "varnok-burn: 0% erase\n"
            "varnok-burn: 0% write\n"
            "varnok-burn: 30% write\n"
            "varnok-burn: 50% verify\n"
            "varnok-burn: 70% verify\n"
            "varnok-burn: 99% counter\n"
            "varnok-burn: 100% done\n");
}

TEST(PhaseJournalTest, ALaterPhaseImpliesTheWriteAndVerifyBeforeIt) {
  PhaseJournal journal;
  const auto phases = [&journal] {
    std::vector<PhaseStep> steps;
    journal.Steps(steps);
    std::string names;
    for (const PhaseStep& s : steps) names += std::string(PhaseName(s.Phase)) + " " + std::to_string(s.Percent) + ",";
    return names;
  };
  journal.Reached(BurnPhase::Erase, 0);  // before any burn began: dropped
  EXPECT_EQ(phases(), "");
  journal.Begin();
  journal.Reached(BurnPhase::Erase, 0);
  journal.Reached(BurnPhase::Done, 100);  // a plain image: no counter byte
  EXPECT_EQ(phases(), "erase 0,write 0,verify 50,done 100,");
  journal.Begin();
  journal.Reached(BurnPhase::Erase, 0);
  journal.Reached(BurnPhase::Write, 12);
  journal.Reached(BurnPhase::Counter, 99);
  journal.Reached(BurnPhase::Done, 100);
  EXPECT_EQ(phases(), "erase 0,write 12,verify 50,counter 99,done 100,");
}

// ---- the bar after a job ----

struct BarCase {
  const char* name;
  bool fatImage;
  std::uint32_t imageSize;  // 0: just past the layout; more: padded with 0xFF
  bool fatDevice;
  bool writeFails;  // a transfer early in the write fails: the burn stops there
  int expectedHigh;  // 0: the whole file written and read back
};

class ProgressBarAfterJob : public StationJobsTest, public ::testing::WithParamInterface<BarCase> {};

TEST_P(ProgressBarAfterJob, RangeFollowsTheBytesMovedAndAPassEndsFull) {
  const BarCase& c = GetParam();
  // SmallFirmware: two banks of 0x8000 bytes.
  bench::FirmwareSpec spec = c.fatImage ? SmallImage(0x0200) : PlainFirmware(0x0200, false);
  spec.imageSize = c.imageSize;
  const auto image = bench::BuildFirmware(spec);
  if (c.imageSize) {
    ASSERT_EQ(image.size(), c.imageSize);
  }
  WriteBin(image);
  WriteIni({});
  const bench::DeviceId id = bench.AddDevice();
  ASSERT_TRUE(bench.LoadFlash(id, 0, c.fatDevice ? bench::BuildFirmware(SmallFirmware(0x0102)) :
                                                   bench::BuildFirmware(PlainFirmware(0x0102, true))));
  ASSERT_TRUE(bench.Plug(id));
  // The hidden-mode line, never polled here: what it shows at the end comes
  // from the phases the progress thread saw, however quick the burn was.
  std::string lines;
  ProgressLine line(ui, false, [&lines](std::string_view t) { lines += t; }, std::chrono::milliseconds(0));
  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  if (c.writeFails) {
    bench::FaultPlan plan;
    plan.failAtTransfer = 100;  // counted from here: a few KB into the write
    ASSERT_TRUE(bench.SetFaults(id, plan));
  }
  RunJob();

  const auto bar = ui.StateOf(Dlg(), IdProgress);
  ASSERT_TRUE(bar.has_value());
  const int whole = 2 * static_cast<int>(image.size());
  EXPECT_EQ(bar->RangeHigh, c.expectedHigh ? c.expectedHigh : whole);
  if (c.writeFails) {
    EXPECT_EQ(Text(IdResultBanner), L"FAIL");
    EXPECT_LT(bar->Pos, bar->RangeHigh);
  } else {
    EXPECT_EQ(Text(IdResultBanner), L"PASS");
    EXPECT_EQ(bar->Pos, bar->RangeHigh);
  }
  line.Stop();
  std::string phases;
  for (std::size_t at = 0; at < lines.size();) {
    const std::size_t end = lines.find('\n', at);
    const std::string one = lines.substr(at, end - at);
    phases += one.substr(one.find("% ") + 2) + ",";
    at = end + 1;
  }
  // A bank update ends with its counter byte; a PASS ends at 100 %.
  const bool bank = c.fatImage && c.fatDevice;
  if (c.writeFails) {
    EXPECT_EQ(phases.rfind("erase,", 0), 0u) << lines;
    EXPECT_EQ(lines.find("done"), std::string::npos) << lines;
  } else {
    EXPECT_EQ(phases, bank ? "erase,write,verify,counter,done," : "erase,write,verify,done,") << lines;
    EXPECT_NE(lines.find("varnok-burn: 100% done\n"), std::string::npos) << lines;
  }
}

// A bank update moves its bank twice, then its counter byte: written once and
// read back once (agreeing reads count once).
constexpr int SmallBankUpdate = 2 * 0x8000 + 2;

INSTANTIATE_TEST_SUITE_P(
    Cases, ProgressBarAfterJob,
    ::testing::Values(BarCase{"BankUpdateCountsItsBank", true, 0, true, false, SmallBankUpdate},
                      BarCase{"PaddedBankUpdateCountsItsBank", true, 0x40000, true, false, SmallBankUpdate},
                      BarCase{"PlainImageCountsTheFile", false, 0, false, false, 0},
                      BarCase{"PaddedPlainImageCountsTheWholeFile", false, 0x30000, false, false, 0},
                      BarCase{"FatImageOnAPlainDeviceCountsTheFile", true, 0, false, false, 0},
                      BarCase{"PaddedFatImageOnAPlainDeviceCountsTheFile", true, 0x40000, false, false, 0},
                      BarCase{"FailedBurnStopsShort", true, 0, true, true, SmallBankUpdate}),
    [](const auto& tc) { return std::string(tc.param.name); });

}  // namespace
}  // namespace vk::station::test
