// The driver package and the device-node calls: the INF of the "Driver"
// folder, the hardware-ID search, the wait for pending installations and the
// re-enumeration of the device tree.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

#include "bench/bench.h"
#include "install/driver_install.h"
#include "install_test_util.h"
#include "benchlink/devapi_bench.h"
#include "support/bench_time_clock.h"

namespace vk::install::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

TEST(ModuleFolder, IsTheExecutablesFolderWithoutTrailingSeparator) {
  const std::wstring folder = GetModuleFolder();
  ASSERT_FALSE(folder.empty());
  EXPECT_NE(folder.back(), os::PathSeparator());
  // rfind with start position 0 can match only at index 0, so this is a prefix test: the folder
  // plus one separator has to begin the full path of the module.
  EXPECT_EQ(os::ModulePath().rfind(folder + os::PathSeparator(), 0), 0u);
  os::PathInfo info;
  ASSERT_TRUE(os::QueryPath(folder, info));
  EXPECT_TRUE(info.IsDirectory);
}

TEST(FindFiles, ListsMatchingFilesOnlyAndAppends) {
  TestFolder dir;
  MakeFile(dir / L"a.inf");
  // The upper-case name is expected in the result although the pattern is lower case, so the match
  // must ignore case on a case-sensitive file system too.
  MakeFile(dir / L"B.INF");
  MakeFile(dir / L"readme.txt");
  MakeFile(dir / L"a.inf.txt");
  ASSERT_TRUE(std::filesystem::create_directory(std::filesystem::path(dir / L"sub.inf")));

  std::vector<std::wstring> names{L"kept"};
  // The result is a success flag and not a count: two files are added here and it is still 1.
  EXPECT_EQ(FindFiles(names, dir.Path(), L"*.inf"), 1);
  // The folder named *.inf is no INF file; the names are names, not paths.
  EXPECT_THAT(names, UnorderedElementsAre(L"kept", L"a.inf", L"B.INF"));
  // New names go behind the old ones; the check above ignores order and could not tell.
  EXPECT_EQ(names.front(), L"kept");
}

TEST(FindFiles, MissingOrNonFolderLeavesTheListAlone) {
  TestFolder dir;
  MakeFile(dir / L"file.inf");
  struct Case {
    const char* what;
    std::wstring folder;
  } cases[] = {
      {"empty folder name", L""},
      {"missing folder", dir / L"nope"},
      {"a file, not a folder", dir / L"file.inf"},
  };
  for (const auto& c : cases) {
    std::vector<std::wstring> names{L"kept"};
    EXPECT_EQ(FindFiles(names, c.folder, L"*.inf"), 0) << c.what;
    EXPECT_THAT(names, ElementsAre(L"kept")) << c.what;
  }
  std::vector<std::wstring> names;
  // What decides the result is whether the folder can be listed: a folder with no match gives 1
  // and an empty list, while the three cases above give 0.
  EXPECT_EQ(FindFiles(names, dir.Path(), L"*.sys"), 1) << "an existing folder without a match";
  EXPECT_THAT(names, IsEmpty());
}

// One test walks every state of the "Driver" folder beside the test program,
// so no two tests share that folder.
TEST(FindDriverInf, TakesTheFirstInfOfTheDriverFolderBesideTheExecutable) {
  const std::filesystem::path driver = std::filesystem::path(GetModuleFolder()) / "Driver";
  std::error_code ec;
  std::filesystem::remove_all(driver, ec);
  EXPECT_EQ(FindDriverInf(), L"") << "no Driver folder";

  ASSERT_TRUE(std::filesystem::create_directory(driver));
  EXPECT_EQ(FindDriverInf(), L"") << "empty Driver folder";
  ASSERT_TRUE(std::filesystem::create_directory(driver / "folder.inf"));
  MakeFile((driver / "notes.txt").wstring());
  EXPECT_EQ(FindDriverInf(), L"") << "a folder named *.inf is no INF file";

  MakeFile((driver / "second.inf").wstring());
  MakeFile((driver / "first.inf").wstring());
  std::vector<std::wstring> names;
  // Listing order is up to the file system, so the expected name comes from FindFiles itself and
  // not from the names or the order of creation.
  ASSERT_EQ(FindFiles(names, driver.wstring(), L"*.inf"), 1);
  ASSERT_EQ(names.size(), 2u);
  const std::wstring inf = FindDriverInf();
  EXPECT_EQ(inf, driver.wstring() + os::PathSeparator() + names.front()) << "the first one the listing returns";
  EXPECT_TRUE(os::FileExists(inf));
  std::filesystem::remove_all(driver, ec);
}

