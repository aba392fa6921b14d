#include "station/advance_start_number.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/os/os.h"
#include "unwritable_file.h"

namespace vk::station {
namespace {

// A fresh folder per test with one INI file in it.
class AdvanceStartNumberTest : public testing::Test {
 protected:
  // The folder name joins the test's name and a random number, so repeated or simultaneous runs do
  // not meet in the same folder.
  void SetUp() override {
    std::random_device rd;
    dir_ = std::filesystem::temp_directory_path() /
           ("vk_advance_" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) +
            "_" + std::to_string(rd()));
    std::filesystem::create_directories(dir_);
    ini_ = (dir_ / "Tool.ini").wstring();
  }
  void TearDown() override {
    std::error_code ec;
    // The overload with an error code does not throw, so a folder that cannot be removed does not
    // fail the test.
    std::filesystem::remove_all(dir_, ec);
  }

  // Replaces the whole file, so a test can call it once per row. The ASSERT inside leaves only
  // this helper: after a failed write the test itself goes on.
  void WriteIni(const std::wstring& startNumber, std::int32_t rollingCode, std::int32_t hexConvert) {
    std::string text = "[QXUPDATE_MAIN]\r\nVendorId = 0BDA\r\nStartNumber = " + os::ToUtf8(startNumber) +
                       "\r\nRollingCode = " + std::to_string(rollingCode) +
                       "\r\nHexConvert = " + std::to_string(hexConvert) + "\r\n";
    ASSERT_TRUE(os::WriteFileBytes(ini_, std::vector<std::uint8_t>(text.begin(), text.end())));
  }

  // Raw bytes rather than parsed values, so that a comparison also shows a changed space, line end
  // or unrelated key.
  std::vector<std::uint8_t> IniBytes() const {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(os::ReadFileBytes(ini_, bytes));
    return bytes;
  }

  // The fallback text tells a key that is absent from one that is present but empty, which would
  // both read as empty otherwise.
  std::wstring StartNumberInFile() const {
    std::wstring value;
    os::GetProfileString(L"QXUPDATE_MAIN", L"StartNumber", L"<missing>", value, ini_);
    return value;
  }

  StartNumberSettings Settings(const std::wstring& ignore, bool upper) const {
    StartNumberSettings s;
    s.SerialNumberBurn = true;
    s.HexUppercase = upper;
    s.HexCharIgnore = ignore;
    s.IniPath = ini_;
    return s;
  }

  std::filesystem::path dir_;
  std::wstring ini_;
};

// One row of the tables: the text in the file, the step, the base, the characters the new number
// must not contain, the letter case, and the text expected afterwards. The length of the start
// text is also the least length of the result, so "0009" gives "0010" and not "10".
struct Example {
  const wchar_t* start;
  std::int32_t rolling;
  std::int32_t base;
  const wchar_t* ignore;
  bool upper;
  const wchar_t* next;
};

TEST_F(AdvanceStartNumberTest, WorkedExamplesThroughTheIniFile) {
  const Example examples[] = {
      {L"0009", 1, 10, L"", false, L"0010"},
      {L"0099", 1, 10, L"", false, L"0100"},
      {L"9999", 1, 10, L"", false, L"10000"},  // longer, not cut
      {L"0010", 5, 10, L"", false, L"0015"},
      {L"abc", 1, 10, L"", false, L"001"},  // no digits read as 0
      {L"00ff", 1, 16, L"", true, L"0100"},
      {L"000a", 1, 16, L"b", false, L"000c"},
      {L"000a", 1, 16, L"B", true, L"000B"},  // tested in lower case, so B never matches
      {L"0009", 1, 32, L"", true, L"000A"},
      {L"000v", 1, 32, L"", false, L"0010"},
      {L"0009", 1, 32, L"a", true, L"000B"},
      {L"00ef", 1, 16, L"f0", true, L"0111"},  // f0 -> f1 -> 101 -> 111, zeros afterwards
      {L"7fffffff", 1, 16, L"", false, L"80000000"},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(e.start)) << " + " << e.rolling
                                    << " base " << e.base);
    WriteIni(e.start, e.rolling, e.base);
    StartNumberSettings s = Settings(e.ignore, e.upper);
    AdvanceResult r = AdvanceStartNumber(s);
    EXPECT_EQ(r.Status, AdvanceStatus::Written);
    EXPECT_EQ(r.Failure, AdvanceFailure::None);
    EXPECT_EQ(r.NewStartNumber, e.next);
    EXPECT_EQ(StartNumberInFile(), e.next);
    // The record keeps the number just burned, as the file held it.
    EXPECT_EQ(r.Read.StartNumber, e.start);
    EXPECT_EQ(r.Read.RollingCode, e.rolling);
    EXPECT_EQ(r.Read.HexConvert, e.base);
  }
}

