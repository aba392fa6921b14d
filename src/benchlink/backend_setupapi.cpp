// The bench backend's SetupAPI and configuration manager calls: enumeration
// sets with the two-call size handshakes, ERROR_NO_MORE_ITEMS at the end, the
// size fields checked as SetupAPI checks them, device nodes and driver updates.
#include "benchlink/bench_backend.h"

#include <algorithm>
#include <charconv>
#include <cstddef>
#include <cstring>

#include "bench/text_util.h"
#include "platform/devapi/setupapi_replies.h"
#include "platform/os/os.h"

namespace vk::benchlink {

// ---- SetupAPI ----

HDEVINFO BenchBackend::SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR, HWND, DWORD flags) {
  InfoSet set;
  b::BenchPort& bench = bench_();
  const auto nodes = bench.DevNodes();
  if ((flags & DIGCF_ALLCLASSES) != 0) {
    set.nodes = nodes;
  } else if (!classGuid) {
    Fail(ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  } else if ((flags & DIGCF_DEVICEINTERFACE) != 0) {
    set.interfaces = bench.Interfaces(GuidText(*classGuid));
    for (const auto& i : set.interfaces) {
      bool have = false;
      for (const auto& n : set.nodes) have = have || n.instanceId == i.instanceId;
      if (have) continue;
      for (const auto& n : nodes) {
        if (n.instanceId == i.instanceId) set.nodes.push_back(n);
      }
    }
  }
  // A setup class (no DIGCF_DEVICEINTERFACE): the bench's nodes belong to no
  // setup class the tool asks for, so the set is empty.
  for (const auto& n : set.nodes) {
    if (n.device != 0 && !set.locations.count(n.device)) set.locations[n.device] = bench.Location(n.device);
  }
  std::lock_guard<std::mutex> l(mu_);
  const std::uint64_t id = nextObject_++;
  sets_[id] = std::move(set);
  t_lastError = ERROR_SUCCESS;
  return ToHandle<HDEVINFO>(id);
}

BOOL BenchBackend::SetupDiEnumDeviceInterfaces(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo, const GUID* classGuid, DWORD index,
                                               PSP_DEVICE_INTERFACE_DATA data) {
  std::lock_guard<std::mutex> l(mu_);
  InfoSet* set = Set(setHandle);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  // The caller sets cbSize before the call. A record that was not prepared, or has another layout,
  // is refused before anything is written to it.
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  if (!classGuid) return Fail(ERROR_INVALID_PARAMETER);
  if (devInfo && devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  const std::string cls = GuidText(*classGuid);
  // Counts the matching interfaces, because index is a position among matches and not in the
  // vector. If entries 0 and 2 match and index is 1, entry 0 raises seen to 1 and entry 2 is
  // returned with Reserved 3.
  DWORD seen = 0;
  for (std::size_t k = 0; k < set->interfaces.size(); ++k) {
    const auto& i = set->interfaces[k];
    if (i.classGuid != cls) continue;
    if (devInfo && (devInfo->DevInst == 0 || devInfo->DevInst > set->nodes.size() ||
                    set->nodes[devInfo->DevInst - 1].instanceId != i.instanceId)) {
      continue;
    }
    if (seen++ != index) continue;
    data->InterfaceClassGuid = *classGuid;
    data->Flags = SPINT_ACTIVE;
    // The position is stored plus one, so that a zeroed record names no interface.
    // SetupDiGetDeviceInterfaceDetailW subtracts the one again.
    data->Reserved = static_cast<ULONG_PTR>(k + 1);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }
  // Running out of matches is the normal end of the caller's enumeration loop, which counts index
  // up from 0 until it sees this code.
  return Fail(ERROR_NO_MORE_ITEMS);
}

BOOL BenchBackend::SetupDiGetDeviceInterfaceDetailW(HDEVINFO setHandle, PSP_DEVICE_INTERFACE_DATA data,
                                                    PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                                    PDWORD requiredSize, PSP_DEVINFO_DATA devInfo) {
  std::lock_guard<std::mutex> l(mu_);
  InfoSet* set = Set(setHandle);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
      data->Reserved > set->interfaces.size()) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  const auto& iface = set->interfaces[data->Reserved - 1];
  if (const DWORD e = platform::ReplyInterfaceDetail(iface.path, detail, detailSize, requiredSize, devInfo)) {
    return Fail(e);
  }
  if (devInfo) FillDevInfo(*set, iface.instanceId, *devInfo);
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

BOOL BenchBackend::SetupDiEnumDeviceInfo(HDEVINFO setHandle, DWORD index, PSP_DEVINFO_DATA devInfo) {
  std::lock_guard<std::mutex> l(mu_);
  InfoSet* set = Set(setHandle);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (!devInfo || devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
  // Nodes are indexed from 0, so an empty set ends the enumeration on the first call.
  if (index >= set->nodes.size()) return Fail(ERROR_NO_MORE_ITEMS);
  // Fills the class, the device instance number and the 1-based position that NodeOf later uses to
  // find this node again.
  FillDevInfo(*set, set->nodes[index].instanceId, *devInfo);
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

BOOL BenchBackend::SetupDiGetDeviceInstanceIdW(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo, PWSTR buffer, DWORD bufferChars,
                                               PDWORD requiredChars) {
  std::lock_guard<std::mutex> l(mu_);
  InfoSet* set = Set(setHandle);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  const b::DevNode* node = NodeOf(*set, devInfo);
  if (!node) return Fail(ERROR_INVALID_PARAMETER);
  if (const DWORD e = platform::ReplyInstanceId(node->instanceId, buffer, bufferChars, requiredChars)) return Fail(e);
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

BOOL BenchBackend::SetupDiGetDeviceRegistryPropertyW(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo, DWORD property,
                                                     PDWORD regType, BYTE* buffer, DWORD bufferSize,
                                                     PDWORD requiredSize) {
  std::lock_guard<std::mutex> l(mu_);
  InfoSet* set = Set(setHandle);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  const b::DevNode* node = NodeOf(*set, devInfo);
  if (!node) return Fail(ERROR_INVALID_PARAMETER);
  if (!buffer && bufferSize != 0) return Fail(ERROR_INVALID_PARAMETER);
  std::vector<std::string> strings;
  DWORD type = REG_MULTI_SZ;
  constexpr DWORD kDeviceDesc = 0x0, kCompatibleIds = 0x2, kService = 0x4, kLocationInformation = 0x0D,
                  kLocationPaths = 0x23;
  switch (property) {
    case SPDRP_HARDWAREID: strings = node->hardwareIds; break;
    case kCompatibleIds: strings = node->compatibleIds; break;
    case kDeviceDesc:
      type = 1;  // REG_SZ
      if (!node->description.empty()) strings = {node->description};
      break;
    case kService:
      type = 1;
      if (!node->service.empty()) strings = {node->service};
      break;
    case kLocationPaths:
    case kLocationInformation: {
      const b::DeviceLocation where = LocationOf(*set, *node);
      const std::string& text = property == kLocationPaths ? where.locationPath : where.locationInformation;
      if (property == kLocationInformation) type = 1;
      if (!text.empty()) strings = {text};
      break;
    }
    default: return Fail(ERROR_INVALID_DATA);
  }
  if (strings.empty()) return Fail(ERROR_INVALID_DATA);  // the node has no such property
  if (const DWORD e = platform::ReplyRegistryStrings(strings, type, regType, buffer, bufferSize, requiredSize)) {
    return Fail(e);
  }
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

// The device's location for its own node; an interface's node (&MI_xx)
// adds the interface.
b::DeviceLocation BenchBackend::LocationOf(const InfoSet& set, const b::DevNode& node) {
  auto it = set.locations.find(node.device);
  if (node.device == 0 || it == set.locations.end()) return {};
  const std::string id = bench::Lower(node.instanceId);
  const auto mi = id.find("&mi_");
  if (mi == std::string::npos || mi + 6 > id.size()) return it->second;
  unsigned number = 0;
  const char* digits = id.data() + mi + 4;
  if (std::from_chars(digits, digits + 2, number, 16).ptr != digits + 2) return it->second;
  return b::InterfaceLocation(it->second, number);
}

BOOL BenchBackend::SetupDiDestroyDeviceInfoList(HDEVINFO setHandle) {
  std::lock_guard<std::mutex> l(mu_);
  // Erasing frees the snapshot. A second destroy finds nothing and fails, and since set numbers
  // are not reused, an old handle cannot reach a newer set.
  if (sets_.erase(FromHandle(setHandle)) == 0) return Fail(ERROR_INVALID_HANDLE);
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

// ---- installing a driver on one node ----
//
// The bench reads no INF: the one INF that DI_ENUMSINGLEINF names, when it
// exists, is a compatible driver of any node; other searches find none.

BOOL BenchBackend::SetupDiGetDeviceInstallParamsW(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo,
                                                  PSP_DEVINSTALL_PARAMS_W params) {
  std::lock_guard<std::mutex> l(mu_);
  InfoSet* set = Set(setHandle);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W)) return Fail(ERROR_INVALID_USER_BUFFER);
  if (!NodeOf(*set, devInfo)) return Fail(ERROR_INVALID_PARAMETER);
  t_lastError = platform::ReplyInstallParams(set->installs[devInfo->Reserved].params, params);
  return TRUE;
}

BOOL BenchBackend::SetupDiSetDeviceInstallParamsW(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo,
                                                  PSP_DEVINSTALL_PARAMS_W params) {
  std::lock_guard<std::mutex> l(mu_);
  InfoSet* set = Set(setHandle);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W)) return Fail(ERROR_INVALID_USER_BUFFER);
  if (!NodeOf(*set, devInfo)) return Fail(ERROR_INVALID_PARAMETER);
  const DWORD kept = platform::KeepInstallParams(*params, set->installs[devInfo->Reserved].params);
  if (kept != ERROR_SUCCESS) return Fail(kept);
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

BOOL BenchBackend::SetupDiBuildDriverInfoList(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo, DWORD driverType) {
  std::wstring single;
  {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(setHandle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (driverType != SPDIT_COMPATDRIVER || !NodeOf(*set, devInfo)) return Fail(ERROR_INVALID_PARAMETER);
    const NodeInstall& n = set->installs[devInfo->Reserved];
    if ((n.params.flags & DI_ENUMSINGLEINF) != 0) single = n.params.driverPath;
  }
  // Checked outside the lock: a file look-up may take its time.
  std::vector<std::string> drivers;
  if (!single.empty() && os::FileExists(single)) drivers.push_back(Narrow(single.c_str()));
  std::lock_guard<std::mutex> l(mu_);
  InfoSet* set = Set(setHandle);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  NodeInstall& n = set->installs[devInfo->Reserved];
  n.drivers = std::move(drivers);
  n.listBuilt = true;
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

BOOL BenchBackend::SetupDiSelectBestCompatDrv(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo) {
  std::lock_guard<std::mutex> l(mu_);
  InfoSet* set = Set(setHandle);
  if (!set) return Fail(ERROR_INVALID_HANDLE);
  if (!NodeOf(*set, devInfo)) return Fail(ERROR_INVALID_PARAMETER);
  NodeInstall& n = set->installs[devInfo->Reserved];
  if (!n.listBuilt || n.drivers.empty()) return Fail(ERROR_NO_COMPAT_DRIVERS);
  n.selected = n.drivers.front();
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

BOOL BenchBackend::DiInstallDevice(HWND, HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo, PSP_DRVINFO_DATA_W driverInfo,
                                   DWORD, BOOL* rebootRequired) {
  std::string hardwareId, inf, port;
  {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(setHandle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    const b::DevNode* node = NodeOf(*set, devInfo);
    // A driver of the caller's own is not modelled: the selected one only.
    if (!node || driverInfo) return Fail(ERROR_INVALID_PARAMETER);
    inf = set->installs[devInfo->Reserved].selected;
    if (inf.empty()) return Fail(ERROR_NO_DRIVER_SELECTED);
    // The package matches the node by its least specific hardware ID, the
    // one without a revision, as the ROM-code package lists it.
    if (!node->hardwareIds.empty()) hardwareId = node->hardwareIds.back();
    port = LocationOf(*set, *node).port;
  }
  if (hardwareId.empty() || port.empty() || bench_().ApplyDriverPackageAt(hardwareId, inf, port) == 0) {
    return Fail(ERROR_NO_SUCH_DEVINST);  // the device has left since the set was taken
  }
  if (rebootRequired) *rebootRequired = FALSE;
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

// ---- configuration manager ----

CONFIGRET BenchBackend::CM_Locate_DevNodeW(PDEVINST devInst, DEVINSTID_W deviceId, ULONG) {
  if (!devInst) return CR_INVALID_POINTER;
  // A null or empty device id asks for the root of the device tree, which has a fixed number and
  // needs no bench query.
  const std::string id = Narrow(deviceId);
  if (id.empty()) {
    *devInst = kRootDevInst;
    return CR_SUCCESS;
  }
  for (const auto& n : bench_().DevNodes()) {
    // The match ignores case, but the number is looked up under the bench's own spelling, so
    // "usb\x" and "USB\X" give the same device instance.
    if (bench::EqualNoCase(id, n.instanceId)) {
      // DevInstOf may add an entry to the map, so mu_ must be held around it.
      std::lock_guard<std::mutex> l(mu_);
      *devInst = DevInstOf(n.instanceId);
      return CR_SUCCESS;
    }
  }
  return CR_NO_SUCH_DEVNODE;
}

CONFIGRET BenchBackend::CM_Reenumerate_DevNode(DEVINST devInst, ULONG) {
  if (devInst == 0) return CR_INVALID_DEVNODE;
  // The root needs no lookup. For other numbers, the device must still be on the bench.
  if (devInst != kRootDevInst) {
    std::string id;
    {
      std::lock_guard<std::mutex> l(mu_);
      // The map runs from instance id to number, so the reverse lookup walks all of it. An unknown
      // number leaves id empty.
      for (const auto& [k, v] : devInsts_) {
        if (v == devInst) id = k;
      }
    }
    bool present = false;
    // Numbers outlive their devices, so a known number is checked against the nodes present now,
    // after mu_ is released.
    for (const auto& n : bench_().DevNodes()) present = present || bench::EqualNoCase(n.instanceId, id);
    if (!present) return CR_NO_SUCH_DEVNODE;
  }
  // The request does not say which node was asked for: devInst decides whether the call is
  // accepted, and the bench then enumerates as a whole.
  return bench_().Reenumerate();
}

DWORD BenchBackend::CMP_WaitNoPendingInstallEvents(DWORD timeoutMs) {
  b::BenchPort& bench = bench_();
  // Every call takes a little bench time, so that a zero time-out poll loop
  // ends on a manual clock too.
  constexpr std::uint64_t kStepUs = 1000;
  std::uint64_t waited = 0;
  // Each round advances the clock, then looks for pending installs, then tests the time-out. A
  // time-out of 0 still gets one step and one look. With 2 ms, waited is 0, 1000 and 2000 at the
  // tests, so it gives up after three steps.
  for (;;) {
    bench.AdvanceUs(kStepUs);
    if (!bench.InstallsPending()) return WAIT_OBJECT_0;
    // The product is taken in 64 bits, since a large millisecond count times 1000 would overflow a
    // DWORD. INFINITE skips the test and waits until the installs are done.
    if (timeoutMs != INFINITE && waited >= std::uint64_t{timeoutMs} * 1000) return WAIT_TIMEOUT;
    waited += kStepUs;
  }
}

BOOL BenchBackend::UpdateDriverForPlugAndPlayDevicesW(HWND, PCWSTR hardwareId, PCWSTR infPath, DWORD,
                                                      BOOL* rebootRequired) {
  if (!hardwareId || !infPath || !*hardwareId) return Fail(ERROR_INVALID_PARAMETER);
  // The INF file is looked for by this process before the bench is told anything, so a missing
  // file changes no device.
  if (!os::FileExists(std::wstring(infPath))) return Fail(ERROR_FILE_NOT_FOUND);
  // A result of 0 is reported as no matching device being present.
  if (bench_().ApplyDriverPackage(Narrow(hardwareId), Narrow(infPath)) == 0) return Fail(ERROR_NO_SUCH_DEVINST);
  // The flag is written on success alone, and a caller that does not care may pass null.
  if (rebootRequired) *rebootRequired = FALSE;
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

}  // namespace vk::benchlink
