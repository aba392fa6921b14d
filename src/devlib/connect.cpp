// Choosing the transport, opening and releasing the device, and telling the
// caller when it started or stopped answering.
#include <cwchar>
#include <mutex>

#include "platform/os/os.h"
#include "devlib/devlib_internal.h"
#include "platform/devapi/devapi.h"

namespace vk::devlib {

using vk::platform::Api;
using vk::platform::Windows;

// Picks the transport for a device, opens it, and tears it down again. A connect ends any earlier
// session, looks for the device by interface class with WinUSB before the vendor driver, registers
// for arrival and removal notices, then opens what it found. The flags, handles and target IDs it
// sets are library-wide state, changed here only under the exclusive lock. Vendor-driver
// connections depend on rmInitialize having opened DriverHandle first, and the path that
// FindDevicePath leaves in DriverDevicePath is encoded here for the driver's open request.
std::vector<std::uint8_t> EncodeDevicePath(const WCHAR* path) {
  std::vector<std::uint8_t> bytes;
  for (std::size_t i = 0;; ++i) {
    auto c = static_cast<std::uint32_t>(path[i]);
    if (c > 0xFFFF) {  // outside the BMP (4-byte wchar_t only): a surrogate pair
      // U+1F600 becomes 0xF600 here, giving hi 0xD83D and lo 0xDE00, stored low byte first as 3D
      // D8 00 DE.
      c -= 0x10000;
      std::uint16_t hi = static_cast<std::uint16_t>(0xD800 + (c >> 10));
      std::uint16_t lo = static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF));
      bytes.push_back(static_cast<std::uint8_t>(hi));
      bytes.push_back(static_cast<std::uint8_t>(hi >> 8));
      bytes.push_back(static_cast<std::uint8_t>(lo));
      bytes.push_back(static_cast<std::uint8_t>(lo >> 8));
      continue;
    }
    bytes.push_back(static_cast<std::uint8_t>(c));
    bytes.push_back(static_cast<std::uint8_t>(c >> 8));
    if (c == 0) break;
  }
  return bytes;
}

namespace {

BOOL SendRelease() {
  DWORD returned = 0;
  return Api().DeviceIoControl(DriverHandle, IoctlReleaseDevice, nullptr, 0, nullptr, 0, &returned, nullptr);
}

void Unregister() {
  // Clearing the handle makes a repeated call harmless, which matters because one connect can come
  // through here twice.
  if (NotifyHandle) {
    Api().UnregisterDeviceNotification(NotifyHandle);
    NotifyHandle = nullptr;
  }
}

}  // namespace

int rmConnect(std::uint16_t vid, std::uint16_t pid, HWND window, NotifyCallback callback, UINT connectMessage,
              UINT disconnectMessage) {
  auto& api = Api();
  auto& windows = Windows();
  int result = ConnectNotFound;
  std::int32_t wasMonitoring = 0;
  std::int32_t nowMonitoring = 0;
  HWND notifyWindow = nullptr;
  NotifyCallback notifyCallback = nullptr;
  {
    ExclusiveStateLock lock;
    // Operations already under way noted the old number, so their next request fails instead of
    // reaching the new device.
    ConnectionGeneration.fetch_add(1);
    wasMonitoring = g_bMonitor.load();
    // The old session must be closed while the transport flags still describe it; they are reset
    // further down.
    if (wasMonitoring) {
      Unregister();
      if (WinUsbTransport) CloseWinUsbDevice(WinUsbDevice);
      if (DriverTransport) SendRelease();
    }
    // A probe that failed at the string descriptor left the device open.
    if (WinUsbDevice.HandlesOpen) CloseWinUsbDevice(WinUsbDevice);

    TargetVid = vid;
    TargetPid = pid;
    NotifyWindow = window;
    NotifyCallbackFn = callback;
    ConnectMessage = connectMessage;
    DisconnectMessage = disconnectMessage;
    g_bMonitor = 0;
    DriverTransport = 0;
    WinUsbTransport = 0;

    // A successful search also overwrites DriverDevicePath. The generic class is tried only when
    // no WinUSB interface matches, so at most one transport flag ends up set.
    WinUsbTransport = FindDevicePath(WinUsbInterfaceClass, vid, pid);
    if (!WinUsbTransport) DriverTransport = FindDevicePath(UsbDeviceInterfaceClass, vid, pid);

    if (window && windows.IsWindow(window)) {
      // A registration can outlive a connect whose open failed, since the teardown above runs only
      // if monitoring was on.
      Unregister();
      const GUID* cls = WinUsbTransport ? &WinUsbInterfaceClass : DriverTransport ? &UsbDeviceInterfaceClass : nullptr;
      if (cls) {
        DEV_BROADCAST_DEVICEINTERFACE_W filter{};
        static_assert(sizeof filter == 32);
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_reserved = 0;
        filter.dbcc_classguid = *cls;
        NotifyHandle = api.RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(window), &filter,
                                                       DEVICE_NOTIFY_WINDOW_HANDLE);
        if (!NotifyHandle) vk::os::DebugOutput(L"[Lib] device notifications could not be registered\n");
      }
    }

    if (DriverTransport) {
      if (!DriverReady || DriverHandle == INVALID_HANDLE_VALUE) {
        g_bMonitor = 0;
      } else {
        std::vector<std::uint8_t> path = EncodeDevicePath(DriverDevicePath);
        DWORD returned = 0;
        g_bMonitor = api.DeviceIoControl(DriverHandle, IoctlOpenDevice, path.data(), static_cast<DWORD>(path.size()),
                                         nullptr, 0, &returned, nullptr)
                         ? 1
                         : 0;
      }
    } else if (WinUsbTransport) {
      g_bMonitor = ProbeWinUsbDevice(TargetVid, TargetPid) ? 1 : 0;
    }
    // Reports which interface was found, not whether it opened: a failed open still returns a
    // found code, while g_bMonitor stays 0.
    result = WinUsbTransport ? ConnectFoundWinUsb : DriverTransport ? ConnectFoundGeneric : ConnectNotFound;
    nowMonitoring = g_bMonitor.load();
    notifyWindow = NotifyWindow;
    notifyCallback = NotifyCallbackFn;
  }

  // Delivered without the lock, so that a receiver may call back into the library.
  UINT message = 0;
  // Only a change of state is announced. Reconnecting while monitoring, 1 to 1, sends nothing; 1
  // to 0 sends the disconnect message just passed in, not the earlier session's.
  if (!wasMonitoring && nowMonitoring) message = connectMessage;
  if (wasMonitoring && !nowMonitoring) message = disconnectMessage;
  if (message != 0) {
    // A live window takes precedence and gets the message through its queue; the callback
    // otherwise runs on this thread before the return.
    if (notifyWindow && windows.IsWindow(notifyWindow)) {
      windows.PostMessageW(notifyWindow, message, 0, 0);
    } else if (notifyCallback) {
      notifyCallback(message, 0, 0);
    }
  }
  return result;
}

// Returns 1 only when the driver accepted the release, so closing a WinUSB device yields 0. No
// message is sent to the window or callback.
int rmDisconnect() {
  ExclusiveStateLock lock;
  ConnectionGeneration.fetch_add(1);
  Unregister();
  if (WinUsbTransport) CloseWinUsbDevice(WinUsbDevice);
  int result = 0;
  if (DriverTransport) result = SendRelease() ? 1 : 0;
  g_bMonitor = 0;
  DriverTransport = 0;
  WinUsbTransport = 0;
  return result;
}

}  // namespace vk::devlib
