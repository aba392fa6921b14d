// Whole-file replacement as the INI and result files are written: never
// truncated in place, so a crash leaves the old file or the new one.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/os/os.h"

namespace vk::os {
namespace {

// Checks whole-file replacement on real files inside a temporary folder that SetUp creates and
// TearDown removes with its contents. The helpers read and write in binary so that the tests
// compare exact bytes, line endings included. A successful replacement must keep the file's mode
// and leave nothing beside it, while links, folders and read-only files must be refused and stay
// as they were.
class ReplaceFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id separates test programs running side by side; the clock count separates tests
    // inside one process.
    dir_ = std::filesystem::temp_directory_path() /
           ("vk_replace_" + std::to_string(::getpid()) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path Path(const char* name) const { return dir_ / name; }
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the caller goes on.
  static void Write(const std::filesystem::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string Read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static std::vector<std::uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }
  std::vector<std::string> Names() const {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) names.push_back(e.path().filename().string());
    // Directory iteration has no defined order, so the names are sorted before a test compares
    // them.
    std::sort(names.begin(), names.end());
    return names;
  }
  std::filesystem::path dir_;
};

// A reader that opened the file before the write still reads all of the old
// content: the new content is a new file, the old one was never truncated.
TEST_F(ReplaceFile, OldContentStaysWholeUntilTheNewFileTakesItsPlace) {
  const auto ini = Path("Burner.ini");
  Write(ini, "[QXUPDATE_MAIN]\r\nStartNumber=0007\r\n");
  // Opened before the write but read only after it, so an in-place rewrite would show up here as
  // 0008.
  std::ifstream before(ini, std::ios::binary);
  ASSERT_TRUE(WriteProfileString(L"QXUPDATE_MAIN", L"StartNumber", L"0008", ini.wstring()));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(before), std::istreambuf_iterator<char>()),
            "[QXUPDATE_MAIN]\r\nStartNumber=0007\r\n");
  EXPECT_EQ(Read(ini), "[QXUPDATE_MAIN]\r\nStartNumber=0008\r\n");
  EXPECT_EQ(Names(), std::vector<std::string>{"Burner.ini"});  // no file left beside it
}

