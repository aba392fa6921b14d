// The USB backend of the device API table. Enumeration sets are snapshots of
// the bus (usb_view.cpp) with SetupAPI's size handshakes; the vendor command
// driver is this backend itself: its service lives in this process (nothing
// to install on Linux), its control device carries each request record as a
// control transfer on the device the open request named; WinUSB calls are
// control transfers on a device opened by its interface path.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/devapi/setupapi_replies.h"
#include "platform/os/os.h"
#include "usblink/devapi_usb.h"
#include "usblink/usb_view.h"
#include "wire/vendor_record.h"
#include "wire/win_codes.h"

namespace vk::usblink {

namespace {

// Last-error slot behind GetLastError, one per thread as on Windows. The watcher thread therefore
// cannot overwrite the code that a caller is about to read.
thread_local DWORD t_lastError = 0;

// Records the code and returns FALSE, so a BOOL method can fail in one statement. Methods that
// return a handle or null call it first and then return their own failure value.
BOOL Fail(DWORD error) {
  t_lastError = error;
  return FALSE;
}

// Success also clears the slot, so a code left by an earlier failure is not read after a call that
// worked.
BOOL Ok() {
  t_lastError = ERROR_SUCCESS;
  return TRUE;
}

constexpr DWORD kSpdrpDeviceDesc = 0x0;
constexpr DWORD kSpdrpCompatibleIds = 0x2;
constexpr DWORD kSpdrpService = 0x4;
constexpr DWORD kSpdrpLocationPaths = 0x23;
constexpr DWORD kRegSz = 1;
constexpr unsigned kTransferTimeoutMs = 5000;
constexpr const char* kControlDevice = "\\\\.\\QX_VENDER_CMD";
constexpr DEVINST kRootDevInst = 1;

std::string Narrow(PCWSTR s) { return s ? os::ToUtf8(std::wstring(s)) : std::string(); }

// Copies the GUID into the wire layout to get its text form. Classes are compared as text
// throughout, because the bus view holds them as strings.
std::string GuidText(const GUID& g) {
  wire::Guid w{static_cast<std::uint32_t>(g.Data1), g.Data2, g.Data3, {}};
  for (int i = 0; i < 8; ++i) w.data4[i] = g.Data4[i];
  const auto t = wire::GuidText(w);
  return std::string(t.data(), t.size());
}

// What a USB error is in Windows' words, as the driver and WinUSB report it.
DWORD ErrorOfUsb(int e) {
  switch (e) {
    case kUsbErrorAccess: return ERROR_ACCESS_DENIED;
    case kUsbErrorNoDevice:
    case kUsbErrorNotFound: return ERROR_DEVICE_NOT_CONNECTED;
    case kUsbErrorTimeout: return ERROR_SEM_TIMEOUT;
    default: return ERROR_GEN_FAILURE;  // a stall or a bus error
  }
}

// Handles given to callers are plain numbers dressed as pointers. They are looked up in the maps
// and must not be dereferenced.
template <class H>
H ToHandle(std::uint64_t id) {
  return reinterpret_cast<H>(static_cast<std::uintptr_t>(id));
}
template <class H>
std::uint64_t FromHandle(H h) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
}

// State for the whole emulated API. Public calls find their object by id under mu_, copy out what
// they need, and drop the lock before they look at the bus, open a device or run a transfer, so a
// slow device does not hold up other callers. Info sets are snapshots taken once; device handles
// and services live in tables until closed or deleted. Notifications come from comparing two looks
// at the bus, made by the watcher thread or by a direct PollDeviceChanges call.
class UsbBackend final : public UsbDeviceApi {
 public:
  UsbBackend(UsbHost& host, bool watch) : host_(host), watch_(watch) {}
  ~UsbBackend() override {
    {
      // stop_ changes under mu_ so the watcher cannot test it, miss the change and then sleep
      // through the wake-up. The join must come after the lock is released, because the watcher
      // needs mu_ to leave its wait.
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (watcher_.joinable()) watcher_.join();
  }

  // ---- SetupAPI ----
  HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR, HWND, DWORD flags) override {
    InfoSet set;
    // The bus is read before mu_ is taken, since View may open devices.
    UsbView view = View();
    // DIGCF_ALLCLASSES wins over the other arguments: it takes every node and no interfaces, and a
    // null class GUID is accepted only with it.
    if ((flags & DIGCF_ALLCLASSES) != 0) {
      set.nodes = view.nodes;
    } else if (!classGuid) {
      Fail(ERROR_INVALID_PARAMETER);
      return reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE);
    } else if ((flags & DIGCF_DEVICEINTERFACE) != 0) {
      const std::string cls = GuidText(*classGuid);
      for (const auto& i : view.interfaces) {
        if (!SameText(i.classGuid, cls)) continue;
        set.interfaces.push_back(i);
        // The nodes that own the matching interfaces go into the set too, so SetupDiEnumDeviceInfo
        // and the detail call can describe them.
        for (const auto& n : view.nodes) {
          if (n.instanceId == i.instanceId) set.nodes.push_back(n);
        }
      }
    }
    // The device list moves into the set together with its nodes, because a node refers to its
    // device by index. DiInstallDevice resolves that index against this snapshot, not against a
    // newer look at the bus.
    set.devices = std::move(view.devices);
    std::lock_guard<std::mutex> l(mu_);
    const std::uint64_t id = next_++;
    sets_[id] = std::move(set);
    Ok();
    return ToHandle<HDEVINFO>(id);
  }

