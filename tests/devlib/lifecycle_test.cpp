// The vendor command driver's lifecycle against the bench's Service Control
// Manager and driver model.
#include "devlib_fixture.h"

namespace vk::devlib::test {
namespace {

using ::testing::ElementsAre;

// Runs rmInitialize and rmUninitialize against a simulated service manager, then compares the
// driver state the library exposes with the service entry left in the bench. Most cases first
// shape the bench, by registering a service under the same name or by making one API call fail,
// and only then initialize. This string is both the key for looking the entry up and the display
// name expected on it.
constexpr const char* Service = "QX_VENDER_CMD";

class Lifecycle : public DevlibTest {
 protected:
  // A service registered by someone else.
  void Register(const std::string& binary, std::uint32_t startType, bool start) {
    // Goes straight to the bench, so nothing here adds to the counts of api calls. A failed ASSERT
    // leaves only this helper; the test body would still run on.
    bench::ServiceConfig c;
    c.name = Service;
    c.binaryPath = binary;
    c.startType = startType;
    auto h = bench.ScmCreateService(c);
    ASSERT_EQ(h.error, 0u);
    if (start) {
      ASSERT_EQ(bench.ScmStartService(h.handle), 0u);
    }
    bench.ScmCloseHandle(h.handle);
  }
};

TEST_F(Lifecycle, InstallsStartsOpensAndRemovesTheService) {
  ASSERT_EQ(rmInitialize(), 1);
  EXPECT_EQ(DriverReady, 1);
  EXPECT_NE(DriverHandle, INVALID_HANDLE_VALUE);
  auto st = bench.Service(Service);
  EXPECT_TRUE(st.exists);
  EXPECT_TRUE(st.running);
  EXPECT_EQ(st.config.displayName, Service);
  EXPECT_EQ(st.config.serviceType, 1u);
  EXPECT_EQ(st.config.startType, 3u);
  EXPECT_EQ(st.config.errorControl, 1u);
  EXPECT_EQ(st.config.binaryPath, ExpectedDriverPath(L"QXVC64.sys"));
  EXPECT_EQ(Narrow(DriverFilePath), ExpectedDriverPath(L"QXVC64.sys"));
  // Both opens share read and write, so that other slots can open the driver too.
  EXPECT_THAT(api.CreateShares(), ElementsAre(FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE));
  EXPECT_THAT(Debug(), ElementsAre(L"[Lib] rmInitialize in...."));

  ASSERT_EQ(rmUninitialize(), 1);
  EXPECT_EQ(DriverReady, 0);
  EXPECT_EQ(DriverHandle, INVALID_HANDLE_VALUE);
  EXPECT_FALSE(bench.Service(Service).exists);
  // And again after releasing.
  ASSERT_EQ(rmInitialize(), 1);
  ASSERT_EQ(rmUninitialize(), 1);
  EXPECT_FALSE(bench.Service(Service).exists);
}

TEST_F(Lifecycle, ThirtyTwoBitWindowsUsesTheThirtyTwoBitDriver) {
  // Two separate switches: the first fixes the library's own answer about the system, the second
  // changes the simulated Windows.
  SetSystem64BitOverride(0);
  bench.SetWindows64(false);
  ASSERT_EQ(rmInitialize(), 1);
  EXPECT_EQ(bench.Service(Service).config.binaryPath, ExpectedDriverPath(L"QXVC.sys"));
  EXPECT_EQ(System64Bit, 0);
}

TEST_F(Lifecycle, AlreadyRunningDriverIsUsedAsItIs) {
  Register(ExpectedDriverPath(), 3, true);
  ASSERT_EQ(rmInitialize(), 1);
  EXPECT_EQ(DriverReady, 1);
  // The running driver answers the very first open, so the service manager is never contacted and
  // no driver path is worked out.
  EXPECT_EQ(api.CountCalls("OpenSCManagerW"), 0u);
  EXPECT_TRUE(DriverFilePath.empty());
}

// Another slot's process installed the driver and holds it open, shared: this
// one shares it too, installs nothing, and leaves it to that slot on its way out.
TEST_F(Lifecycle, DriverHeldByAnotherSlotIsShared) {
  ASSERT_EQ(rmInitialize(), 1);
  const auto other = bench.OpenPath("\\\\.\\QX_VENDER_CMD", FILE_SHARE_READ | FILE_SHARE_WRITE);
  ASSERT_EQ(other.error, 0u);
  ASSERT_EQ(rmUninitialize(), 0);  // busy: the other handle is open
  api.CloseHandle(DriverHandle);
  DriverHandle = INVALID_HANDLE_VALUE;
  DriverReady = 0;
  const std::size_t scmCalls = api.CountCalls("OpenSCManagerW");
  ASSERT_EQ(rmInitialize(), 1);
  EXPECT_NE(DriverHandle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(api.CountCalls("OpenSCManagerW"), scmCalls) << "the driver was installed again under the other slot";
  EXPECT_TRUE(bench.Service(Service).running);
  EXPECT_EQ(rmUninitialize(), 0);
  EXPECT_TRUE(bench.Service(Service).running);
}

TEST_F(Lifecycle, LeftoverServiceFromAnotherFolderIsReplaced) {
  Register("C:\\old\\place\\QXVC64.sys", 3, false);
  ASSERT_EQ(rmInitialize(), 1);
  EXPECT_EQ(bench.Service(Service).config.binaryPath, ExpectedDriverPath());
  // No release is called here, so the one deletion is initialize clearing the old entry before it
  // creates its own.
  EXPECT_EQ(api.CountCalls("DeleteService"), 1u);
}

TEST_F(Lifecycle, ServiceOfAnotherStartTypeIsOnlyStopped) {
  // Start type 2 instead of the library's own 3 is what protects this entry; the folder differs in
  // the replaced case too.
  Register("C:\\elsewhere\\QXVC64.sys", 2, false);
  EXPECT_EQ(rmInitialize(), 0);  // the name is taken
  EXPECT_EQ(DriverReady, 0);
  EXPECT_EQ(rmUninitialize(), 1);
  EXPECT_TRUE(bench.Service(Service).exists);  // never deleted
  EXPECT_EQ(api.CountCalls("DeleteService"), 0u);
}

TEST_F(Lifecycle, MissingDriverFileLeavesTheServiceForTheNextRemoval) {
  driverFilePresent = false;
  // Creating the service works and starting it fails, so a stopped entry remains that uninitialize
  // must still find without an open handle.
  EXPECT_EQ(rmInitialize(), 0);
  EXPECT_EQ(DriverHandle, INVALID_HANDLE_VALUE);
  auto st = bench.Service(Service);
  EXPECT_TRUE(st.exists);
  EXPECT_FALSE(st.running);
  EXPECT_EQ(rmUninitialize(), 1);
  EXPECT_FALSE(bench.Service(Service).exists);
}

TEST_F(Lifecycle, AlreadyRunningAnswerFromStartCountsAsStarted) {
  // The hook really starts the bench's service before it reports the error. With the error alone
  // the driver would stay stopped and the open that follows could not succeed.
  api.startServiceError = [this]() -> std::optional<DWORD> {
    auto h = bench.ScmOpenService(Service);  // someone else was quicker
    bench.ScmStartService(h.handle);
    bench.ScmCloseHandle(h.handle);
    return ERROR_SERVICE_ALREADY_RUNNING;
  };
  EXPECT_EQ(rmInitialize(), 1);
  EXPECT_EQ(DriverReady, 1);
}

TEST_F(Lifecycle, ControlDeviceThatWillNotOpenAfterTheStart) {
  api.failCreateFile = [](PCWSTR) { return true; };
  EXPECT_EQ(rmInitialize(), 0);
  EXPECT_EQ(DriverHandle, INVALID_HANDLE_VALUE);
  EXPECT_THAT(Debug(), ElementsAre(L"[Lib] rmInitialize in....", L"Driver Handle invalid!!"));
}

TEST_F(Lifecycle, NoServiceControlManagerAccess) {
  bench.SetScmAccessDenied(true);
  EXPECT_EQ(rmInitialize(), 0);
  EXPECT_EQ(DriverReady, 0);
}

TEST_F(Lifecycle, BusyDriverIsNotReleased) {
  ASSERT_EQ(rmInitialize(), 1);
  HANDLE h = DriverHandle;
  bench.SetDriverBusy(true);
  // The refusal must come before anything is torn down: handle, ready flag and service stay as
  // they were, so the same call can finish later.
  EXPECT_EQ(rmUninitialize(), 0);
  EXPECT_EQ(DriverHandle, h);
  EXPECT_EQ(DriverReady, 1);
  EXPECT_TRUE(bench.Service(Service).running);
  bench.SetDriverBusy(false);
  EXPECT_EQ(rmUninitialize(), 1);
  EXPECT_FALSE(bench.Service(Service).exists);
}

TEST_F(Lifecycle, FailingBusyQueryCountsAsNotBusy) {
  ASSERT_EQ(rmInitialize(), 1);
  // The driver really is busy here, so a result of 1 can only come from ignoring the failed query.
  bench.SetDriverBusy(true);
  api.failIoctl = [](const IoctlCall& c) { return c.code == IoctlBusyQuery; };
  EXPECT_EQ(rmUninitialize(), 1);
  EXPECT_FALSE(bench.Service(Service).exists);
}

TEST_F(Lifecycle, SecondInitializeKeepsTheOpenDriver) {
  ASSERT_EQ(rmInitialize(), 1);
  HANDLE h = DriverHandle;
  // Drops the calls of the first initialize, so the count below covers the second alone.
  api.Clear();
  EXPECT_EQ(rmInitialize(), 1);
  EXPECT_EQ(DriverHandle, h);
  EXPECT_EQ(api.CountCalls("CreateFileW"), 0u);
}

// Another slot of the station (another process) holds the driver open: the
// control handle it took stands for it.
class SharedBySlots : public Lifecycle {
 protected:
  bench::HandleId OtherSlotHoldsTheDriver() {
    Register(ExpectedDriverPath(), 3, true);
    const auto h = bench.OpenPath("\\\\.\\QX_VENDER_CMD", FILE_SHARE_READ | FILE_SHARE_WRITE);
    EXPECT_EQ(h.error, 0u);
    return h.handle;
  }
};

TEST_F(SharedBySlots, ASlotJoinsTheDriverAndTheLastToEndRemovesIt) {
  const bench::HandleId other = OtherSlotHoldsTheDriver();
  ASSERT_EQ(rmInitialize(), 1);
  EXPECT_EQ(api.CountCalls("CreateServiceW"), 0u) << "installed once, by the first slot";
  EXPECT_EQ(api.CountCalls("DeleteService"), 0u);
  // This slot ends first: the driver is busy with the other, and stays.
  EXPECT_EQ(rmUninitialize(), 0);
  auto st = bench.Service(Service);
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.markedForDelete);
  // The other slot ends; this one, now the last, removes it.
  ASSERT_EQ(bench.CloseHandle(other), 0u);
  EXPECT_EQ(rmUninitialize(), 1);
  EXPECT_FALSE(bench.Service(Service).exists);
}

TEST_F(SharedBySlots, ASlotWithoutTheDriverLeavesTheOneAnotherHolds) {
  const bench::HandleId other = OtherSlotHoldsTheDriver();
  // Its start failed (or never ran): its end still tries to remove the service.
  EXPECT_EQ(rmUninitialize(), 1);
  auto st = bench.Service(Service);
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.markedForDelete) << "a deletion would lock every later slot out";
  // A slot that starts now still joins it.
  ASSERT_EQ(rmInitialize(), 1);
  EXPECT_EQ(rmUninitialize(), 0);
  ASSERT_EQ(bench.CloseHandle(other), 0u);
  EXPECT_EQ(rmUninitialize(), 1);
  EXPECT_FALSE(bench.Service(Service).exists);
}

TEST(IsSystem64BitTest, AnswersForThisSystem) {
  // -1 lifts the override, so the real system is asked.
  SetSystem64BitOverride(-1);
#ifdef _WIN32
  // Under Wine and on 64-bit Windows the WOW64 folder exists.
  BOOL wow = FALSE;
  // A 64-bit process proves a 64-bit system; a 32-bit one has to ask. If the query fails, is64 is
  // false.
  const bool is64 = sizeof(void*) == 8 || (IsWow64Process(GetCurrentProcess(), &wow) && wow);
  EXPECT_EQ(IsSystem64Bit(), is64 ? 1 : 0);
#else
  EXPECT_EQ(IsSystem64Bit(), sizeof(void*) == 8 ? 1 : 0);
#endif
}

}  // namespace
}  // namespace vk::devlib::test
