// The device API table: every Windows device call that the device library and
// the driver installation make, with the Windows shapes (same arguments, same
// error codes, same buffer-size handshakes). The code that ships calls through
// this table, so the tests exercise that very code against the bench.
//
// Backends: the real functions (Windows builds only, here) and the bench
// (every build, in benchlink), which answers with the bench's devices exactly
// as Windows would. Each program's entry point chooses one with SetApi.
#pragma once

#include <string>

#include "platform/wintypes.h"

namespace vk::platform {

class DeviceApi {
 public:
  virtual ~DeviceApi() = default;

  // SetupAPI.
  virtual HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent,
                                        DWORD flags) = 0;
  virtual BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo,
                                           const GUID* classGuid, DWORD index,
                                           PSP_DEVICE_INTERFACE_DATA data) = 0;
  virtual BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                                DWORD detailSize, PDWORD requiredSize,
                                                PSP_DEVINFO_DATA devInfo) = 0;
  virtual BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA devInfo) = 0;
  virtual BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA devInfo, PWSTR buffer,
                                           DWORD bufferChars, PDWORD requiredChars) = 0;
  virtual BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA devInfo,
                                                 DWORD property, PDWORD regType, BYTE* buffer,
                                                 DWORD bufferSize, PDWORD requiredSize) = 0;
  virtual BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) = 0;
  // Installing a driver on one device: its install parameters (DriverPath
  // with DI_ENUMSINGLEINF names the one INF to search), the list of
  // compatible drivers, the best of them selected.
  virtual BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA devInfo,
                                              PSP_DEVINSTALL_PARAMS_W params) = 0;
  virtual BOOL SetupDiSetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA devInfo,
                                              PSP_DEVINSTALL_PARAMS_W params) = 0;
  virtual BOOL SetupDiBuildDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA devInfo, DWORD driverType) = 0;
  virtual BOOL SetupDiSelectBestCompatDrv(HDEVINFO set, PSP_DEVINFO_DATA devInfo) = 0;

  // Configuration manager.
  virtual CONFIGRET CM_Locate_DevNodeW(PDEVINST devInst, DEVINSTID_W deviceId, ULONG flags) = 0;
  virtual CONFIGRET CM_Reenumerate_DevNode(DEVINST devInst, ULONG flags) = 0;
  // WAIT_OBJECT_0 when no installation is pending, WAIT_TIMEOUT, or WAIT_FAILED.
  virtual DWORD CMP_WaitNoPendingInstallEvents(DWORD timeoutMs) = 0;

  // Driver update: applies an INF's driver to the present devices with a hardware ID.
  virtual BOOL UpdateDriverForPlugAndPlayDevicesW(HWND parent, PCWSTR hardwareId, PCWSTR infPath,
                                                  DWORD flags, BOOL* rebootRequired) = 0;
  // Installs a driver on that one device: `driverInfo` or, when null, the
  // one selected for it (newdev.dll).
  virtual BOOL DiInstallDevice(HWND parent, HDEVINFO set, PSP_DEVINFO_DATA devInfo, PSP_DRVINFO_DATA_W driverInfo,
                               DWORD flags, BOOL* rebootRequired) = 0;

  // Device and driver paths.
  virtual HANDLE CreateFileW(PCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                             DWORD disposition, DWORD flags, HANDLE templateFile) = 0;
  virtual BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                               DWORD outSize, PDWORD returned, LPOVERLAPPED overlapped) = 0;
  virtual BOOL CloseHandle(HANDLE handle) = 0;

  // WinUSB.
  virtual BOOL WinUsb_Initialize(HANDLE file, WINUSB_INTERFACE_HANDLE* iface) = 0;
  virtual BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE iface) = 0;
  virtual BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE iface, UCHAR type, UCHAR index,
                                    USHORT languageId, PUCHAR buffer, ULONG bufferLength,
                                    PULONG lengthTransferred) = 0;
  virtual BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE iface, WINUSB_SETUP_PACKET setup,
                                      PUCHAR buffer, ULONG bufferLength,
                                      PULONG lengthTransferred, LPOVERLAPPED overlapped) = 0;

  // Device notifications: WM_DEVICECHANGE to a window for interfaces of a class.
  virtual HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) = 0;
  virtual BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) = 0;

  // Service Control Manager.
  virtual SC_HANDLE OpenSCManagerW(PCWSTR machine, PCWSTR database, DWORD access) = 0;
  virtual SC_HANDLE CreateServiceW(SC_HANDLE manager, PCWSTR name, PCWSTR displayName,
                                   DWORD access, DWORD serviceType, DWORD startType,
                                   DWORD errorControl, PCWSTR binaryPath, PCWSTR loadOrderGroup,
                                   PDWORD tagId, PCWSTR dependencies, PCWSTR account,
                                   PCWSTR password) = 0;
  virtual SC_HANDLE OpenServiceW(SC_HANDLE manager, PCWSTR name, DWORD access) = 0;
  virtual BOOL StartServiceW(SC_HANDLE service, DWORD argc, PCWSTR* argv) = 0;
  virtual BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) = 0;
  virtual BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config,
                                   DWORD bufferSize, PDWORD bytesNeeded) = 0;
  virtual BOOL DeleteService(SC_HANDLE service) = 0;
  virtual BOOL CloseServiceHandle(SC_HANDLE handle) = 0;

  // The calling thread's last error, as GetLastError/SetLastError: the bench
  // backend keeps its own per thread, the real one is the system's.
  virtual DWORD GetLastError() = 0;
  virtual void SetLastError(DWORD error) = 0;
};

// Window calls the device library makes (IsWindow, PostMessageW) and the
// delivery of WM_DEVICECHANGE for the bench. On Windows the real user32
// functions; elsewhere whatever window system the dialog framework installs
// (none by default: no handle is a window).
class WindowPort {
 public:
  virtual ~WindowPort() = default;
  virtual BOOL IsWindow(HWND window) = 0;
  virtual BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
};

// The process-wide table, chosen by the entry point before anything runs
// (tests set their own). Without a choice: the real backend on Windows; other
// builds have no devices of their own, so a program that never chose ends
// there with a message.
DeviceApi& Api();
void SetApi(DeviceApi* api);  // nullptr restores the default
WindowPort& Windows();
void SetWindowPort(WindowPort* port);  // nullptr restores the default

// Whether the bench daemon that VARNOK_BENCH names can be reached, asked once
// before the tool starts (by the entry point, which links the bench), so that
// a wrong or missing address is reported instead of looking like an empty bus.
struct BenchProbe {
  enum class State { NotSet, BadAddress, Unreachable, Reachable };
  State Outcome = State::NotSet;
  std::string Address;    // the address VARNOK_BENCH names, without its token
  std::string Error;      // why it cannot be reached
  bool ClockRuns = true;  // false: the daemon's clock moves only by "advance"
};

// The port path ("1-1.3": bus, then the ports from the root hub down) that a
// device's location path names (its SPDRP_LOCATION_PATHS string,
// "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USB(3)"), the bus counted from 1
// as USBROOT's number plus one; empty when it names no USB port.
std::wstring PortPathFromLocationPath(const std::wstring& locationPath);

#ifdef _WIN32
// The real functions. Windows builds only.
DeviceApi& RealDeviceApi();
WindowPort& RealWindowPort();
#endif

}  // namespace vk::platform
