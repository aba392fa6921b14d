/*
 * Simulates devices on a USB bus together with the parts of Windows that a program reaches them
 * through: device nodes, interfaces, services, file handles, driver requests and WinUSB transfers.
 * The state sits in one Impl behind one mutex. Scheduled events, such as a delayed plug or a
 * restart into another mode, have no timer of their own: they happen when a call takes a Guard
 * after their time has passed, which Pump and the pacer thread do on purpose. Every departure,
 * arrival or driver change raises a device's generation, and that is how handles opened earlier
 * stop working.
 */
#include "bench/bench.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

namespace vk::bench {

namespace {

// Beyond this many entries the oldest are dropped. A reader of ChangesSince can notice the loss,
// as the first sequence number returned is then more than one above the number it asked from.
constexpr std::size_t kChangeLogMax = 4096;
constexpr const char* kControlDevicePath = "\\\\.\\QX_VENDER_CMD";

std::string Lower(std::string s) {
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7F can be.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool EqualNoCase(const std::string& a, const std::string& b) { return a.size() == b.size() && Lower(a) == Lower(b); }

std::string Hex4(std::uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}

std::string Hex8(std::uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

// Takes both kinds of separator; a path that ends in one gives an empty name.
std::string FileName(const std::string& path) {
  const auto p = path.find_last_of("\\/");
  return p == std::string::npos ? path : path.substr(p + 1);
}

bool DefaultFileExists(const std::string& path) {
  std::string p = path;
#ifndef _WIN32
  // A Wine drive path Z:\x\y names /x/y.
  if (p.size() >= 3 && (p[0] == 'Z' || p[0] == 'z') && p[1] == ':' && (p[2] == '\\' || p[2] == '/')) p = p.substr(2);
  // Applies with or without a Z: drive, so C:\a becomes the relative name C:/a here.
  std::replace(p.begin(), p.end(), '\\', '/');
#endif
  // With an error code the query returns false for a missing or unreadable path instead of
  // throwing. A folder is false as well.
  std::error_code ec;
  return std::filesystem::is_regular_file(std::filesystem::path(p), ec);
}

// The caller chooses the code for a vanished device, since the driver route and the WinUSB route
// report it differently. Stall and Failed share one code, so callers of those routes cannot tell
// them apart.
std::uint32_t ErrorOfStatus(TransferStatus s, std::uint32_t gone) {
  switch (s) {
    case TransferStatus::Ok: return winerr::kSuccess;
    case TransferStatus::Stall: return winerr::kGenFailure;
    case TransferStatus::Failed: return winerr::kGenFailure;
    case TransferStatus::Timeout: return winerr::kSemTimeout;
    case TransferStatus::Gone: return gone;
  }
  return winerr::kGenFailure;
}

}  // namespace

// Its methods do no locking: callers hold mu, usually through Guard. The pacer's stop flag is the
// exception and is guarded by pacerMu.
struct Bench::Impl {
  struct DevEntry {
    DeviceId id = 0;
    Device dev;
    bool present = false;
    // Counts arrivals, departures and driver restarts. A device is at 0 when added, 1 after its
    // first plug, 2 after an unplug and 3 after the next plug, so a handle opened at 1 does not
    // revive when the device returns.
    std::uint32_t generation = 0;
    std::uint64_t arrivalOrder = 0;
    // Scheduled leave and arrival (boot switch, delayed plug).
    bool leaveScheduled = false;
    // Meaningful only while leaveScheduled is set; arriveAtUs and arrival depend on
    // arrivalScheduled in the same way.
    std::uint64_t leaveAtUs = 0;
    bool arrivalScheduled = false;
    std::uint64_t arriveAtUs = 0;
    PlugOptions arrival;
    // Auto leaves the choice to the driver store. Plug overwrites this with any value, Arrive only
    // with one other than Auto, so a driver applied earlier can outlast a boot switch.
    RomBinding forcedBinding = RomBinding::Auto;
    RomBinding binding = RomBinding::WinUsb;
    bool unplugArmed = false;
    std::vector<DevNode> nodes;
    std::vector<DevInterface> interfaces;
  };

  // A marked service lives on while it runs or has open handles; MaybeDropService removes it once
  // both have ended.
  struct Svc {
    ServiceConfig config;
    bool running = false;
    bool marked = false;
    std::uint32_t handles = 0;
  };

  enum class HandleKind { Control, File, WinUsb, Service };
  // Which fields count depends on the kind: sharing is enforced for Control only, while File and
  // WinUsb rely on device, generation and path.
  struct HandleEntry {
    HandleKind kind = HandleKind::File;
    std::uint32_t share = 0;
    DeviceId device = 0;
    std::uint32_t generation = 0;
    std::string path;
    HandleId file = 0;       // WinUSB: the file handle it was made from
    std::string service;     // Service: lower-case name
  };

  std::shared_ptr<Clock> clock;
  mutable std::mutex mu;
  std::map<DeviceId, DevEntry> devices;
  DeviceId nextDevice = 1;
  std::uint64_t nextArrivalOrder = 1;
  std::map<std::string, std::string> driverStore;  // lower-case hardware ID -> INF path
  // Until this time InstallsPending answers true. Arrivals and applied driver packages move it
  // forward.
  std::uint64_t pendingUntilUs = 0;
  std::uint64_t pendingWindowUs = 200'000;
  std::uint32_t reenumerations = 0;

  std::map<std::uint64_t, std::function<void(const DeviceChange&)>> listeners;
  std::uint64_t nextListener = 1;
  // Holds changes not yet handed to listeners and is emptied by each Guard; changeLog keeps the
  // same changes for callers that poll.
  std::vector<DeviceChange> outbox;
  std::deque<DeviceChange> changeLog;
  std::uint64_t nextSequence = 1;

  std::map<std::string, Svc> services;
  bool scmDenied = false;
  bool windows64 = true;
  std::function<bool(const std::string&)> fileExists = DefaultFileExists;

  std::map<HandleId, HandleEntry> handles;
  // One counter serves all kinds of handle and ids are not recycled, so a closed handle does not
  // turn into a later one.
  HandleId nextHandle = 0x100;
  bool driverBusy = false;
  // The held device belongs to the driver, not to a control handle: opening another device
  // replaces it, and closing the handle does not release it.
  bool held = false;
  DeviceId heldDevice = 0;
  std::uint32_t heldGeneration = 0;

  // Pacer.
  std::thread pacer;
  std::mutex pacerMu;
  std::condition_variable pacerCv;
  bool pacerStop = false;

  std::uint64_t Now() const { return clock->NowUs(); }

  void Emit(bool arrival, const DevInterface& i) {
    DeviceChange c;
    // Numbers start at 1 and have no gaps, so ChangesSince(0) returns everything still in the log.
    c.sequence = nextSequence++;
    c.arrival = arrival;
    c.classGuid = i.classGuid;
    c.path = i.path;
    c.device = i.device;
    outbox.push_back(c);
    changeLog.push_back(c);
    if (changeLog.size() > kChangeLogMax) changeLog.pop_front();
  }

  static std::string PathOf(const std::string& instanceId, const std::string& guid, const std::string& ref = "") {
    std::string p = instanceId;
    std::replace(p.begin(), p.end(), '\\', '#');
    return "\\\\?\\" + Lower(p) + "#" + Lower(guid) + ref;
  }

  // Rebuilds nodes and interfaces from the device's current mode and the driver store. The old
  // interfaces are lost here, so a caller that must announce their removal does it first.
  void BuildView(DevEntry& e) {
    e.nodes.clear();
    e.interfaces.clear();
    const Identification& id = e.dev.Id();
    const std::string base = "USB\\VID_" + Hex4(id.vid) + "&PID_" + Hex4(id.pid);
    const std::string rev = "&REV_" + Hex4(id.revision);
    const std::string parentInstance = base + "\\5&2B7F3A1C&0&" + std::to_string(e.id);
    // The device id goes into both instance IDs, which keeps two devices with the same VID and PID
    // apart. Id 3 gives the child 6&1A2B3C03&0& and the parent an ending of 3.
    const std::string childSuffix = "6&" + Hex8(0x1A2B3C00u + e.id) + "&0&";

    DevNode parent;
    parent.instanceId = parentInstance;
    // The more specific ID, with the revision, comes first, as Windows orders hardware IDs.
    parent.hardwareIds = {base + rev, base};
    parent.compatibleIds = {"USB\\DevClass_00&SubClass_00&Prot_00", "USB\\DevClass_00&SubClass_00", "USB\\DevClass_00",
                            "USB\\COMPOSITE"};
    parent.description = "USB Composite Device";
    parent.service = "usbccgp";
    parent.device = e.id;
    e.nodes.push_back(parent);

    // In normal mode the composite parent itself carries the USB device interface and the audio
    // function adds a second one. In the other mode only the child at MI_01 has an interface.
    if (id.mode == Mode::Normal) {
      e.interfaces.push_back({kUsbDeviceClassGuid, PathOf(parentInstance, kUsbDeviceClassGuid), parentInstance, e.id});
      DevNode audio;
      audio.instanceId = base + "&MI_00\\" + childSuffix + "0000";
      audio.hardwareIds = {base + rev + "&MI_00", base + "&MI_00"};
      audio.compatibleIds = {"USB\\Class_01&SubClass_01&Prot_00", "USB\\Class_01&SubClass_01", "USB\\Class_01"};
      audio.description = "USB Audio Device";
      audio.service = "usbaudio";
      audio.device = e.id;
      e.nodes.push_back(audio);
      e.interfaces.push_back({kAudioClassGuid, PathOf(audio.instanceId, kAudioClassGuid, "\\global"), audio.instanceId, e.id});
      e.binding = RomBinding::WinUsb;
      return;
    }
    DevNode rom;
    rom.instanceId = base + "&MI_01\\" + childSuffix + "0001";
    rom.hardwareIds = {base + rev + "&MI_01", base + "&MI_01"};
    rom.compatibleIds = {"USB\\Class_FF&SubClass_00&Prot_00", "USB\\Class_FF&SubClass_00", "USB\\Class_FF"};
    rom.device = e.id;
    // A forced binding skips the driver store. Otherwise a package stored under either hardware
    // ID, with or without the revision, wins over WinUSB.
    RomBinding b = e.forcedBinding;
    if (b == RomBinding::Auto) {
      b = RomBinding::WinUsb;
      for (const auto& h : rom.hardwareIds) {
        if (driverStore.count(Lower(h))) b = RomBinding::VendorPackage;
      }
    }
    e.binding = b;
    // The class decides which route can reach the device: the driver's open request accepts only
    // the USB device class, WinUsbInitialize only the WinUSB class.
    const char* guid = b == RomBinding::WinUsb ? kWinUsbClassGuid : kUsbDeviceClassGuid;
    rom.service = b == RomBinding::WinUsb ? "WinUSB" : "QXVCPKG";
    rom.description = b == RomBinding::WinUsb ? "ROM Code Device (WinUSB)" : "ROM Code Device";
    e.nodes.push_back(rom);
    e.interfaces.push_back({guid, PathOf(rom.instanceId, guid), rom.instanceId, e.id});
  }

  void Arrive(DevEntry& e, const PlugOptions& o) {
    // Booting comes first because BuildView reads the mode and IDs that the boot settles.
    e.dev.Boot(o.boot, o.vid, o.pid, o.revision);
    if (o.binding != RomBinding::Auto) e.forcedBinding = o.binding;
    e.present = true;
    ++e.generation;
    e.arrivalOrder = nextArrivalOrder++;
    BuildView(e);
    for (const auto& i : e.interfaces) Emit(true, i);
    // The maximum keeps a window that already ends later from being cut short. With the initial
    // window, an arrival at 1,000,000 us keeps installs pending until 1,200,000.
    pendingUntilUs = std::max(pendingUntilUs, Now() + pendingWindowUs);
  }

  void Leave(DevEntry& e) {
    // An absent device is left alone, so no removal is announced twice. The events are emitted
    // before the interfaces are cleared because they are copied from them.
    if (!e.present) return;
    for (const auto& i : e.interfaces) Emit(false, i);
    e.present = false;
    ++e.generation;
    e.nodes.clear();
    e.interfaces.clear();
    e.dev.PowerLoss();
  }

  // Within one pass a device is handled in the order injected unplug, scheduled leave, scheduled
  // arrival. After a long jump of the clock it can therefore leave and come back in the same call,
  // with the events in that order.
  void ProcessDue() {
    const std::uint64_t now = Now();
    for (auto& [id, e] : devices) {
      // Counted from the moment the faults were set: set at 5,000,000 us with a delay of 300,000,
      // the unplug fires in the first pass at or after 5,300,000.
      if (e.unplugArmed && now >= e.dev.FaultsSetAtUs() + e.dev.Faults().unplugAfterUs) {
        e.unplugArmed = false;  // fires once, whether or not the device is on the bus then
        Leave(e);
        // Cancelling both schedules keeps the device off the bus until it is plugged again.
        e.arrivalScheduled = false;
        e.leaveScheduled = false;
      }
      if (e.leaveScheduled && now >= e.leaveAtUs) {
        e.leaveScheduled = false;
        Leave(e);
      }
      if (e.arrivalScheduled && !e.leaveScheduled && now >= e.arriveAtUs) {
        e.arrivalScheduled = false;
        if (!e.present) Arrive(e, e.arrival);
      }
    }
  }

  // After a transfer: injected unplug and the boot switch.
  void AfterTransfer(DevEntry& e) {
    // An injected unplug ends the matter: the function returns before it looks at a boot switch,
    // and nothing is scheduled to bring the device back.
    if (e.dev.TakeFaultUnplug()) {
      Leave(e);
      e.arrivalScheduled = false;
      e.leaveScheduled = false;
      return;
    }
    const std::uint8_t sw = e.dev.TakeBootSwitch();
    if (sw == 0) return;
    const Timing& t = e.dev.TimingFigures();
    e.leaveScheduled = true;
    // Callers spend the transfer's bus time only afterwards, so that time counts toward the delay.
    // At 10,000 us with delays of 1,000 and 5,000, the device leaves at 11,000 and returns at
    // 16,000.
    e.leaveAtUs = Now() + t.bootSwitchLeaveUs;
    // The fault applies only to a switch into ROM code; the way back to another boot still
    // returns.
    const bool noReturn = e.dev.Faults().noReturnFromBootSwitch && sw == kBootToRomCode;
    e.arrivalScheduled = !noReturn;
    e.arriveAtUs = e.leaveAtUs + t.bootSwitchArriveUs;
    e.arrival = PlugOptions{};
    e.arrival.boot = sw == kBootToRomCode ? BootRequest::RomCode : BootRequest::Auto;
  }

  // Gives null for an unknown id. The pointer stays valid while other devices are added or
  // removed, as std::map does not move its elements.
  DevEntry* Find(DeviceId id) {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
  }
  const DevEntry* Find(DeviceId id) const {
    auto it = devices.find(id);
    return it == devices.end() ? nullptr : &it->second;
  }

  // Sorted by arrival and not by id, so a device that is plugged again moves to the end.
  std::vector<const DevEntry*> PresentInOrder() const {
    std::vector<const DevEntry*> v;
    for (const auto& [id, e] : devices) {
      if (e.present) v.push_back(&e);
    }
    std::sort(v.begin(), v.end(), [](auto a, auto b) { return a->arrivalOrder < b->arrivalOrder; });
    return v;
  }

  // Ignores case, as Windows does for device paths. The result points into the device's own list
  // and is good only under the lock and until that device's view is rebuilt or cleared.
  const DevInterface* FindInterface(const std::string& path) const {
    for (const auto* e : PresentInOrder()) {
      for (const auto& i : e->interfaces) {
        if (EqualNoCase(i.path, path)) return &i;
      }
    }
    return nullptr;
  }

  // A handle on a device path still works: same device generation, interface still there.
  DevEntry* Live(const HandleEntry& h) {
    DevEntry* e = Find(h.device);
    // A device that left and came back can show the very same path, so the generation is what
    // tells an old handle from a new one.
    if (!e || !e->present || e->generation != h.generation) return nullptr;
    for (const auto& i : e->interfaces) {
      if (EqualNoCase(i.path, h.path)) return e;
    }
    return nullptr;
  }

  // Recognised by file name alone; the folder and the name of the service play no part.
  bool IsVendorDriverBinary(const std::string& path) const {
    const std::string n = Lower(FileName(path));
    return n == "qxvc.sys" || n == "qxvc64.sys";
  }

  // The control device exists exactly while this is true, whichever service runs the driver.
  bool DriverRunning() const {
    for (const auto& [n, s] : services) {
      if (s.running && IsVendorDriverBinary(s.config.binaryPath)) return true;
    }
    return false;
  }

  std::uint32_t ControlHandles() const {
    std::uint32_t n = 0;
    for (const auto& [id, h] : handles) n += h.kind == HandleKind::Control;
    return n;
  }

  // Called after every step that can meet the last condition: closing a handle, stopping and
  // deleting. Any Svc pointer for this key may dangle afterwards.
  void MaybeDropService(const std::string& key) {
    auto it = services.find(key);
    if (it != services.end() && it->second.marked && !it->second.running && it->second.handles == 0) services.erase(it);
  }

  // Sets err on every path, so callers can return it as it is when the result is null.
  Svc* ServiceOf(HandleId h, std::uint32_t& err) {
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
};

namespace {

// Locks the bench, runs what fell due, and on the way out delivers the
// notifications collected meanwhile - outside the lock, so a listener may
// call the bench again.
class Guard {
 public:
  explicit Guard(Bench::Impl& impl) : impl_(impl), lock_(impl.mu) { impl_.ProcessDue(); }
  ~Guard() {
    std::vector<DeviceChange> changes;
    // Events and listeners are both copied out under the lock, so a callback may add or remove
    // listeners without disturbing the loops. A listener that another thread removes at this
    // moment can still receive this batch.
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

}  // namespace

// Without a clock the bench gets a manual one, on which time moves only when told to.
Bench::Bench(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : std::make_shared<ManualClock>()),
                                            impl_(std::make_unique<Impl>()) {
  impl_->clock = clock_;
}

// The pacer thread uses impl_, so it must have ended before the members go; destroying a joinable
// std::thread would also end the program.
Bench::~Bench() { StopPacer(); }

std::uint64_t Bench::NowUs() const { return clock_->NowUs(); }

// A manual clock jumps by the whole amount and the pump follows once, so everything that fell due
// on the way is processed at the final time.
void Bench::AdvanceUs(std::uint64_t us) {
  if (auto* m = dynamic_cast<ManualClock*>(clock_.get())) {
    m->Advance(us);
  } else {
    clock_->Spend(us);
  }
  Pump();
}

void Bench::Pump() { Guard g(*impl_); }

void Bench::StartPacer(std::uint32_t periodMs) {
  std::lock_guard<std::mutex> l(impl_->pacerMu);
  // While a pacer exists a second call changes nothing, not even the period.
  if (impl_->pacer.joinable()) return;
  impl_->pacerStop = false;
  impl_->pacer = std::thread([this, periodMs] {
    std::unique_lock<std::mutex> lk(impl_->pacerMu);
    while (!impl_->pacerStop) {
      impl_->pacerCv.wait_for(lk, std::chrono::milliseconds(periodMs));
      if (impl_->pacerStop) break;
      // pacerMu is let go during Pump, so StopPacer can set the flag while listeners run on this
      // thread.
      lk.unlock();
      Pump();
      lk.lock();
    }
  });
}

// Setting the flag under pacerMu means the thread cannot miss it between its check and its wait.
// The join happens without that lock, which the thread needs to finish. A listener running on the
// pacer thread must not call this, as the thread would join itself.
void Bench::StopPacer() {
  {
    std::lock_guard<std::mutex> l(impl_->pacerMu);
    impl_->pacerStop = true;
  }
  impl_->pacerCv.notify_all();
  if (impl_->pacer.joinable()) impl_->pacer.join();
}

// ---- devices and bus ----

DeviceId Bench::AddDevice(const DeviceOptions& options) {
  // The new device is known but not on the bus; Plug brings it there.
  Guard g(*impl_);
  const DeviceId id = impl_->nextDevice++;
  auto& e = impl_->devices[id];
  e.id = id;
  e.dev.SetOptions(options);
  return id;
}

bool Bench::RemoveDevice(DeviceId id) {
  Guard g(*impl_);
  auto* e = impl_->Find(id);
  if (!e) return false;
  // Leaving first announces the removal. The events hold copies of the paths, so erasing the entry
  // right after does not affect them.
  impl_->Leave(*e);
  impl_->devices.erase(id);
  return true;
}

std::vector<DeviceId> Bench::Devices() const {
  // A plain lock is enough where the answer does not depend on due events; here that is the set of
  // known ids, which plugging does not change.
  std::lock_guard<std::mutex> l(impl_->mu);
  std::vector<DeviceId> v;
  for (const auto& [id, e] : impl_->devices) v.push_back(id);
  return v;
}

bool Bench::Plug(DeviceId id, const PlugOptions& options) {
  Guard g(*impl_);
  auto* e = impl_->Find(id);
  // Refuses an unknown device, one already present and one on its way, for instance in the middle
  // of a boot switch.
  if (!e || e->present || e->arrivalScheduled) return false;
  // Taken over even when it is Auto, so a plug forgets a driver forced earlier and the driver
  // store decides again.
  e->forcedBinding = options.binding;
  if (options.arrivalDelayUs > 0) {
    e->arrivalScheduled = true;
    e->arriveAtUs = impl_->Now() + options.arrivalDelayUs;
    e->arrival = options;
  } else {
    impl_->Arrive(*e, options);
  }
  return true;
}

bool Bench::Unplug(DeviceId id) {
  Guard g(*impl_);
  auto* e = impl_->Find(id);
  if (!e) return false;
  // Read before Leave changes it. A device that is only waiting to arrive counts too, and its
  // arrival is cancelled.
  const bool was = e->present || e->arrivalScheduled;
  impl_->Leave(*e);
  e->arrivalScheduled = false;
  e->leaveScheduled = false;
  return was;
}

std::optional<DeviceStatus> Bench::Status(DeviceId id) const {
  // Although const, this runs due events first, so the answer holds for the present time and
  // listeners may be called on the way out.
  Guard g(*impl_);
  const auto* e = impl_->Find(id);
  if (!e) return std::nullopt;
  DeviceStatus s;
  s.id = id;
  s.present = e->present;
  s.pendingArrival = e->arrivalScheduled;
  const Identification& ident = e->dev.Id();
  s.mode = ident.mode;
  s.vid = ident.vid;
  s.pid = ident.pid;
  s.revision = ident.revision;
  s.bootReason = ident.bootReason;
  s.binding = e->binding;
  s.eraseBusy = e->dev.Flash().Busy(impl_->Now());
  s.transfers = e->dev.TransferCount();
  for (const auto& n : e->nodes) s.instanceIds.push_back(n.instanceId);
  s.interfaces = e->interfaces;
  return s;
}

bool Bench::SetSpeed(DeviceId id, Speed speed) {
  Guard g(*impl_);
  auto* e = impl_->Find(id);
  if (!e) return false;
  DeviceOptions o = e->dev.Options();
  o.speed = speed;
  e->dev.SetOptions(o);
  return true;
}

bool Bench::SetTiming(DeviceId id, const Timing& timing) {
  Guard g(*impl_);
  auto* e = impl_->Find(id);
  if (!e) return false;
  e->dev.SetTiming(timing);
  return true;
}

bool Bench::SetDeviceOptions(DeviceId id, const DeviceOptions& options) {
  Guard g(*impl_);
  auto* e = impl_->Find(id);
  if (!e) return false;
  e->dev.SetOptions(options);
  return true;
}

bool Bench::LoadFlash(DeviceId id, std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  Guard g(*impl_);
  auto* e = impl_->Find(id);
  // The address is compared first so that the subtraction cannot wrap; adding address and size
  // instead could overflow. A load that would pass the end is refused whole.
  if (!e || address > kFlashSize || bytes.size() > kFlashSize - address) return false;
  e->dev.Flash().Load(address, bytes);
  return true;
}

bool Bench::EraseFlashRaw(DeviceId id) {
  Guard g(*impl_);
  auto* e = impl_->Find(id);
  if (!e) return false;
  // Writes the erased state straight into the flash model, with no transfer and no bus time.
  e->dev.Flash().Fill(0xFF);
  return true;
}

std::vector<std::uint8_t> Bench::DumpFlash(DeviceId id, std::uint32_t address, std::uint32_t length) const {
  Guard g(*impl_);
  const auto* e = impl_->Find(id);
  if (!e) return {};
  return e->dev.Flash().Dump(address, length);
}

std::optional<std::uint8_t> Bench::ReadRegister(DeviceId id, std::uint32_t address) const {
  Guard g(*impl_);
  const auto* e = impl_->Find(id);
  if (!e) return std::nullopt;
  return e->dev.Register(address);
}

bool Bench::SetFaults(DeviceId id, const FaultPlan& plan) {
  Guard g(*impl_);
  auto* e = impl_->Find(id);
  if (!e) return false;
  e->dev.SetFaults(plan, impl_->Now());
  // A new plan replaces the earlier timer, and a delay of 0 means no timed unplug.
  e->unplugArmed = plan.unplugAfterUs > 0;
  return true;
}

bool Bench::ClearFaults(DeviceId id) { return SetFaults(id, FaultPlan{}); }

void Bench::SetDriverBusy(bool busy) {
  Guard g(*impl_);
  impl_->driverBusy = busy;
}

TransferOutcome Bench::DeviceControl(DeviceId id, const SetupPacket& setup, const std::vector<std::uint8_t>& out,
                                     Transport transport) {
  TransferOutcome o;
  {
    Guard g(*impl_);
    auto* e = impl_->Find(id);
    if (!e || !e->present) {
      o.status = TransferStatus::Gone;
      return o;
    }
    // The fault and boot-switch checks follow at once under the same lock, so no other call sees
    // the device between the transfer and its consequences.
    o = e->dev.Control(setup, out, transport, impl_->Now());
    impl_->AfterTransfer(*e);
  }
  // Spent after the Guard is gone, so a clock that really waits does not block other callers.
  // Events that fall due in this time run with the next call that takes a Guard.
  clock_->Spend(o.busTimeUs);
  return o;
}

// ---- Windows view ----

std::vector<DevNode> Bench::DevNodes() const {
  Guard g(*impl_);
  // The list opens with a fixed root, host controller and hub, followed by the devices in order of
  // arrival, each parent before its child.
  std::vector<DevNode> v;
  DevNode root;
  root.instanceId = "HTREE\\ROOT\\0";  // the root node carries no hardware IDs
  v.push_back(root);
  DevNode hc;
  hc.instanceId = "PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10\\3&11583659&0&A0";
  hc.hardwareIds = {"PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000&REV_10", "PCI\\VEN_8086&DEV_A36D&SUBSYS_00000000",
                    "PCI\\VEN_8086&DEV_A36D&CC_0C0330", "PCI\\VEN_8086&DEV_A36D&CC_0C03"};
  hc.description = "USB xHCI Compliant Host Controller";
  hc.service = "USBXHCI";
  v.push_back(hc);
  DevNode hub;
  hub.instanceId = "USB\\ROOT_HUB30\\4&2A0F6E5B&0&0";
  hub.hardwareIds = {"USB\\ROOT_HUB30&VID8086&PIDA36D&REV0010", "USB\\ROOT_HUB30&VID8086&PIDA36D", "USB\\ROOT_HUB30"};
  hub.description = "USB Root Hub (USB 3.0)";
  hub.service = "USBHUB3";
  v.push_back(hub);
  for (const auto* e : impl_->PresentInOrder()) {
    for (const auto& n : e->nodes) v.push_back(n);
  }
  return v;
}

std::vector<DevInterface> Bench::Interfaces(const std::string& classGuid) const {
  Guard g(*impl_);
  std::vector<DevInterface> v;
  for (const auto* e : impl_->PresentInOrder()) {
    for (const auto& i : e->interfaces) {
      if (EqualNoCase(i.classGuid, classGuid)) v.push_back(i);
    }
  }
  return v;
}

std::optional<DevNode> Bench::NodeOf(const std::string& instanceId) const {
  // DevNodes takes the lock itself; holding it here as well would deadlock, as the mutex is not
  // recursive.
  for (const auto& n : DevNodes()) {
    if (EqualNoCase(n.instanceId, instanceId)) return n;
  }
  return std::nullopt;
}

std::uint32_t Bench::ApplyDriverPackage(const std::string& hardwareId, const std::string& infPath) {
  Guard g(*impl_);
  // Stored even when no present device matches, so that one arriving later with an Auto binding
  // finds it.
  impl_->driverStore[Lower(hardwareId)] = infPath;
  std::uint32_t applied = 0;
  for (auto& [id, e] : impl_->devices) {
    if (!e.present) continue;
    bool match = false;
    for (const auto& n : e.nodes) {
      for (const auto& h : n.hardwareIds) match = match || EqualNoCase(h, hardwareId);
    }
    if (!match) continue;
    ++applied;
    // A match in normal mode is counted in the result but keeps its driver and its open handles;
    // only a device in ROM code restarts.
    if (e.dev.Id().mode != Mode::RomCode) continue;
    // The node restarts with the new driver: its old interface goes, the new one comes.
    for (const auto& i : e.interfaces) impl_->Emit(false, i);
    e.forcedBinding = RomBinding::VendorPackage;
    // Handles opened on the old interface stop working from here on.
    ++e.generation;
    impl_->BuildView(e);
    for (const auto& i : e.interfaces) impl_->Emit(true, i);
  }
  // A package that matched no device leaves the pending window as it was.
  if (applied) impl_->pendingUntilUs = std::max(impl_->pendingUntilUs, impl_->Now() + impl_->pendingWindowUs);
  return applied;
}

void Bench::ClearDriverStore() {
  Guard g(*impl_);
  impl_->driverStore.clear();
}

bool Bench::InstallsPending() const {
  Guard g(*impl_);
  // At the exact end of the window nothing is pending any more.
  return impl_->Now() < impl_->pendingUntilUs;
}

void Bench::SetPendingInstallWindowUs(std::uint64_t us) {
  Guard g(*impl_);
  impl_->pendingWindowUs = us;
}

std::uint32_t Bench::Reenumerate() {
  Guard g(*impl_);
  // Only counts the request. No device moves because of it, apart from events that were due
  // anyway.
  ++impl_->reenumerations;
  return 0;
}

std::uint32_t Bench::ReenumerateCount() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->reenumerations;
}

std::uint64_t Bench::AddListener(std::function<void(const DeviceChange&)> listener) {
  std::lock_guard<std::mutex> l(impl_->mu);
  const std::uint64_t id = impl_->nextListener++;
  impl_->listeners[id] = std::move(listener);
  return id;
}

void Bench::RemoveListener(std::uint64_t id) {
  std::lock_guard<std::mutex> l(impl_->mu);
  impl_->listeners.erase(id);
}

std::vector<DeviceChange> Bench::ChangesSince(std::uint64_t sequence) const {
  Guard g(*impl_);
  std::vector<DeviceChange> v;
  for (const auto& c : impl_->changeLog) {
    // Strictly greater, so a caller passes the last number it has seen and does not get that entry
    // again.
    if (c.sequence > sequence) v.push_back(c);
  }
  return v;
}

// ---- Service Control Manager ----

void Bench::SetScmAccessDenied(bool denied) {
  Guard g(*impl_);
  impl_->scmDenied = denied;
}

void Bench::SetWindows64(bool is64) {
  Guard g(*impl_);
  impl_->windows64 = is64;
}

bool Bench::Windows64() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->windows64;
}

void Bench::SetFileExistsHook(std::function<bool(const std::string&)> hook) {
  Guard g(*impl_);
  // An empty hook brings back the default. ScmStartService calls the hook with the lock held, so
  // it must not call the bench.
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
    // A service marked for deletion still occupies its name until its last handle is closed and it
    // has stopped.
    return {it->second.marked ? winerr::kServiceMarkedForDelete : winerr::kServiceExists, 0};
  }
  Impl::Svc s;
  s.config = config;
  if (s.config.displayName.empty()) s.config.displayName = config.name;
  // The handle returned below is the first one counted.
  s.handles = 1;
  impl_->services[key] = s;
  const HandleId h = impl_->nextHandle++;
  Impl::HandleEntry he;
  he.kind = Impl::HandleKind::Service;
  he.service = key;
  impl_->handles[h] = he;
  return {winerr::kSuccess, h};
}

OpenResult Bench::ScmOpenService(const std::string& name) {
  Guard g(*impl_);
  if (impl_->scmDenied) return {winerr::kAccessDenied, 0};
  const std::string key = Lower(name);
  auto it = impl_->services.find(key);
  if (it == impl_->services.end()) return {winerr::kServiceDoesNotExist, 0};
  // A marked service can still be opened, and each such handle delays its removal further.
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
  // The key is copied because erasing the handle destroys the entry it is read from.
  const std::string key = it->second.service;
  impl_->handles.erase(it);
  auto s = impl_->services.find(key);
  if (s != impl_->services.end() && s->second.handles > 0) --s->second.handles;
  impl_->MaybeDropService(key);
  return winerr::kSuccess;
}

std::uint32_t Bench::ScmStartService(HandleId service) {
  Guard g(*impl_);
  std::uint32_t err;
  Impl::Svc* s = impl_->ServiceOf(service, err);
  if (!s) return err;
  // The order of the checks sets which error a caller sees: a disabled service whose file is
  // missing reports that it is disabled.
  if (s->marked) return winerr::kServiceMarkedForDelete;
  if (s->running) return winerr::kServiceAlreadyRunning;
  if (s->config.startType == kServiceDisabled) return 1058;  // ERROR_SERVICE_DISABLED
  if (!impl_->fileExists(s->config.binaryPath)) return winerr::kFileNotFound;
  const std::string file = Lower(FileName(s->config.binaryPath));
  // With 64-bit Windows, the initial setting, qxvc.sys is refused and qxvc64.sys starts. Other
  // file names are not checked for bitness.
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
  // The driver forgets its held device only when no other running service keeps it loaded.
  if (!impl_->DriverRunning()) impl_->held = false;
  impl_->MaybeDropService(Lower(s->config.name));
  return winerr::kSuccess;
}

std::uint32_t Bench::ScmDeleteService(HandleId service) {
  Guard g(*impl_);
  std::uint32_t err;
  Impl::Svc* s = impl_->ServiceOf(service, err);
  if (!s) return err;
  if (s->marked) return winerr::kServiceMarkedForDelete;
  s->marked = true;
  // The handle used for this call still counts, so the service stays at least until that handle is
  // closed.
  impl_->MaybeDropService(Lower(s->config.name));
  return winerr::kSuccess;
}

std::uint32_t Bench::ScmQueryConfig(HandleId service, ServiceConfig& out) const {
  Guard g(*impl_);
  std::uint32_t err;
  Impl::Svc* s = impl_->ServiceOf(service, err);
  if (!s) return err;
  out = s->config;
  return winerr::kSuccess;
}

ServiceState Bench::Service(const std::string& name) const {
  Guard g(*impl_);
  // An unknown name returns this default state and not an error; no service handle is needed to
  // ask.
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

bool Bench::ControlDeviceExists() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->DriverRunning();
}

// ---- files on device paths ----

bool IsControlDevicePath(const std::string& path) { return EqualNoCase(path, kControlDevicePath); }

OpenResult Bench::OpenPath(const std::string& path, std::uint32_t shareMode) {
  Guard g(*impl_);
  Impl::HandleEntry he;
  he.share = shareMode;
  he.path = path;
  if (IsControlDevicePath(path)) {
    if (!impl_->DriverRunning()) return {winerr::kFileNotFound, 0};
    // Every open asks for read and write access; sharing must allow both ways.
    constexpr std::uint32_t rw = kFileShareRead | kFileShareWrite;
    for (const auto& [id, h] : impl_->handles) {
      if (h.kind != Impl::HandleKind::Control) continue;
      // One open without both share flags makes the control device exclusive: it fails when
      // another handle exists, and later opens fail while it lasts.
      if ((h.share & rw) != rw || (shareMode & rw) != rw) return {winerr::kSharingViolation, 0};
    }
    he.kind = Impl::HandleKind::Control;
  } else {
    const DevInterface* i = impl_->FindInterface(path);
    if (!i) return {winerr::kFileNotFound, 0};
    he.kind = Impl::HandleKind::File;
    he.device = i->device;
    // Ties the handle to this stay of the device on the bus. Interface paths have no sharing
    // check, so several handles may be open on one.
    he.generation = impl_->Find(i->device)->generation;
    he.path = i->path;
  }
  const HandleId h = impl_->nextHandle++;
  impl_->handles[h] = he;
  return {winerr::kSuccess, h};
}

std::uint32_t Bench::CloseHandle(HandleId handle) {
  Guard g(*impl_);
  auto it = impl_->handles.find(handle);
  // Service handles are refused here and must go through ScmCloseHandle, which also keeps the
  // service's handle count right.
  if (it == impl_->handles.end() || it->second.kind == Impl::HandleKind::Service) return winerr::kInvalidHandle;
  impl_->handles.erase(it);
  return winerr::kSuccess;
}

bool Bench::IsOpen(HandleId handle) const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->handles.count(handle) != 0;
}

IoctlResult Bench::DriverIoControl(const IoctlRequest& request) {
  IoctlResult r;
  std::uint64_t spend = 0;
  {
    Guard g(*impl_);
    auto it = impl_->handles.find(request.handle);
    // Every request needs a control handle. The early returns in this block leave without spending
    // bus time.
    if (it == impl_->handles.end() || it->second.kind != Impl::HandleKind::Control) {
      r.error = winerr::kInvalidHandle;
      return r;
    }
    switch (request.code) {
      case kIoctlOpenDevice: {
        const auto& in = request.input;
        // The input must be a UTF-16 path with its terminator: an even size, at least one
        // character and two zero bytes at the end.
        if (in.size() < 4 || in.size() % 2 != 0 || in[in.size() - 1] != 0 || in[in.size() - 2] != 0) {
          r.error = winerr::kInvalidParameter;
          return r;
        }
        std::string path;
        // Stops before the terminator: the bytes 61 00 00 00 give "a". A zero inside the path or a
        // character above 0x7F is reported as a path that does not exist.
        for (std::size_t k = 0; k + 2 < in.size(); k += 2) {
          const unsigned ch = in[k] | (in[k + 1] << 8);
          if (ch == 0 || ch > 0x7F) {
            r.error = winerr::kFileNotFound;
            return r;
          }
          path.push_back(static_cast<char>(ch));
        }
        if (path.rfind("\\??\\", 0) != 0) {
          r.error = winerr::kBadPathname;  // a Win32 \\?\ path is no object-manager name
          return r;
        }
        const DevInterface* i = impl_->FindInterface("\\\\?\\" + path.substr(4));
        if (!i || !EqualNoCase(i->classGuid, kUsbDeviceClassGuid)) {
          r.error = winerr::kFileNotFound;
          return r;
        }
        impl_->held = true;
        impl_->heldDevice = i->device;
        // Remembered so that a device which leaves and returns has to be opened again before
        // vendor requests reach it.
        impl_->heldGeneration = impl_->Find(i->device)->generation;
        return r;
      }
      case kIoctlReleaseDevice:
        if (!impl_->held) {
          r.error = winerr::kNotReady;
          return r;
        }
        impl_->held = false;
        return r;
      case kIoctlBusyQuery:
        if (request.outputSize < 1) {
          r.error = winerr::kInsufficientBuffer;
          return r;
        }
        r.output = {static_cast<std::uint8_t>(impl_->driverBusy ? 1 : 0)};
        r.bytesReturned = 1;
        return r;
      case kIoctlVendorRequest: {
        auto rec = DecodeVendorRequest(request.input);
        // The limit of 4096 also means that the later cast of the length to 16 bits loses nothing.
        if (!rec || rec->length > 4096 || rec->direction > 1) {
          r.error = winerr::kInvalidParameter;
          return r;
        }
        // The address is only checked for null; the bytes of a write travel in request.data, whose
        // size must equal the length.
        if (rec->length > 0 && rec->buffer == 0) {
          r.error = winerr::kNoAccess;
          return r;
        }
        const bool out = rec->direction == 1;
        if (out && request.data.size() != rec->length) {
          r.error = winerr::kInvalidParameter;
          return r;
        }
        Impl::DevEntry* e = impl_->held ? impl_->Find(impl_->heldDevice) : nullptr;
        if (!impl_->held) {
          r.error = winerr::kNotReady;
          return r;
        }
        if (!e || !e->present || e->generation != impl_->heldGeneration) {
          r.error = winerr::kDeviceNotConnected;
          return r;
        }
        SetupPacket s;
        // In USB terms both values are vendor requests to the recipient "other"; bit 7 makes 0xC3
        // a read.
        s.bmRequestType = out ? 0x43 : 0xC3;
        s.bRequest = rec->request;
        s.wValue = rec->value;
        s.wIndex = rec->index;
        s.wLength = static_cast<std::uint16_t>(rec->length);
        TransferOutcome o = e->dev.Control(s, out ? request.data : std::vector<std::uint8_t>{}, Transport::Driver,
                                           impl_->Now());
        impl_->AfterTransfer(*e);
        spend = o.busTimeUs;
        r.error = ErrorOfStatus(o.status, winerr::kDeviceNotConnected);
        // Data is handed back only for a read that succeeded.
        if (r.error == winerr::kSuccess && !out) r.data = std::move(o.data);
        break;
      }
      default:
        r.error = winerr::kInvalidFunction;
        return r;
    }
  }
  // Only a vendor request gets here, with the lock already released.
  clock_->Spend(spend);
  return r;
}

OpenResult Bench::WinUsbInitialize(HandleId file) {
  Guard g(*impl_);
  auto it = impl_->handles.find(file);
  if (it == impl_->handles.end() || it->second.kind != Impl::HandleKind::File) return {winerr::kInvalidHandle, 0};
  // Checked before the class, so a vanished device reports kBadCommand and a live one bound to
  // another driver kInvalidFunction.
  if (!impl_->Live(it->second)) return {winerr::kBadCommand, 0};
  const DevInterface* i = impl_->FindInterface(it->second.path);
  if (!i || !EqualNoCase(i->classGuid, kWinUsbClassGuid)) return {winerr::kInvalidFunction, 0};
  // The copy takes over device, generation and path, so the new handle stops working together with
  // the file handle.
  Impl::HandleEntry he = it->second;
  he.kind = Impl::HandleKind::WinUsb;
  he.file = file;
  const HandleId h = impl_->nextHandle++;
  impl_->handles[h] = he;
  return {winerr::kSuccess, h};
}

std::uint32_t Bench::WinUsbFree(HandleId winusb) {
  Guard g(*impl_);
  auto it = impl_->handles.find(winusb);
  if (it == impl_->handles.end() || it->second.kind != Impl::HandleKind::WinUsb) return winerr::kInvalidHandle;
  impl_->handles.erase(it);
  return winerr::kSuccess;
}

ControlResult Bench::WinUsbControlTransfer(HandleId winusb, const SetupPacket& setup,
                                           const std::vector<std::uint8_t>& out) {
  ControlResult r;
  std::uint64_t spend = 0;
  {
    Guard g(*impl_);
    auto it = impl_->handles.find(winusb);
    // The file handle must still be open as well: closing it disables the WinUSB handle made from
    // it, which remains in the table until it is freed.
    if (it == impl_->handles.end() || it->second.kind != Impl::HandleKind::WinUsb ||
        !impl_->handles.count(it->second.file)) {
      r.error = winerr::kInvalidHandle;
      return r;
    }
    const bool hostToDevice = (setup.bmRequestType & 0x80) == 0;
    // A write must bring exactly wLength bytes. For a read the contents of out are not checked.
    if (setup.wLength > 4096 || (hostToDevice && out.size() != setup.wLength)) {
      r.error = winerr::kInvalidParameter;
      return r;
    }
    Impl::DevEntry* e = impl_->Live(it->second);
    if (!e) {
      r.error = winerr::kBadCommand;
      return r;
    }
    TransferOutcome o = e->dev.Control(setup, out, Transport::WinUsb, impl_->Now());
    impl_->AfterTransfer(*e);
    spend = o.busTimeUs;
    r.error = ErrorOfStatus(o.status, winerr::kBadCommand);
    if (r.error == winerr::kSuccess) {
      // A read reports what the device returned, which may be less than wLength.
      r.transferred = hostToDevice ? setup.wLength : static_cast<std::uint32_t>(o.data.size());
      r.data = std::move(o.data);
    }
  }
  clock_->Spend(spend);
  return r;
}

ControlResult Bench::WinUsbGetDescriptor(HandleId winusb, std::uint8_t type, std::uint8_t index,
                                         std::uint16_t language, std::uint32_t bufferLength) {
  // Builds the standard GET_DESCRIPTOR request: type 3 with index 1 gives wValue 0x0301.
  SetupPacket s;
  s.bmRequestType = 0x80;
  s.bRequest = 6;
  s.wValue = static_cast<std::uint16_t>((type << 8) | index);
  s.wIndex = language;
  // The limit keeps the cast from wrapping, as 0x10000 would become 0. WinUsbControlTransfer still
  // refuses lengths above 4096.
  s.wLength = static_cast<std::uint16_t>(std::min<std::uint32_t>(bufferLength, 0xFFFF));
  return WinUsbControlTransfer(winusb, s, {});
}

}  // namespace vk::bench
