// The bench backend of the device API table, shared by the files that each
// answer one group of calls (SetupAPI and configuration manager, device paths
// and WinUSB, the Service Control Manager). Private to benchlink: the rest of
// the program reaches it through the factories in benchlink/devapi_bench.h.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench/bench_port.h"
#include "platform/devapi/devapi.h"
#include "platform/devapi/setupapi_replies.h"

namespace vk::benchlink {

namespace b = vk::bench;

// The calling thread's last error, as the table reports it.
extern thread_local DWORD t_lastError;

// Returning FALSE lets a BOOL call record its error and leave in one statement. Calls that return
// a handle use it for the error and then return their own failure value.
inline BOOL Fail(DWORD error) {
  t_lastError = error;
  return FALSE;
}

// Converts to UTF-8, the form in which the bench's strings are kept. Null gives an empty string,
// so callers that must tell the two apart have to test first.
std::string Narrow(PCWSTR s);
std::wstring Wide(const std::string& s);
// "{A5DCBF10-6530-11D2-901F-00C04FB951ED}", as the bench names classes.
std::string GuidText(const GUID& g);
// Writes a string (and its terminator) as WCHARs; returns the characters written.
std::size_t PutWide(WCHAR* out, const std::string& s);

// A handle is the number itself cast to a pointer type. It points to no memory and must not be
// dereferenced.
template <class H>
H ToHandle(std::uint64_t id) {
  return reinterpret_cast<H>(static_cast<std::uintptr_t>(id));
}
// Undoes ToHandle, so the result can be used as a key in the maps below.
template <class H>
std::uint64_t FromHandle(H h) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
}

class BenchBackend final : public platform::DeviceApi {
 public:
  // Takes a function and not a port, so the port is obtained when a call needs it. The
  // process-wide backend can thus exist before its port is used, and the function may own the
  // port, as the one over an in-process bench does.
  explicit BenchBackend(std::function<b::BenchPort&()> bench) : bench_(std::move(bench)) {}
  // Takes this object off the bench's listener list, if it was added, so that the bench does not
  // call into a destroyed backend.
  ~BenchBackend() override;

