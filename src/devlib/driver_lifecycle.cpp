// Loading the vendor command driver as a kernel-driver service, opening its
// control device, and releasing and removing it again at the end of a run.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "devlib/devlib_internal.h"
#include "platform/devapi/devapi.h"
#include "platform/os/file_lock.h"
#include "platform/os/os.h"

namespace vk::devlib {

using vk::platform::Api;

namespace {
// Brings the vendor command driver up as a demand-start kernel service and takes it down again.
// Initialisation first tries to open a control device that is already there; failing that, it
// clears out the old service, creates and starts a new one, and opens the device. The resulting
// DriverHandle and DriverReady are what the driver transport relies on, so this has to succeed
// before such a connection can open. Uninitialising closes the handle before removing the service,
// and both directions hold the exclusive state lock.
std::atomic<int> g_system64Override{-1};

HANDLE OpenControlDevice(DWORD share) {
  return Api().CreateFileW(ControlDevicePath, GENERIC_READ | GENERIC_WRITE, share, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
}

// The slots of a station (one process each) share the one driver service and
// start and end together: their installs and removals must not interleave,
// or one slot's removal of what looks like a stale service takes another's
// fresh one. A lock file in the temporary folder holds across the station's
// processes; without it (no temporary folder, a holder that never lets go)
// the steps run unguarded, as a single tool does.
class ServiceStepsLock {
 public:
  ServiceStepsLock() {
    const std::wstring folder = vk::os::TempFolder();
    if (!folder.empty()) lock_.Acquire(folder + L"varnok-" + ServiceName + L".lock", 10'000);
  }

 private:
  vk::os::FileLock lock_;
};
}  // namespace

void SetSystem64BitOverride(int value) { g_system64Override = value; }

int IsSystem64Bit() {
  int forced = g_system64Override.load();
  // Any non-negative override wins, so 0 forces the 32-bit answer and 5 counts as 1.
  if (forced >= 0) return forced ? 1 : 0;
  return vk::os::SystemHasWow64Directory() ? 1 : 0;
}

int RemoveDriverService() {
  auto& api = Api();
  if (SC_HANDLE manager = api.OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
    SC_HANDLE service = api.OpenServiceW(manager, ServiceName, SERVICE_ALL_ACCESS);
    api.CloseServiceHandle(manager);
    if (service) {
      SERVICE_STATUS status{};
      const BOOL stopped = api.ControlService(service, SERVICE_CONTROL_STOP, &status);
      const DWORD error = stopped ? ERROR_SUCCESS : api.GetLastError();
      api.CloseServiceHandle(service);
      // A driver that will not stop while it runs is in use (another slot
      // holds its control device): deleting it would only mark it, and lock
      // every later start out until that slot ends. It stays.
      if (!stopped && error != ERROR_SERVICE_NOT_ACTIVE && status.dwCurrentState == SERVICE_RUNNING) return 0;
    }
  }

  SC_HANDLE manager = api.OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return 0;
  SC_HANDLE service = api.OpenServiceW(manager, ServiceName, SERVICE_ALL_ACCESS);
  api.CloseServiceHandle(manager);
  if (!service) return 0;

  DWORD needed = 0;
  BOOL result = api.QueryServiceConfigW(service, nullptr, 0, &needed);
  void* buffer = nullptr;
  if (!result && api.GetLastError() == ERROR_INSUFFICIENT_BUFFER) {
    DWORD size = std::max<DWORD>(needed, sizeof(QUERY_SERVICE_CONFIGW));
    buffer = std::calloc(1, size);
    if (buffer) {
      auto* config = static_cast<QUERY_SERVICE_CONFIGW*>(buffer);
      result = api.QueryServiceConfigW(service, config, size, &needed);
      // Only a demand-start service (ours) is removed; others are just stopped.
      if (result && config->dwStartType == SERVICE_DEMAND_START) result = api.DeleteService(service);
    }
  }
  std::free(buffer);
  api.CloseServiceHandle(service);
  return result ? 1 : 0;
}

int rmInitialize() {
  auto& api = Api();
  Debug(L"[Lib] rmInitialize in....");
  ExclusiveStateLock lock;
  // Already open (called twice without releasing): keep the handle in use.
  if (DriverHandle != INVALID_HANDLE_VALUE) return 1;

  for (auto& c : DriverDevicePath) c = 0;
  System64Bit = IsSystem64Bit();
  ServiceStepsLock serviceSteps;

  // Shared, as the open after the start: another slot may hold the driver
  // open already, and this handle must not lock the next slot out.
  DriverHandle = OpenControlDevice(FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (DriverHandle != INVALID_HANDLE_VALUE) {
    DriverReady = 1;  // left running by an earlier run: nothing to install
    return 1;
  }

  std::wstring module = vk::os::ModulePath();
  std::size_t cut = module.find_last_of(vk::os::PathSeparator());
  DriverFilePath = (cut == std::wstring::npos ? std::wstring() : module.substr(0, cut + 1)) +
                   (System64Bit ? DriverFile64 : DriverFile32);

  RemoveDriverService();

  if (SC_HANDLE manager = api.OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS)) {
    SC_HANDLE service = api.CreateServiceW(manager, ServiceName, ServiceName, SERVICE_ALL_ACCESS,
                                           SERVICE_KERNEL_DRIVER, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           DriverFilePath.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr);
    api.CloseServiceHandle(manager);
    if (!service) return 0;
    api.CloseServiceHandle(service);
  }

  SC_HANDLE manager = api.OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  if (!manager) return 0;
  SC_HANDLE service = api.OpenServiceW(manager, ServiceName, SERVICE_ALL_ACCESS);
  api.CloseServiceHandle(manager);
  if (!service) return 0;
  BOOL started = api.StartServiceW(service, 0, nullptr);
  if (!started && api.GetLastError() == ERROR_SERVICE_ALREADY_RUNNING) started = TRUE;
  api.CloseServiceHandle(service);
  if (!started) return 0;

  DriverHandle = OpenControlDevice(FILE_SHARE_READ | FILE_SHARE_WRITE);
  if (DriverHandle == INVALID_HANDLE_VALUE) {
    Debug(L"Driver Handle invalid!!");
    return 0;
  }
  DriverReady = 1;
  return 1;
}

int rmUninitialize() {
  auto& api = Api();
  ExclusiveStateLock lock;
  ServiceStepsLock serviceSteps;
  if (DriverHandle != INVALID_HANDLE_VALUE) {
    std::uint8_t busy = 0;
    DWORD returned = 0;
    api.DeviceIoControl(DriverHandle, IoctlBusyQuery, nullptr, 0, &busy, 1, &returned, nullptr);
    if (busy != 0) return 0;
    ConnectionGeneration.fetch_add(1);
    api.CloseHandle(DriverHandle);
    DriverHandle = INVALID_HANDLE_VALUE;
  }
  RemoveDriverService();
  DriverReady = 0;
  return 1;
}

}  // namespace vk::devlib
