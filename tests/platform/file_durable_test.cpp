// Appending to a file, reading its end, forcing it onto the disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/os/os.h"
#include "support/write_faults.h"

namespace vk::os {
namespace {

// Gives each test a folder of its own and deletes it afterwards, so the fixed file names used in
// the tests cannot collide.
class FileDurable : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shared by all tests of the process: it separates folders made within the same clock tick,
    // while the clock value helps to separate different runs.
    static std::atomic<int> counter{0};
    dir_ = std::filesystem::temp_directory_path() /
           ("vk_durable_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
            std::to_string(counter++));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::wstring Path(const char* name) const { return (dir_ / name).wstring(); }
  static std::vector<std::uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

  std::filesystem::path dir_;
};

// The first append has to create the file and the second must keep what is there. The flush comes
// before the read, so a flush that truncated the file would show.
TEST_F(FileDurable, AppendCreatesThenAddsAtTheEndAndFlushKeepsTheBytes) {
  const std::wstring p = Path("a.txt");
  ASSERT_TRUE(AppendFileBytes(p, Bytes("one\n")));
  ASSERT_TRUE(AppendFileBytes(p, Bytes("two\n")));
  EXPECT_TRUE(FlushFileToDisk(p));
  std::vector<std::uint8_t> all;
  ASSERT_TRUE(ReadFileBytes(p, all));
  EXPECT_EQ(all, Bytes("one\ntwo\n"));
}

TEST_F(FileDurable, ReadFileEndGivesTheLengthAndTheLastBytes) {
  const std::wstring p = Path("b.txt");
  ASSERT_TRUE(WriteFileBytes(p, Bytes("abcdef")));
  std::vector<std::uint8_t> tail;
  std::uint64_t length = 0;
  // The last 2 of 6 bytes are "ef", while the length is that of the whole file. Asking for more
  // than there is, as with 100 below, gives all the bytes and is no error.
  ASSERT_TRUE(ReadFileEnd(p, 2, tail, length));
  EXPECT_EQ(length, 6u);
  EXPECT_EQ(tail, Bytes("ef"));
  ASSERT_TRUE(ReadFileEnd(p, 100, tail, length));
  EXPECT_EQ(tail, Bytes("abcdef"));

  ASSERT_TRUE(WriteFileBytes(p, {}));
  // An empty file still succeeds. tail holds "abcdef" from the call before, so this also shows
  // that old contents are cleared.
  ASSERT_TRUE(ReadFileEnd(p, 1, tail, length));
  EXPECT_EQ(length, 0u);
  EXPECT_TRUE(tail.empty());
}

TEST_F(FileDurable, MissingFilesAndFoldersFail) {
  std::vector<std::uint8_t> tail;
  std::uint64_t length = 0;
  EXPECT_FALSE(ReadFileEnd(Path("missing.txt"), 1, tail, length));
  EXPECT_FALSE(FlushFileToDisk(Path("missing.txt")));
  // Appending creates a missing file but not a missing folder.
  EXPECT_FALSE(AppendFileBytes(Path("no/folder.txt"), Bytes("x")));
  std::filesystem::create_directories(dir_ / "sub");
  // A folder exists but is not a file, so both reading its end and appending to it must fail.
  EXPECT_FALSE(ReadFileEnd(Path("sub"), 1, tail, length));
  EXPECT_FALSE(AppendFileBytes(Path("sub"), Bytes("x")));
}

// ---- a full disk ----

TEST_F(FileDurable, AnAppendTheDiskCutsShortTakesItsPartBackAndSaysTheDiskIsFull) {
  const std::wstring p = Path("log.csv");
  ASSERT_TRUE(AppendFileBytes(p, Bytes("a,b\r\n")));
  for (std::size_t room : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
    SCOPED_TRACE(room);
    test::InjectedDiskFull full(L"log.csv", 0, room);
    EXPECT_FALSE(AppendFileBytes(p, Bytes("c,d,e,f\r\n")));
    EXPECT_TRUE(LastWriteFailedDiskFull());
    EXPECT_EQ(DescribeFailedWrite(L"LOG"), L"the disk is full: LOG could not be written");
    std::vector<std::uint8_t> all;
    ASSERT_TRUE(ReadFileBytes(p, all));
    EXPECT_EQ(all, Bytes("a,b\r\n"));
  }
  // The disk has room again: the next append is whole.
  ASSERT_TRUE(AppendFileBytes(p, Bytes("g,h\r\n")));
  EXPECT_FALSE(LastWriteFailedDiskFull());
  std::vector<std::uint8_t> all;
  ASSERT_TRUE(ReadFileBytes(p, all));
  EXPECT_EQ(all, Bytes("a,b\r\ng,h\r\n"));
}

TEST_F(FileDurable, AReplaceTheDiskCutsShortKeepsTheOldFileAndLeavesNothingBesideIt) {
  const std::wstring p = Path("Tool.ini");
  ASSERT_TRUE(ReplaceFileContent(p, Bytes("[S]\r\nA=1\r\n")));
  {
    test::InjectedDiskFull full(L"Tool.ini", 0, 4);
    EXPECT_FALSE(ReplaceFileContent(p, Bytes("[S]\r\nA=2\r\n")));
    EXPECT_EQ(DescribeFailedWrite(L"INI"), L"the disk is full: INI could not be written");
  }
  std::vector<std::uint8_t> all;
  ASSERT_TRUE(ReadFileBytes(p, all));
  EXPECT_EQ(all, Bytes("[S]\r\nA=1\r\n"));
  std::size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir_)) {
    (void)entry;
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(FileDurable, AFailedWriteIsDescribedForWhatItIs) {
  std::filesystem::create_directories(dir_ / "sub");
  EXPECT_FALSE(AppendFileBytes(Path("sub"), Bytes("x")));
  EXPECT_FALSE(LastWriteFailedDiskFull());
  const std::wstring folder = DescribeFailedWrite(L"F");
  EXPECT_EQ(folder.find(L"the disk is full"), std::wstring::npos) << ToUtf8(folder);
  EXPECT_NE(folder.find(L": F could not be written"), std::wstring::npos) << ToUtf8(folder);
  EXPECT_FALSE(ReplaceFileContent(Path("sub"), Bytes("x")));
  EXPECT_EQ(DescribeFailedWrite(L"F"), folder);

  EXPECT_FALSE(AppendFileBytes(Path("no/folder.txt"), Bytes("x")));
  const std::wstring missing = DescribeFailedWrite(L"F");
  EXPECT_NE(missing, folder);
  EXPECT_NE(missing.find(L": F could not be written"), std::wstring::npos) << ToUtf8(missing);
}

}  // namespace
}  // namespace vk::os
