// POSIX specifics of the installer's working files: owner-only modes, and no
// symbolic link is followed when a leftover is cleared or a program written.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "install/driver_install.h"
#include "install_test_util.h"

namespace vk::install::test {
namespace {

// Uses lstat so that a link is examined itself, not its target. The mask drops the file type and
// keeps the permission bits with setuid, setgid and sticky.
mode_t ModeOf(const std::wstring& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(os::ToUtf8(path).c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(PrivateFolderPosix, OwnerOnlyFolderAndProgram) {
  TestFolder dir;
  const std::wstring folder = os::CreatePrivateFolder(dir.Path() + L"/", L"vk-install-");
  ASSERT_FALSE(folder.empty());
  EXPECT_EQ(ModeOf(folder), 0700u);
  const std::uint8_t bytes[] = {'#', '!'};
  ASSERT_TRUE(os::WriteProgramFile(folder + L"/p", bytes, sizeof bytes));
  // The owner's execute bit has to be there as well, or the extracted program could not be
  // started.
  EXPECT_EQ(ModeOf(folder + L"/p"), 0700u);
  ::unlink(os::ToUtf8(folder + L"/p").c_str());
  os::RemoveFolder(folder);
}

TEST(PrivateFolderPosix, LinksAreNotFollowed) {
  TestFolder dir;
  const std::wstring target = dir / L"target";
  MakeFile(target, "precious");
  // The unusual read-only mode is a marker: if SetReadOnly followed the link, it would add write
  // permission and the check of the mode below would notice.
  ASSERT_EQ(::chmod(os::ToUtf8(target).c_str(), 0444), 0);
  const std::wstring link = dir / L"ISD5001.exe";
  ASSERT_EQ(::symlink(os::ToUtf8(target).c_str(), os::ToUtf8(link).c_str()), 0);

  const std::uint8_t bytes[] = {1, 2, 3};
  // Had the write gone through the link, these three bytes would have replaced "precious".
  EXPECT_FALSE(os::WriteProgramFile(link, bytes, sizeof bytes));
  EXPECT_FALSE(os::SetReadOnly(link, false));
  // Clearing a leftover still has to succeed on a link, but it removes the name and not the file
  // behind it.
  EXPECT_EQ(DriverInstall().DeleteFileForced(link), 1) << "the link itself goes";
  EXPECT_EQ(ModeOf(target), 0444u) << "the target keeps its mode";
  std::vector<std::uint8_t> back;
  ASSERT_TRUE(os::ReadFileBytes(target, back));
  EXPECT_EQ(std::string(back.begin(), back.end()), "precious");
}

}  // namespace
}  // namespace vk::install::test
