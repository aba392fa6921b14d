// Appending rows to a CSV file: header once, quoting, a torn last line, and
// the failures the caller must see.
#include <filesystem>

#include "app/csv_append.h"
#include "app_test_util.h"
#include "support/write_faults.h"

namespace vk::app::test {
namespace {

// Passed with every row of these tests, because AppendCsvRow decides for itself whether the file
// still needs it.
const std::vector<std::wstring> Header = {L"Time", L"Serial number", L"Outcome"};

class CsvAppend : public TempExeFolder {};

// The second call passes the same header, but the file already has content, so only the row is
// added.
TEST_F(CsvAppend, HeaderOnlyWhenTheFileIsNewOrEmptyThenRowsInOrder) {
  const std::wstring path = PathOf("log.csv");
  std::wstring error;
  ASSERT_TRUE(AppendCsvRow(path, Header, {L"t1", L"VK-0007", L"pending"}, error)) << error;
  ASSERT_TRUE(AppendCsvRow(path, Header, {L"t2", L"VK-0007", L"written"}, error)) << error;
  EXPECT_EQ(ReadText(path), "Time,Serial number,Outcome\r\nt1,VK-0007,pending\r\nt2,VK-0007,written\r\n");

  // A file of zero length exists but has no header yet, so it is treated like a new one.
  const std::wstring empty = PathOf("empty.csv");
  WriteText(empty, "");
  ASSERT_TRUE(AppendCsvRow(empty, Header, {L"a", L"b", L"c"}, error)) << error;
  EXPECT_EQ(ReadText(empty), "Time,Serial number,Outcome\r\na,b,c\r\n");
}

// The old lines end in a bare \n and must not be rewritten to \r\n. The torn line gets a line end
// first; without it the new row would run on as "VK-00t3". The cut row itself stays as it is.
TEST_F(CsvAppend, RowsAlreadyThereStayByteForByteAndATornLastLineIsEnded) {
  const std::wstring path = PathOf("log.csv");
  WriteText(path, "Time,Serial number,Outcome\nt1,VK-0001,written\nt2,VK-00");  // cut short by a crash
  std::wstring error;
  ASSERT_TRUE(AppendCsvRow(path, Header, {L"t3", L"VK-0002", L"pending"}, error)) << error;
  EXPECT_EQ(ReadText(path), "Time,Serial number,Outcome\nt1,VK-0001,written\nt2,VK-00\r\nt3,VK-0002,pending\r\n");
}

TEST_F(CsvAppend, FieldsAreQuotedWhereCsvNeedsItAndWrittenAsUtf8) {
  struct Case {
    std::wstring text;
    std::wstring field;
  };
  // A comma, a quote, a line break or a blank at either end calls for quotes, and quotes inside
  // are doubled. Backslashes, # and & do not, so a device path is written as it is.
  const Case cases[] = {
      {L"plain", L"plain"},
      {L"", L""},
      {L"a,b", L"\"a,b\""},
      {L"say \"hi\"", L"\"say \"\"hi\"\"\""},
      {L"two\r\nlines", L"\"two\r\nlines\""},
      {L" padded ", L"\" padded \""},
      {L"\\\\?\\usb#vid_7a3e&pid_0069#5&1a2b", L"\\\\?\\usb#vid_7a3e&pid_0069#5&1a2b"},
  };
  for (const Case& c : cases) EXPECT_EQ(CsvField(c.text), c.field) << os::ToUtf8(c.text);

  // The row goes through the same quoting on its way to the file, and U+00E9 is stored as the two
  // bytes C3 A9.
  const std::wstring path = PathOf("log.csv");
  std::wstring error;
  ASSERT_TRUE(AppendCsvRow(path, {L"A", L"B"}, {L"x,y", L"\u00e9"}, error)) << error;
  EXPECT_EQ(ReadText(path), "A,B\r\n\"x,y\",\xc3\xa9\r\n");
}

TEST_F(CsvAppend, AFileThatCannotBeWrittenIsReportedWithItsPath) {
  // A folder in the file's place cannot take a row, whoever runs the test.
  const std::wstring path = PathOf("log.csv");
  // Makes a folder that is itself named log.csv.
  std::filesystem::create_directories(std::filesystem::path(path));
  std::wstring error;
  EXPECT_FALSE(AppendCsvRow(path, Header, {L"a", L"b", L"c"}, error));
  EXPECT_NE(error.find(path), std::wstring::npos) << os::ToUtf8(error);

  // Folders on the way to the file are not created; the call fails and leaves nothing behind.
  const std::wstring inMissingFolder = PathOf("no/such/folder.csv");
  EXPECT_FALSE(AppendCsvRow(inMissingFolder, Header, {L"a", L"b", L"c"}, error));
  EXPECT_FALSE(os::FileExists(inMissingFolder));
}

TEST_F(CsvAppend, ARowTheDiskCutsShortLeavesNoTornLineAndNamesTheFullDisk) {
  const std::wstring path = PathOf("log.csv");
  std::wstring error;
  ASSERT_TRUE(AppendCsvRow(path, Header, {L"t1", L"VK-0001", L"written"}, error)) << error;
  const std::string before = ReadText(path);
  {
    vk::os::test::InjectedDiskFull full(L"log.csv", 0, 9);
    EXPECT_FALSE(AppendCsvRow(path, Header, {L"t2", L"VK-0002", L"pending"}, error));
  }
  EXPECT_EQ(error, L"the disk is full: \"" + path + L"\" could not be written");
  EXPECT_EQ(ReadText(path), before);
  ASSERT_TRUE(AppendCsvRow(path, Header, {L"t3", L"VK-0003", L"pending"}, error)) << error;
  EXPECT_EQ(ReadText(path), before + "t3,VK-0003,pending\r\n");
}

}  // namespace
}  // namespace vk::app::test