TEST_F(AdvanceStartNumberTest, FurtherRulesOfTheAdvance) {
  // Worked numbers for the less obvious rows: "0Z" is 35, plus 1 is 36, which is 1 * 32 + 4 and so
  // "14". "0u" in base 31 is 30, plus 1 is 31, hence "10". "00aF" in base 31 is 10 * 31 + 15 =
  // 325, and 326 ends in digit 16, which is G. "1V" is 63; even with a step of 0 the ignored V
  // pushes it on to 64, "20".
  const Example examples[] = {
      {L"0005", 0, 10, L"", false, L"0005"},    // RollingCode 0 is the operator's choice
      {L"0010", -3, 10, L"", false, L"0007"},   // so is a negative one
      {L"0003", -5, 10, L"", false, L"-002"},   // zeros after the sign: reads back as -2
      {L"+41x", 1, 10, L"", false, L"0042"},    // C library rule: sign, digits, stop
      {L"0009", 1, 8, L"", false, L"000a"},     // any other base means 16
      {L"00Fe", 1, 16, L"", false, L"00ff"},    // case from HexUppercase, not from the file
      {L"00aF", 1, 31, L"", true, L"00AG"},
      {L"0Z", 1, 32, L"", false, L"14"},   // Z reads as 35 in base 32
      {L"0u", 1, 31, L"", false, L"10"},
      {L"1V", 0, 32, L"V", false, L"20"},  // the pattern of the file text keeps V upper while tested
      {L"", 1, 10, L"", false, L"1"},
      {L"7ffffffe", 1, 16, L"f", false, L"80000000"},
      // 0 formats as the empty text in base 31 and 32; the zeros in front read back as 0.
      {L"0000", 0, 32, L"", false, L"0000"},
      {L"0000", 0, 31, L"", false, L"0000"},
      {L"0001", -1, 32, L"", false, L"0000"},
      {L"0", 0, 32, L"", false, L"0"},
  };
  for (const Example& e : examples) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(e.start)) << " + " << e.rolling
                                    << " base " << e.base);
    WriteIni(e.start, e.rolling, e.base);
    StartNumberSettings s = Settings(e.ignore, e.upper);
    AdvanceResult r = AdvanceStartNumber(s);
    EXPECT_EQ(r.Status, AdvanceStatus::Written);
    EXPECT_EQ(StartNumberInFile(), e.next);
  }
}

TEST_F(AdvanceStartNumberTest, RefusesToRepeatOrWrapAndWritesNothing) {
  struct Case {
    const wchar_t* start;
    std::int32_t rolling;
    std::int32_t base;
    const wchar_t* ignore;
    AdvanceFailure failure;
  };
  const Case cases[] = {
      {L"2147483647", 1, 10, L"", AdvanceFailure::ResultOutOfRange},
      {L"-2147483648", -1, 10, L"", AdvanceFailure::ResultOutOfRange},
      {L"99999999999", 0, 10, L"", AdvanceFailure::StartNumberOutOfRange},  // would read clamped
      {L"80000000", 1, 16, L"", AdvanceFailure::StartNumberOutOfRange},     // reads back as 7fffffff
      {L"ffffffff", 1, 16, L"", AdvanceFailure::StartNumberOutOfRange},
      {L"0000", -1, 16, L"", AdvanceFailure::ResultOutOfRange},  // would wrap to ffffffff
      {L"0001", -2, 32, L"", AdvanceFailure::ResultOutOfRange},  // -1 formats empty
      {L"1vvvvvv", 1, 32, L"", AdvanceFailure::ResultOutOfRange},
      {L"2000000", 1, 32, L"", AdvanceFailure::StartNumberOutOfRange},  // only low 32 bits would count
      {L"4000000", 1, 31, L"", AdvanceFailure::StartNumberOutOfRange},
      {L"0001", 2147483647, 31, L"", AdvanceFailure::ResultOutOfRange},
      {L"0000", 1, 16, L"0123456789abcdef", AdvanceFailure::NoAcceptableText},
      {L"0000", 1, 32, L"0123456789abcdefghijklmnopqrstuv", AdvanceFailure::NoAcceptableText},
      {L"7fffffff", 1, 16, L"0", AdvanceFailure::NoAcceptableText},  // 80000000 would come again
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(c.start)) << " + " << c.rolling
                                    << " base " << c.base);
    WriteIni(c.start, c.rolling, c.base);
    const std::vector<std::uint8_t> before = IniBytes();
    StartNumberSettings s = Settings(c.ignore, false);
    AdvanceResult r = AdvanceStartNumber(s);
    EXPECT_EQ(r.Status, AdvanceStatus::Failed);
    EXPECT_EQ(r.Failure, c.failure);
    EXPECT_FALSE(r.Reason.empty());
    EXPECT_TRUE(r.NewStartNumber.empty());
    EXPECT_EQ(IniBytes(), before);
    EXPECT_EQ(r.Read.StartNumber, c.start);
  }
}

