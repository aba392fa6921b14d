// The production log: one appended CSV line per job beside the INI file, with
// the device, the image's size and SHA-256, the result and the phase times;
// a log that cannot be written is reported and leaves the job's result alone.
#include <array>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app/tool_version.h"
#include "platform/os/host_info.h"
#include "station/serial_ledger.h"
#include "station/sha256.h"
#include "station_jobs_fixture.h"

namespace vk::station::test {
namespace {

TEST(UtcOffset, AsIso8601WritesIt) {
  EXPECT_EQ(os::FormatUtcOffset(0), L"+00:00");
  EXPECT_EQ(os::FormatUtcOffset(120), L"+02:00");
  EXPECT_EQ(os::FormatUtcOffset(-330), L"-05:30");
  EXPECT_EQ(os::FormatUtcOffset(345), L"+05:45");
  const std::wstring now = os::LocalTimeIso8601();
  ASSERT_EQ(now.size(), 25u) << os::ToUtf8(now);
  EXPECT_EQ(now[10], L'T');
  EXPECT_TRUE(now[19] == L'+' || now[19] == L'-');
  EXPECT_EQ(now[22], L':');
}

TEST(UtcTime, AsIso8601WithZ) {
  struct Case {
    std::int64_t seconds;
    const wchar_t* text;
  } cases[] = {
      {0, L"1970-01-01T00:00:00Z"},
      {-1, L"1969-12-31T23:59:59Z"},
      {951782400, L"2000-02-29T00:00:00Z"},       // a leap day of a century year
      {4107542399, L"2100-02-28T23:59:59Z"},      // 2100 is no leap year
      {4107542400, L"2100-03-01T00:00:00Z"},
      {1777640587, L"2026-05-01T13:03:07Z"},
  };
  for (const Case& c : cases) EXPECT_EQ(os::FormatUtcIso8601(c.seconds), c.text) << c.seconds;
  const std::wstring now = os::UtcTimeIso8601();
  ASSERT_EQ(now.size(), 20u) << os::ToUtf8(now);
  EXPECT_EQ(now.back(), L'Z');
}

// ---- the log of the station's jobs ----

class ProductionLogTest : public StationJobsTest {
 protected:
  std::filesystem::path LogFile() const { return dir / "ProductionLog.csv"; }
  std::vector<std::vector<std::wstring>> Lines() {
    std::ifstream in(LogFile(), std::ios::binary);
    std::vector<std::vector<std::wstring>> lines;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(SplitCsvLine(os::FromUtf8(line)));
    }
    return lines;
  }
  std::string Raw() {
    std::ifstream in(LogFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::size_t Column(const wchar_t* name) {
    const auto& h = ProductionLogHeader();
    return static_cast<std::size_t>(std::find(h.begin(), h.end(), std::wstring(name)) - h.begin());
  }
};

TEST_F(ProductionLogTest, EachJobAppendsOneLineAndEarlierLinesStay) {
  const auto image = bench::BuildFirmware(SmallImage(0x0200));
  WriteBin(image, "fw, new.bin");  // a comma in the name: the field is quoted
  WriteIni({{"BurnfileName", "fw, new.bin"}, {"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"},
            {"StartNumber", "0007"}, {"RollingCode", "1"}});
  PlugNormal(0x0102);
  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  RunJob();
  ASSERT_EQ(Text(IdResultBanner), L"PASS");

  auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], ProductionLogHeader());
  const auto& row = lines[1];
  ASSERT_EQ(row.size(), ProductionLogHeader().size());
  EXPECT_EQ(row[Column(L"Station")], os::HostName());
  EXPECT_EQ(row[Column(L"Tool version")], os::FromUtf8(std::string(vk::app::ToolVersion)));
  EXPECT_EQ(row[Column(L"VID")], L"1234");
  EXPECT_EQ(row[Column(L"PID")], L"5678");
  EXPECT_EQ(row[Column(L"Firmware before")], L"0102");
  EXPECT_EQ(row[Column(L"Firmware after")], L"0200");
  EXPECT_EQ(row[Column(L"Image file")], L"fw, new.bin");
  EXPECT_EQ(row[Column(L"Image size")], std::to_wstring(image.size()));
  EXPECT_EQ(row[Column(L"Image SHA-256")], Sha256Hex(image));
  EXPECT_EQ(row[Column(L"Serial number")], L"VK-0007");
  EXPECT_EQ(row[Column(L"Result code")], L"1");
  EXPECT_EQ(row[Column(L"Result")], L"PASS");
  EXPECT_FALSE(row[Column(L"Device path")].empty());
  EXPECT_FALSE(row[Column(L"Job ms")].empty());
  EXPECT_TRUE(row[Column(L"Driver ms")].empty());  // no recovery ran for this job
  // UTC in the ledger's form, so the two files line up without a time zone.
  const std::wstring time = row[Column(L"Time")];
  ASSERT_EQ(time.size(), 20u) << os::ToUtf8(time);
  EXPECT_EQ(time[10], L'T');
  EXPECT_EQ(time.back(), L'Z');

