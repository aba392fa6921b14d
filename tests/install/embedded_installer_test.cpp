// The embedded installer: writing it out, running it, its exit code, and the
// whole installation with a stand-in installer in its place.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install/driver_install.h"
#include "install_test_util.h"

namespace vk::install::test {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const std::wstring kRom = RomCodeHardwareId;

TEST(DeleteFileForced, TableOfPaths) {
  TestFolder dir;
  MakeFile(dir / L"plain.bin");
  MakeFile(dir / L"readonly.bin");
  ASSERT_TRUE(os::SetReadOnly(dir / L"readonly.bin", true));
  os::PathInfo info;
  // Makes sure the attribute took hold; without it the read-only case below would pass as a plain
  // file.
  ASSERT_TRUE(os::QueryPath(dir / L"readonly.bin", info));
  ASSERT_TRUE(info.ReadOnly);
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::path(dir / L"folder")));
  struct Case {
    const char* what;
    std::wstring path;
    bool deleted;
  } cases[] = {
      {"empty path", L"", false},
      {"missing file", dir / L"missing.bin", false},
      {"plain file", dir / L"plain.bin", true},
      {"read-only file", dir / L"readonly.bin", true},
      {"a folder is not deleted", dir / L"folder", false},
  };
  DriverInstall di;
  for (const auto& c : cases) {
    EXPECT_EQ(di.DeleteFileForced(c.path) != 0, c.deleted) << c.what;
    if (c.deleted) {
      EXPECT_FALSE(os::FileExists(c.path)) << c.what;
    }
  }
  // FileExists answers true for a folder as well, so this shows that the refused folder is still
  // there.
  EXPECT_TRUE(os::FileExists(dir / L"folder"));
}

class StandIn : public ::testing::Test {
 protected:
  StandIn() {
    fake = dir / L"fake installer.exe";
    const auto bytes = FakeInstallerBytes();
    // EXPECT and not ASSERT: a fatal assertion returns from the function, which GoogleTest does
    // not allow in a constructor.
    EXPECT_TRUE(os::WriteProgramFile(fake, bytes.data(), bytes.size()));
    log = dir / L"log.txt";
    env.Set(L"VK_FAKE_LOG", log);
  }

  TestFolder dir;
  EnvGuard env;
  std::wstring fake, log;
};

TEST_F(StandIn, RunAndWaitReportsStartAndExitCode) {
  DriverInstall di;
  for (const std::uint32_t code : {0u, 1u, 7u}) {
    env.Set(L"VK_FAKE_EXIT", std::to_wstring(code));
    std::uint32_t exitCode = 12345;
    // The result says only that the program was started and waited for; a nonzero exit code of the
    // program still gives 1 and comes back through exitCode. The preset 12345 is none of the codes
    // tried, so an exit code left unwritten shows.
    EXPECT_EQ(di.RunAndWait(os::QuoteArgument(fake) + L" \"INSTALL\"", dir.Path(), exitCode), 1);
    EXPECT_EQ(exitCode, code);
  }
  const auto runs = ReadFakeLog(log);
  ASSERT_EQ(runs.size(), 3u);
  EXPECT_THAT(runs[0].args, ElementsAre(fake, L"INSTALL"));
  // Compares the folders themselves, as the child may report the same one under another spelling,
  // for example through a symbolic link.
  EXPECT_TRUE(std::filesystem::equivalent(std::filesystem::path(runs[0].cwd), std::filesystem::path(dir.Path())));
}

TEST_F(StandIn, RunAndWaitWithoutAProgram) {
  DriverInstall di;
  std::uint32_t exitCode = 12345;
  EXPECT_EQ(di.RunAndWait(L"", dir.Path(), exitCode), 0);
  EXPECT_EQ(di.RunAndWait(os::QuoteArgument(dir / L"missing.exe") + L" \"INSTALL\"", dir.Path(), exitCode), 0);
  MakeFile(dir / L"garbage.exe", "this is no program");
  EXPECT_EQ(di.RunAndWait(os::QuoteArgument(dir / L"garbage.exe"), dir.Path(), exitCode), 0);
  // Covers all three calls above, which share the variable: none may touch it when no process
  // started.
  EXPECT_EQ(exitCode, 12345u) << "no exit code without a process";
  EXPECT_THAT(ReadFakeLog(log), IsEmpty());
}

