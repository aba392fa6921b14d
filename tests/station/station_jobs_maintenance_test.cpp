// The maintenance commands (dump into "Dump.bin", erase) and the tip window.
#include "station_jobs_fixture.h"

namespace vk::station::test {
namespace {

// Each command is posted as a WM_COMMAND message, the workers are awaited, and then the message
// boxes, the counts of started threads, the dump file and the bench's flash are checked. A device
// is plugged in before Start, so the dialog has it connected when the command arrives. The failure
// tests unplug it afterwards without telling the dialog. The last test uses the plain fixture,
// because the tip window needs neither an image nor a changed directory.
class Maintenance : public StationJobsTest {
 protected:
  void SetUp() override {
    StationJobsTest::SetUp();
    WriteIni({});
    WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
    oldCwd = std::filesystem::current_path();
    // The current directory belongs to the whole process, so the old one is kept and TearDown puts
    // it back before the base fixture is taken down.
    std::filesystem::current_path(dir);  // "Dump.bin" lands in the current directory
  }
  void TearDown() override {
    std::filesystem::current_path(oldCwd);
    StationJobsTest::TearDown();
  }
  std::vector<std::uint8_t> DumpFile() {
    std::vector<std::uint8_t> bytes;
    os::ReadFileBytes((dir / "Dump.bin").wstring(), bytes);
    return bytes;
  }
  // The dump and erase buttons are expected to be invisible in both states; `enabled` only tells
  // whether they are enabled.
  void ExpectButtons(bool enabled) {
    for (int id : {IdBurn, IdDumpFw, IdEraseFw}) EXPECT_EQ(Enabled(id), enabled) << id;
    EXPECT_FALSE(Visible(IdDumpFw));
    EXPECT_FALSE(Visible(IdEraseFw));
  }
  std::filesystem::path oldCwd;
};

TEST_F(Maintenance, DumpWritesTheFirst0x12000BytesReplacingAnOlderFile) {
  const auto id = PlugNormal(0x0102, L"SN-1");
  // Three old bytes make an append visible: the size would then be 0x12003 instead of 0x12000.
  WriteBin({1, 2, 3}, "Dump.bin");
  Start();
  Command(IdDumpFw);
  WaitWorkers();
  EXPECT_EQ(Starts("DumpFlashThread"), 1u);
  EXPECT_EQ(Starts("ProgressThread"), 1u);
  const auto file = DumpFile();
  EXPECT_EQ(file.size(), 0x12000u);
  EXPECT_EQ(file, bench.DumpFlash(id, 0, 0x12000));
  EXPECT_EQ(BoxTexts(), std::vector<std::wstring>{L"Dump Flash Success"});
  EXPECT_EQ(ui.MessageBoxes().back().Caption, L"Burner");
  ExpectButtons(true);
}

TEST_F(Maintenance, FailedReadWritesNoFile) {
  const auto id = PlugNormal(0x0102);
  WriteBin({1, 2, 3}, "Dump.bin");
  Start();
  ASSERT_TRUE(bench.Unplug(id));  // gone before any device change is handled
  Command(IdDumpFw);
  WaitWorkers();
  EXPECT_EQ(BoxTexts(), std::vector<std::wstring>{L"Fail to Dump Flash"});
  // The old bytes survive only if the file is left untouched until the read has succeeded.
  EXPECT_EQ(DumpFile(), (std::vector<std::uint8_t>{1, 2, 3}));
  ExpectButtons(true);
}

TEST_F(Maintenance, EraseClearsTheWholeFlash) {
  const auto id = PlugNormal(0x0102, L"SN-1");
  Start();
  Command(IdEraseFw);
  WaitWorkers();
  EXPECT_EQ(Starts("EraseFlashThread"), 1u);
  EXPECT_EQ(Starts("ProgressThread"), 0u);
  EXPECT_EQ(BoxTexts(), std::vector<std::wstring>{L"Erase Flash Success"});
  // Erased flash reads as 0xFF, and the range covers the serial record too.
  EXPECT_EQ(bench.DumpFlash(id, 0, devlib::FlashSize), std::vector<std::uint8_t>(devlib::FlashSize, 0xFF));
  ExpectButtons(true);
}

TEST_F(Maintenance, FailedEraseSaysSo) {
  const auto id = PlugNormal(0x0102);
  Start();
  ASSERT_TRUE(bench.Unplug(id));
  Command(IdEraseFw);
  WaitWorkers();
  EXPECT_EQ(BoxTexts(), std::vector<std::wstring>{L"Fail to erase Flash"});
  ExpectButtons(true);
}

TEST_F(Maintenance, NothingStartsWithoutADeviceOrBesideARunningJob) {
  Start();
  ASSERT_EQ(dialog->Connected.load(), 0);
  Command(IdDumpFw);
  Command(IdEraseFw);
  EXPECT_TRUE(launcher.Started().empty());
  ExpectButtons(false);
  // The first session ends here, so that the next Start opens a dialog that finds the plugged
  // device.
  run.reset();
  dialog.reset();

  // A burn job runs: a dump or erase beside it would fight it for the device.
  PlugNormal(0x0102);
  // Held threads are counted as started but do not run, so the burn job cannot finish before the
  // two commands arrive.
  launcher.SetHolding(true);
  Start();
  ASSERT_TRUE(ui::Current().Invoke(Dlg(), [&] { dialog->StartJobThreads(); }));
  Command(IdEraseFw);
  Command(IdDumpFw);
  EXPECT_EQ(Starts("EraseFlashThread"), 0u);
  EXPECT_EQ(Starts("DumpFlashThread"), 0u);
}

// ---- the tip window ----

TEST_F(StationJobsTest, TipShowsTextsOnlyWhenToldAndOkHidesIt) {
  ui.SetWorkArea({0, 0, 1600, 900});
  Start();
  CMessageBoxTip& tip = *dialog->TipDialog;
  EXPECT_FALSE(TipVisible());
  EXPECT_EQ(ui.State(Tip())->Text, L"Varnok Burn-in Tool ");

  tip.SetTipTexts(L"Title one", L"Message one");
  EXPECT_EQ(TipText(IdTipTitle), L"Title one");
  EXPECT_EQ(TipText(IdTipMessage), L"Message one");
  EXPECT_FALSE(TipVisible());  // texts alone never show it

  tip.Item(IDOK).Show(SW_HIDE);
  EXPECT_FALSE(ui.StateOf(Tip(), IDOK)->Visible);
  tip.ShowOkButton();
  EXPECT_TRUE(ui.StateOf(Tip(), IDOK)->Visible);

  tip.Show(SW_SHOW);
  const RECT shown = ui.State(Tip())->Rect;
  EXPECT_TRUE(TipVisible());
  // Centred on the work area, then 170 pixels lower.
  const LONG h = shown.bottom - shown.top;
  // With h = 200 this is min(350, 700) = 350, so the top is 520. With h = 1000 it is min(-50,
  // -100) = -100, raised to 0, so the top is 170.
  const LONG centred = std::max<LONG>(0, std::min<LONG>(900 / 2 - h / 2, 900 - h));
  EXPECT_EQ(shown.top, centred + 170);

  ui::Post(Tip(), WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_FALSE(TipVisible());
  ASSERT_TRUE(ui.State(Tip()).has_value());  // hidden, not destroyed

  tip.SetTipTexts(L"Title two", L"Message two");
  tip.Show(SW_SHOW);
  EXPECT_TRUE(TipVisible());
  EXPECT_EQ(TipText(IdTipMessage), L"Message two");
  // The 170 pixels are added to the centred position at each showing, not to the previous one, or
  // the window would creep down.
  EXPECT_EQ(ui.State(Tip())->Rect.top, shown.top);  // the same place
}

}  // namespace
}  // namespace vk::station::test