TEST_F(AdvanceStartNumberTest, SerialNumbersOffTouchesNothing) {
  WriteIni(L"0009", 1, 10);
  const std::vector<std::uint8_t> before = IniBytes();
  StartNumberSettings s = Settings(L"", false);
  s.SerialNumberBurn = false;
  AdvanceResult r = AdvanceStartNumber(s);
  EXPECT_EQ(r.Status, AdvanceStatus::Off);
  EXPECT_EQ(IniBytes(), before);
  // Nothing was read: the file's 0009 and 1 are not in the result.
  EXPECT_EQ(r.Read.StartNumber, L"");
  EXPECT_EQ(r.Read.RollingCode, 0);
}

TEST_F(AdvanceStartNumberTest, MissingKeysTakeTheirDefaults) {
  const std::string text = "[QXUPDATE_MAIN]\r\nVendorId = 0BDA\r\n";
  ASSERT_TRUE(os::WriteFileBytes(ini_, std::vector<std::uint8_t>(text.begin(), text.end())));
  StartNumberSettings s = Settings(L"", false);
  AdvanceResult r = AdvanceStartNumber(s);
  // Base 10, RollingCode 0: the empty text reads as 0 and stays 0.
  EXPECT_EQ(r.Status, AdvanceStatus::Written);
  EXPECT_EQ(StartNumberInFile(), L"0");
  EXPECT_EQ(r.Read.HexConvert, 10);
  EXPECT_EQ(r.Read.RollingCode, 0);
  EXPECT_EQ(r.Read.StartNumber, L"");
}

TEST_F(AdvanceStartNumberTest, UnwritableFileIsAFailure) {
  StartNumberSettings s = Settings(L"", false);
  // The folder does not exist, so no settings can be read either. The failure reported is still
  // the one of the write, and no file may appear.
  s.IniPath = (dir_ / "no such folder" / "Tool.ini").wstring();
  AdvanceResult r = AdvanceStartNumber(s);
  EXPECT_EQ(r.Status, AdvanceStatus::Failed);
  EXPECT_EQ(r.Failure, AdvanceFailure::WriteFailed);
  EXPECT_FALSE(os::FileExists(s.IniPath));
}

TEST_F(AdvanceStartNumberTest, NextStartNumberReadsAndWritesNothing) {
  WriteIni(L"0009", 1, 10);
  const std::vector<std::uint8_t> before = IniBytes();
  StartNumberSettings s = Settings(L"", true);
  vk::app::StartNumberValues values = vk::app::SettingsStore(ini_).ReadStartNumber();
  EXPECT_EQ(values.StartNumber, L"0009");
  values.StartNumber = L"00ff";
  values.HexConvert = 16;
  const AdvanceResult r = NextStartNumber(s, values);
  EXPECT_EQ(r.Status, AdvanceStatus::Written);
  EXPECT_EQ(r.NewStartNumber, L"0100");
  EXPECT_EQ(IniBytes(), before);
}

// The proof writes the INI file and puts its bytes back exactly, for every
// value: an empty one (whose probe must still change the file), one with a
// blank after it, a quoted one, and none at all.
TEST_F(AdvanceStartNumberTest, StoringIsProvedOnTheIniFileItselfAndLeavesItsBytesAsTheyWere) {
  for (const char* line : {"StartNumber=0007", "StartNumber = 0007", "StartNumber=0007 ", "StartNumber=",
                           "StartNumber= ", "StartNumber=\"\"", "StartNumber=\"0007\"", "Other=1"}) {
    SCOPED_TRACE(line);
    const std::string text = std::string("[QXUPDATE_MAIN]\r\n") + line + "\r\nRollingCode=1\r\n";
    ASSERT_TRUE(os::WriteFileBytes(ini_, std::vector<std::uint8_t>(text.begin(), text.end())));
    std::wstring reason;
    EXPECT_TRUE(vk::app::SettingsStore(ini_).ProveStartNumberWritable(reason)) << os::ToUtf8(reason);
    EXPECT_EQ(IniBytes(), std::vector<std::uint8_t>(text.begin(), text.end()));
  }
}

TEST_F(AdvanceStartNumberTest, StoringIsRefusedWhenTheIniFileTakesNoWrite) {
  WriteIni(L"0007", 1, 10);
  const std::vector<std::uint8_t> before = IniBytes();
  std::wstring reason;
  {
    test::UnwritableFile lock(dir_ / "Tool.ini");
    if (!lock.Holds()) GTEST_SKIP() << "this machine lets the test write a read-only file";
    EXPECT_FALSE(vk::app::SettingsStore(ini_).ProveStartNumberWritable(reason));
  }
  EXPECT_NE(reason.find(ini_), std::wstring::npos) << os::ToUtf8(reason);
  EXPECT_EQ(IniBytes(), before);

  EXPECT_FALSE(vk::app::SettingsStore((dir_ / "no such folder" / "Tool.ini").wstring()).ProveStartNumberWritable(reason));
}

}  // namespace
}  // namespace vk::station
