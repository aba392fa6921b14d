#include <gtest/gtest.h>

#include <climits>
#include <filesystem>
#include <iterator>
#include <string>
#include <vector>

#include "app/result_report.h"
#include "app_test_util.h"
#include "platform/os/os.h"
#include "support/write_faults.h"

namespace vk::app::test {
namespace {

// Keeps the calls in one list, so their order can be checked as well as their content.
class RecordingTip : public TipSink {
 public:
  void SetTipTexts(const std::wstring& title, const std::wstring& note) override {
    Calls.push_back(L"texts:" + title + L"|" + note);
  }
  void ShowTip() override { Calls.push_back(L"show"); }
  std::vector<std::wstring> Calls;
};

const wchar_t* const kReplug =
    L"Please re-plug the device to implement the function and perform the next update FW !!!";

// The verdict appears only in the result file and the title only in the tip; the note is used by
// both.
struct CodeCase {
  int code;
  const wchar_t* verdict;
  const wchar_t* title;
  const wchar_t* note;
};
// Code 1 is the only PASS, and 0 is a failure with a general note. The table covers 0 to 8, and
// codes outside it report nothing.
const CodeCase kCodes[] = {
    {0, L"FAIL", L"File -> Flash Fail.", L"Please Check your device or bin file !!!"},
    {1, L"PASS", L"File -> Flash completely.", kReplug},
    {2, L"FAIL", L"File -> Flash Fail.", L"[Reason for failure] : Write flash."},
    {3, L"FAIL", L"File -> Flash Fail.", L"[Reason for failure] : Read flash."},
    {4, L"FAIL", L"File -> Flash Fail.", L"[Reason for failure] : Compare flash."},
    {5, L"FAIL", L"File -> Flash Fail.", L"[Reason for failure] : Device firmware format error."},
    {6, L"FAIL", L"File -> Flash Fail.", L"[Reason for failure] : Not enough storage space."},
    {7, L"FAIL", L"File -> Flash Fail.", L"[Reason for failure] : Bin file firmware format error."},
    {8, L"FAIL", L"File -> Flash Fail.",
     L"[Reason for failure] : inconsistent with the FAT data in the device."},
};

class ReportBurnResultTest : public TempExeFolder {
 protected:
  // The marker tells a missing key from one with an empty value, which is a valid note.
  std::wstring Result(const std::wstring& key) const {
    std::wstring out;
    vk::os::GetProfileString(L"Update Result", key, L"<absent>", out, config_.ResultPath);
    return out;
  }
  // Removes the last result so that a call which writes nothing cannot pass on the values of the
  // case before. A failed ASSERT here ends only this helper, not the test that called it.
  void Reset() {
    if (vk::os::FileExists(config_.ResultPath)) {
      ASSERT_TRUE(vk::os::DeleteFileAt(config_.ResultPath));
    }
  }
};

// The detail text "NULL" stands for no detail, so the note comes from the table. A tip is supplied
// on purpose, to show that hidden mode does not call it.
TEST_F(ReportBurnResultTest, HiddenModeRecordsEveryCode) {
  for (const CodeCase& c : kCodes) {
    Reset();
    RecordingTip tip;
    ReportBurnResult(c.code, L"NULL", true, config_.ResultPath, &tip);
    EXPECT_EQ(Result(L"*RESULT"), c.verdict) << c.code;
    EXPECT_EQ(Result(L"*NOTE"), c.note) << c.code;
    EXPECT_TRUE(tip.Calls.empty()) << c.code;
  }
}

TEST_F(ReportBurnResultTest, SuccessFileHoldsThreeLinesInOrder) {
  ReportBurnResult(1, L"NULL", true, config_.ResultPath, nullptr);
  std::vector<std::string> lines;
  ASSERT_TRUE(vk::os::ReadTextLines(config_.ResultPath, lines));
  const std::vector<std::string> expected = {
      "[Update Result]", "*RESULT=PASS", "*NOTE=" + vk::os::ToUtf8(kReplug)};
  EXPECT_EQ(lines, expected);
}

// Any other detail takes the place of the note, even an empty one, while the verdict still follows
// the code alone. The comparison is case-sensitive: "null" is recorded as a note.
TEST_F(ReportBurnResultTest, DetailOtherThanNullReplacesTheNote) {
  struct Case {
    int code;
    const wchar_t* detail;
    const wchar_t* verdict;
    const wchar_t* note;
  } cases[] = {
      {0, L"BIN file is not Exist", L"FAIL", L"BIN file is not Exist"},
      {4, L"", L"FAIL", L""},
      {1, L"null", L"PASS", L"null"},  // only the exact text means "no detail"
      {0, L"Can not find the RomCode Device !!!", L"FAIL", L"Can not find the RomCode Device !!!"},
  };
  for (const Case& c : cases) {
    Reset();
    ReportBurnResult(c.code, c.detail, true, config_.ResultPath, nullptr);
    EXPECT_EQ(Result(L"*RESULT"), c.verdict) << c.code;
    EXPECT_EQ(Result(L"*NOTE"), c.note) << c.code;
  }
}

// The note is one value in an INI file and has to fit on one line. A run of line breaks becomes a
// single blank, and breaks at the start or end vanish: "One\n\nTwo\rThree" gives "One Two Three".
TEST_F(ReportBurnResultTest, NoteWithLineBreaksIsRecordedOnOneLine) {
  struct Case {
    const wchar_t* detail;
    const char* line;
  } cases[] = {
      {L"Serial number VK-0007 written.\n\n", "*NOTE=Serial number VK-0007 written."},
      {L"First part.\r\nSecond part.\r\n", "*NOTE=First part. Second part."},
      {L"One\n\nTwo\rThree", "*NOTE=One Two Three"},
      {L"\nLeading break", "*NOTE=Leading break"},
      {L"\r\n", "*NOTE="},
  };
  for (const Case& c : cases) {
    Reset();
    EXPECT_TRUE(ReportBurnResult(0, c.detail, true, config_.ResultPath, nullptr));
    std::vector<std::string> lines;
    ASSERT_TRUE(vk::os::ReadTextLines(config_.ResultPath, lines));
    const std::vector<std::string> expected = {"[Update Result]", "*RESULT=FAIL", c.line};
    EXPECT_EQ(lines, expected) << c.line;
  }
  // The tip window keeps the lines as they are.
  RecordingTip tip;
  // The result is false although the tip was shown, because it tells whether a file was recorded.
  EXPECT_FALSE(ReportBurnResult(1, L"A\n\nB", false, config_.ResultPath, &tip));
  EXPECT_EQ(tip.Calls.front(), L"texts:File -> Flash completely.|A\n\nB");
}

TEST_F(ReportBurnResultTest, UnwritableResultFileIsNotReportedAsRecorded) {
  // A folder in the result file's place: nothing can be recorded there.
  std::filesystem::create_directory(config_.ResultPath);
  EXPECT_FALSE(ReportBurnResult(1, L"NULL", true, config_.ResultPath, nullptr));
}

TEST_F(ReportBurnResultTest, AFullDiskLeavesTheResultFileWholeOrAbsentAndSaysSo) {
  // The disk fills before the verdict, or between the verdict and the note.
  for (std::size_t writesLeft : {std::size_t{0}, std::size_t{1}}) {
    SCOPED_TRACE(writesLeft);
    std::wstring problem;
    {
      vk::os::test::InjectedDiskFull full(L"UpdateResult", writesLeft);
      EXPECT_FALSE(ReportBurnResult(1, L"NULL", true, config_.ResultPath, nullptr, &problem));
    }
    EXPECT_FALSE(vk::os::FileExists(config_.ResultPath));
    EXPECT_EQ(problem, L"the disk is full: " + config_.ResultPath + L" could not be written");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(folder_), std::filesystem::directory_iterator()), 0);
  }
  // With room again the record is whole.
  std::wstring problem = L"stale";
  EXPECT_TRUE(ReportBurnResult(1, L"NULL", true, config_.ResultPath, nullptr, &problem));
  EXPECT_TRUE(problem.empty());
  EXPECT_EQ(Result(L"*RESULT"), L"PASS");
  EXPECT_EQ(Result(L"*NOTE"), kReplug);
}