  // A second job (it fails: the record is on the device already) adds a line.
  const std::string first = Raw();
  RunJob();
  lines = Lines();
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(Raw().rfind(first, 0), 0u);  // what was there is untouched
  EXPECT_EQ(lines[2][Column(L"Result")], Text(IdResultBanner));
  EXPECT_EQ(lines[2][Column(L"Note")], TipText(IdTipMessage));
}

// The job can report before the progress thread's next look: here no thread
// looks at all, and the line still has the times of every phase the burn ran.
TEST_F(ProductionLogTest, ABurnThatEndsBetweenTwoLooksStillHasItsPhaseTimes) {
  const auto image = bench::BuildFirmware(SmallImage(0x0200));
  WriteBin(image, "new.bin");
  WriteIni({{"BurnfileName", "new.bin"}});
  PlugNormal(0x0102);
  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  dialog->BeginJob();
  ASSERT_EQ(vk::devlib::rmBurnFirmware(image.data(), static_cast<std::uint32_t>(image.size())),
            vk::devlib::BurnSuccess);
  LogJobOutcome(*dialog, 1, L"");

  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  for (const wchar_t* column : {L"Erase ms", L"Write ms", L"Verify ms", L"Job ms"}) {
    EXPECT_FALSE(lines[1][Column(column)].empty()) << os::ToUtf8(column);
  }
  EXPECT_TRUE(lines[1][Column(L"Driver ms")].empty());

  // A job without a burn of its own (the serial-only job) takes no phase end
  // from the burn before it.
  dialog->BeginJob();
  LogJobOutcome(*dialog, 1, L"");
  const auto again = Lines();
  ASSERT_EQ(again.size(), 3u);
  for (const wchar_t* column : {L"Erase ms", L"Write ms", L"Verify ms"}) {
    EXPECT_TRUE(again[2][Column(column)].empty()) << os::ToUtf8(column);
  }
}

TEST_F(ProductionLogTest, UnwritableLogIsReportedAndTheResultStands) {
  std::filesystem::create_directories(LogFile());  // a folder where the file should be
  std::vector<std::wstring> reported;
  SetProductionLogProblemSink([&](const std::wstring& t) { reported.push_back(t); });
  WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  WriteIni({{"HiddenDlg", "0"}});
  PlugNormal(0x0102);
  Start();
  RunJob();
  SetProductionLogProblemSink(nullptr);

  EXPECT_EQ(Text(IdResultBanner), L"PASS");
  EXPECT_EQ(TipText(IdTipTitle), L"File -> Flash completely.");
  ASSERT_EQ(reported.size(), 1u);
  EXPECT_NE(reported[0].find(L"production log cannot be written"), std::wstring::npos);
  // The operator at the station is told in a box too.
  bool boxed = false;
  for (const auto& text : BoxTexts()) boxed = boxed || text == reported[0];
  EXPECT_TRUE(boxed);
}

TEST_F(ProductionLogTest, HiddenModeKeepsItsResultFileAndAsksNothing) {
  std::filesystem::create_directories(LogFile());
  WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  WriteIni({{"HiddenDlg", "1"}});
  PlugNormal(0x0102);
  Start();
  RunJob();
  EXPECT_EQ(ResultValue(L"*RESULT"), L"PASS");
  EXPECT_TRUE(BoxTexts().empty());
}

}  // namespace
}  // namespace vk::station::test

