// The Service Control Manager model: the vendor command driver's service,
// whether it may start on this Windows, and when it is really gone.
#include "bench/bench.h"

#include <filesystem>

#include "bench/bench_impl.h"

namespace vk::bench {

// A folder does not count as a file, and an error during the lookup reads as false through ec
// instead of throwing.
bool DefaultFileExists(const std::string& path) {
  std::string p = path;
#ifndef _WIN32
  // A Wine drive path Z:\x\y names /x/y.
  if (p.size() >= 3 && (p[0] == 'Z' || p[0] == 'z') && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) p = p.substr(2);
  // With the drive letter cut off, Z:\opt\qxvc64.sys becomes /opt/qxvc64.sys. Other drive letters
  // stay in the path.
  std::replace(p.begin(), p.end(), '\\', '/');
#endif
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(p), ec);
}

// The file name alone decides, in any case and any folder; the file is not opened.
bool Bench::Impl::IsVendorDriverBinary(const std::string& path) const {
  const std::string n = Lower(FileName(path));
  return n == "qxvc.sys" || n == "qxvc64.sys";
}

// The control device depends on the binary, not on the service's name, so any running service with
// a vendor binary will do. The caller must hold the lock, as for the other Impl methods here.
bool Bench::Impl::DriverRunning() const {
  for (const auto& [n, s] : services) {
    if (s.running && IsVendorDriverBinary(s.config.binaryPath)) return true;
  }
  return false;
}

std::uint32_t Bench::Impl::ControlHandles() const {
  std::uint32_t n = 0;
  for (const auto& [id, h] : handles) n += h.kind == HandleKind::Control;
  return n;
}

// An entry goes only when it is marked, stopped and without handles. Stop and delete work through
// a handle that is itself counted, so the entry outlives those calls and goes when ScmCloseHandle
// closes the last handle.
void Bench::Impl::MaybeDropService(const std::string& key) {
  auto it = services.find(key);
  if (it != services.end() && it->second.marked && !it->second.running && it->second.handles == 0) services.erase(it);
}

// err is set on every path. The pointer leads into the services map, so use it only under the lock
// and not after MaybeDropService may have erased the entry.
Bench::Impl::Svc* Bench::Impl::ServiceOf(HandleId h, std::uint32_t& err) {
  auto it = handles.find(h);
  if (it == handles.end() || it->second.kind != HandleKind::Service) {
    err = winerr::kInvalidHandle;
    return nullptr;
  }
  auto s = services.find(it->second.service);
  if (s == services.end()) {
    err = winerr::kInvalidHandle;
    return nullptr;
  }
  err = winerr::kSuccess;
  return &s->second;
}

// Denial affects opening the manager and creating or opening services. Service handles already
// given out keep working.
void Bench::SetScmAccessDenied(bool denied) {
  Guard g(*impl_);
  impl_->scmDenied = denied;
}

// The setting is read when a service starts, so one that is already running stays running.
void Bench::SetWindows64(bool is64) {
  Guard g(*impl_);
  impl_->windows64 = is64;
}

bool Bench::Windows64() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->windows64;
}

// An empty hook restores the default check. ScmStartService calls the hook with the lock held, so
// a hook that calls the bench again would deadlock.
void Bench::SetFileExistsHook(std::function<bool(const std::string&)> hook) {
  Guard g(*impl_);
  impl_->fileExists = hook ? std::move(hook) : DefaultFileExists;
}

std::uint32_t Bench::ScmOpenManager() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->scmDenied ? winerr::kAccessDenied : winerr::kSuccess;
}

OpenResult Bench::ScmCreateService(const ServiceConfig& config) {
  Guard g(*impl_);
  if (impl_->scmDenied) return {winerr::kAccessDenied, 0};
  if (config.name.empty()) return {winerr::kInvalidParameter, 0};
  const std::string key = Lower(config.name);
  auto it = impl_->services.find(key);
  if (it != impl_->services.end()) {
    // A marked service keeps its name taken until it is dropped, so creating it anew fails until
    // its last handle is closed. Names that differ only in case collide as well.
    return {it->second.marked ? winerr::kServiceMarkedForDelete : winerr::kServiceExists, 0};
  }
  Impl::Svc s;
  s.config = config;
  if (s.config.displayName.empty()) s.config.displayName = config.name;
  // This counts the handle created just below; the count must match the table, or the service
  // would be dropped too early or never.
  s.handles = 1;
  impl_->services[key] = s;
  const HandleId h = impl_->nextHandle++;
  Impl::HandleEntry he;
  he.kind = Impl::HandleKind::Service;
  he.service = key;
  impl_->handles[h] = he;
  return {winerr::kSuccess, h};
}

