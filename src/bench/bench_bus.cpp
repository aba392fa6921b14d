// The bus: devices added, plugged and unplugged, their flash and faults, timed
// arrivals and leaves, and the clock and pacer that drive them.
#include "bench/bench.h"

#include "bench/bench_impl.h"

namespace vk::bench {

// Queues one change for the listeners and logs the same copy under the next sequence number. The
// log is capped at kChangeLogMax by dropping its oldest entry, so a reader that falls far behind
// misses the earliest changes; the outbox is not trimmed here.
void Bench::Impl::Emit(bool arrival, const DevInterface& i) {
  DeviceChange c;
  c.sequence = nextSequence++;
  c.arrival = arrival;
  c.classGuid = i.classGuid;
  c.path = i.path;
  c.device = i.device;
  outbox.push_back(c);
  changeLog.push_back(c);
  if (changeLog.size() > kChangeLogMax) changeLog.pop_front();
}

// Boots the device and announces its interfaces. BuildView must run before the Emit loop, which
// walks the interface list it fills.
void Bench::Impl::Arrive(DevEntry& e, const PlugOptions& o) {
  e.dev.Boot(o.boot, o.vid, o.pid, o.revision);
  // Auto keeps the binding already in force, so a device returning from a boot switch, whose
  // options are defaulted, keeps the one given to Plug.
  if (o.binding != RomBinding::Auto) e.forcedBinding = o.binding;
  e.present = true;
  ++e.generation;
  e.arrivalOrder = nextArrivalOrder++;
  BuildView(e);
  for (const auto& i : e.interfaces) Emit(true, i);
  // The window only ever grows: if it already runs to 1000, an arrival at 300 with a window of 200
  // leaves it at 1000.
  pendingUntilUs = std::max(pendingUntilUs, Now() + pendingWindowUs);
}

// Does nothing for a device that is off the bus, so callers need not check first and no departure
// is announced twice.
void Bench::Impl::Leave(DevEntry& e) {
  if (!e.present) return;
  // Must come before the clear below, since the notices are built from these entries.
  for (const auto& i : e.interfaces) Emit(false, i);
  e.present = false;
  ++e.generation;
  e.nodes.clear();
  e.interfaces.clear();
  e.dev.PowerLoss();
}

// Runs what is due, in a fixed order per device: fault unplug, leave, arrival. After a long clock
// jump one call can do both halves of a boot switch: with leave at 100, arrival at 150 and the
// clock at 200, the device leaves and boots again here.
void Bench::Impl::ProcessDue() {
  const std::uint64_t now = Now();
  for (auto& [id, e] : devices) {
    if (e.unplugArmed && now >= e.dev.FaultsSetAtUs() + e.dev.Faults().unplugAfterUs) {
      e.unplugArmed = false;  // fires once, whether or not the device is on the bus then
      Leave(e);
      // The fault also cancels a boot switch or delayed plug under way, so the device stays off
      // until it is plugged again.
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
void Bench::Impl::AfterTransfer(DevEntry& e) {
  // A fault unplug outranks the boot switch: returning here schedules no comeback.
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
  // Both times chain from now: at 1000, with a leave delay of 200 and an arrive delay of 300, the
  // device leaves at 1200 and returns at 1500.
  e.leaveAtUs = Now() + t.bootSwitchLeaveUs;
  // Applies only to a switch into ROM code; the device still leaves, but no arrival is scheduled.
  const bool noReturn = e.dev.Faults().noReturnFromBootSwitch && sw == kBootToRomCode;
  e.arrivalScheduled = !noReturn;
  e.arriveAtUs = e.leaveAtUs + t.bootSwitchArriveUs;
  e.arrival = PlugOptions{};
  e.arrival.boot = sw == kBootToRomCode ? BootRequest::RomCode : BootRequest::Auto;
}

// The pointers refer to entries in the device table, so use them only while the bench lock is
// held. A device that leaves and returns moves to the end.
std::vector<const Bench::Impl::DevEntry*> Bench::Impl::PresentInOrder() const {
  std::vector<const DevEntry*> v;
  for (const auto& [id, e] : devices) {
    if (e.present) v.push_back(&e);
  }
  std::sort(v.begin(), v.end(), [](auto a, auto b) { return a->arrivalOrder < b->arrivalOrder; });
  return v;
}

Bench::Bench(std::shared_ptr<Clock> clock) : clock_(clock ? std::move(clock) : std::make_shared<ManualClock>()),
                                            impl_(std::make_unique<Impl>()) {
  // Taken from the member because the parameter may have been moved from.
  impl_->clock = clock_;
}

Bench::~Bench() { StopPacer(); }

std::uint64_t Bench::NowUs() const { return clock_->NowUs(); }

// Due events run once, after the whole step, and see the final time rather than their own due
// times.
void Bench::AdvanceUs(std::uint64_t us) {
  if (auto* m = dynamic_cast<ManualClock*>(clock_.get())) {
    m->Advance(us);
  } else {
    clock_->Spend(us);
  }
  Pump();
}

// The empty body is deliberate: the Guard's own construction and destruction do the work.
void Bench::Pump() { Guard g(*impl_); }

void Bench::StartPacer(std::uint32_t periodMs) {
  std::lock_guard<std::mutex> l(impl_->pacerMu);
  // A pacer that is already running keeps its old period; stop it first to change it.
  if (impl_->pacer.joinable()) return;
  impl_->pacerStop = false;
  impl_->pacer = std::thread([this, periodMs] {
    std::unique_lock<std::mutex> lk(impl_->pacerMu);
    while (!impl_->pacerStop) {
      impl_->pacerCv.wait_for(lk, std::chrono::milliseconds(periodMs));
      if (impl_->pacerStop) break;
      // Unlocked while pumping, so StopPacer can set the flag without waiting for the pump to
      // finish.
      lk.unlock();
      Pump();
      lk.lock();
    }
  });
}

void Bench::StopPacer() {
  {
    std::lock_guard<std::mutex> l(impl_->pacerMu);
    impl_->pacerStop = true;
  }
  impl_->pacerCv.notify_all();
  // Joined without pacerMu, which the loop needs to retake before it can see the flag and end.
  if (impl_->pacer.joinable()) impl_->pacer.join();
}

DeviceId Bench::AddDevice(const DeviceOptions& options) {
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
  // Leaving first announces the departures while the entry still exists.
  impl_->Leave(*e);
  impl_->devices.erase(id);
  return true;
}

std::vector<DeviceId> Bench::Devices() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  std::vector<DeviceId> v;
  for (const auto& [id, e] : impl_->devices) v.push_back(id);
  return v;
}

bool Bench::Unplug(DeviceId id) {
  Guard g(*impl_);
  auto* e = impl_->Find(id);
  if (!e) return false;
  // Read before Leave changes it. Cancelling a delayed plug counts as success too.
  const bool was = e->present || e->arrivalScheduled;
  impl_->Leave(*e);
  e->arrivalScheduled = false;
  e->leaveScheduled = false;
  return was;
}

std::optional<DeviceStatus> Bench::Status(DeviceId id) const {
  Guard g(*impl_);
  const auto* e = impl_->Find(id);
  if (!e) return std::nullopt;
  DeviceStatus s;
  s.id = id;
  s.present = e->present;
  // Also true while the device is still on the bus, between a boot switch request and its leave.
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

bool Bench::LoadFlash(DeviceId id, std::uint32_t address, const std::vector<std::uint8_t>& bytes) {
  Guard g(*impl_);
  auto* e = impl_->Find(id);
  // The address is checked first so the subtraction cannot wrap. An empty load exactly at
  // kFlashSize passes.
  if (!e || address > kFlashSize || bytes.size() > kFlashSize - address) return false;
  e->dev.Flash().Load(address, bytes);
  return true;
}

bool Bench::EraseFlashRaw(DeviceId id) {
  Guard g(*impl_);
  auto* e = impl_->Find(id);
  if (!e) return false;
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
  // Zero means no timed unplug. The delay counts from this call, so setting a plan again restarts
  // it.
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
    o = e->dev.Control(setup, out, transport, impl_->Now());
    o.busTimeUs = impl_->Schedule(*e, o.busTimeUs, setup.wLength);
    impl_->AfterTransfer(*e);
  }
  clock_->Spend(o.busTimeUs);
  return o;
}

}  // namespace vk::bench
