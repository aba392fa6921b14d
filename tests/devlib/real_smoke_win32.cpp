// The real device API backend, with no device attached and no driver file
// beside the program: nothing is found, and the driver's service is created,
// fails to start, and is gone again after the release.
#include <gtest/gtest.h>

#include <cstdio>

#include "devlib/devlib_internal.h"
#include "devlib/rmlib.h"
#include "platform/devapi/devapi.h"
#include "platform/os/os.h"
#include "support/devlib_reset.h"

namespace vk::devlib::test {
namespace {

class RealBackend : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetLibraryStateForTest();
    SetSystem64BitOverride(-1);
    platform::SetApi(&platform::RealDeviceApi());
    platform::SetWindowPort(&platform::RealWindowPort());
  }
  void TearDown() override {
    ResetLibraryStateForTest();
    platform::SetApi(nullptr);
    platform::SetWindowPort(nullptr);
  }
  bool ServiceExists() {
    auto& api = platform::RealDeviceApi();
    SC_HANDLE manager = api.OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
    if (!manager) return false;
    SC_HANDLE service = api.OpenServiceW(manager, ServiceName, SERVICE_ALL_ACCESS);
    const DWORD error = api.GetLastError();
    api.CloseServiceHandle(manager);
    if (service) {
      api.CloseServiceHandle(service);
      return true;
    }
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST));
    return false;
  }
};

TEST_F(RealBackend, NoDeviceIsFound) {
  EXPECT_EQ(rmConnect(0x1234, 0x5678, nullptr, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 3);
  EXPECT_EQ(rmIsMonitoring(), 0);
  EXPECT_EQ(rmConnect(0x7A3E, 0x0069, nullptr, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 3);
  EXPECT_EQ(rmIsDevicePresent(PresentGenericClass, 0x7A3E, 0x0069), 0);
  EXPECT_EQ(rmIsDevicePresent(PresentWinUsbClass, 0x7A3E, 0x0069), 0);
  EXPECT_EQ(rmDisconnect(), 0);
}

TEST_F(RealBackend, DriverWithoutItsFileIsNotReadyAndLeavesNoService) {
  EXPECT_EQ(rmInitialize(), 0);
  EXPECT_EQ(DriverReady, 0);
  EXPECT_EQ(DriverHandle, INVALID_HANDLE_VALUE);
  EXPECT_EQ(rmUninitialize(), 1);
  EXPECT_FALSE(ServiceExists());
}

TEST(RealSleep, TwoMillisecondsAreNotATick) {
  // A pace of 2 ms stays well below the ~15.6 ms scheduler tick. Measured over
  // many pauses; only a gross overrun fails.
  LARGE_INTEGER f, a, b;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&a);
  for (int i = 0; i < 50; ++i) vk::os::SleepMs(2);
  QueryPerformanceCounter(&b);
  const double ms = 1000.0 * static_cast<double>(b.QuadPart - a.QuadPart) / static_cast<double>(f.QuadPart);
  std::printf("[ sleep ] 50 x SleepMs(2) took %.1f ms\n", ms);
  EXPECT_GE(ms, 100.0);
}

}  // namespace
}  // namespace vk::devlib::test