TEST_F(StandIn, ArgumentsArriveIntact) {
  // The awkward arguments break in different ways: a backslash at the end would escape the closing
  // quote, and an empty argument vanishes unless it is written as a pair of quotes.
  const std::vector<std::wstring> args = {
      L"INSTALL",         L"USB\\VID_7a3e&PID_0069&MI_01", L"C:\\Program Files\\Tool\\Driver\\x.inf",
      L"with \"quotes\"", L"trailing\\",                    L"",
      L"caf\u00e9 \u00fc",
  };
  std::wstring commandLine = os::QuoteArgument(fake);
  for (const auto& a : args) commandLine += L" " + os::QuoteArgument(a);
  std::uint32_t exitCode = 99;
  ASSERT_EQ(DriverInstall().RunAndWait(commandLine, dir.Path(), exitCode), 1);
  EXPECT_EQ(exitCode, 0u);
  const auto runs = ReadFakeLog(log);
  ASSERT_EQ(runs.size(), 1u);
  std::vector<std::wstring> want{fake};
  want.insert(want.end(), args.begin(), args.end());
  EXPECT_EQ(runs[0].args, want);
}

TEST(ExtractInstaller, WritesTheRegisteredBytes) {
  TestFolder dir;
  const std::vector<std::uint8_t> bytes = {'M', 'Z', 0, 1, 2, 0xFF};
  ResourceGuard r(4242, bytes);
  DriverInstall di;
  const std::wstring path = dir / L"out.exe";
  // The old content has 32 characters and the resource 6 bytes. Were the file not cut to length,
  // 26 old bytes would follow the new ones and the comparison would fail.
  MakeFile(path, "an older, longer file in the way");
  ASSERT_TRUE(di.ExtractInstaller(4242, path));
  std::vector<std::uint8_t> back;
  ASSERT_TRUE(os::ReadFileBytes(path, back));
  EXPECT_EQ(back, bytes);

  EXPECT_FALSE(di.ExtractInstaller(4243, dir / L"missing.exe")) << "no such resource";
  // A failed lookup must not leave an empty file behind.
  EXPECT_FALSE(os::FileExists(dir / L"missing.exe"));
  EXPECT_FALSE(di.ExtractInstaller(4242, dir / (L"no folder" + std::wstring(1, os::PathSeparator()) + L"x.exe"))) << "file cannot be created";
}

TEST(ExtractInstaller, ChoosesTheInstallerOfTheSystemsBitness) {
  DriverInstall di;
  EXPECT_EQ(di.InstallerResourceId(), os::SystemIs64Bit() ? 130 : 129);
  if (sizeof(void*) == 8) {
    // A 64-bit tool runs outside WOW64 and still needs the 64-bit installer.
    EXPECT_EQ(di.IsWow64(), 0);
    EXPECT_EQ(di.InstallerResourceId(), 130);
  }
}

// The program carried inside this test executable is a real installer: it
// starts, and it refuses a bad command line and a package it cannot apply.
TEST(ExtractInstaller, EmbeddedInstallerRuns) {
  TestFolder dir;
  EnvGuard env;
  // A bench address where no daemon listens: an empty bus, on every build
  // (Wine's own driver-update call reports success for any hardware ID).
  env.Set(L"VARNOK_BENCH", L"127.0.0.1:1");
  DriverInstall di;
  const std::wstring program = dir / InstallerFileName;
  ASSERT_TRUE(di.ExtractInstaller(di.InstallerResourceId(), program));
  MakeFile(dir / L"x.inf", "[Version]\n");
  struct Case {
    const char* what;
    std::wstring args;
    std::uint32_t exit;
  } cases[] = {
      {"no arguments", L"", 2},
      {"wrong keyword", L" \"REMOVE\" " + os::QuoteArgument(kRom) + L" " + os::QuoteArgument(dir / L"x.inf"), 2},
      {"no device with the hardware ID",
       L" \"INSTALL\" \"USB\\VID_0000&PID_0000\" " + os::QuoteArgument(dir / L"x.inf"), 1},
      {"no device on the port", L" \"INSTALL\" " + os::QuoteArgument(kRom) + L" " + os::QuoteArgument(dir / L"x.inf") + L" \"1-2\"",
       1},
      {"empty port", L" \"INSTALL\" " + os::QuoteArgument(kRom) + L" " + os::QuoteArgument(dir / L"x.inf") + L" \"\"", 2},
      {"an item too many",
       L" \"INSTALL\" " + os::QuoteArgument(kRom) + L" " + os::QuoteArgument(dir / L"x.inf") + L" \"1-2\" \"x\"", 2},
  };
  for (const auto& c : cases) {
    std::uint32_t exitCode = 12345;
    ASSERT_EQ(di.RunAndWait(os::QuoteArgument(program) + c.args, dir.Path(), exitCode), 1) << c.what;
    EXPECT_EQ(exitCode, c.exit) << c.what;
  }
}

