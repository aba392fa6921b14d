// The bench backend's Service Control Manager: the vendor command driver's
// service as the bench's driver model keeps it.
#include "benchlink/bench_backend.h"

#include <cstring>

#include "wire/win_codes.h"

namespace vk::benchlink {

// ---- Service Control Manager ----

SC_HANDLE BenchBackend::OpenSCManagerW(PCWSTR machine, PCWSTR, DWORD) {
  // A null or empty machine name means the local machine, and any other name is refused before the
  // bench is asked.
  if (machine && *machine) {
    Fail(wire::winerr::kRpcServerUnavailable);  // the bench has no remote machines
    return nullptr;
  }
  const auto e = bench_().ScmOpenManager();
  if (e != 0) {
    Fail(e);
    return nullptr;
  }
  // The bench has already agreed at this point, so a refused open uses up no number. The lock
  // covers both the shared counter and the manager set.
  std::lock_guard<std::mutex> l(mu_);
  // Manager handles are numbered here and not by the bench. With nextObject_ still at 0x1000, the
  // first one is 0x7F001000.
  const std::uint64_t id = kManagerBase + nextObject_++;
  managers_.insert(id);
  t_lastError = ERROR_SUCCESS;
  return ToHandle<SC_HANDLE>(id);
}

// Unlike a manager handle, the service handle returned here is the bench's own number, which the
// other service calls pass straight back to it. The unnamed parameters (access, load order group,
// tag, dependencies, account, password) are ignored.
SC_HANDLE BenchBackend::CreateServiceW(SC_HANDLE manager, PCWSTR name, PCWSTR displayName, DWORD, DWORD serviceType,
                                       DWORD startType, DWORD errorControl, PCWSTR binaryPath, PCWSTR, PDWORD, PCWSTR, PCWSTR,
                                       PCWSTR) {
  if (!IsManager(manager)) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name || !*name || !binaryPath) {
    // Two faults share this branch: a null or empty name gives the invalid-name code, while a good
    // name with a null binary path gives ERROR_INVALID_PARAMETER.
    Fail(name && *name ? ERROR_INVALID_PARAMETER : wire::winerr::kInvalidName);
    return nullptr;
  }
  b::ServiceConfig c;
  c.name = Narrow(name);
  // The display name is optional, since Narrow turns null into an empty string.
  c.displayName = Narrow(displayName);
  c.serviceType = serviceType;
  c.startType = startType;
  c.errorControl = errorControl;
  c.binaryPath = Narrow(binaryPath);
  const auto r = bench_().ScmCreateService(c);
  if (r.error != 0) {
    Fail(r.error);
    return nullptr;
  }
  t_lastError = ERROR_SUCCESS;
  return ToHandle<SC_HANDLE>(r.handle);
}

SC_HANDLE BenchBackend::OpenServiceW(SC_HANDLE manager, PCWSTR name, DWORD) {
  if (!IsManager(manager)) {
    Fail(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  if (!name || !*name) {
    Fail(wire::winerr::kInvalidName);
    return nullptr;
  }
  // The bench looks the service up by its UTF-8 name, and its error code goes to the caller
  // unchanged.
  const auto r = bench_().ScmOpenService(Narrow(name));
  if (r.error != 0) {
    Fail(r.error);
    return nullptr;
  }
  t_lastError = ERROR_SUCCESS;
  return ToHandle<SC_HANDLE>(r.handle);
}

BOOL BenchBackend::StartServiceW(SC_HANDLE service, DWORD, PCWSTR*) {
  const auto e = bench_().ScmStartService(FromHandle(service));
  if (e != 0) return Fail(e);
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

BOOL BenchBackend::ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) {
  if (!status) return Fail(ERROR_INVALID_PARAMETER);
  // Stop is the one control code handled, and others are refused without asking the bench about
  // the handle.
  if (control != SERVICE_CONTROL_STOP) return Fail(wire::winerr::kInvalidServiceControl);
  b::BenchPort& bench = bench_();
  const auto e = bench.ScmStopService(FromHandle(service));
  // With a bad handle there is no service to describe, so the caller's status record stays
  // untouched.
  if (e == b::winerr::kInvalidHandle) return Fail(e);
  std::memset(status, 0, sizeof *status);
  status->dwServiceType = SERVICE_KERNEL_DRIVER;
  // The status is filled on failure as well. A bench refusal with kInvalidServiceControl means the
  // driver is still running, and every other result that gets here is reported as stopped.
  status->dwCurrentState = e == b::winerr::kInvalidServiceControl ? SERVICE_RUNNING : SERVICE_STOPPED;
  if (e != 0) return Fail(e);
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

BOOL BenchBackend::QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD bufferSize,
                                       PDWORD bytesNeeded) {
  b::ServiceConfig c;
  const auto e = bench_().ScmQueryConfig(FromHandle(service), c);
  if (e != 0) return Fail(e);
  if (!bytesNeeded) return Fail(ERROR_INVALID_PARAMETER);
  const std::wstring bin = Wide(c.binaryPath), disp = Wide(c.displayName);
  // Fixed part, then binary path, load order group, dependencies (double
  // terminated), start name and display name.
  const std::size_t chars = (bin.size() + 1) + 1 + 2 + 1 + (disp.size() + 1);
  // A 10-character path and a 4-character display name need 11 + 1 + 2 + 1 + 5 = 20 characters
  // after the fixed struct.
  const DWORD needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) + chars * sizeof(WCHAR));
  *bytesNeeded = needed;
  // The size is already stored, so a first call with a null buffer fails here but tells the caller
  // how much to allocate.
  if (!config || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
  // The strings go into the caller's buffer right behind the struct, so the pointers set below
  // last as long as that buffer.
  WCHAR* p = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(config) + sizeof(QUERY_SERVICE_CONFIGW));
  config->dwServiceType = c.serviceType;
  config->dwStartType = c.startType;
  config->dwErrorControl = c.errorControl;
  config->dwTagId = 0;
  config->lpBinaryPathName = p;
  // PutWide counts the terminator too, which puts p on the first character of the next string.
  p += PutWide(p, c.binaryPath);
  config->lpLoadOrderGroup = p;
  *p++ = 0;
  config->lpDependencies = p;
  *p++ = 0;
  *p++ = 0;
  config->lpServiceStartName = p;
  *p++ = 0;
  config->lpDisplayName = p;
  PutWide(p, c.displayName);
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

BOOL BenchBackend::DeleteService(SC_HANDLE service) {
  const auto e = bench_().ScmDeleteService(FromHandle(service));
  if (e != 0) return Fail(e);
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

// Manager and service handles share this call, so the manager set is tried first and the bench
// gets whatever is not in it. The inner block releases mu_ before the bench is called.
BOOL BenchBackend::CloseServiceHandle(SC_HANDLE handle) {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (managers_.erase(FromHandle(handle)) != 0) {
      t_lastError = ERROR_SUCCESS;
      return TRUE;
    }
  }
  const auto e = bench_().ScmCloseHandle(FromHandle(handle));
  if (e != 0) return Fail(e);
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

}  // namespace vk::benchlink
