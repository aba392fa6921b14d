// What the files of the bench model share: its state behind Bench, the lock
// that runs due events and delivers notifications, and small text helpers.
// Internal to the bench library.
#pragma once

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "bench/text_util.h"

namespace vk::bench {

inline constexpr std::size_t kChangeLogMax = 4096;
inline constexpr const char* kControlDevicePath = "\\\\.\\QX_VENDER_CMD";

inline std::string FileName(const std::string& path) {
  const auto p = path.find_last_of("\\/");
  return p == std::string::npos ? path : path.substr(p + 1);
}

inline std::uint32_t ErrorOfStatus(TransferStatus s, std::uint32_t gone) {
  switch (s) {
    case TransferStatus::Ok: return winerr::kSuccess;
    case TransferStatus::Stall: return winerr::kGenFailure;
    case TransferStatus::Failed: return winerr::kGenFailure;
    case TransferStatus::Timeout: return winerr::kSemTimeout;
    case TransferStatus::Gone: return gone;
  }
  return winerr::kGenFailure;
}

// The file system check that starting a driver service makes (bench_services.cpp).
bool DefaultFileExists(const std::string& path);

struct Bench::Impl {
  struct DevEntry {
    DeviceId id = 0;
    Device dev;
    bool present = false;
    std::uint32_t generation = 0;
    std::uint64_t arrivalOrder = 0;
    // Scheduled leave and arrival (boot switch, delayed plug).
    bool leaveScheduled = false;
    std::uint64_t leaveAtUs = 0;
    bool arrivalScheduled = false;
    std::uint64_t arriveAtUs = 0;
    PlugOptions arrival;
    RomBinding forcedBinding = RomBinding::Auto;
    RomBinding binding = RomBinding::WinUsb;
    bool unplugArmed = false;
    std::string port;  // where it is, is arriving, or was last (a port path)
    std::vector<DevNode> nodes;
    std::vector<DevInterface> interfaces;
  };
  struct Svc {
    ServiceConfig config;
    bool running = false;
    bool marked = false;
    std::uint32_t handles = 0;
  };
  enum class HandleKind { Control, File, WinUsb, Service };
  struct HandleEntry {
    HandleKind kind = HandleKind::File;
    std::uint32_t share = 0;
    DeviceId device = 0;
    std::uint32_t generation = 0;
    std::string path;
    HandleId file = 0;       // WinUSB: the file handle it was made from
    bool held = false;       // Control: a device was handed over (device, generation)
    std::string service;     // Service: lower-case name
  };
  std::shared_ptr<Clock> clock;
  mutable std::mutex mu;
  std::map<DeviceId, DevEntry> devices;
  DeviceId nextDevice = 1;
  std::uint64_t nextArrivalOrder = 1;
  std::map<std::string, std::string> driverStore;  // lower-case hardware ID -> INF path
  std::uint64_t pendingUntilUs = 0;
  std::uint64_t pendingWindowUs = 200'000;
  std::uint32_t reenumerations = 0;
  std::map<std::uint64_t, std::function<void(const DeviceChange&)>> listeners;
  std::uint64_t nextListener = 1;
  std::vector<DeviceChange> outbox;
  std::deque<DeviceChange> changeLog;
  std::uint64_t nextSequence = 1;
  std::map<std::string, Svc> services;
  bool scmDenied = false;
  bool windows64 = true;
  std::function<bool(const std::string&)> fileExists = DefaultFileExists;
  std::map<HandleId, HandleEntry> handles;
  HandleId nextHandle = 0x100;
  bool driverBusy = false;
  std::map<std::string, std::uint32_t> hubNumbers;  // external hub's port path -> its Hub_# number
  std::uint32_t nextHubNumber = kBusCount + 1;       // root hubs are numbered by their bus
  // Line time booked per 1 ms frame (125 us micro-frame at high speed), per bus.
  std::map<std::pair<unsigned, bool>, std::map<std::uint64_t, std::uint64_t>> frames;
  // Pacer.
  std::thread pacer;
  std::mutex pacerMu;
  std::condition_variable pacerCv;
  bool pacerStop = false;
  std::uint64_t Now() const { return clock->NowUs(); }

  DevEntry* Find(DeviceId id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
  }
  const DevEntry* Find(DeviceId id) const {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
  }

  // ---- bus (bench_bus.cpp) ----
  void Emit(bool arrival, const DevInterface& i);
  void Arrive(DevEntry& e, const PlugOptions& o);
  void Leave(DevEntry& e);
  void ProcessDue();
  // After a transfer: injected unplug and the boot switch.
  void AfterTransfer(DevEntry& e);
  std::vector<const DevEntry*> PresentInOrder() const;

  // ---- ports and frames (bench_ports.cpp) ----
  // Whether `port` is free for device `id`: no other device on or arriving
  // at it, none on a port below it (it would be a hub), none above it.
  bool PortFree(const std::string& port, DeviceId id) const;
  // The port a plain plug takes: the last one when free, else the first free root port of bus 1.
  std::string DefaultPort(const DevEntry& e) const;
  DeviceLocation LocationOf(const DevEntry& e) const;
  // The bus time of a transfer of `bytes` whose latency alone is `latencyUs`,
  // with the frames it waits for because others filled them.
  std::uint64_t Schedule(const DevEntry& e, std::uint64_t latencyUs, std::uint32_t bytes);

  // ---- device manager view (bench_view.cpp) ----
  static std::string PathOf(const std::string& instanceId, const std::string& guid, const std::string& ref = "");
  void BuildView(DevEntry& e);
  // Applies a package to the present devices that list the hardware ID (on
  // `port` only, when given); the number of such devices.
  std::uint32_t ApplyPackage(const std::string& hardwareId, const std::string& infPath, const std::string* port);
  const DevInterface* FindInterface(const std::string& path) const;

  // ---- driver handles (bench_handles.cpp) ----
  // A handle on a device path still works: same device generation, interface still there.
  DevEntry* Live(const HandleEntry& h);

  // ---- service model (bench_services.cpp) ----
  bool IsVendorDriverBinary(const std::string& path) const;
  bool DriverRunning() const;
  std::uint32_t ControlHandles() const;
  void MaybeDropService(const std::string& key);
  Svc* ServiceOf(HandleId h, std::uint32_t& err);
};

// Locks the bench, runs what fell due, and on the way out delivers the
// notifications collected meanwhile - outside the lock, so a listener may
// call the bench again.
class Guard {
 public:
  explicit Guard(Bench::Impl& impl) : impl_(impl), lock_(impl.mu) { impl_.ProcessDue(); }
  ~Guard() {
    std::vector<DeviceChange> changes;
    changes.swap(impl_.outbox);
    std::vector<std::function<void(const DeviceChange&)>> ls;
    for (auto& [id, l] : impl_.listeners) ls.push_back(l);
    lock_.unlock();
    for (const auto& c : changes) {
      for (auto& l : ls) l(c);
    }
  }

 private:
  Bench::Impl& impl_;
  std::unique_lock<std::mutex> lock_;
};

}  // namespace vk::bench
