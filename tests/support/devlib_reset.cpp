/*
 * Assigns the device library's globals their unconnected values while holding its exclusive state
 * lock.
 */
#include "support/devlib_reset.h"

#include "devlib/devlib_internal.h"

namespace vk::devlib {

void ResetLibraryStateForTest() {
  ExclusiveStateLock lock;
  DriverHandle = INVALID_HANDLE_VALUE;
  DriverReady = 0;
  DriverTransport = 0;
  WinUsbTransport = 0;
  g_bMonitor = 0;
  for (auto& c : DriverDevicePath) c = 0;
  WinUsbDevice = WinUsbDeviceRecord{};
  TargetVid = TargetPid = 0;
  NotifyWindow = nullptr;
  NotifyCallbackFn = nullptr;
  ConnectMessage = DisconnectMessage = 0;
  NotifyHandle = nullptr;
  ProgressCount = 0;
  rmWatchFlashWrites(0, 0);
  System64Bit = 0;
  DriverFilePath.clear();
  // Counts on instead of returning to zero, so a generation number saved before the reset no
  // longer matches.
  ConnectionGeneration.fetch_add(1);
  rmSetPort(L"");
}

}  // namespace vk::devlib