// A service marked for deletion can still be opened, and the new handle delays its removal.
OpenResult Bench::ScmOpenService(const std::string& name) {
  Guard g(*impl_);
  if (impl_->scmDenied) return {winerr::kAccessDenied, 0};
  const std::string key = Lower(name);
  auto it = impl_->services.find(key);
  if (it == impl_->services.end()) return {winerr::kServiceDoesNotExist, 0};
  ++it->second.handles;
  const HandleId h = impl_->nextHandle++;
  Impl::HandleEntry he;
  he.kind = Impl::HandleKind::Service;
  he.service = key;
  impl_->handles[h] = he;
  return {winerr::kSuccess, h};
}

std::uint32_t Bench::ScmCloseHandle(HandleId service) {
  Guard g(*impl_);
  auto it = impl_->handles.find(service);
  if (it == impl_->handles.end() || it->second.kind != Impl::HandleKind::Service) return winerr::kInvalidHandle;
  // The key is copied because erasing the handle entry destroys the string it came from.
  const std::string key = it->second.service;
  impl_->handles.erase(it);
  auto s = impl_->services.find(key);
  if (s != impl_->services.end() && s->second.handles > 0) --s->second.handles;
  impl_->MaybeDropService(key);
  return winerr::kSuccess;
}

// The order of the checks decides which error is seen: a missing file is reported before a wrong
// word size.
std::uint32_t Bench::ScmStartService(HandleId service) {
  Guard g(*impl_);
  std::uint32_t err;
  Impl::Svc* s = impl_->ServiceOf(service, err);
  if (!s) return err;
  if (s->marked) return winerr::kServiceMarkedForDelete;
  if (s->running) return winerr::kServiceAlreadyRunning;
  if (s->config.startType == kServiceDisabled) return 1058;  // ERROR_SERVICE_DISABLED
  if (!impl_->fileExists(s->config.binaryPath)) return winerr::kFileNotFound;
  const std::string file = Lower(FileName(s->config.binaryPath));
  // On 64-bit Windows qxvc.sys is refused and qxvc64.sys starts; on 32-bit it is the other way
  // round. Other file names skip this check.
  if ((file == "qxvc.sys" && impl_->windows64) || (file == "qxvc64.sys" && !impl_->windows64)) {
    return winerr::kBadExeFormat;
  }
  s->running = true;
  return winerr::kSuccess;
}

std::uint32_t Bench::ScmStopService(HandleId service) {
  Guard g(*impl_);
  std::uint32_t err;
  Impl::Svc* s = impl_->ServiceOf(service, err);
  if (!s) return err;
  if (!s->running) return winerr::kServiceNotActive;
  // A driver with open handles on its control device cannot unload.
  if (impl_->IsVendorDriverBinary(s->config.binaryPath) && impl_->ControlHandles() > 0) {
    return winerr::kInvalidServiceControl;
  }
  s->running = false;
  impl_->MaybeDropService(Lower(s->config.name));
  return winerr::kSuccess;
}

std::uint32_t Bench::ScmDeleteService(HandleId service) {
  Guard g(*impl_);
  std::uint32_t err;
  Impl::Svc* s = impl_->ServiceOf(service, err);
  if (!s) return err;
  if (s->marked) return winerr::kServiceMarkedForDelete;
  // Marking does not stop a running service, but ScmStartService refuses it from now on.
  s->marked = true;
  impl_->MaybeDropService(Lower(s->config.name));
  return winerr::kSuccess;
}

// out is written only on success; on an error the caller's value stays as it was.
std::uint32_t Bench::ScmQueryConfig(HandleId service, ServiceConfig& out) const {
  Guard g(*impl_);
  std::uint32_t err;
  Impl::Svc* s = impl_->ServiceOf(service, err);
  if (!s) return err;
  out = s->config;
  return winerr::kSuccess;
}

// An unknown name gives a default ServiceState. openHandles counts handles on the service, not
// those on the control device.
ServiceState Bench::Service(const std::string& name) const {
  Guard g(*impl_);
  ServiceState st;
  auto it = impl_->services.find(Lower(name));
  if (it == impl_->services.end()) return st;
  st.exists = true;
  st.running = it->second.running;
  st.markedForDelete = it->second.marked;
  st.config = it->second.config;
  st.openHandles = it->second.handles;
  return st;
}

// This is the same test OpenPath makes before opening the control device, but without running due
// events first.
bool Bench::ControlDeviceExists() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->DriverRunning();
}

}  // namespace vk::bench
