// Appending to a file, reading its end, forcing it onto the disk.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>

#include "platform/os/os.h"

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

}  // namespace
}  // namespace vk::os