TEST_F(ReplaceFile, KeepsTheModeAndCreatesAMissingFile) {
  const auto ini = Path("Burner.ini");
  Write(ini, "old");
  // Under the common umask 022 a new file gets 0644, so 0640 reveals a replacement that forgot to
  // carry the mode over.
  ASSERT_EQ(::chmod(ini.c_str(), 0640), 0);
  ASSERT_TRUE(ReplaceFileContent(ini.wstring(), Bytes("new")));
  struct stat st {};
  ASSERT_EQ(::stat(ini.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also holds and keeps the permission and special
  // bits.
  EXPECT_EQ(st.st_mode & 07777, 0640u);
  EXPECT_EQ(Read(ini), "new");

  // Empty content is still a valid write: the file has to appear even though there are no bytes to
  // put in it.
  ASSERT_TRUE(ReplaceFileContent(Path("fresh.txt").wstring(), Bytes("")));
  EXPECT_TRUE(std::filesystem::is_regular_file(Path("fresh.txt")));
}

TEST_F(ReplaceFile, ALinkIsNeverWrittenThrough) {
  std::filesystem::create_directory(Path("real"));
  Write(Path("real") / "Burner.ini", "old");
  std::filesystem::create_symlink(Path("real") / "Burner.ini", Path("Burner.ini"));
  EXPECT_FALSE(ReplaceFileContent(Path("Burner.ini").wstring(), Bytes("new")));
  // Renaming a new file over the link would leave the target intact but destroy the link, so both
  // are checked.
  EXPECT_TRUE(std::filesystem::is_symlink(Path("Burner.ini")));
  EXPECT_EQ(Read(Path("real") / "Burner.ini"), "old");
  // A hard link is a regular file, so a test for symbolic links alone would let it pass. Replacing
  // it would split the two names into different files.
  std::filesystem::create_hard_link(Path("real") / "Burner.ini", Path("Hard.ini"));
  EXPECT_FALSE(ReplaceFileContent(Path("Hard.ini").wstring(), Bytes("new")));
  EXPECT_EQ(Read(Path("real") / "Burner.ini"), "old");
}

// The INI file behind a link the operator made: the write lands where the
// link points, as the profile functions of Windows write through links. A
// file with a second name is rewritten in place so both names see it.
TEST_F(ReplaceFile, AnIniBehindALinkIsWrittenWhereTheLinkPoints) {
  struct Row {
    const char* what;
    bool symbolic;  // else a hard link
  } rows[] = {{"symbolic link", true}, {"hard link", false}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    std::filesystem::remove_all(Path("real"));
    std::filesystem::remove(Path("Burner.ini"));
    std::filesystem::create_directory(Path("real"));
    const auto target = Path("real") / "Shared.ini";
    Write(target, "[QXUPDATE_MAIN]\r\nStartNumber=0007\r\n");
    ASSERT_EQ(::chmod(target.c_str(), 0640), 0);
    if (row.symbolic) {
      std::filesystem::create_symlink(target, Path("Burner.ini"));
    } else {
      std::filesystem::create_hard_link(target, Path("Burner.ini"));
    }
    ASSERT_TRUE(WriteProfileString(L"QXUPDATE_MAIN", L"StartNumber", L"0008", Path("Burner.ini").wstring()));
    EXPECT_EQ(Read(target), "[QXUPDATE_MAIN]\r\nStartNumber=0008\r\n");
    EXPECT_EQ(Read(Path("Burner.ini")), "[QXUPDATE_MAIN]\r\nStartNumber=0008\r\n");
    // The link stays what it was, the file keeps its mode, nothing is left beside either.
    EXPECT_EQ(std::filesystem::is_symlink(Path("Burner.ini")), row.symbolic);
    if (!row.symbolic) {
      EXPECT_EQ(std::filesystem::hard_link_count(target), 2u);
    }
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    std::vector<std::string> inReal;
    for (const auto& e : std::filesystem::directory_iterator(Path("real"))) inReal.push_back(e.path().filename().string());
    EXPECT_EQ(inReal, std::vector<std::string>{"Shared.ini"});
    // A file the tool creates itself never follows a link.
    EXPECT_FALSE(WriteOwnProfileString(L"QXUPDATE_MAIN", L"StartNumber", L"0009", Path("Burner.ini").wstring()));
    EXPECT_EQ(Read(target), "[QXUPDATE_MAIN]\r\nStartNumber=0008\r\n");
  }
}

TEST_F(ReplaceFile, ALinkThatLeadsNowhereOrASecondNameInASharedFolderIsNotWritten) {
  std::filesystem::create_symlink(Path("missing.ini"), Path("Burner.ini"));
  EXPECT_FALSE(WriteProfileString(L"S", L"K", L"V", Path("Burner.ini").wstring()));
  EXPECT_FALSE(std::filesystem::exists(Path("missing.ini")));
  // Where others may write, a second name may have been planted.
  std::filesystem::create_directory(Path("shared"));
  ASSERT_EQ(::chmod(Path("shared").c_str(), 0777), 0);
  Write(Path("shared") / "a.ini", "old");
  std::filesystem::create_hard_link(Path("shared") / "a.ini", Path("shared") / "b.ini");
  EXPECT_FALSE(WriteProfileString(L"S", L"K", L"V", (Path("shared") / "b.ini").wstring()));
  EXPECT_EQ(Read(Path("shared") / "a.ini"), "old");
}

TEST_F(ReplaceFile, FolderIsLeftAlone) {
  std::filesystem::create_directory(Path("Burner.ini"));
  EXPECT_FALSE(ReplaceFileContent(Path("Burner.ini").wstring(), Bytes("new")));
  EXPECT_TRUE(std::filesystem::is_directory(Path("Burner.ini")));
}

// A rename would go through where the file itself may not be written.
TEST_F(ReplaceFile, ReadOnlyFileIsLeftAlone) {
  const auto locked = Path("locked.ini");
  Write(locked, "old");
  ASSERT_EQ(::chmod(locked.c_str(), 0444), 0);
  // A privileged user passes this check despite mode 0444, and then there is no refusal to test.
  if (::access(locked.c_str(), W_OK) == 0) GTEST_SKIP() << "this user writes read-only files";
  EXPECT_FALSE(ReplaceFileContent(locked.wstring(), Bytes("new")));
  // The profile writer has to refuse as well; the read below covers both attempts.
  EXPECT_FALSE(WriteProfileString(L"S", L"K", L"V", locked.wstring()));
  EXPECT_EQ(Read(locked), "old");
}

}  // namespace
}  // namespace vk::os