// ---- the whole installation ----

class InstallRun : public ::testing::Test {
 protected:
  // The order of the members counts: api has to exist before guard takes it, and it is destroyed
  // after guard.
  InstallRun() : guard(api) {
    api.nodes = {Ids({L"USB\\VID_7A3E&PID_0069&REV_0100&MI_01", kRom})};
    temp = dir / L"temp with blanks";
    std::filesystem::create_directory(std::filesystem::path(temp));
    // Which variable names the temporary folder depends on the platform: TMPDIR on POSIX systems,
    // TMP and TEMP on Windows. Setting all three keeps the files in the test's own folder.
    for (const wchar_t* name : {L"TMPDIR", L"TMP", L"TEMP"}) env.Set(name, temp + os::PathSeparator());
    log = dir / L"log.txt";
    env.Set(L"VK_FAKE_LOG", log);
    inf = dir / L"Driver folder";
    std::filesystem::create_directory(std::filesystem::path(inf));
    inf += os::PathSeparator() + std::wstring(L"rom code.inf");
    MakeFile(inf, "[Version]\n");
  }
  void ExitWith(int code) { env.Set(L"VK_FAKE_EXIT", std::to_wstring(code)); }

  FakeDevices api;
  ApiGuard guard;
  TestFolder dir;
  EnvGuard env;
  std::wstring temp, log, inf;
  DriverInstall di;
};

TEST_F(InstallRun, TempFolderIsTheOneOfTheEnvironment) {
  EXPECT_EQ(di.GetTempFolder(), temp + os::PathSeparator());
}

TEST_F(InstallRun, SuccessRunsTheInstallerInAPrivateFolderAndRemovesIt) {
  ResourceGuard r(di.InstallerResourceId(), FakeInstallerBytes());
  ExitWith(0);
  EXPECT_EQ(di.Install(inf, kRom), 0);
  const auto runs = ReadFakeLog(log);
  ASSERT_EQ(runs.size(), 1u);
  ASSERT_EQ(runs[0].args.size(), 4u);
  const std::wstring program = runs[0].args[0];
  const std::wstring prefix = temp + os::PathSeparator() + L"vk-install-";
  EXPECT_EQ(program.rfind(prefix, 0), 0u) << os::ToUtf8(program);
  // Twelve characters are the separator and the eleven of ISD5001.exe.
  EXPECT_EQ(program.substr(program.size() - 12), std::wstring(os::PathSeparator() + std::wstring(L"ISD5001.exe")));
  EXPECT_EQ(runs[0].args[1], L"INSTALL");
  EXPECT_EQ(runs[0].args[2], kRom);
  EXPECT_EQ(runs[0].args[3], inf);
  EXPECT_EQ(runs[0].cwd, program.substr(0, program.find_last_of(os::PathSeparator())))
      << "the installer runs in its own folder";
  EXPECT_THAT(Entries(temp), IsEmpty()) << "program and folder are deleted";
  // The pending installations were awaited before the device search.
  ASSERT_GE(api.events.size(), 2u);
  EXPECT_EQ(api.events[0], "wait");
  EXPECT_EQ(api.events[1], "classdevs");
}

// A slot's port travels as a fifth item; without one the command line is the
// four items of an unbound station.
TEST_F(InstallRun, TheSlotsPortIsTheFifthItem) {
  ResourceGuard r(di.InstallerResourceId(), FakeInstallerBytes());
  ExitWith(0);
  EXPECT_EQ(di.Install(inf, kRom, L"1-2.3"), 0);
  EXPECT_EQ(di.Install(inf, kRom, L""), 0);
  const auto runs = ReadFakeLog(log);
  ASSERT_EQ(runs.size(), 2u);
  ASSERT_EQ(runs[0].args.size(), 5u);
  EXPECT_EQ(runs[0].args[4], L"1-2.3");
  EXPECT_EQ(runs[1].args.size(), 4u);
}