// ---- hardware IDs ----

const std::wstring kRom = L"USB\\VID_7a3e&PID_0069&MI_01";

TEST(HardwareIdPresent, TableOfDeviceLists) {
  struct Case {
    const char* what;
    std::vector<FakeNode> nodes;
    bool present;
  } cases[] = {
      {"no devices", {}, false},
      {"exact match", {Ids({kRom})}, true},
      {"upper-case listing matches", {Ids({L"USB\\VID_7A3E&PID_0069&MI_01"})}, true},
      {"second string of the list",
       {Ids({L"USB\\VID_7A3E&PID_0069&REV_0100&MI_01", L"usb\\vid_7a3e&pid_0069&mi_01"})},
       true},
      {"only a longer ID", {Ids({L"USB\\VID_7A3E&PID_0069&REV_0100&MI_01"})}, false},
      {"only a shorter ID", {Ids({L"USB\\VID_7A3E&PID_0069"})}, false},
      {"a device without hardware IDs is skipped",
       {NoIds(), Ids({kRom})},
       true},
      {"a device whose size keeps growing is skipped",
       {Growing(), Ids({kRom})},
       true},
      {"another error ends the search",
       {Failing(ERROR_GEN_FAILURE), Ids({kRom})},
       false},
      {"a value without its terminators is read within its bounds",
       {Raw(std::vector<WCHAR>(kRom.begin(), kRom.end()))},
       true},
      {"an empty first string ends the list",
       {Raw([] {
                   // The leading zero is an empty first string, which ends a REG_MULTI_SZ list.
                   // The wanted ID lies behind it in the same buffer and must not be found.
                   std::vector<WCHAR> v{0};
                   v.insert(v.end(), kRom.begin(), kRom.end());
                   v.push_back(0);
                   v.push_back(0);
                   return v;
                 }())},
       false},
  };
  for (const auto& c : cases) {
    FakeDevices api;
    api.nodes = c.nodes;
    ApiGuard g(api);
    EXPECT_EQ(DriverInstall().IsHardwareIdPresent(kRom), c.present) << c.what;
    EXPECT_EQ(api.openSets, 0) << c.what << ": the set is destroyed on every way out";
    EXPECT_EQ(api.lastFlags, DWORD{DIGCF_ALLCLASSES | DIGCF_PRESENT}) << c.what;
  }
}

TEST(HardwareIdPresent, FailedEnumerationCountsAsAbsent) {
  FakeDevices api;
  api.classDevsFails = true;
  api.nodes = {Ids({kRom})};
  ApiGuard g(api);
  EXPECT_FALSE(DriverInstall().IsHardwareIdPresent(kRom));
  // There is no set to destroy when the enumeration call itself fails. The matching node in the
  // fake shows that the false result comes from that failure alone.
  EXPECT_EQ(api.Count("destroy"), 0);
}

TEST(HardwareIdPresent, KeepsTheLastErrorAcrossTheDestruction) {
  FakeDevices api;
  api.nodes = {Ids({L"OTHER"})};
  // Destroying the set leaves an error of its own. The caller is to see ERROR_NO_MORE_ITEMS
  // instead, the code with which the enumeration of devices ends, so it has to be saved before the
  // destruction and put back after it.
  api.destroyError = ERROR_INVALID_HANDLE;
  ApiGuard g(api);
  EXPECT_FALSE(DriverInstall().IsHardwareIdPresent(kRom));
  EXPECT_EQ(api.GetLastError(), DWORD{ERROR_NO_MORE_ITEMS});
}