  BOOL SetupDiEnumDeviceInterfaces(HDEVINFO h, PSP_DEVINFO_DATA devInfo, const GUID* classGuid, DWORD index,
                                   PSP_DEVICE_INTERFACE_DATA data) override {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(h);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (!classGuid) return Fail(ERROR_INVALID_PARAMETER);
    const std::string cls = GuidText(*classGuid);
    // The index counts only interfaces that pass the class and node filters. With classes A, B, A
    // and index 1 for class A, k=0 raises seen to 1, k=1 is skipped, and k=2 matches and stores
    // Reserved 3.
    DWORD seen = 0;
    for (std::size_t k = 0; k < set->interfaces.size(); ++k) {
      const auto& i = set->interfaces[k];
      if (!SameText(i.classGuid, cls)) continue;
      // A given devInfo narrows the list to the interfaces of that node. Reserved holds the node's
      // position plus one, so 0 marks a structure that was never filled in.
      if (devInfo && (devInfo->Reserved == 0 || devInfo->Reserved > set->nodes.size() ||
                      set->nodes[devInfo->Reserved - 1].instanceId != i.instanceId)) {
        continue;
      }
      if (seen++ != index) continue;
      data->InterfaceClassGuid = *classGuid;
      data->Flags = SPINT_ACTIVE;
      // One-based position in the set's interfaces, which SetupDiGetDeviceInterfaceDetailW uses to
      // find the entry again. It means something only together with this same set.
      data->Reserved = static_cast<ULONG_PTR>(k + 1);
      return Ok();
    }
    return Fail(ERROR_NO_MORE_ITEMS);
  }

  BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO h, PSP_DEVICE_INTERFACE_DATA data,
                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                        PDWORD requiredSize, PSP_DEVINFO_DATA devInfo) override {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(h);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
        data->Reserved > set->interfaces.size()) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    const auto& iface = set->interfaces[data->Reserved - 1];
    // The reply helper does the size handshake and returns the error to report. devInfo is filled
    // in only when it returns zero.
    if (const DWORD e = platform::ReplyInterfaceDetail(iface.path, detail, detailSize, requiredSize, devInfo)) {
      return Fail(e);
    }
    if (devInfo) FillDevInfo(*set, iface.instanceId, *devInfo);
    return Ok();
  }

  BOOL SetupDiEnumDeviceInfo(HDEVINFO h, DWORD index, PSP_DEVINFO_DATA devInfo) override {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(h);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!devInfo || devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (index >= set->nodes.size()) return Fail(ERROR_NO_MORE_ITEMS);
    // FillDevInfo writes the one-based node position into Reserved, which the property and install
    // calls then need to find the node.
    FillDevInfo(*set, set->nodes[index].instanceId, *devInfo);
    return Ok();
  }

  BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO h, PSP_DEVINFO_DATA devInfo, PWSTR buffer, DWORD bufferChars,
                                   PDWORD requiredChars) override {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(h);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    const UsbNode* node = NodeOf(*set, devInfo);
    if (!node) return Fail(ERROR_INVALID_PARAMETER);
    if (const DWORD e = platform::ReplyInstanceId(node->instanceId, buffer, bufferChars, requiredChars)) return Fail(e);
    return Ok();
  }

  BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO h, PSP_DEVINFO_DATA devInfo, DWORD property, PDWORD regType,
                                         BYTE* buffer, DWORD bufferSize, PDWORD requiredSize) override {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(h);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    const UsbNode* node = NodeOf(*set, devInfo);
    if (!node) return Fail(ERROR_INVALID_PARAMETER);
    // A null buffer is accepted only with size 0, which is how a caller asks for the required
    // size.
    if (!buffer && bufferSize != 0) return Fail(ERROR_INVALID_PARAMETER);
    std::vector<std::string> strings;
    // The ID and location properties are answered as multi-strings; the description and service
    // cases below switch the type to a single string.
    DWORD type = REG_MULTI_SZ;
    switch (property) {
      case SPDRP_HARDWAREID: strings = node->hardwareIds; break;
      case kSpdrpCompatibleIds: strings = node->compatibleIds; break;
      case kSpdrpLocationPaths: strings = {node->locationPath}; break;
      case kSpdrpDeviceDesc:
        type = kRegSz;
        strings = {node->description};
        break;
      case kSpdrpService:
        type = kRegSz;
        strings = {node->service};
        break;
      default: return Fail(ERROR_INVALID_DATA);
    }
    if (const DWORD e = platform::ReplyRegistryStrings(strings, type, regType, buffer, bufferSize, requiredSize)) {
      return Fail(e);
    }
    return Ok();
  }

  BOOL SetupDiDestroyDeviceInfoList(HDEVINFO h) override {
    std::lock_guard<std::mutex> l(mu_);
    // Erasing the set also ends every position that was handed out from it, along with its install
    // state.
    if (sets_.erase(FromHandle(h)) == 0) return Fail(ERROR_INVALID_HANDLE);
    return Ok();
  }

  // ---- installing a driver on one node: nothing to bind on Linux, so the
  // install checks, as UpdateDriverForPlugAndPlayDevicesW does for every
  // device, that this user can open the device of that node ----
  BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO h, PSP_DEVINFO_DATA devInfo, PSP_DEVINSTALL_PARAMS_W params) override {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(h);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (!NodeOf(*set, devInfo)) return Fail(ERROR_INVALID_PARAMETER);
    // The operator[] creates an empty install record the first time a node is touched, so reading
    // the parameters before setting them is valid. NodeOf has already checked that Reserved names
    // a node.
    platform::ReplyInstallParams(set->installs[devInfo->Reserved].params, params);
    return Ok();
  }
  BOOL SetupDiSetDeviceInstallParamsW(HDEVINFO h, PSP_DEVINFO_DATA devInfo, PSP_DEVINSTALL_PARAMS_W params) override {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(h);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!params || params->cbSize != sizeof(SP_DEVINSTALL_PARAMS_W)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (!NodeOf(*set, devInfo)) return Fail(ERROR_INVALID_PARAMETER);
    const DWORD kept = platform::KeepInstallParams(*params, set->installs[devInfo->Reserved].params);
    if (kept != ERROR_SUCCESS) return Fail(kept);
    return Ok();
  }
  BOOL SetupDiBuildDriverInfoList(HDEVINFO h, PSP_DEVINFO_DATA devInfo, DWORD driverType) override {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(h);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    // Only the compatible-driver list is supported, and only for a given node; a null devInfo
    // fails through NodeOf.
    if (driverType != SPDIT_COMPATDRIVER || !NodeOf(*set, devInfo)) return Fail(ERROR_INVALID_PARAMETER);
    NodeInstall& n = set->installs[devInfo->Reserved];
    // The INF's content is not used on Linux; that it exists is the check.
    n.compatible = (n.params.flags & DI_ENUMSINGLEINF) != 0 && !n.params.driverPath.empty() &&
                   os::FileExists(n.params.driverPath);
    // The list counts as built even when no usable INF was found. The miss shows up later, when
    // SetupDiSelectBestCompatDrv reports that there is no compatible driver.
    n.listBuilt = true;
    return Ok();
  }
  BOOL SetupDiSelectBestCompatDrv(HDEVINFO h, PSP_DEVINFO_DATA devInfo) override {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(h);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!NodeOf(*set, devInfo)) return Fail(ERROR_INVALID_PARAMETER);
    NodeInstall& n = set->installs[devInfo->Reserved];
    // Needs a prior SetupDiBuildDriverInfoList call that found the INF named in the install
    // parameters. Without this step DiInstallDevice refuses the node.
    if (!n.listBuilt || !n.compatible) return Fail(ERROR_NO_COMPAT_DRIVERS);
    n.selected = true;
    return Ok();
  }
  BOOL DiInstallDevice(HWND, HDEVINFO h, PSP_DEVINFO_DATA devInfo, PSP_DRVINFO_DATA_W driverInfo, DWORD,
                       BOOL* rebootRequired) override {
    UsbDeviceInfo device;
    {
      std::lock_guard<std::mutex> l(mu_);
      InfoSet* set = Set(h);
      if (!set) return Fail(ERROR_INVALID_HANDLE);
      const UsbNode* node = NodeOf(*set, devInfo);
      // driverInfo must be null: the install works from the selection made by
      // SetupDiSelectBestCompatDrv and takes no explicit driver.
      if (!node || driverInfo) return Fail(ERROR_INVALID_PARAMETER);
      if (!set->installs[devInfo->Reserved].selected) return Fail(ERROR_NO_DRIVER_SELECTED);
      if (node->device >= set->devices.size()) return Fail(wire::winerr::kNoSuchDevInst);
      // The device is copied out so that the open below runs without mu_. The set may even be
      // destroyed meanwhile without affecting it.
      device = set->devices[node->device];
    }
    // The open is only a test of access. The handle is dropped when the function returns, and a
    // failure is reported as the matching Windows error.
    std::unique_ptr<UsbDeviceHandle> probe;
    if (const int rc = host_.Open(device, probe); rc != 0) return Fail(ErrorOfUsb(rc));
    if (rebootRequired) *rebootRequired = FALSE;
    return Ok();
  }

  // ---- configuration manager: the kernel enumerates by itself ----
  CONFIGRET CM_Locate_DevNodeW(PDEVINST devInst, DEVINSTID_W deviceId, ULONG) override {
    if (!devInst) return CR_INVALID_POINTER;
    // A null or empty ID asks for the root of the device tree, which has its own fixed number.
    const std::string id = Narrow(deviceId);
    if (id.empty()) {
      *devInst = kRootDevInst;
      return CR_SUCCESS;
    }
    // View takes no mu_ itself and may open devices, so it runs first; the lock is needed only for
    // the number table behind DevInstOf.
    const UsbView view = View();
    std::lock_guard<std::mutex> l(mu_);
    for (const auto& n : view.nodes) {
      if (SameText(n.instanceId, id)) {
        *devInst = DevInstOf(n.instanceId);
        return CR_SUCCESS;
      }
    }
    return CR_NO_SUCH_DEVNODE;
  }
  CONFIGRET CM_Reenumerate_DevNode(DEVINST devInst, ULONG) override {
    return devInst == 0 ? CR_INVALID_DEVNODE : CR_SUCCESS;
  }
  // Installs here finish inside the call that makes them, so nothing is ever pending and the wait
  // is over at once, whatever the timeout.
  DWORD CMP_WaitNoPendingInstallEvents(DWORD) override { return WAIT_OBJECT_0; }

  // Applying a driver package on Linux binds nothing: what it must make sure
  // of is that this user can open the device, which a udev rule grants.
  BOOL UpdateDriverForPlugAndPlayDevicesW(HWND, PCWSTR hardwareId, PCWSTR infPath, DWORD,
                                          BOOL* rebootRequired) override {
    if (!hardwareId || !infPath || !*hardwareId) return Fail(ERROR_INVALID_PARAMETER);
    if (!os::FileExists(std::wstring(infPath))) return Fail(ERROR_FILE_NOT_FOUND);
    const std::string wanted = Narrow(hardwareId);
    const UsbView view = View();
    bool matched = false;
    int openError = 0;
    for (const auto& n : view.nodes) {
      bool match = false;
      // A node lists several hardware IDs, and a match on one of them, ignoring case, is enough.
      for (const auto& hw : n.hardwareIds) match = match || SameText(hw, wanted);
      if (!match) continue;
      matched = true;
      std::unique_ptr<UsbDeviceHandle> probe;
      const int rc = host_.Open(view.devices[n.device], probe);
      // The loop goes on after a failed open so that every matching device is tried. One failure
      // makes the whole call fail, and with several the last code is reported.
      if (rc != 0) openError = rc;
    }
    if (!matched) return Fail(wire::winerr::kNoSuchDevInst);
    if (openError != 0) return Fail(ErrorOfUsb(openError));
    if (rebootRequired) *rebootRequired = FALSE;
    return Ok();
  }

  // ---- device and driver paths ----
  HANDLE CreateFileW(PCWSTR path, DWORD, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                     HANDLE) override {
    if (!path) {
      Fail(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    // Devices can only be opened, not created, so every other disposition is refused before the
    // path is looked at.
    if (disposition != OPEN_EXISTING) {
      Fail(ERROR_ACCESS_DENIED);
      return INVALID_HANDLE_VALUE;
    }
    const std::string p = Narrow(path);
    if (SameText(p, kControlDevice)) {
      std::lock_guard<std::mutex> l(mu_);
      // The control device exists only while a service in this backend's table has been started,
      // so callers must create and start the service before this open.
      if (!DriverRunning()) {
        Fail(ERROR_FILE_NOT_FOUND);
        return INVALID_HANDLE_VALUE;
      }
      constexpr DWORD rw = FILE_SHARE_READ | FILE_SHARE_WRITE;
      for (const auto& [id, e] : handles_) {
        // Every opener must share both reading and writing, the new one as well as those already
        // there. If the first handle was opened with share 0, a second open fails even when it
        // offers both itself.
        if (e.kind == Kind::Control && ((e.share & rw) != rw || (share & rw) != rw)) {
          Fail(ERROR_SHARING_VIOLATION);
          return INVALID_HANDLE_VALUE;
        }
      }
      Entry e;
      e.kind = Kind::Control;
      e.share = share;
      return NewHandle(std::move(e));
    }
    UsbDeviceInfo device;
    if (!FindInterface(p, nullptr, device)) {
      Fail(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    std::unique_ptr<UsbDeviceHandle> h;
    // Opened without mu_ held; the lock is taken again only to enter the finished handle in the
    // table.
    const int rc = host_.Open(device, h);
    if (rc != 0) {
      Fail(ErrorOfUsb(rc));
      return INVALID_HANDLE_VALUE;
    }
    std::lock_guard<std::mutex> l(mu_);
    Entry e;
    e.kind = Kind::File;
    e.device = std::shared_ptr<UsbDeviceHandle>(std::move(h));
    return NewHandle(std::move(e));
  }

  BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                       PDWORD returned, LPOVERLAPPED overlapped) override {
    if (device == INVALID_HANDLE_VALUE || !device) return Fail(ERROR_INVALID_HANDLE);
    // As in Win32, a call without an OVERLAPPED must pass somewhere to put the byte count. The
    // request itself always completes before the call returns.
    if (!returned && !overlapped) return Fail(ERROR_INVALID_PARAMETER);
    if ((inSize && !in) || (outSize && !out)) return Fail(wire::winerr::kNoAccess);
    if (returned) *returned = 0;
    std::unique_lock<std::mutex> l(mu_);
    auto it = handles_.find(FromHandle(device));
    // Only handles to the control device take these codes; a file handle on a USB interface path
    // is refused.
    if (it == handles_.end() || it->second.kind != Kind::Control) return Fail(ERROR_INVALID_HANDLE);
    const auto* bytes = static_cast<const std::uint8_t*>(in);
    switch (code) {
      case wire::kIoctlOpenDevice: {
        std::string path;
        // The input must be UTF-16 with at least one character and a closing NUL, so at least 4
        // bytes and an even count. This check also keeps the reads of the last two bytes inside
        // the buffer.
        if (inSize < 4 || inSize % 2 != 0 || bytes[inSize - 1] != 0 || bytes[inSize - 2] != 0) {
          return Fail(ERROR_INVALID_PARAMETER);
        }
        // Reads little-endian code units up to but not including the final NUL. A 12-byte input
        // holds six units, so k runs 0 to 8 and gives five characters. An embedded NUL or a
        // non-ASCII unit cannot name a device here and fails as not found.
        for (DWORD k = 0; k + 2 < inSize; k += 2) {
          const unsigned ch = bytes[k] | (bytes[k + 1] << 8);
          if (ch == 0 || ch > 0x7F) return Fail(ERROR_FILE_NOT_FOUND);
          path.push_back(static_cast<char>(ch));
        }
        if (path.rfind("\\??\\", 0) != 0) return Fail(wire::winerr::kBadPathname);
        // Finding and opening the device touch the bus, so the lock is let go for that time. The
        // iterator into handles_ must not be used after this point.
        l.unlock();
        UsbDeviceInfo found;
        const std::string cls = wire::kUsbDeviceClassGuid;
        if (!FindInterface("\\\\?\\" + path.substr(4), &cls, found)) return Fail(ERROR_FILE_NOT_FOUND);
        std::unique_ptr<UsbDeviceHandle> h;
        const int rc = host_.Open(found, h);
        if (rc != 0) return Fail(ErrorOfUsb(rc));
        l.lock();
        // The new device replaces the held one only after a successful open, so a failed request
        // leaves the earlier device in place. The held device belongs to the driver, not to one
        // control handle.
        held_ = std::shared_ptr<UsbDeviceHandle>(std::move(h));
        return Ok();
      }
      case wire::kIoctlReleaseDevice:
        if (!held_) return Fail(wire::winerr::kNotReady);
        held_.reset();
        return Ok();
      case wire::kIoctlBusyQuery:
        if (outSize < 1) return Fail(ERROR_INSUFFICIENT_BUFFER);
        // Requests do not queue in this backend, so the one-byte answer is a constant 0.
        static_cast<std::uint8_t*>(out)[0] = 0;
        if (returned) *returned = 1;
        return Ok();
      case wire::kIoctlVendorRequest: {
        // The record must have exactly the native size; any other length becomes an empty optional
        // and is refused with the invalid-parameter error below.
        auto rec = inSize == wire::kNativeVendorRequestSize
                       ? wire::DecodeVendorRequest(std::span<const std::uint8_t>(bytes, inSize))
                       : std::nullopt;
        // Bounds the transfer at 4096 bytes, which also makes the later narrowing of the length to
        // 16 bits lossless. Direction may only be 0 (in) or 1 (out).
        if (!rec || rec->length > 4096 || rec->direction > 1) return Fail(ERROR_INVALID_PARAMETER);
        // The record carries the data buffer as an integer address. That works because the driver
        // runs in the caller's own process, and the buffer must stay valid until the call returns.
        auto* data = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(rec->buffer));
        if (rec->length > 0 && !data) return Fail(wire::winerr::kNoAccess);
        if (!held_) return Fail(wire::winerr::kNotReady);
        // This extra reference keeps the device open through the transfer, even if another thread
        // releases or replaces held_ once the lock is gone.
        std::shared_ptr<UsbDeviceHandle> h = held_;
        l.unlock();
        const std::uint8_t type = rec->direction == 1 ? wire::kRequestTypeVendorOut : wire::kRequestTypeVendorIn;
        const int rc = h->Control(type, rec->request, rec->value, rec->index, data,
                                  static_cast<std::uint16_t>(rec->length), kTransferTimeoutMs);
        if (rc < 0) return Fail(ErrorOfUsb(rc));
        return Ok();
      }
      default: return Fail(wire::winerr::kInvalidFunction);
    }
  }

  BOOL CloseHandle(HANDLE handle) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = handles_.find(FromHandle(handle));
    // Service and manager handles share this table but must be closed with CloseServiceHandle, so
    // they are refused here.
    if (it == handles_.end() || it->second.kind == Kind::Service || it->second.kind == Kind::Manager) {
      return Fail(ERROR_INVALID_HANDLE);
    }
    handles_.erase(it);
    return Ok();
  }

  // ---- WinUSB: control transfers on a device opened by its interface path ----
  BOOL WinUsb_Initialize(HANDLE file, WINUSB_INTERFACE_HANDLE* iface) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = handles_.find(FromHandle(file));
    if (!iface || it == handles_.end() || it->second.kind != Kind::File) return Fail(ERROR_INVALID_HANDLE);
    Entry e;
    e.kind = Kind::WinUsb;
    // The WinUSB handle shares the already opened device instead of opening it again, and
    // remembers the file's id so that transfers can check that the file is still open.
    e.device = it->second.device;
    e.file = it->first;
    *iface = ToHandle<WINUSB_INTERFACE_HANDLE>(FromHandle(NewHandle(std::move(e))));
    return Ok();
  }

  BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE iface) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = handles_.find(FromHandle(iface));
    if (it == handles_.end() || it->second.kind != Kind::WinUsb) return Fail(ERROR_INVALID_HANDLE);
    handles_.erase(it);
    return Ok();
  }

  BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE iface, UCHAR type, UCHAR index, USHORT languageId, PUCHAR buffer,
                            ULONG bufferLength, PULONG lengthTransferred) override {
    WINUSB_SETUP_PACKET s{};
    s.RequestType = 0x80;
    s.Request = 6;  // GET_DESCRIPTOR
    // The descriptor type goes in the high byte and the index in the low byte, so type 3 with
    // index 2 gives 0x0302.
    s.Value = static_cast<USHORT>((type << 8) | index);
    s.Index = languageId;
    // The setup packet's length field has 16 bits. A larger buffer is capped instead of wrapping,
    // so 70000 asks for 65535 bytes and not 4464.
    s.Length = static_cast<USHORT>(bufferLength > 0xFFFF ? 0xFFFF : bufferLength);
    return WinUsb_ControlTransfer(iface, s, buffer, bufferLength, lengthTransferred, nullptr);
  }

  BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE iface, WINUSB_SETUP_PACKET setup, PUCHAR buffer,
                              ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED) override {
    std::shared_ptr<UsbDeviceHandle> h;
    {
      std::lock_guard<std::mutex> l(mu_);
      auto it = handles_.find(FromHandle(iface));
      // Closing the file handle makes its WinUSB handles unusable, though their entries stay until
      // WinUsb_Free.
      if (it == handles_.end() || it->second.kind != Kind::WinUsb || !handles_.count(it->second.file)) {
        return Fail(ERROR_INVALID_HANDLE);
      }
      h = it->second.device;
    }
    // The buffer may be larger than the setup length but not smaller, as the transfer uses
    // setup.Length alone. A null buffer is fine for a request without data.
    if (bufferLength < setup.Length || (!buffer && setup.Length)) return Fail(ERROR_INVALID_PARAMETER);
    const int rc = h->Control(setup.RequestType, setup.Request, setup.Value, setup.Index, buffer, setup.Length,
                              kTransferTimeoutMs);
    if (rc < 0) return Fail(ErrorOfUsb(rc));
    if (lengthTransferred) *lengthTransferred = static_cast<ULONG>(rc);
    return Ok();
  }

  // ---- device notifications: the bus is polled for changes ----
  HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) override {
    if (!filter || !recipient) {
      Fail(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
      Fail(ERROR_INVALID_FLAGS);
      return nullptr;
    }
    DEV_BROADCAST_DEVICEINTERFACE_W f;
    // Copies only the fixed part in front of the name, because a caller's filter may end there.
    // The name is not used; registrations match on the class alone.
    std::memcpy(&f, filter, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
    if (f.dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        f.dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
      Fail(ERROR_INVALID_DATA);
      return nullptr;
    }
    const std::set<std::string> now = InterfacePaths();
    std::lock_guard<std::mutex> l(mu_);
    // The first registration sets the baseline, so devices already plugged in are not announced as
    // arrivals. Later registrations leave it alone, or changes not yet delivered to the others
    // would be lost.
    if (notify_.empty()) known_ = now;
    const std::uint64_t id = next_++;
    notify_[id] = Registration{reinterpret_cast<HWND>(recipient), GuidText(f.dbcc_classguid)};
    // The watcher starts with the first registration and then runs until the destructor, even if
    // all registrations are removed.
    if (watch_ && !watcher_.joinable()) watcher_ = std::thread([this] { Watch(); });
    Ok();
    return ToHandle<HDEVNOTIFY>(id);
  }

  BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) override {
    std::lock_guard<std::mutex> l(mu_);
    if (notify_.erase(FromHandle(handle)) == 0) return Fail(ERROR_INVALID_HANDLE);
    return Ok();
  }

  // Compares the current interface paths with the last known ones and posts one message for each
  // changed path and matching registration. With two windows registered for a class, one arrival
  // in that class gives a return value of 2.
  int PollDeviceChanges() override {
    const std::set<std::string> now = InterfacePaths();
    std::vector<std::pair<HWND, WPARAM>> posts;
    {
      std::lock_guard<std::mutex> l(mu_);
      if (notify_.empty()) {
        // With nobody registered the baseline still follows the bus, and nothing is posted.
        known_ = now;
        return 0;
      }
      auto deliver = [&](const std::string& key, WPARAM event) {
        // Keys have the form class|path, so the text before the first bar is the class to compare
        // with the registrations.
        const std::string cls = key.substr(0, key.find('|'));
        for (const auto& [id, r] : notify_) {
          if (SameText(r.classGuid, cls)) posts.emplace_back(r.window, event);
        }
      };
      // Removals are collected before arrivals, so a device that moved to another path is reported
      // as gone before it is reported as new.
      for (const auto& k : known_) {
        if (!now.count(k)) deliver(k, DBT_DEVICEREMOVECOMPLETE);
      }
      for (const auto& k : now) {
        if (!known_.count(k)) deliver(k, DBT_DEVICEARRIVAL);
      }
      known_ = now;
    }
    // As the bench does: a window that will not queue the event gets the
    // device-tree change instead.
    for (const auto& [w, event] : posts) {
      // Posting happens after mu_ is released, from the list gathered above, so the window code
      // does not run under this backend's lock.
      if (!platform::Windows().PostMessageW(w, WM_DEVICECHANGE, event, 0)) {
        platform::Windows().PostMessageW(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
      }
    }
    return static_cast<int>(posts.size());
  }

  // ---- Service Control Manager: the vendor command driver is this backend ----
  SC_HANDLE OpenSCManagerW(PCWSTR machine, PCWSTR, DWORD) override {
    // Only the local service manager exists; naming a machine fails as an unreachable server
    // would.
    if (machine && *machine) {
      Fail(wire::winerr::kRpcServerUnavailable);
      return nullptr;
    }
    std::lock_guard<std::mutex> l(mu_);
    Entry e;
    e.kind = Kind::Manager;
    Ok();
    return ToHandle<SC_HANDLE>(FromHandle(NewHandle(std::move(e))));
  }

  SC_HANDLE CreateServiceW(SC_HANDLE manager, PCWSTR name, PCWSTR displayName, DWORD, DWORD serviceType,
                           DWORD startType, DWORD errorControl, PCWSTR binaryPath, PCWSTR, PDWORD, PCWSTR, PCWSTR,
                           PCWSTR) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!IsKind(manager, Kind::Manager)) {
      Fail(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (!name || !*name || !binaryPath) {
      Fail(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    // Service names ignore case, so the table is keyed by the lowercase form while the record
    // keeps the name as given.
    const std::string key = Lower(Narrow(name));
    if (services_.count(key)) {
      Fail(ERROR_SERVICE_EXISTS);
      return nullptr;
    }
    Service s;
    s.name = Narrow(name);
    s.displayName = displayName ? Narrow(displayName) : s.name;
    s.binaryPath = Narrow(binaryPath);
    s.serviceType = serviceType;
    s.startType = startType;
    s.errorControl = errorControl;
    // A new service is stopped. It has to be started with StartServiceW before the control device
    // can be opened.
    services_[key] = s;
    return ServiceHandle(key);
  }

  SC_HANDLE OpenServiceW(SC_HANDLE manager, PCWSTR name, DWORD) override {
    std::lock_guard<std::mutex> l(mu_);
    if (!IsKind(manager, Kind::Manager)) {
      Fail(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    const std::string key = Lower(Narrow(name));
    if (!services_.count(key)) {
      Fail(ERROR_SERVICE_DOES_NOT_EXIST);
      return nullptr;
    }
    return ServiceHandle(key);
  }

  BOOL StartServiceW(SC_HANDLE service, DWORD, PCWSTR*) override {
    std::lock_guard<std::mutex> l(mu_);
    Service* s = ServiceOf(service);
    if (!s) return Fail(ERROR_INVALID_HANDLE);
    if (s->running) return Fail(ERROR_SERVICE_ALREADY_RUNNING);
    s->running = true;
    return Ok();
  }

  BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) override {
    std::lock_guard<std::mutex> l(mu_);
    Service* s = ServiceOf(service);
    if (!s) return Fail(ERROR_INVALID_HANDLE);
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    // Stop is the only control supported.
    if (control != SERVICE_CONTROL_STOP) return Fail(wire::winerr::kInvalidServiceControl);
    std::memset(status, 0, sizeof *status);
    status->dwServiceType = SERVICE_KERNEL_DRIVER;
    if (!s->running) {
      status->dwCurrentState = SERVICE_STOPPED;
      return Fail(ERROR_SERVICE_NOT_ACTIVE);
    }
    // The driver cannot stop while a control handle is open, so callers must close theirs first.
    // The status then still reports the service as running.
    for (const auto& [id, e] : handles_) {
      if (e.kind == Kind::Control) {
        status->dwCurrentState = SERVICE_RUNNING;
        return Fail(wire::winerr::kInvalidServiceControl);  // its control device is still open
      }
    }
    s->running = false;
    // Stopping the driver also lets go of the USB device it was holding, as a release request
    // would.
    held_.reset();
    status->dwCurrentState = SERVICE_STOPPED;
    return Ok();
  }

  BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD bufferSize,
                           PDWORD bytesNeeded) override {
    std::lock_guard<std::mutex> l(mu_);
    Service* s = ServiceOf(service);
    if (!s) return Fail(ERROR_INVALID_HANDLE);
    if (!bytesNeeded) return Fail(ERROR_INVALID_PARAMETER);
    const std::wstring bin = os::FromUtf8(s->binaryPath), disp = os::FromUtf8(s->displayName);
    // Counts the characters of five strings stored behind the structure: path, empty group,
    // dependencies with two NULs, empty account, display name. A path of 10 and a display name of
    // 5 characters need 11 + 1 + 2 + 1 + 6 = 21.
    const std::size_t chars = (bin.size() + 1) + 1 + 2 + 1 + (disp.size() + 1);
    const DWORD needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) + chars * sizeof(WCHAR));
    *bytesNeeded = needed;
    // The needed size is already stored at this point, so a first call with a null config or a
    // small buffer learns how much to allocate.
    if (!config || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // The strings go into the caller's buffer right after the structure, and the pointers in it
    // refer there, so they last as long as that buffer. The order of writes below must agree with
    // the size computed above.
    WCHAR* p = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(config) + sizeof(QUERY_SERVICE_CONFIGW));
    config->dwServiceType = s->serviceType;
    config->dwStartType = s->startType;
    config->dwErrorControl = s->errorControl;
    config->dwTagId = 0;
    auto put = [&p](const std::wstring& w) {
      std::memcpy(p, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
      p += w.size() + 1;
    };
    config->lpBinaryPathName = p;
    put(bin);
    config->lpLoadOrderGroup = p;
    *p++ = 0;
    config->lpDependencies = p;
    *p++ = 0;
    *p++ = 0;
    config->lpServiceStartName = p;
    *p++ = 0;
    config->lpDisplayName = p;
    put(disp);
    return Ok();
  }

  BOOL DeleteService(SC_HANDLE service) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = handles_.find(FromHandle(service));
    if (it == handles_.end() || it->second.kind != Kind::Service || !services_.count(it->second.service)) {
      return Fail(ERROR_INVALID_HANDLE);
    }
    // The record goes at once, not when the last handle closes. Other handles to this service stay
    // in the table but no longer resolve in ServiceOf.
    services_.erase(it->second.service);
    return Ok();
  }

  BOOL CloseServiceHandle(SC_HANDLE handle) override {
    std::lock_guard<std::mutex> l(mu_);
    auto it = handles_.find(FromHandle(handle));
    if (it == handles_.end() || (it->second.kind != Kind::Service && it->second.kind != Kind::Manager)) {
      return Fail(ERROR_INVALID_HANDLE);
    }
    handles_.erase(it);
    return Ok();
  }

  DWORD GetLastError() override { return t_lastError; }
  void SetLastError(DWORD error) override { t_lastError = error; }

 private:
  enum class Kind { Control, File, WinUsb, Manager, Service };
  // One open handle of whichever kind. share is set for control handles, device for file and
  // WinUSB handles, file for WinUSB handles, and service holds the lowercase table key.
  struct Entry {
    Kind kind = Kind::File;
    DWORD share = 0;
    std::shared_ptr<UsbDeviceHandle> device;
    std::uint64_t file = 0;
    std::string service;
  };
  // Progress of a driver install on one node: parameters first, then the built list, then the
  // selection that DiInstallDevice requires.
  struct NodeInstall {
    platform::KeptInstallParams params;
    bool listBuilt = false, compatible = false, selected = false;
  };
  struct InfoSet {
    // The key is the Reserved value of SP_DEVINFO_DATA, so the first node has key 1, one more than
    // its position in nodes.
    std::map<std::size_t, NodeInstall> installs;  // by the node's index
    std::vector<UsbDeviceInfo> devices;
    std::vector<UsbNode> nodes;
    std::vector<UsbInterfacePath> interfaces;
  };
  struct Service {
    std::string name, displayName, binaryPath;
    DWORD serviceType = 0, startType = 0, errorControl = 0;
    bool running = false;
  };
  struct Registration {
    HWND window;
    std::string classGuid;
  };

  static std::string Lower(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  // The pointer is valid only while mu_ is held, since another thread may destroy the set
  // afterwards.
  InfoSet* Set(HDEVINFO h) {
    auto it = sets_.find(FromHandle(h));
    return it == sets_.end() ? nullptr : &it->second;
  }
  // Turns a caller's devInfo back into its node, or null when the structure size is wrong or the
  // position lies outside this set. Callers depend on this check before they use Reserved as a key
  // into installs.
  const UsbNode* NodeOf(const InfoSet& set, PSP_DEVINFO_DATA devInfo) const {
    if (!devInfo || devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return nullptr;
    if (devInfo->Reserved == 0 || devInfo->Reserved > set.nodes.size()) return nullptr;
    return &set.nodes[devInfo->Reserved - 1];
  }
  void FillDevInfo(const InfoSet& set, const std::string& instanceId, SP_DEVINFO_DATA& d) {
    for (std::size_t k = 0; k < set.nodes.size(); ++k) {
      if (set.nodes[k].instanceId != instanceId) continue;
      d.ClassGuid = platform::ToGuid(wire::kUsbSetupClass);
      d.DevInst = DevInstOf(instanceId);
      d.Reserved = static_cast<ULONG_PTR>(k + 1);
      return;
    }
  }
  // Gives each instance ID a number on first sight and keeps it for the backend's life, so a
  // device that is unplugged and returns under the same ID has the same number. Needs mu_ held.
  DEVINST DevInstOf(const std::string& instanceId) {
    auto it = devInsts_.find(instanceId);
    if (it != devInsts_.end()) return it->second;
    const DEVINST d = nextDevInst_++;
    devInsts_[instanceId] = d;
    return d;
  }
  // Needs mu_ held, and sets the last error to success, so callers can return its result directly.
  HANDLE NewHandle(Entry e) {
    const std::uint64_t id = next_++;
    handles_[id] = std::move(e);
    Ok();
    return ToHandle<HANDLE>(id);
  }
  bool IsKind(SC_HANDLE h, Kind k) {
    auto it = handles_.find(FromHandle(h));
    return it != handles_.end() && it->second.kind == k;
  }
  SC_HANDLE ServiceHandle(const std::string& key) {
    Entry e;
    e.kind = Kind::Service;
    e.service = key;
    return ToHandle<SC_HANDLE>(FromHandle(NewHandle(std::move(e))));
  }
  // Resolves the handle through the service's name each time instead of keeping a pointer, so a
  // handle to a deleted service gives null and not a dangling record.
  Service* ServiceOf(SC_HANDLE h) {
    auto it = handles_.find(FromHandle(h));
    if (it == handles_.end() || it->second.kind != Kind::Service) return nullptr;
    auto s = services_.find(it->second.service);
    return s == services_.end() ? nullptr : &s->second;
  }
  bool DriverRunning() const {
    for (const auto& [k, s] : services_) {
      if (s.running) return true;
    }
    return false;
  }
  // The device behind an interface path (of the class, when one is given).
  bool FindInterface(const std::string& path, const std::string* cls, UsbDeviceInfo& out) {
    const UsbView view = View();
    for (const auto& i : view.interfaces) {
      if (!SameText(i.path, path)) continue;
      if (cls && !SameText(i.classGuid, *cls)) continue;
      out = view.devices[i.device];
      return true;
    }
    return false;
  }
  // The bus as the device manager lists it; a ROM-code device is tried
  // to learn whether this user may open it; once it could, that is kept
  // while it stays at that bus address (an open on every look adds work).
  UsbView View() {
    // None of the callers hold mu_ here, because listing the bus and probing devices can take
    // time. The access results have a lock of their own, held only around the lookups and not
    // across an open.
    std::vector<UsbDeviceInfo> devices = host_.Devices();
    std::map<std::pair<int, int>, bool> seen;
    for (auto& d : devices) {
      if (d.vid != 0x7A3E || d.pid != 0x0069) continue;
      const std::pair<int, int> key{d.bus, d.address};
      bool known = false;
      {
        std::lock_guard<std::mutex> l(accessMu_);
        auto it = access_.find(key);
        if (it != access_.end() && it->second) known = true;  // one refused is asked again: rules change
      }
      if (!known) {
        std::unique_ptr<UsbDeviceHandle> probe;
        // Only a refusal for lack of permission marks the device as not accessible; another open
        // error says nothing about this user's rights.
        d.accessible = host_.Open(d, probe) != kUsbErrorAccess;
      }
      seen[key] = d.accessible;
    }
    std::lock_guard<std::mutex> l(accessMu_);
    // The table is replaced, not merged, so entries of devices no longer on the bus disappear and
    // a device that later takes the same address is probed afresh.
    access_ = std::move(seen);
    return BuildUsbView(std::move(devices));
  }

  std::set<std::string> InterfacePaths() {
    std::set<std::string> keys;
    // Paths are lowercased so that a difference in case alone does not look like a removal and an
    // arrival.
    for (const auto& i : View().interfaces) keys.insert(i.classGuid + "|" + Lower(i.path));
    return keys;
  }
  void Watch() {
    std::unique_lock<std::mutex> l(mu_);
    while (!stop_) {
      // Polls about four times a second. A spurious wake-up only brings the next look forward, and
      // the destructor's notify ends the wait early.
      wake_.wait_for(l, std::chrono::milliseconds(250));
      if (stop_) break;
      // PollDeviceChanges takes mu_ itself, and the mutex is not recursive, so holding it across
      // the call would deadlock.
      l.unlock();
      PollDeviceChanges();
      l.lock();
    }
  }

  UsbHost& host_;
  const bool watch_;
  // Guards the tables, held_, known_, the id counters and stop_. accessMu_ covers access_ alone,
  // and the two are not held together.
  std::mutex mu_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread watcher_;
  // One counter serves info sets, handles and notifications, so a number is not reused and a
  // handle of one family is not found in another family's map.
  std::uint64_t next_ = 0x1000;
  std::map<std::uint64_t, InfoSet> sets_;
  std::map<std::uint64_t, Entry> handles_;
  std::map<std::string, Service> services_;
  std::map<std::string, DEVINST> devInsts_;
  // Starts at 2 because 1 is the root node and 0 is treated as invalid.
  DEVINST nextDevInst_ = 2;
  std::shared_ptr<UsbDeviceHandle> held_;
  std::map<std::uint64_t, Registration> notify_;
  std::set<std::string> known_;
  std::mutex accessMu_;
  std::map<std::pair<int, int>, bool> access_;
};

}  // namespace

std::unique_ptr<UsbDeviceApi> MakeUsbDeviceApi(UsbHost& host, bool watch) {
  return std::make_unique<UsbBackend>(host, watch);
}

bool SelectRealUsbUnlessBench(std::string& error) {
  error.clear();
  // The variable only has to exist; even an empty value counts as naming a bench.
  if (std::getenv("VARNOK_BENCH") != nullptr) return false;
  // Both objects live until the program ends. The host is declared first and so destroyed last,
  // which lets the backend join its watcher while the host still exists.
  static std::unique_ptr<UsbHost> host;
  static std::unique_ptr<UsbDeviceApi> api;
  // A failed attempt leaves host null with the reason in error, so a later call tries again; after
  // a success the same host and table are reused.
  if (!host) host = MakeLibusbHost(error);
  if (!host) return false;
  if (!api) api = MakeUsbDeviceApi(*host);
  platform::SetApi(api.get());
  return true;
}

}  // namespace vk::usblink
