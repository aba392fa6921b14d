#include "bench/remote_bench.h"

#include <algorithm>
#include <chrono>

namespace vk::bench {

using wire::Get;
using wire::Op;
using wire::Put;
using wire::Reader;
using wire::Writer;

namespace {
// What a caller sees while the daemon cannot be reached.
constexpr std::uint32_t kRpcServerUnavailable = 1722;  // the SCM cannot be reached
constexpr std::uint32_t kCrFailure = 0x13;
const auto kNoArgs = [](Writer&) {};
const auto kNoResults = [](Reader&) {};
}  // namespace

RemoteBench::RemoteBench(net::Endpoint endpoint, std::uint32_t pollPeriodMs, Timeouts timeouts)
    : endpoint_(std::move(endpoint)), pollPeriodMs_(pollPeriodMs ? pollPeriodMs : 1), timeouts_(timeouts) {}

RemoteBench::~RemoteBench() {
  {
    std::lock_guard<std::mutex> l(lmu_);
    pollStop_ = true;
  }
  pollCv_.notify_all();
  if (poller_.joinable()) poller_.join();
}

std::string RemoteBench::Error() const {
  std::lock_guard<std::mutex> l(mu_);
  return error_;
}

bool RemoteBench::Connect() {
  std::lock_guard<std::mutex> l(mu_);
  const bool ok = ConnectLocked();
  failed_ = !ok;
  return ok;
}

bool RemoteBench::ConnectLocked() const {
  if (sock_.Valid()) return true;
  std::string err;
  net::Socket s = net::Socket::Connect(endpoint_, err);
  if (!s.Valid()) {
    error_ = err;
    return false;
  }
  Writer w;
  w.U16(static_cast<std::uint16_t>(Op::Hello));
  w.U32(wire::kMagic);
  w.U32(wire::kVersion);
  w.Str(endpoint_.token);
  std::vector<std::uint8_t> answer;
  const net::Deadline by(timeouts_.greetingMs);
  if (!net::SendFrame(s, w.Data(), by.LeftMs()) || !net::RecvFrame(s, answer, wire::kMaxFrame, by.LeftMs())) {
    error_ = "the bench daemon at " + endpoint_.ToString() + " did not answer";
    return false;
  }
  Reader r(answer);
  const auto status = r.U8();
  if (r.Ok() && status == static_cast<std::uint8_t>(wire::Reply::Refused)) {
    const std::string why = r.Str();
    error_ = "the bench daemon at " + endpoint_.ToString() + " refused the connection: " + why;
    return false;
  }
  const auto magic = r.U32();
  const auto version = r.U32();
  if (!r.AtEnd() || status != 0 || magic != wire::kMagic || version != wire::kVersion) {
    error_ = "the program at " + endpoint_.ToString() + " is not a bench daemon of this version";
    return false;
  }
  sock_ = std::move(s);
  return true;
}

bool RemoteBench::Call(Op op, const std::function<void(Writer&)>& args,
                       const std::function<void(Reader&)>& results, int extraMs) const {
  std::lock_guard<std::mutex> l(mu_);
  refused_ = false;
  auto fail = [&](std::string why, bool drop) {
    error_ = std::move(why);
    if (drop) sock_.Close();
    failed_ = true;
    return false;
  };
  if (!ConnectLocked()) {
    failed_ = true;
    return false;
  }
  Writer w;
  w.U16(static_cast<std::uint16_t>(op));
  args(w);
  std::vector<std::uint8_t> answer;
  // An answer that comes after the time-out would be taken for the next
  // request's: the connection is dropped with the request.
  const net::Deadline by(timeouts_.requestMs + extraMs);
  if (!net::SendFrame(sock_, w.Data(), by.LeftMs()) || !net::RecvFrame(sock_, answer, wire::kMaxFrame, by.LeftMs())) {
    const bool late = by.Passed();
    return fail(late ? "the bench daemon at " + endpoint_.ToString() + " did not answer within " +
                           std::to_string(timeouts_.requestMs + extraMs) + " ms"
                     : "lost the connection to the bench daemon at " + endpoint_.ToString(),
                true);
  }
  Reader r(answer);
  const auto status = static_cast<wire::Reply>(r.U8());
  if (!r.Ok()) return fail("empty answer from the bench daemon", true);
  if (status == wire::Reply::Refused) {
    std::string why = r.Str();
    refused_ = true;
    return fail("the bench daemon refused the request: " + why, false);
  }
  if (status != wire::Reply::Ok) return fail("bad answer from the bench daemon", true);
  results(r);
  if (!r.AtEnd()) return fail("malformed answer from the bench daemon", true);
  failed_ = false;
  return true;
}

// ---- daemon controls ----

bool RemoteBench::Shutdown() { return Call(Op::Shutdown, kNoArgs, kNoResults); }

void RemoteBench::AdvanceUs(std::uint64_t us) {
  // On a real-time bench the daemon answers once that time has passed.
  const std::uint64_t ms = std::min<std::uint64_t>(us / 1000, 1u << 30);
  Call(Op::AdvanceUs, [&](Writer& w) { w.U64(us); }, kNoResults, static_cast<int>(ms));
}

std::uint64_t RemoteBench::LastSequence() const {
  std::uint64_t v = 0;
  Call(Op::LastSequence, kNoArgs, [&](Reader& r) { v = r.U64(); });
  return v;
}

// ---- clock ----

std::uint64_t RemoteBench::NowUs() const {
  std::uint64_t v = 0;
  Call(Op::NowUs, kNoArgs, [&](Reader& r) { v = r.U64(); });
  return v;
}

void RemoteBench::Pump() { Call(Op::Pump, kNoArgs, kNoResults); }

// ---- control ----

DeviceId RemoteBench::AddDevice(const DeviceOptions& options) {
  DeviceId id = 0;
  Call(Op::AddDevice, [&](Writer& w) { Put(w, options); }, [&](Reader& r) { id = r.U32(); });
  return id;
}

namespace {
// Most control calls take a device and answer a flag.
bool Flag(Reader& r) { return r.Bool(); }
}  // namespace

bool RemoteBench::RemoveDevice(DeviceId id) {
  bool ok = false;
  Call(Op::RemoveDevice, [&](Writer& w) { w.U32(id); }, [&](Reader& r) { ok = Flag(r); });
  return ok;
}

std::vector<DeviceId> RemoteBench::Devices() const {
  std::vector<DeviceId> v;
  if (!Call(Op::Devices, kNoArgs, [&](Reader& r) { Get(r, v); })) v.clear();
  return v;
}

bool RemoteBench::Plug(DeviceId id, const PlugOptions& options) {
  bool ok = false;
  Call(Op::Plug, [&](Writer& w) { w.U32(id); Put(w, options); }, [&](Reader& r) { ok = Flag(r); });
  return ok;
}

bool RemoteBench::Unplug(DeviceId id) {
  bool ok = false;
  Call(Op::Unplug, [&](Writer& w) { w.U32(id); }, [&](Reader& r) { ok = Flag(r); });
  return ok;
}

std::optional<DeviceStatus> RemoteBench::Status(DeviceId id) const {
  std::optional<DeviceStatus> v;
  if (!Call(Op::Status, [&](Writer& w) { w.U32(id); }, [&](Reader& r) { Get(r, v); })) v.reset();
  return v;
}

bool RemoteBench::SetSpeed(DeviceId id, Speed speed) {
  bool ok = false;
  Call(Op::SetSpeed, [&](Writer& w) { w.U32(id); w.U8(wire::SpeedByte(speed)); }, [&](Reader& r) { ok = Flag(r); });
  return ok;
}

bool RemoteBench::LoadFlash(DeviceId id, std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  bool ok = false;
  Call(Op::LoadFlash, [&](Writer& w) { w.U32(id); w.U32(address); w.Bytes(bytes); },
       [&](Reader& r) { ok = Flag(r); });
  return ok;
}

bool RemoteBench::EraseFlashRaw(DeviceId id) {
  bool ok = false;
  Call(Op::EraseFlashRaw, [&](Writer& w) { w.U32(id); }, [&](Reader& r) { ok = Flag(r); });
  return ok;
}

std::vector<std::uint8_t> RemoteBench::DumpFlash(DeviceId id, std::uint32_t address, std::uint32_t length) const {
  std::vector<std::uint8_t> v;
  if (!Call(Op::DumpFlash, [&](Writer& w) { w.U32(id); w.U32(address); w.U32(length); },
            [&](Reader& r) { v = r.Bytes(); })) {
    v.clear();
  }
  return v;
}

std::optional<std::uint8_t> RemoteBench::ReadRegister(DeviceId id, std::uint32_t address) const {
  std::optional<std::uint8_t> v;
  if (!Call(Op::ReadRegister, [&](Writer& w) { w.U32(id); w.U32(address); },
            [&](Reader& r) {
              if (r.Bool()) v = r.U8();
            })) {
    v.reset();
  }
  return v;
}

bool RemoteBench::SetFaults(DeviceId id, const FaultPlan& plan) {
  bool ok = false;
  Call(Op::SetFaults, [&](Writer& w) { w.U32(id); Put(w, plan); }, [&](Reader& r) { ok = Flag(r); });
  return ok;
}

bool RemoteBench::ClearFaults(DeviceId id) {
  bool ok = false;
  Call(Op::ClearFaults, [&](Writer& w) { w.U32(id); }, [&](Reader& r) { ok = Flag(r); });
  return ok;
}

void RemoteBench::SetDriverBusy(bool busy) {
  Call(Op::SetDriverBusy, [&](Writer& w) { w.Bool(busy); }, kNoResults);
}

TransferOutcome RemoteBench::DeviceControl(DeviceId id, const SetupPacket& setup, const std::vector<std::uint8_t>& out,
                                           Transport transport) {
  TransferOutcome o;
  if (!Call(Op::DeviceControl,
            [&](Writer& w) {
              w.U32(id);
              Put(w, setup);
              w.Bytes(out);
              w.U8(transport == Transport::Driver ? 0 : 1);
            },
            [&](Reader& r) { Get(r, o); })) {
    o = TransferOutcome{};
    o.status = TransferStatus::Gone;
  }
  return o;
}

// ---- Windows view ----

std::vector<DevNode> RemoteBench::DevNodes() const {
  std::vector<DevNode> v;
  if (!Call(Op::DevNodes, kNoArgs, [&](Reader& r) { Get(r, v); })) v.clear();
  return v;
}

std::optional<DevNode> RemoteBench::NodeOf(const std::string& instanceId) const {
  std::optional<DevNode> v;
  if (!Call(Op::NodeOf, [&](Writer& w) { w.Str(instanceId); }, [&](Reader& r) { Get(r, v); })) v.reset();
  return v;
}

std::vector<DevInterface> RemoteBench::Interfaces(const std::string& classGuid) const {
  std::vector<DevInterface> v;
  if (!Call(Op::Interfaces, [&](Writer& w) { w.Str(classGuid); }, [&](Reader& r) { Get(r, v); })) v.clear();
  return v;
}

std::uint32_t RemoteBench::ApplyDriverPackage(const std::string& hardwareId, const std::string& infPath) {
  std::uint32_t n = 0;
  Call(Op::ApplyDriverPackage, [&](Writer& w) { w.Str(hardwareId); w.Str(infPath); },
       [&](Reader& r) { n = r.U32(); });
  return n;
}

bool RemoteBench::InstallsPending() const {
  bool v = false;
  Call(Op::InstallsPending, kNoArgs, [&](Reader& r) { v = r.Bool(); });
  return v;
}

std::uint32_t RemoteBench::Reenumerate() {
  std::uint32_t v = kCrFailure;
  if (!Call(Op::Reenumerate, kNoArgs, [&](Reader& r) { v = r.U32(); })) v = kCrFailure;
  return v;
}

std::vector<DeviceChange> RemoteBench::ChangesSince(std::uint64_t sequence) const {
  std::vector<DeviceChange> v;
  if (!Call(Op::ChangesSince, [&](Writer& w) { w.U64(sequence); }, [&](Reader& r) { Get(r, v); })) v.clear();
  return v;
}

std::uint64_t RemoteBench::AddListener(std::function<void(const DeviceChange&)> listener) {
  // Changes from now on: the first listener takes the newest sequence as its baseline.
  bool started = false;
  {
    std::lock_guard<std::mutex> l(lmu_);
    started = poller_.joinable();
  }
  const std::uint64_t baseline = started ? 0 : LastSequence();
  std::lock_guard<std::mutex> l(lmu_);
  const std::uint64_t id = nextListener_++;
  listeners_[id] = std::move(listener);
  if (!poller_.joinable()) {
    seenSequence_ = baseline;
    pollStop_ = false;
    poller_ = std::thread([this] { PollLoop(); });
  }
  return id;
}

void RemoteBench::RemoveListener(std::uint64_t id) {
  bool fromPoller = false;
  {
    std::lock_guard<std::mutex> l(lmu_);
    listeners_.erase(id);
    fromPoller = poller_.joinable() && std::this_thread::get_id() == poller_.get_id();
  }
  // Once this returns the listener is not running and will not run again
  // (unless the caller is that listener, inside a delivery).
  if (!fromPoller) std::lock_guard<std::mutex> wait(deliverMu_);
}

void RemoteBench::PollLoop() {
  std::unique_lock<std::mutex> l(lmu_);
  while (!pollStop_) {
    pollCv_.wait_for(l, std::chrono::milliseconds(pollPeriodMs_));
    if (pollStop_) break;
    if (listeners_.empty()) continue;
    const std::uint64_t since = seenSequence_;
    l.unlock();
    std::vector<DeviceChange> changes = ChangesSince(since);
    std::lock_guard<std::mutex> deliver(deliverMu_);
    l.lock();
    for (const auto& c : changes) {
      if (c.sequence <= seenSequence_) continue;
      seenSequence_ = c.sequence;
      std::vector<std::function<void(const DeviceChange&)>> targets;
      for (const auto& [id, fn] : listeners_) targets.push_back(fn);
      l.unlock();
      for (const auto& fn : targets) fn(c);
      l.lock();
      if (pollStop_) break;
    }
  }
}

// ---- Service Control Manager ----

void RemoteBench::SetWindows64(bool is64) {
  Call(Op::SetWindows64, [&](Writer& w) { w.Bool(is64); }, kNoResults);
}

bool RemoteBench::Windows64() const {
  bool v = false;
  Call(Op::Windows64, kNoArgs, [&](Reader& r) { v = r.Bool(); });
  return v;
}

std::uint32_t RemoteBench::ScmOpenManager() const {
  std::uint32_t v = kRpcServerUnavailable;
  if (!Call(Op::ScmOpenManager, kNoArgs, [&](Reader& r) { v = r.U32(); })) v = kRpcServerUnavailable;
  return v;
}

namespace {
OpenResult Unavailable(std::uint32_t error) { return OpenResult{error, 0}; }
}  // namespace

OpenResult RemoteBench::ScmCreateService(const ServiceConfig& config) {
  OpenResult v;
  if (!Call(Op::ScmCreateService, [&](Writer& w) { Put(w, config); }, [&](Reader& r) { Get(r, v); })) {
    v = Unavailable(kRpcServerUnavailable);
  }
  return v;
}

OpenResult RemoteBench::ScmOpenService(const std::string& name) {
  OpenResult v;
  if (!Call(Op::ScmOpenService, [&](Writer& w) { w.Str(name); }, [&](Reader& r) { Get(r, v); })) {
    v = Unavailable(kRpcServerUnavailable);
  }
  return v;
}

std::uint32_t RemoteBench::ScmCloseHandle(HandleId service) {
  std::uint32_t v = 0;
  const bool ok = Call(Op::ScmCloseHandle, [&](Writer& w) { w.U64(service); }, [&](Reader& r) { v = r.U32(); });
  return ok ? v : winerr::kInvalidHandle;
}

std::uint32_t RemoteBench::ScmStartService(HandleId service) {
  std::uint32_t v = 0;
  const bool ok = Call(Op::ScmStartService, [&](Writer& w) { w.U64(service); }, [&](Reader& r) { v = r.U32(); });
  return ok ? v : kRpcServerUnavailable;
}

std::uint32_t RemoteBench::ScmStopService(HandleId service) {
  std::uint32_t v = 0;
  const bool ok = Call(Op::ScmStopService, [&](Writer& w) { w.U64(service); }, [&](Reader& r) { v = r.U32(); });
  return ok ? v : kRpcServerUnavailable;
}

std::uint32_t RemoteBench::ScmDeleteService(HandleId service) {
  std::uint32_t v = 0;
  const bool ok = Call(Op::ScmDeleteService, [&](Writer& w) { w.U64(service); }, [&](Reader& r) { v = r.U32(); });
  return ok ? v : kRpcServerUnavailable;
}

std::uint32_t RemoteBench::ScmQueryConfig(HandleId service, ServiceConfig& out) const {
  std::uint32_t v = 0;
  ServiceConfig c;
  const bool ok = Call(Op::ScmQueryConfig, [&](Writer& w) { w.U64(service); },
                       [&](Reader& r) {
                         v = r.U32();
                         Get(r, c);
                       });
  if (ok && v == winerr::kSuccess) out = c;
  return ok ? v : kRpcServerUnavailable;
}

ServiceState RemoteBench::Service(const std::string& name) const {
  ServiceState v;
  if (!Call(Op::Service, [&](Writer& w) { w.Str(name); }, [&](Reader& r) { Get(r, v); })) v = ServiceState{};
  return v;
}

bool RemoteBench::ControlDeviceExists() const {
  bool v = false;
  if (!Call(Op::ControlDeviceExists, kNoArgs, [&](Reader& r) { v = r.Bool(); })) v = false;
  return v;
}

// ---- files, control codes, WinUSB ----

OpenResult RemoteBench::OpenPath(const std::string& path, std::uint32_t shareMode) {
  OpenResult v;
  if (!Call(Op::OpenPath, [&](Writer& w) { w.Str(path); w.U32(shareMode); }, [&](Reader& r) { Get(r, v); })) {
    v = Unavailable(winerr::kFileNotFound);
  }
  return v;
}

std::uint32_t RemoteBench::CloseHandle(HandleId handle) {
  std::uint32_t v = 0;
  const bool ok = Call(Op::CloseHandle, [&](Writer& w) { w.U64(handle); }, [&](Reader& r) { v = r.U32(); });
  return ok ? v : winerr::kInvalidHandle;
}

bool RemoteBench::IsOpen(HandleId handle) const {
  bool v = false;
  if (!Call(Op::IsOpen, [&](Writer& w) { w.U64(handle); }, [&](Reader& r) { v = r.Bool(); })) v = false;
  return v;
}

IoctlResult RemoteBench::DriverIoControl(const IoctlRequest& request) {
  IoctlResult v;
  if (!Call(Op::DriverIoControl, [&](Writer& w) { Put(w, request); }, [&](Reader& r) { Get(r, v); })) {
    v = IoctlResult{};
    v.error = winerr::kDeviceNotConnected;
  }
  return v;
}

OpenResult RemoteBench::WinUsbInitialize(HandleId file) {
  OpenResult v;
  if (!Call(Op::WinUsbInitialize, [&](Writer& w) { w.U64(file); }, [&](Reader& r) { Get(r, v); })) {
    v = Unavailable(winerr::kDeviceNotConnected);
  }
  return v;
}

std::uint32_t RemoteBench::WinUsbFree(HandleId winusb) {
  std::uint32_t v = 0;
  const bool ok = Call(Op::WinUsbFree, [&](Writer& w) { w.U64(winusb); }, [&](Reader& r) { v = r.U32(); });
  return ok ? v : winerr::kInvalidHandle;
}

ControlResult RemoteBench::WinUsbControlTransfer(HandleId winusb, const SetupPacket& setup,
                                                 const std::vector<std::uint8_t>& out) {
  ControlResult v;
  if (!Call(Op::WinUsbControlTransfer,
            [&](Writer& w) {
              w.U64(winusb);
              Put(w, setup);
              w.Bytes(out);
            },
            [&](Reader& r) { Get(r, v); })) {
    v = ControlResult{};
    v.error = winerr::kDeviceNotConnected;
  }
  return v;
}

ControlResult RemoteBench::WinUsbGetDescriptor(HandleId winusb, std::uint8_t type, std::uint8_t index,
                                               std::uint16_t language, std::uint32_t bufferLength) {
  ControlResult v;
  if (!Call(Op::WinUsbGetDescriptor,
            [&](Writer& w) {
              w.U64(winusb);
              w.U8(type);
              w.U8(index);
              w.U16(language);
              w.U32(bufferLength);
            },
            [&](Reader& r) { Get(r, v); })) {
    v = ControlResult{};
    v.error = winerr::kDeviceNotConnected;
  }
  return v;
}

}  // namespace vk::bench
