// A BIN file that cannot be burned is refused when the burn is requested,
// before the device is switched to its ROM-code mode, and a boot switch the
// device did not take ends the request with a failure instead of a wait.
#include "station_jobs_fixture.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

namespace vk::station::test {
namespace {

class BinPrecheck : public StationJobsTest {
 protected:
  void ClickBurn() {
    ASSERT_TRUE(ui.Click(Dlg(), IdBurn));
    ASSERT_TRUE(ui.RunUntilIdle());
    Settle();
  }
  // The device is still in normal mode with its old firmware, and never left.
  void ExpectDeviceUntouched(bench::DeviceId id, const std::string& what) {
    const auto status = bench.Status(id);
    ASSERT_TRUE(status.has_value()) << what;
    EXPECT_EQ(status->mode, bench::Mode::Normal) << what;
    EXPECT_FALSE(status->pendingArrival) << what;
    EXPECT_EQ(status->revision, 0x0102) << what;
    EXPECT_EQ(dialog->BootSwitchPending.load(), 0) << what;
    EXPECT_EQ(Starts("RomCodeRecoveryThread"), 0u) << what;
  }
};

std::vector<std::uint8_t> TextBytes(std::size_t n) {
  std::vector<std::uint8_t> t(n);
  for (std::size_t i = 0; i < n; ++i) t[i] = static_cast<std::uint8_t>("burn me\n"[i % 8]);
  return t;
}

TEST_F(BinPrecheck, ABadBinIsRefusedBeforeTheBootSwitch) {
  auto image = bench::BuildFirmware(SmallImage(0x0200));
  auto erasedBank = bench::BuildFirmware(SmallFirmware(0x0200));  // the chosen bank 2 carries 0xFF
  struct Row {
    const char* what;
    std::vector<std::uint8_t> bytes;  // empty with `fifo`: a pipe instead of a file
    bool fifo;
    bool write;
    const wchar_t* note;
  } rows[] = {
      {"missing", {}, false, false, L"BIN file is not Exist"},
      {"empty", {}, false, true, L"BIN file is invalid"},
      {"a pipe", {}, true, false, L"BIN file is invalid"},
      {"larger than the flash", std::vector<std::uint8_t>(0x80001, 0xFF), false, true,
       L"[Reason for failure] : Not enough storage space."},
      {"FAT header cut short", std::vector<std::uint8_t>(image.begin(), image.begin() + 0x820), false, true,
       L"BIN file is invalid"},
      {"one byte", {0x58}, false, true, L"[Reason for failure] : Bin file firmware format error."},
      {"text", TextBytes(80 * 1024), false, true, L"[Reason for failure] : Bin file firmware format error."},
      {"chosen bank erased", erasedBank, false, true, L"[Reason for failure] : Bin file firmware format error."},
  };
  for (const Row& row : rows) {
    std::filesystem::remove(dir / "fw.bin");
    if (row.fifo) {
#if defined(_WIN32)
      continue;  // no named pipe in a folder there
#else
      ASSERT_EQ(::mkfifo((dir / "fw.bin").c_str(), 0600), 0);
#endif
    }
    if (row.write) WriteBin(row.bytes);
    WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "ABC-"}, {"StartNumber", "0007"}, {"RollingCode", "1"}});
    const auto id = PlugNormal(0x0102);
    Start();
    ASSERT_EQ(dialog->Connected.load(), 1) << row.what;
    ClickBurn();
    ExpectDeviceUntouched(id, row.what);
    EXPECT_EQ(Text(IdResultBanner), L"FAIL") << row.what;
    EXPECT_TRUE(TipVisible()) << row.what;
    EXPECT_EQ(TipText(IdTipMessage), row.note) << row.what;
    EXPECT_EQ(IniValue(L"StartNumber"), L"0007") << row.what;
    EXPECT_TRUE(Enabled(IdBurn)) << row.what << ": the operator can ask again";
    run.reset();
    dialog.reset();
    bench.Unplug(id);
    bench.RemoveDevice(id);
    devlib::ResetLibraryStateForTest();
  }
}

TEST_F(BinPrecheck, HiddenModeRecordsTheFailureAndEnds) {
  WriteBin({0x58});
  WriteIni({{"HiddenDlg", "1"}, {"AutoBurn", "1"}});
  const auto id = PlugNormal(0x0102);
  Start();
  Settle();
  ASSERT_TRUE(ui.RunUntilIdle());
  ExpectDeviceUntouched(id, "hidden");
  EXPECT_EQ(ResultValue(L"*RESULT"), L"FAIL");
  EXPECT_EQ(ResultValue(L"*NOTE"), L"[Reason for failure] : Bin file firmware format error.");
  run->Wait();  // the tool ends after the refusal
  EXPECT_TRUE(run->Finished());
}

TEST_F(BinPrecheck, ABootSwitchTheDeviceDidNotTakeFailsTheRequest) {
  WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  WriteIni({{"HiddenDlg", "1"}, {"AutoBurn", "1"}});
  const auto id = PlugNormal(0x0102);
  Start();
  bench::FaultPlan faults;
  faults.failProbability = 1.0;
  ASSERT_TRUE(bench.SetFaults(id, faults));
  Settle();
  ASSERT_TRUE(ui.RunUntilIdle());
  EXPECT_EQ(dialog->BootSwitchPending.load(), 0);
  EXPECT_EQ(ResultValue(L"*RESULT"), L"FAIL");
  EXPECT_NE(ResultValue(L"*NOTE").find(L"did not take the switch to its ROM-code mode"), std::wstring::npos);
  run->Wait();
  EXPECT_TRUE(run->Finished());
}

}  // namespace
}  // namespace vk::station::test