// Runs DriverInstall against the simulated bus of the bench in place of a scripted fake. The
// members are built in the order of declaration, each from the one before it: clock, bench, api.
// Reordering them would hand an unbuilt object to the next.
class BenchDevices : public ::testing::Test {
 protected:
  BenchDevices() : clock(std::make_shared<bench::ManualClock>()), bench(clock), api(benchlink::MakeBenchDeviceApi(bench)) {
    platform::SetApi(api.get());
  }
  // Detaches the API before the members go; otherwise the platform layer would keep a pointer to a
  // freed object for the next test.
  ~BenchDevices() override { platform::SetApi(nullptr); }

  std::shared_ptr<bench::ManualClock> clock;
  bench::Bench bench;
  std::unique_ptr<DeviceApi> api;
};

TEST_F(BenchDevices, RomCodeInterfaceIsFoundOnlyWhilePlugged) {
  DriverInstall di;
  EXPECT_FALSE(di.IsHardwareIdPresent(kRom));
  const bench::DeviceId id = bench.AddDevice();
  ASSERT_TRUE(bench.Plug(id, bench::PlugOptions{}));
  bench.AdvanceUs(1'000'000);
  EXPECT_TRUE(di.IsHardwareIdPresent(kRom));
  EXPECT_TRUE(di.IsHardwareIdPresent(L"usb\\vid_7A3E&pid_0069&mi_01"));
  // One character short of the listed ID: a prefix is no match.
  EXPECT_FALSE(di.IsHardwareIdPresent(L"USB\\VID_7a3e&PID_0069&MI_0"));
  ASSERT_TRUE(bench.Unplug(id));
  bench.AdvanceUs(1'000'000);
  EXPECT_FALSE(di.IsHardwareIdPresent(kRom));
}

// ---- pending installations ----

// Returns at once and keeps the length of every pause.
class RecordingClock final : public os::Clock {
 public:
  std::uint64_t NowMs() override { return now; }
  // Moves its own time forward by the pause, so code that measures by NowMs sees the wait pass
  // without any real delay.
  void SleepMs(std::uint32_t ms) override {
    sleeps.push_back(ms);
    now += ms;
  }
  bool Runs() const override { return false; }
  std::uint64_t now = 0;
  std::vector<unsigned> sleeps;
};

TEST(WaitNoPendingInstall, PausesBetweenPollsUntilNothingIsPending) {
  struct Case {
    const char* what;
    std::vector<DWORD> answers;
    std::size_t polls;
  } cases[] = {
      {"nothing pending", {}, 1},
      {"three busy polls", {WAIT_TIMEOUT, WAIT_TIMEOUT, WAIT_TIMEOUT}, 4},
      {"a failure ends the wait", {WAIT_TIMEOUT, WAIT_FAILED, WAIT_TIMEOUT}, 2},
  };
  for (const auto& c : cases) {
    FakeDevices api;
    api.waitAnswers = c.answers;
    ApiGuard g(api);
    RecordingClock clock;
    DriverInstall(clock).WaitNoPendingInstall();
    EXPECT_EQ(api.waitTimeouts.size(), c.polls) << c.what;
    // Pauses lie between polls, with none after the last: four polls make three pauses, one poll
    // makes none. In the failure case the third answer is never asked for, as the second ends the
    // wait.
    EXPECT_EQ(clock.sleeps, std::vector<unsigned>(c.polls - 1, DriverInstall::PendingPollMs)) << c.what;
  }
}

