// The bench backend's shared pieces (conversions, the per-thread last error,
// the lookups every group of calls uses), its factories and the entry point's
// choice of the device API. The calls themselves are in backend_*.cpp.
#include "benchlink/devapi_bench.h"

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "bench/local_port.h"
#include "bench/text_util.h"
#include "benchlink/bench_backend.h"
#include "platform/os/os.h"
#include "wire/win_codes.h"

namespace vk::benchlink {

thread_local DWORD t_lastError = 0;

std::string Narrow(PCWSTR s) { return s ? os::ToUtf8(std::wstring(s)) : std::string(); }
std::wstring Wide(const std::string& s) { return os::FromUtf8(s); }

std::string GuidText(const GUID& g) {
  wire::Guid w{static_cast<std::uint32_t>(g.Data1), g.Data2, g.Data3, {}};
  for (int i = 0; i < 8; ++i) w.data4[i] = g.Data4[i];
  const auto text = wire::GuidText(w);
  return std::string(text.data(), text.size());
}

std::size_t PutWide(WCHAR* out, const std::string& s) {
  const std::wstring w = Wide(s);
  std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  return w.size() + 1;
}

BenchBackend::~BenchBackend() {
  std::lock_guard<std::mutex> l(mu_);
  if (listenerBench_) listenerBench_->RemoveListener(listenerId_);
}

BenchBackend::InfoSet* BenchBackend::Set(HDEVINFO h) {
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  auto it = sets_.find(FromHandle(h));
  return it == sets_.end() ? nullptr : &it->second;
}

const b::DevNode* BenchBackend::NodeOf(const InfoSet& set, PSP_DEVINFO_DATA devInfo) const {
  if (!devInfo || devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return nullptr;
  if (devInfo->Reserved == 0 || devInfo->Reserved > set.nodes.size()) return nullptr;
  return &set.nodes[devInfo->Reserved - 1];
}

void BenchBackend::FillDevInfo(const InfoSet& set, const std::string& instanceId, SP_DEVINFO_DATA& d) {
  for (std::size_t k = 0; k < set.nodes.size(); ++k) {
    if (set.nodes[k].instanceId != instanceId) continue;
    d.ClassGuid = platform::ToGuid(wire::kUsbSetupClass);
    d.DevInst = DevInstOf(instanceId);
    d.Reserved = static_cast<ULONG_PTR>(k + 1);
    return;
  }
}

DEVINST BenchBackend::DevInstOf(const std::string& instanceId) {
  if (instanceId == "HTREE\\ROOT\\0") return kRootDevInst;
  auto it = devInsts_.find(instanceId);
  if (it != devInsts_.end()) return it->second;
  const DEVINST d = nextDevInst_++;
  devInsts_[instanceId] = d;
  return d;
}

bool BenchBackend::IsManager(SC_HANDLE h) {
  std::lock_guard<std::mutex> l(mu_);
  return managers_.count(FromHandle(h)) != 0;
}

void BenchBackend::Deliver(const b::DeviceChange& c) {
  std::vector<HWND> targets;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& [id, r] : notify_) {
      if (bench::EqualNoCase(r.classGuid, c.classGuid)) targets.push_back(r.window);
    }
  }
  // Windows sends the broadcast record with the message; a posted message
  // cannot carry it safely, so lParam is 0 and only wParam tells the event.
  // Real windows refuse to queue the arrival and removal events (their
  // lParam is a pointer there); they get the device-tree change instead.
  for (HWND w : targets) {
    const WPARAM event = c.arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE;
    if (!platform::Windows().PostMessageW(w, WM_DEVICECHANGE, event, 0)) {
      platform::Windows().PostMessageW(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    }
  }
}

std::unique_ptr<platform::DeviceApi> MakeBenchDeviceApi(bench::BenchPort& port) {
  return std::make_unique<BenchBackend>([&port]() -> bench::BenchPort& { return port; });
}

std::unique_ptr<platform::DeviceApi> MakeBenchDeviceApi(bench::Bench& bench) {
  auto port = std::make_shared<b::LocalPort>(bench);
  return std::make_unique<BenchBackend>([port]() -> bench::BenchPort& { return *port; });
}

bench::BenchPort& ProcessBench() { return b::DefaultPort(); }

platform::DeviceApi& BenchDeviceApi() {
  static BenchBackend* api = new BenchBackend([]() -> b::BenchPort& { return ProcessBench(); });
  return *api;
}

void SelectDeviceApiFromEnvironment() {
#ifdef _WIN32
  // A bench daemon named in the environment stands in for the real devices.
  if (std::getenv("VARNOK_BENCH") == nullptr) return;
#endif
  platform::SetApi(&BenchDeviceApi());
}

}  // namespace vk::benchlink