TEST_F(InstallRun, FailuresGiveTwoAndLeaveNothingBehind) {
  const std::vector<std::uint8_t> garbage = {'n', 'o', ' ', 'p', 'r', 'o', 'g', 'r', 'a', 'm'};
  struct Case {
    const char* what;
    int exitCode;
    bool program;  // the stand-in, or bytes that do not start
    bool ran;
  } cases[] = {
      {"installer exits with 1", 1, true, true},
      {"installer exits with 3", 3, true, true},
      {"installer cannot start", 0, false, false},
  };
  for (const auto& c : cases) {
    // The log would otherwise carry over the runs of earlier cases, and the count below is per
    // case.
    std::filesystem::remove(std::filesystem::path(log));
    ResourceGuard r(di.InstallerResourceId(), c.program ? FakeInstallerBytes() : garbage);
    ExitWith(c.exitCode);
    // Exit codes 1 and 3 and a failed start all come out as 2; the installer's own code is not
    // passed on.
    EXPECT_EQ(di.Install(inf, kRom), 2) << c.what;
    EXPECT_EQ(ReadFakeLog(log).size(), c.ran ? 1u : 0u) << c.what;
    EXPECT_THAT(Entries(temp), IsEmpty()) << c.what;
  }
}

TEST_F(InstallRun, MissingResourceGivesTwo) {
  ResourceGuard r(di.InstallerResourceId(), {});
  // Takes the bytes registered under this id away again, so the lookup in Install has nothing
  // registered to find.
  os::UnregisterResourceBytes(L"ISAPP", di.InstallerResourceId());
  if (os::ResourceBytes b; os::FindResourceBytes(L"ISAPP", di.InstallerResourceId(), b)) {
    GTEST_SKIP() << "the module's own resource stands behind the registered bytes";
  }
  EXPECT_EQ(di.Install(inf, kRom), 2);
  EXPECT_THAT(Entries(temp), IsEmpty());
}

TEST_F(InstallRun, NothingRunsWithoutInfOrDevice) {
  ResourceGuard r(di.InstallerResourceId(), FakeInstallerBytes());
  ExitWith(0);
  struct Case {
    const char* what;
    std::wstring inf;
    bool device;
    int result;
    int waits;
  } cases[] = {
      {"INF missing", dir / L"nothing.inf", true, 2, 0},
      {"INF path is a folder", dir / L"Driver folder", true, 2, 0},
      {"no device with the hardware ID", inf, false, 0, 1},
  };
  for (const auto& c : cases) {
    api.events.clear();
    // The node list is not put back, so the case without a device has to stay last; a later case
    // would search the same foreign IDs.
    if (!c.device) api.nodes = {Ids({L"USB\\VID_1234&PID_5678"}), NoIds()};
    // A missing INF is an error found before any wait; a missing device is no error, gives 0, and
    // is noticed only after one wait.
    EXPECT_EQ(di.Install(c.inf, kRom), c.result) << c.what;
    EXPECT_EQ(api.Count("wait"), c.waits) << c.what;
    EXPECT_THAT(ReadFakeLog(log), IsEmpty()) << c.what;
    EXPECT_THAT(Entries(temp), IsEmpty()) << c.what;
  }
}

TEST_F(InstallRun, ReadOnlyLeftoverInTheTempFolderIsCleared) {
  ResourceGuard r(di.InstallerResourceId(), FakeInstallerBytes());
  ExitWith(0);
  // Lies in the temporary folder itself, not in a private vk-install- folder, so deleting the
  // run's own folder would not remove it; the read-only mark calls for the forced deletion.
  const std::wstring stale = temp + os::PathSeparator() + L"ISD5001.exe";
  MakeFile(stale, "left by a crashed run");
  ASSERT_TRUE(os::SetReadOnly(stale, true));
  EXPECT_EQ(di.Install(inf, kRom), 0);
  EXPECT_FALSE(os::FileExists(stale));
  EXPECT_EQ(ReadFakeLog(log).size(), 1u);
  EXPECT_THAT(Entries(temp), IsEmpty());
}

TEST_F(InstallRun, UsesTheResourceOfTheSystemsBitness) {
  // Only the chosen id holds a program; the other would not start.
  const int chosen = di.InstallerResourceId();
  // Swaps the two ids, 130 to 129 and 129 to 130, so the bad bytes sit under the id that must not
  // be picked on either kind of system.
  const int other = chosen == 130 ? 129 : 130;
  ResourceGuard good(chosen, FakeInstallerBytes());
  ResourceGuard bad(other, {'n', 'o', 'p', 'e'});
  ExitWith(0);
  EXPECT_EQ(di.Install(inf, kRom), 0);
  EXPECT_EQ(ReadFakeLog(log).size(), 1u);
}

}  // namespace
}  // namespace vk::install::test