TEST(WaitNoPendingInstall, GivesUpAfterItsLimit) {
  FakeDevices api;
  // Fifty more busy answers than the limit, so the fake cannot end the wait by running out of
  // them; only the limit can.
  api.waitAnswers.assign(DriverInstall::PendingPollLimit + 50, WAIT_TIMEOUT);
  ApiGuard g(api);
  RecordingClock clock;
  DriverInstall(clock).WaitNoPendingInstall();
  EXPECT_EQ(api.waitTimeouts.size(), std::size_t{DriverInstall::PendingPollLimit});
  EXPECT_EQ(clock.sleeps.size(), std::size_t{DriverInstall::PendingPollLimit - 1});
}

TEST_F(BenchDevices, WaitsOutThePendingWindowAfterAnInstallation) {
  bench.SetPendingInstallWindowUs(2'000'000);
  const bench::DeviceId id = bench.AddDevice();
  ASSERT_TRUE(bench.Plug(id, bench::PlugOptions{}));
  // Lets the window opened by plugging in run out, so that the pending state checked below comes
  // from ApplyDriverPackage alone.
  bench.AdvanceUs(3'000'000);
  ASSERT_FALSE(bench.InstallsPending());
  ASSERT_EQ(bench.ApplyDriverPackage("USB\\VID_7a3e&PID_0069&MI_01", "x.inf"), 1u);
  ASSERT_TRUE(bench.InstallsPending());
  const std::uint64_t start = bench.NowUs();
  vk::test::BenchTimeClock pauses(bench);
  DriverInstall(pauses).WaitNoPendingInstall();
  EXPECT_FALSE(bench.InstallsPending());
  // It paused rather than spun: the window passed in pauses, not in polls.
  EXPECT_GE(bench.NowUs() - start, 2'000'000u - DriverInstall::PendingPollMs * 1000);
  // PendingPollMs is in milliseconds and bench time in microseconds, hence the factor 1000. The
  // end of the window can fall between two polls, so the time may overshoot by a pause; two are
  // allowed.
  EXPECT_LT(bench.NowUs() - start, 2'000'000u + 2 * DriverInstall::PendingPollMs * 1000);
}

// ---- re-enumeration ----

TEST(ReenumerateDevices, LocatesTheRootAndReenumeratesIt) {
  struct Case {
    const char* what;
    CONFIGRET locate, reenumerate, result;
    int reenumerations;
  } cases[] = {
      {"both succeed", CR_SUCCESS, CR_SUCCESS, CR_SUCCESS, 1},
      {"the re-enumeration's error", CR_SUCCESS, CR_FAILURE, CR_FAILURE, 1},
      {"the locate's error, no re-enumeration", CR_NO_SUCH_DEVNODE, CR_SUCCESS, CR_NO_SUCH_DEVNODE, 0},
  };
  for (const auto& c : cases) {
    FakeDevices api;
    api.locateResult = c.locate;
    api.reenumerateResult = c.reenumerate;
    ApiGuard g(api);
    EXPECT_EQ(DriverInstall().ReenumerateDevices(), c.result) << c.what;
    EXPECT_THAT(api.locatedIds, ElementsAre(L"(root)")) << c.what;
    EXPECT_EQ(api.Count("reenumerate"), c.reenumerations) << c.what;
    // The recorded lists are empty when the locate failed, and front() on an empty vector is
    // undefined.
    if (c.reenumerations) {
      EXPECT_EQ(api.reenumerated.front(), DEVINST{0x100}) << c.what;
      EXPECT_EQ(api.reenumerateFlags.front(), ULONG{CM_REENUMERATE_NORMAL}) << c.what;
    }
  }
}

TEST_F(BenchDevices, ReenumerationReachesTheBench) {
  const auto before = bench.ReenumerateCount();
  EXPECT_EQ(DriverInstall().ReenumerateDevices(), CR_SUCCESS);
  EXPECT_EQ(bench.ReenumerateCount(), before + 1);
}

}  // namespace
}  // namespace vk::install::test