  // ---- SetupAPI ----
  HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR, HWND, DWORD flags) override;
  BOOL SetupDiEnumDeviceInterfaces(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo, const GUID* classGuid, DWORD index,
                                   PSP_DEVICE_INTERFACE_DATA data) override;
  BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO setHandle, PSP_DEVICE_INTERFACE_DATA data,
                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                        PDWORD requiredSize, PSP_DEVINFO_DATA devInfo) override;
  BOOL SetupDiEnumDeviceInfo(HDEVINFO setHandle, DWORD index, PSP_DEVINFO_DATA devInfo) override;
  BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo, PWSTR buffer, DWORD bufferChars,
                                   PDWORD requiredChars) override;
  BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo, DWORD property,
                                         PDWORD regType, BYTE* buffer, DWORD bufferSize,
                                         PDWORD requiredSize) override;
  BOOL SetupDiDestroyDeviceInfoList(HDEVINFO setHandle) override;
  BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo,
                                      PSP_DEVINSTALL_PARAMS_W params) override;
  BOOL SetupDiSetDeviceInstallParamsW(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo,
                                      PSP_DEVINSTALL_PARAMS_W params) override;
  BOOL SetupDiBuildDriverInfoList(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo, DWORD driverType) override;
  BOOL SetupDiSelectBestCompatDrv(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo) override;

  // ---- configuration manager ----
  CONFIGRET CM_Locate_DevNodeW(PDEVINST devInst, DEVINSTID_W deviceId, ULONG) override;
  CONFIGRET CM_Reenumerate_DevNode(DEVINST devInst, ULONG) override;
  DWORD CMP_WaitNoPendingInstallEvents(DWORD timeoutMs) override;
  BOOL UpdateDriverForPlugAndPlayDevicesW(HWND, PCWSTR hardwareId, PCWSTR infPath, DWORD,
                                          BOOL* rebootRequired) override;
  BOOL DiInstallDevice(HWND, HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo, PSP_DRVINFO_DATA_W driverInfo, DWORD,
                       BOOL* rebootRequired) override;

  // ---- device and driver paths ----
  HANDLE CreateFileW(PCWSTR path, DWORD, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                     HANDLE) override;
  BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                       PDWORD returned, LPOVERLAPPED overlapped) override;
  BOOL CloseHandle(HANDLE handle) override;

  // ---- WinUSB ----
  BOOL WinUsb_Initialize(HANDLE file, WINUSB_INTERFACE_HANDLE* iface) override;
  BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE iface) override;
  BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE iface, UCHAR type, UCHAR index, USHORT languageId,
                            PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred) override;
  BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE iface, WINUSB_SETUP_PACKET setup, PUCHAR buffer,
                              ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED) override;

  // ---- device notifications ----
  HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) override;
  BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) override;

  // ---- Service Control Manager ----
  SC_HANDLE OpenSCManagerW(PCWSTR machine, PCWSTR, DWORD) override;
  SC_HANDLE CreateServiceW(SC_HANDLE manager, PCWSTR name, PCWSTR displayName, DWORD, DWORD serviceType,
                           DWORD startType, DWORD errorControl, PCWSTR binaryPath, PCWSTR, PDWORD, PCWSTR, PCWSTR,
                           PCWSTR) override;
  SC_HANDLE OpenServiceW(SC_HANDLE manager, PCWSTR name, DWORD) override;
  BOOL StartServiceW(SC_HANDLE service, DWORD, PCWSTR*) override;
  BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) override;
  BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD bufferSize,
                           PDWORD bytesNeeded) override;
  BOOL DeleteService(SC_HANDLE service) override;
  BOOL CloseServiceHandle(SC_HANDLE handle) override;

  // The value belongs to the thread and not to this object: two backends used on one thread share
  // it, and another thread does not see it.
  DWORD GetLastError() override { return t_lastError; }
  void SetLastError(DWORD error) override { t_lastError = error; }

 private:
  // What an installation on one node of a set has set up so far.
  struct NodeInstall {
    platform::KeptInstallParams params;
    bool listBuilt = false;
    std::vector<std::string> drivers;  // INF paths of the compatible drivers
    std::string selected;              // the selected one's INF; empty: none
  };
  struct InfoSet {
    std::map<std::size_t, NodeInstall> installs;  // by the node's index
    std::vector<b::DevNode> nodes;
    std::vector<b::DevInterface> interfaces;
    std::map<b::DeviceId, b::DeviceLocation> locations;  // taken with the set, as Windows does
  };
  // A window and the interface class it asked about. Deliver compares the class text without
  // regard to case.
  struct Registration {
    HWND window;
    std::string classGuid;
  };
  // The root's number is fixed, and nextDevInst_ starts at 2 so that no other device gets it. 0
  // stays free as the invalid value.
  static constexpr DEVINST kRootDevInst = 1;
  // Lifts manager handles well above the plain set numbers. CloseServiceHandle looks among the
  // managers first, so a bench service handle with the same number would be taken for a manager.
  static constexpr std::uint64_t kManagerBase = 0x7F000000;

  InfoSet* Set(HDEVINFO h);
  const b::DevNode* NodeOf(const InfoSet& set, PSP_DEVINFO_DATA devInfo) const;
  static b::DeviceLocation LocationOf(const InfoSet& set, const b::DevNode& node);
  void FillDevInfo(const InfoSet& set, const std::string& instanceId, SP_DEVINFO_DATA& d);
  DEVINST DevInstOf(const std::string& instanceId);
  bool IsManager(SC_HANDLE h);
  void Deliver(const b::DeviceChange& c);

  std::function<b::BenchPort&()> bench_;
  // Guards the maps, the manager set and the counters below.
  std::mutex mu_;
  std::map<std::uint64_t, InfoSet> sets_;
  std::map<std::uint64_t, Registration> notify_;
  std::set<std::uint64_t> managers_;
  std::map<std::string, DEVINST> devInsts_;
  DEVINST nextDevInst_ = 2;
  // Numbers both enumeration sets and managers. It counts up and is not wound back when a handle
  // closes, so a stale handle stays invalid.
  std::uint64_t nextObject_ = 0x1000;
  // Not owned. Null means no listener was added, and otherwise the port must still exist when the
  // destructor runs.
  b::BenchPort* listenerBench_ = nullptr;
  std::uint64_t listenerId_ = 0;
};

}  // namespace vk::benchlink
