// The device manager view: device nodes and interfaces as SetupAPI lists
// them, the driver store, and device-change notifications.
#include "bench/bench.h"

#include "bench/bench_impl.h"

namespace vk::bench {

std::string Bench::Impl::PathOf(const std::string& instanceId, const std::string& guid, const std::string& ref) {
  std::string p = instanceId;
  std::replace(p.begin(), p.end(), '\\', '#');
  return "\\\\?\\" + Lower(p) + "#" + Lower(guid) + ref;
}

// Rebuilds the entry's nodes and interfaces from its current identification, then records the
// resulting binding in `e.binding`. Both lists are cleared first, so it can run again on the same
// entry, but pointers into the old lists are then invalid. It sends no notifications; a caller
// that changes a running device has to emit them around this call, as ApplyPackage does.
void Bench::Impl::BuildView(DevEntry& e) {
  e.nodes.clear();
  e.interfaces.clear();
  const Identification& id = e.dev.Id();
  const std::string base = "USB\\VID_" + Hex4(id.vid) + "&PID_" + Hex4(id.pid);
  const std::string rev = "&REV_" + Hex4(id.revision);
  // The bench's device ID goes into the parent and child instance IDs, so two devices with the
  // same VID and PID still get different ones. For the child, ID 5 gives 0x1A2B3C05.
  const std::string parentInstance = base + "\\5&2B7F3A1C&0&" + std::to_string(e.id);
  const std::string childSuffix = "6&" + Hex8(0x1A2B3C00u + e.id) + "&0&";

  DevNode parent;
  parent.instanceId = parentInstance;
  // Most specific first: the ID with the revision, then the one without it.
  parent.hardwareIds = {base + rev, base};
  parent.compatibleIds = {"USB\\DevClass_00&SubClass_00&Prot_00", "USB\\DevClass_00&SubClass_00", "USB\\DevClass_00",
                          "USB\\COMPOSITE"};
  parent.description = "USB Composite Device";
  parent.service = "usbccgp";
  parent.device = e.id;
  e.nodes.push_back(parent);

  // A normal-mode device shows the composite parent's own interface and an audio child, and
  // returns before any ROM node is built. Neither the forced binding nor the driver store is
  // consulted here.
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
  // A forced binding wins outright; the driver store is consulted only for Auto.
  RomBinding b = e.forcedBinding;
  if (b == RomBinding::Auto) {
    b = RomBinding::WinUsb;
    // Either hardware ID of the ROM node is enough, with or without the revision. The store's keys
    // are lower case, so the lookup has to lower the ID as well.
    for (const auto& h : rom.hardwareIds) {
      if (driverStore.count(Lower(h))) b = RomBinding::VendorPackage;
    }
  }
  e.binding = b;
  // The binding picks the interface class as well as the service name. WinUsbInitialize accepts
  // only the WinUSB class, so a node on the vendor package cannot be opened through it.
  const char* guid = b == RomBinding::WinUsb ? kWinUsbClassGuid : kUsbDeviceClassGuid;
  rom.service = b == RomBinding::WinUsb ? "WinUSB" : "QXVCPKG";
  rom.description = b == RomBinding::WinUsb ? "ROM Code Device (WinUSB)" : "ROM Code Device";
  e.nodes.push_back(rom);
  e.interfaces.push_back({guid, PathOf(rom.instanceId, guid), rom.instanceId, e.id});
}

// Searches present devices only. The pointer leads into an entry's own list and dies with the next
// BuildView of that entry, so use it under the same guard.
const DevInterface* Bench::Impl::FindInterface(const std::string& path) const {
  for (const auto* e : PresentInOrder()) {
    for (const auto& i : e->interfaces) {
      if (EqualNoCase(i.path, path)) return &i;
    }
  }
  return nullptr;
}

// Lists three fixed nodes (root, host controller, root hub) and then the nodes of the present
// devices. These are copies, so the result stays valid after the guard is released.
std::vector<DevNode> Bench::DevNodes() const {
  Guard g(*impl_);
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

// Takes no guard of its own, because DevNodes takes one while it copies the list.
std::optional<DevNode> Bench::NodeOf(const std::string& instanceId) const {
  for (const auto& n : DevNodes()) {
    if (EqualNoCase(n.instanceId, instanceId)) return n;
  }
  return std::nullopt;
}

std::uint32_t Bench::ApplyDriverPackage(const std::string& hardwareId, const std::string& infPath) {
  Guard g(*impl_);
  return impl_->ApplyPackage(hardwareId, infPath, nullptr);
}

std::uint32_t Bench::ApplyDriverPackageAt(const std::string& hardwareId, const std::string& infPath,
                                          const std::string& port) {
  Guard g(*impl_);
  // An empty port is no wildcard: nothing is installed or stored. ApplyDriverPackage is the call
  // for all ports.
  if (port.empty()) return 0;
  return impl_->ApplyPackage(hardwareId, infPath, &port);
}

// Collects the matching present devices, stores the package, then restarts the ROM-code devices
// that do not run it yet. A null `port` means any port, and then the package is stored even with
// no match, so that a later BuildView can pick it up. The result counts matching devices,
// including those left as they were.
std::uint32_t Bench::Impl::ApplyPackage(const std::string& hardwareId, const std::string& infPath,
                                        const std::string* port) {
  // Any node of the device may match, the composite parent included.
  const auto lists = [&](const DevEntry& e) {
    for (const auto& n : e.nodes) {
      for (const auto& h : n.hardwareIds) {
        if (EqualNoCase(h, hardwareId)) return true;
      }
    }
    return false;
  };
  std::vector<DevEntry*> targets;
  for (auto& [id, e] : devices) {
    if (e.present && (!port || e.port == *port) && lists(e)) targets.push_back(&e);
  }
  // One device's install that found nothing leaves the store as it was.
  if (port && targets.empty()) return 0;
  driverStore[Lower(hardwareId)] = infPath;
  for (DevEntry* t : targets) {
    DevEntry& e = *t;
    // A normal-mode device has no ROM node to rebind; it still counts in the result.
    if (e.dev.Id().mode != Mode::RomCode) continue;
    // A node that runs the package already is no better matched by it and is
    // left running: another slot's device in the middle of its burn.
    if (e.forcedBinding == RomBinding::VendorPackage) continue;
    // The node restarts with the new driver: its old interface goes, the new one comes.
    for (const auto& i : e.interfaces) Emit(false, i);
    // Has to be set before BuildView, which reads it. Forcing the binding also covers a match on
    // the parent's hardware ID, which the Auto lookup over the ROM node's IDs would not find.
    e.forcedBinding = RomBinding::VendorPackage;
    ++e.generation;
    BuildView(e);
    for (const auto& i : e.interfaces) Emit(true, i);
  }
  const auto applied = static_cast<std::uint32_t>(targets.size());
  // The deadline only moves later: with one at 9000 us, an install at 2000 us with a 5000 us
  // window leaves it at 9000.
  if (applied) pendingUntilUs = std::max(pendingUntilUs, Now() + pendingWindowUs);
  return applied;
}

// Rebuilds no view. Devices that ApplyPackage switched keep their forced binding.
void Bench::ClearDriverStore() {
  Guard g(*impl_);
  impl_->driverStore.clear();
}

bool Bench::InstallsPending() const {
  Guard g(*impl_);
  return impl_->Now() < impl_->pendingUntilUs;
}

// Applies to later installs; a deadline already set stays.
void Bench::SetPendingInstallWindowUs(std::uint64_t us) {
  Guard g(*impl_);
  impl_->pendingWindowUs = us;
}

// Only counts the request; no view is rebuilt here.
std::uint32_t Bench::Reenumerate() {
  Guard g(*impl_);
  ++impl_->reenumerations;
  return 0;
}

std::uint32_t Bench::ReenumerateCount() const {
  std::lock_guard<std::mutex> l(impl_->mu);
  return impl_->reenumerations;
}

// IDs count up, so the ID of a removed listener is not handed out again. Earlier changes are not
// replayed here; ChangesSince returns them from the log.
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

// Strictly after `sequence`: a caller passes the last number it has seen, so 2 returns 3 and
// later.
std::vector<DeviceChange> Bench::ChangesSince(std::uint64_t sequence) const {
  Guard g(*impl_);
  std::vector<DeviceChange> v;
  for (const auto& c : impl_->changeLog) {
    if (c.sequence > sequence) v.push_back(c);
  }
  return v;
}

}  // namespace vk::bench