namespace vk::station::test {
namespace {

// The library's pauses, with something done after each one (on the job's thread).
class PauseHookClock final : public os::Clock {
 public:
  PauseHookClock(os::Clock& inner, std::function<void()> hook) : inner_(inner), hook_(std::move(hook)) {}
  std::uint64_t NowMs() override { return inner_.NowMs(); }
  void SleepMs(std::uint32_t ms) override {
    inner_.SleepMs(ms);
    hook_();
  }
  bool Runs() const override { return false; }

 private:
  os::Clock& inner_;
  std::function<void()> hook_;
};

// Hidden mode, the whole road from a normal-mode device: the BIN file is
// replaced after the request and again in the middle of the burn. The device
// gets the bytes the request read, and the log names exactly those.
TEST_F(ProductionLogTest, AFileReplacedAfterTheRequestChangesNeitherTheBurnNorTheLog) {
  BenchDriverSteps steps{bench};
  options.DriverSteps = &steps;
  const auto requested = bench::BuildFirmware(PlainFirmware(0x0200, false));
  const auto afterRequest = bench::BuildFirmware(PlainFirmware(0x0300, false));
  const auto midBurn = bench::BuildFirmware(PlainFirmware(0x0400, false));
  ASSERT_NE(requested, afterRequest);
  WriteBin(requested);
  WriteIni({{"HiddenDlg", "1"}, {"AutoBurn", "1"}, {"DeviceChangeDelayMS", "100"}});
  const bench::DeviceId id = bench.AddDevice();
  ASSERT_TRUE(bench.LoadFlash(id, 0, bench::BuildFirmware(PlainFirmware(0x0102, true))));
  ASSERT_TRUE(bench.Plug(id));

  std::atomic<bool> replaced{false};
  PauseHookClock hook(libraryPauses, [&] {
    // Some KB into the burn's write.
    if (!replaced.load() && devlib::rmGetProgress(0) > 0x2000) {
      WriteBin(midBurn);
      replaced = true;
    }
  });
  devlib::rmSetClock(&hook);

  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  Settle();  // the automatic request: the file is read and checked, the boot switch sent
  ASSERT_EQ(dialog->BootSwitchPending.load(), 1);
  WriteBin(afterRequest);
  benchClock->Advance(5'000'000);
  bench.Pump();
  DeviceChange();
  Settle();  // the device has left: the recovery runs to the job
  WaitWorkers();
  run->Wait();  // hidden mode ends after the job
  devlib::rmSetClock(&libraryPauses);

  ASSERT_TRUE(replaced.load()) << "the burn never got far enough to replace the file";
  EXPECT_EQ(ResultValue(L"*RESULT"), L"PASS");
  const auto burned = Flash(id, 0, static_cast<std::uint32_t>(requested.size()));
  EXPECT_EQ(burned, requested);
  const auto lines = Lines();
  ASSERT_EQ(lines.size(), 2u);
  const auto& row = lines[1];
  ASSERT_EQ(row.size(), ProductionLogHeader().size());
  EXPECT_EQ(row[Column(L"Image SHA-256")], Sha256Hex(burned));
  EXPECT_EQ(row[Column(L"Image size")], std::to_wstring(burned.size()));
  EXPECT_EQ(row[Column(L"Result")], L"PASS");
  run.reset();
  dialog.reset();  // before the driver steps go
}

}  // namespace
}  // namespace vk::station::test