// Covers both sides of the table, 9 and -1, and the extremes of int. Such a code must be refused
// before it is used to pick an entry, in both modes.
TEST_F(ReportBurnResultTest, CodesOutsideTheTableWriteAndShowNothing) {
  for (int code : {9, -1, 100, INT_MIN, INT_MAX}) {
    for (bool hidden : {true, false}) {
      RecordingTip tip;
      ReportBurnResult(code, L"NULL", hidden, config_.ResultPath, &tip);
      EXPECT_FALSE(vk::os::FileExists(config_.ResultPath)) << code;
      EXPECT_TRUE(tip.Calls.empty()) << code;
    }
  }
}

// The texts have to be set before the tip is shown, or it would appear with old ones.
TEST_F(ReportBurnResultTest, VisibleModeShowsTheTipAndWritesNoFile) {
  for (const CodeCase& c : kCodes) {
    RecordingTip tip;
    ReportBurnResult(c.code, L"NULL", false, config_.ResultPath, &tip);
    const std::vector<std::wstring> expected = {std::wstring(L"texts:") + c.title + L"|" + c.note, L"show"};
    EXPECT_EQ(tip.Calls, expected) << c.code;
  }
  RecordingTip tip;
  ReportBurnResult(0, L"BIN file is not Exist", false, config_.ResultPath, &tip);
  const std::vector<std::wstring> expected = {L"texts:File -> Flash Fail.|BIN file is not Exist", L"show"};
  EXPECT_EQ(tip.Calls, expected);

  // Visible mode accepts a null tip: nothing is shown, and the result file is not used as a
  // substitute.
  ReportBurnResult(1, L"NULL", false, config_.ResultPath, nullptr);
  EXPECT_FALSE(vk::os::FileExists(config_.ResultPath));
}

}  // namespace
}  // namespace vk::app::test
