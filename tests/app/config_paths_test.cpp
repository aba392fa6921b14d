/*
 * Checks how the paths of the settings, backup, result and BIN files are built from the path of
 * the executable. DeriveConfigPaths splits that path into an ExeLocation and fills the paths in
 * BurnConfig; BuildBinPath later joins the same location with a file name. Both give an empty path
 * instead of a shortened one when the result would be longer than 259 characters.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/burn_config.h"
#include "platform/os/os.h"

namespace vk::app {
namespace {

// Only the settings file takes its name from the executable; the backup and the result file have
// fixed names. BinPath stays empty because it depends on a name that is read from the settings.
TEST(DeriveConfigPaths, FilesLieBesideTheExecutable) {
#ifdef _WIN32
  const std::wstring exePath = L"C:\\Tools\\Burner.exe";
  const std::wstring folder = L"C:\\Tools\\";
  const std::wstring drive = L"C:", dir = L"\\Tools\\";
#else
  const std::wstring exePath = L"/opt/tools/Burner.exe";
  const std::wstring folder = L"/opt/tools/";
  const std::wstring drive = L"", dir = L"/opt/tools/";
#endif
  ExeLocation exe;
  BurnConfig config;
  ASSERT_TRUE(DeriveConfigPaths(exePath, exe, config));
  EXPECT_EQ(exe.ExeDrive, drive);
  EXPECT_EQ(exe.ExeDir, dir);
  EXPECT_EQ(exe.ExeBaseName, L"Burner");
  EXPECT_EQ(exe.ExeExtension, L".exe");
  EXPECT_EQ(config.IniPath, folder + L"Burner.ini");
  EXPECT_EQ(config.IniBackupPath, folder + L"IniBackup.ini");
  EXPECT_EQ(config.ResultPath, folder + L"UpdateResult.txt");
  EXPECT_EQ(config.BinPath, L"");
}

// Relies on the test program being built as test_app; renaming it breaks this test.
TEST(DeriveConfigPaths, RunningExecutableNamesItsOwnIniFile) {
  ExeLocation exe;
  BurnConfig config;
  ASSERT_TRUE(DeriveConfigPathsFromModule(exe, config));
  EXPECT_EQ(exe.ExeBaseName, L"test_app");
  EXPECT_EQ(config.IniPath, exe.ExeDrive + exe.ExeDir + L"test_app.ini");
}

TEST(DeriveConfigPaths, PathsPastTheLimitAreLeftEmptyNotCut) {
  const wchar_t sep = vk::os::PathSeparator();
  // Folder of 247 characters: Burner.ini fits (257), IniBackup.ini (260) and
  // UpdateResult.txt (263) do not.
  const std::wstring folder = std::wstring(1, sep) + std::wstring(245, L'a') + sep;
  ExeLocation exe;
  BurnConfig config;
  // A leftover path must be cleared, or a caller could go on to use a file from an earlier
  // derivation.
  config.ResultPath = L"stale";
  EXPECT_FALSE(DeriveConfigPaths(folder + L"Burner.exe", exe, config));
  EXPECT_EQ(config.IniPath, folder + L"Burner.ini");
  EXPECT_EQ(config.IniPath.size(), 257u);
  EXPECT_EQ(config.IniBackupPath, L"");
  EXPECT_EQ(config.ResultPath, L"");

  // An empty executable path fails too and wipes the values that the call above had filled in.
  EXPECT_FALSE(DeriveConfigPaths(L"", exe, config));
  EXPECT_EQ(config.IniPath, L"");
  EXPECT_EQ(exe.ExeDir, L"");
}

// A separator is added only when the folder lacks one, and backslashes inside the name become
// those of the platform. An empty name returns the folder with its separator.
TEST(BuildBinPath, OneSeparatorBetweenFolderAndName) {
  const std::wstring s(1, vk::os::PathSeparator());
  struct Case {
    ExeLocation exe;
    std::wstring name;
    std::wstring expected;
  } cases[] = {
      {{L"", s + L"opt" + s + L"tools" + s, L"Burner", L".exe"}, L"image.bin", s + L"opt" + s + L"tools" + s + L"image.bin"},
      {{L"", s + L"opt" + s + L"tools", L"Burner", L".exe"}, L"image.bin", s + L"opt" + s + L"tools" + s + L"image.bin"},
      {{L"", s + L"opt" + s + L"tools" + s, L"Burner", L".exe"}, L"", s + L"opt" + s + L"tools" + s},
      {{L"", s + L"t" + s, L"Burner", L".exe"}, L"fw\\sub\\image.bin", s + L"t" + s + L"fw" + s + L"sub" + s + L"image.bin"},
      // No folder at all: the name stays relative instead of turning into a root path.
      {{L"", L"", L"Burner", L".exe"}, L"image.bin", L"image.bin"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(BuildBinPath(c.exe, c.name), c.expected) << vk::os::ToUtf8(c.exe.ExeDir + L"|" + c.name);
  }
}

// The folder has 200 + 2 = 202 characters. A name of 57 reaches 259, the longest path allowed;
// with 58 it would be 260, so the result is empty.
TEST(BuildBinPath, TooLongIsEmpty) {
  const std::wstring s(1, vk::os::PathSeparator());
  ExeLocation exe{L"", s + std::wstring(200, L'd') + s, L"Burner", L".exe"};
  EXPECT_EQ(BuildBinPath(exe, std::wstring(57, L'n')).size(), 259u);
  EXPECT_EQ(BuildBinPath(exe, std::wstring(58, L'n')), L"");
}

}  // namespace
}  // namespace vk::app
