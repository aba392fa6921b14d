// The real backend of the device API table: the Windows functions themselves.
#include <windows.h>
#include <cfgmgr32.h>
#include <newdev.h>
#include <setupapi.h>
#include <winusb.h>

#include "platform/devapi/devapi.h"

namespace vk::platform {

namespace {

// Exported by setupapi.dll but not declared by every SDK.
using WaitNoPendingFn = DWORD(WINAPI*)(DWORD);
using UpdateDriverFn = BOOL(WINAPI*)(HWND, LPCWSTR, LPCWSTR, DWORD, PBOOL);
using DiInstallDeviceFn = BOOL(WINAPI*)(HWND, HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_W, DWORD, PBOOL);

// Returns null when the module cannot be loaded or does not export the name, so the caller must
// test the result before calling through it. Fn has to match the export's real signature and
// calling convention, because the cast gives the compiler nothing to check.
template <typename Fn>
Fn LoadExport(const wchar_t* module, const char* name) {
  // GetModuleHandleW finds a module that is already loaded and takes no reference on it. Only when
  // that fails does LoadLibraryW load the module. That reference is not released here, which keeps
  // the returned function pointer valid for the callers that store it in a static.
  HMODULE h = GetModuleHandleW(module);
  if (!h) h = LoadLibraryW(module);
  if (!h) return nullptr;
  // The step through void* keeps compilers from warning about a cast between unrelated function
  // pointer types.
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(h, name)));
}

