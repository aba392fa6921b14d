// A device unplugged and plugged again inside the half second in which the
// device-change timer gathers a burst of changes: the settle handler sees
// that what is plugged is not what it has open, and connects it again.
#include "station_jobs_fixture.h"

namespace vk::station::test {
namespace {

class StationReplug : public StationJobsTest {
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
  // Out and in again 100 ms later, both inside one debounce; then the rest of it.
  void QuickReplug(bench::DeviceId out, bench::DeviceId in) {
    ASSERT_TRUE(bench.Unplug(out));
    ASSERT_TRUE(ui.RunUntilIdle());
    DeviceChange();
    ASSERT_EQ(dialog->DeviceChangePending.load(), 1);
    ASSERT_TRUE(ui.AdvanceTime(100));
    ASSERT_TRUE(bench.Plug(in));
    ASSERT_TRUE(ui.RunUntilIdle());
    DeviceChange();
    ASSERT_TRUE(ui.AdvanceTime(TimerDelayMs - 100));
    ASSERT_EQ(dialog->DeviceChangePending.load(), 0);  // one settle for both
  }
  void BurnToPass(bench::DeviceId id) {
    ASSERT_EQ(dialog->Connected.load(), 1);
    ASSERT_TRUE(Enabled(IdBurn));
    ASSERT_TRUE(ui.Click(Dlg(), IdBurn));
    Settle();
    ASSERT_EQ(dialog->BootSwitchPending.load(), 1) << (ui.MessageBoxes().empty() ? L"" : ui.MessageBoxes().back().Text);
    LetBenchRun(5000);
    DeviceChange();
    Settle();
    WaitWorkers();
    EXPECT_EQ(Text(IdResultBanner), L"PASS");
    EXPECT_EQ(TipText(IdTipTitle), L"File -> Flash completely.") << TipText(IdTipMessage);
    // Plugged again, the device runs the image's firmware.
    ASSERT_TRUE(bench.Unplug(id));
    ASSERT_TRUE(bench.Plug(id));
    LetBenchRun(5000);
    const auto status = bench.Status(id);
    ASSERT_TRUE(status && status->present);
    EXPECT_EQ(status->mode, bench::Mode::Normal);
    EXPECT_EQ(status->revision, 0x0200);
  }
  BenchDriverSteps steps{bench};
};

TEST_F(StationReplug, SameDeviceOutAndInWithinTheDebounceIsConnectedAgainAndBurns) {
  WriteIni({{"DeviceChangeDelayMS", "100"}, {"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"},
            {"StartNumber", "0001"}, {"RollingCode", "1"}});
  const auto id = PlugNormal(0x0102);
  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  QuickReplug(id, id);
  EXPECT_EQ(Text(IdStatus), L"Device connected");
  BurnToPass(id);
  EXPECT_EQ(IniValue(L"StartNumber"), L"0002");  // the number went to the device, none was retired
}

TEST_F(StationReplug, AnotherDeviceOfTheSameModelWithinTheDebounceIsShownAndBurned) {
  const auto first = PlugNormal(0x0102, L"SN-1");
  Start();
  ASSERT_EQ(Text(IdSerial), L"SN-1");
  bench::FirmwareSpec spec = SmallFirmware(0x0103);
  spec.serialRecord = SerialRecordOf(L"SN-2");
  const bench::DeviceId second = bench.AddDevice();
  ASSERT_TRUE(bench.LoadFlash(second, 0, bench::BuildFirmware(spec)));
  QuickReplug(first, second);
  EXPECT_EQ(Text(IdSerial), L"SN-2");
  EXPECT_EQ(Text(IdFwVersion), L"0103");
  BurnToPass(second);
}

}  // namespace
}  // namespace vk::station::test