class RealApi final : public DeviceApi {
 public:
  HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR enumerator, HWND parent,
                                DWORD flags) override {
    return ::SetupDiGetClassDevsW(classGuid, enumerator, parent, flags);
  }
  BOOL SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA devInfo, const GUID* classGuid,
                                   DWORD index, PSP_DEVICE_INTERFACE_DATA data) override {
    return ::SetupDiEnumDeviceInterfaces(set, devInfo, classGuid, index, data);
  }
  BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO set, PSP_DEVICE_INTERFACE_DATA data,
                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail,
                                        DWORD detailSize, PDWORD requiredSize,
                                        PSP_DEVINFO_DATA devInfo) override {
    return ::SetupDiGetDeviceInterfaceDetailW(set, data, detail, detailSize, requiredSize, devInfo);
  }
  BOOL SetupDiEnumDeviceInfo(HDEVINFO set, DWORD index, PSP_DEVINFO_DATA devInfo) override {
    return ::SetupDiEnumDeviceInfo(set, index, devInfo);
  }
  BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO set, PSP_DEVINFO_DATA devInfo, PWSTR buffer,
                                   DWORD bufferChars, PDWORD requiredChars) override {
    return ::SetupDiGetDeviceInstanceIdW(set, devInfo, buffer, bufferChars, requiredChars);
  }
  BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO set, PSP_DEVINFO_DATA devInfo, DWORD property,
                                         PDWORD regType, BYTE* buffer, DWORD bufferSize,
                                         PDWORD requiredSize) override {
    return ::SetupDiGetDeviceRegistryPropertyW(set, devInfo, property, regType, buffer, bufferSize,
                                               requiredSize);
  }
  BOOL SetupDiDestroyDeviceInfoList(HDEVINFO set) override {
    return ::SetupDiDestroyDeviceInfoList(set);
  }
  BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA devInfo,
                                      PSP_DEVINSTALL_PARAMS_W params) override {
    return ::SetupDiGetDeviceInstallParamsW(set, devInfo, params);
  }
  BOOL SetupDiSetDeviceInstallParamsW(HDEVINFO set, PSP_DEVINFO_DATA devInfo,
                                      PSP_DEVINSTALL_PARAMS_W params) override {
    return ::SetupDiSetDeviceInstallParamsW(set, devInfo, params);
  }
  BOOL SetupDiBuildDriverInfoList(HDEVINFO set, PSP_DEVINFO_DATA devInfo, DWORD driverType) override {
    return ::SetupDiBuildDriverInfoList(set, devInfo, driverType);
  }
  BOOL SetupDiSelectBestCompatDrv(HDEVINFO set, PSP_DEVINFO_DATA devInfo) override {
    return ::SetupDiSelectBestCompatDrv(set, devInfo);
  }

  CONFIGRET CM_Locate_DevNodeW(PDEVINST devInst, DEVINSTID_W deviceId, ULONG flags) override {
    // Configuration manager calls report through their CONFIGRET result, so callers should test
    // that and not the last-error value.
    return ::CM_Locate_DevNodeW(devInst, deviceId, flags);
  }
  CONFIGRET CM_Reenumerate_DevNode(DEVINST devInst, ULONG flags) override {
    return ::CM_Reenumerate_DevNode(devInst, flags);
  }
  DWORD CMP_WaitNoPendingInstallEvents(DWORD timeoutMs) override {
    // The lookup runs once, on the first call, and C++ makes that initialization thread-safe. A
    // failed lookup is remembered too: fn then stays null for the life of the process and later
    // calls take the branch below.
    static const WaitNoPendingFn fn =
        LoadExport<WaitNoPendingFn>(L"setupapi.dll", "CMP_WaitNoPendingInstallEvents");
    if (!fn) {
      ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
      // WAIT_FAILED is the error result of the wait functions, so a caller that already handles a
      // failed wait also covers the absent export. The last error is set first to tell the two
      // cases apart.
      return WAIT_FAILED;
    }
    return fn(timeoutMs);
  }

  BOOL UpdateDriverForPlugAndPlayDevicesW(HWND parent, PCWSTR hardwareId, PCWSTR infPath,
                                          DWORD flags, BOOL* rebootRequired) override {
    static const UpdateDriverFn fn =
        LoadExport<UpdateDriverFn>(L"newdev.dll", "UpdateDriverForPlugAndPlayDevicesW");
    if (!fn) {
      ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
      return FALSE;
    }
    return fn(parent, hardwareId, infPath, flags, rebootRequired);
  }
  BOOL DiInstallDevice(HWND parent, HDEVINFO set, PSP_DEVINFO_DATA devInfo, PSP_DRVINFO_DATA_W driverInfo,
                       DWORD flags, BOOL* rebootRequired) override {
    static const DiInstallDeviceFn fn = LoadExport<DiInstallDeviceFn>(L"newdev.dll", "DiInstallDevice");
    if (!fn) {
      ::SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
      return FALSE;
    }
    return fn(parent, set, devInfo, driverInfo, flags, rebootRequired);
  }

  HANDLE CreateFileW(PCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                     DWORD disposition, DWORD flags, HANDLE templateFile) override {
    // Failure is INVALID_HANDLE_VALUE, not null, so a plain null test on the result would miss it.
    return ::CreateFileW(path, access, share, sa, disposition, flags, templateFile);
  }
  BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out,
                       DWORD outSize, PDWORD returned, LPOVERLAPPED overlapped) override {
    return ::DeviceIoControl(device, code, in, inSize, out, outSize, returned, overlapped);
  }
  BOOL CloseHandle(HANDLE handle) override { return ::CloseHandle(handle); }

  BOOL WinUsb_Initialize(HANDLE file, WINUSB_INTERFACE_HANDLE* iface) override {
    // WinUSB needs a file handle opened with FILE_FLAG_OVERLAPPED. The interface handle is
    // separate from the file handle: release it with WinUsb_Free before closing the file.
    return ::WinUsb_Initialize(file, iface);
  }
  BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE iface) override { return ::WinUsb_Free(iface); }
  BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE iface, UCHAR type, UCHAR index,
                            USHORT languageId, PUCHAR buffer, ULONG bufferLength,
                            PULONG lengthTransferred) override {
    return ::WinUsb_GetDescriptor(iface, type, index, languageId, buffer, bufferLength,
                                  lengthTransferred);
  }
  BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE iface, WINUSB_SETUP_PACKET setup,
                              PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred,
                              LPOVERLAPPED overlapped) override {
    return ::WinUsb_ControlTransfer(iface, setup, buffer, bufferLength, lengthTransferred,
                                    overlapped);
  }

  HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) override {
    // The flags say whether recipient is a window or a service status handle. Failure is null
    // here.
    return ::RegisterDeviceNotificationW(recipient, filter, flags);
  }
  BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) override {
    return ::UnregisterDeviceNotification(handle);
  }

  SC_HANDLE OpenSCManagerW(PCWSTR machine, PCWSTR database, DWORD access) override {
    return ::OpenSCManagerW(machine, database, access);
  }
  SC_HANDLE CreateServiceW(SC_HANDLE manager, PCWSTR name, PCWSTR displayName, DWORD access,
                           DWORD serviceType, DWORD startType, DWORD errorControl,
                           PCWSTR binaryPath, PCWSTR loadOrderGroup, PDWORD tagId,
                           PCWSTR dependencies, PCWSTR account, PCWSTR password) override {
    // Returns a service handle that the caller closes with CloseServiceHandle, separately from the
    // manager handle. Failure is null.
    return ::CreateServiceW(manager, name, displayName, access, serviceType, startType,
                            errorControl, binaryPath, loadOrderGroup, tagId, dependencies,
                            account, password);
  }
  SC_HANDLE OpenServiceW(SC_HANDLE manager, PCWSTR name, DWORD access) override {
    return ::OpenServiceW(manager, name, access);
  }
  BOOL StartServiceW(SC_HANDLE service, DWORD argc, PCWSTR* argv) override {
    return ::StartServiceW(service, argc, argv);
  }
  BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) override {
    return ::ControlService(service, control, status);
  }
  BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD bufferSize,
                           PDWORD bytesNeeded) override {
    return ::QueryServiceConfigW(service, config, bufferSize, bytesNeeded);
  }
  BOOL DeleteService(SC_HANDLE service) override { return ::DeleteService(service); }
  BOOL CloseServiceHandle(SC_HANDLE handle) override { return ::CloseServiceHandle(handle); }

  // Code that uses the table should read errors through this pair and not from Windows directly,
  // because the bench backend keeps its own value. Read it before making another call, which may
  // overwrite it.
  DWORD GetLastError() override { return ::GetLastError(); }
  void SetLastError(DWORD error) override { ::SetLastError(error); }
};

// The window calls sit behind their own port, so code that posts messages can run against a
// different implementation.
class RealWindows final : public WindowPort {
 public:
  BOOL IsWindow(HWND window) override { return ::IsWindow(window); }
  BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
    // Posting only queues the message and returns. A TRUE result does not mean that the window has
    // handled it.
    return ::PostMessageW(window, message, wParam, lParam);
  }
};

}  // namespace

DeviceApi& RealDeviceApi() {
  // Built on the first call and shared by later ones. The caller gets a reference and must not
  // delete the object.
  static RealApi api;
  return api;
}

WindowPort& RealWindowPort() {
  static RealWindows port;
  return port;
}

}  // namespace vk::platform
