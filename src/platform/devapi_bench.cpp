// The bench backend of the device API table. Every call answers as Windows
// does for the bench's devices: the same error codes, the two-call size
// handshakes, ERROR_NO_MORE_ITEMS at the end of an enumeration, the size
// fields checked as SetupAPI checks them, handles that die with an unplug,
// and a last-error value per thread.
#include "platform/devapi_bench.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstddef>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "bench/local_port.h"
#include "platform/os.h"

namespace vk::platform {

namespace {

namespace b = vk::bench;

// One value per thread, shared by all backend objects on that thread. It is separate from the
// Windows last error, so a failure recorded here is visible only through the table's GetLastError.
thread_local DWORD t_lastError = 0;

// Stores the code and yields FALSE, so a BOOL method can reject a call in one return statement.
// Methods that return handles use it only for the store and then return their own failure value.
BOOL Fail(DWORD error) {
  t_lastError = error;
  return FALSE;
}

// A null pointer becomes an empty string, which lets optional arguments such as a display name or
// a device id pass through without a separate test.
std::string Narrow(PCWSTR s) { return s ? os::ToUtf8(std::wstring(s)) : std::string(); }
std::wstring Wide(const std::string& s) { return os::FromUtf8(s); }

// Bench handles are plain id numbers in pointer form, not addresses, so they must not be
// dereferenced. In a 32-bit process the cast keeps only the low 32 bits, so an id has to fit in
// them to survive the way back through FromHandle.
template <class H>
H ToHandle(std::uint64_t id) {
  return reinterpret_cast<H>(static_cast<std::uintptr_t>(id));
}
template <class H>
std::uint64_t FromHandle(H h) {
  return static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(h));
}

// "{A5DCBF10-6530-11D2-901F-00C04FB951ED}" <-> GUID.
std::string GuidText(const GUID& g) {
  // The text takes 38 characters, which are 32 hex digits, four dashes and two braces, plus the
  // terminator: 39 of the 40 bytes.
  char buf[40];
  // The hex digits are upper case. Interface classes are later compared as exact strings, so the
  // letter case of this format is part of the match.
  std::snprintf(buf, sizeof buf, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", static_cast<unsigned>(g.Data1),
                g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6],
                g.Data4[7]);
  return buf;
}
GUID GuidOf(const std::string& t) {
  // Starting from zeros means that fields sscanf does not reach stay zero. The scan goes into
  // unsigned variables because %x writes that type, and the values are narrowed to the GUID's
  // field sizes afterwards.
  GUID g{};
  unsigned d1 = 0, d2 = 0, d3 = 0, d4[8] = {};
  std::sscanf(t.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &d4[0], &d4[1], &d4[2], &d4[3],
              &d4[4], &d4[5], &d4[6], &d4[7]);
  g.Data1 = d1;
  g.Data2 = static_cast<std::uint16_t>(d2);
  g.Data3 = static_cast<std::uint16_t>(d3);
  for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<std::uint8_t>(d4[i]);
  return g;
}

// Writes a string (and its terminator) as WCHARs; returns the characters written.
std::size_t PutWide(WCHAR* out, const std::string& s) {
  // The caller must have reserved size + 1 characters at out, as nothing is checked here. "ab"
  // writes three WCHARs and returns 3, so adding the result to the pointer lands just past the
  // terminator.
  const std::wstring w = Wide(s);
  std::memcpy(out, w.c_str(), (w.size() + 1) * sizeof(WCHAR));
  return w.size() + 1;
}

// Turns Win32-style calls into calls on a BenchPort. The backend itself owns the device
// information sets, notification registrations, manager handles and device instance numbers, all
// guarded by mu_. File, WinUSB and service handles come from the port and go back to it untouched.
class BenchBackend final : public DeviceApi {
 public:
  // The function is called again for each operation instead of its result being stored, so the
  // port behind a backend can change between calls.
  explicit BenchBackend(std::function<b::BenchPort&()> bench) : bench_(std::move(bench)) {}
  ~BenchBackend() override {
    std::lock_guard<std::mutex> l(mu_);
    // The listener holds a pointer to this object, so it has to be gone before the object is. The
    // port must still be alive at this point. A port owned by bench_ is, because members are
    // destroyed only after this body has run.
    if (listenerBench_) listenerBench_->RemoveListener(listenerId_);
  }

  // ---- SetupAPI ----

  HDEVINFO SetupDiGetClassDevsW(const GUID* classGuid, PCWSTR, HWND, DWORD flags) override {
    // The set is a snapshot. Enumeration reads this copy, so a plug or unplug in the meantime
    // neither shifts the indexes nor changes the count. Of the flags, only DIGCF_ALLCLASSES and
    // DIGCF_DEVICEINTERFACE are looked at.
    InfoSet set;
    b::BenchPort& bench = bench_();
    const auto nodes = bench.DevNodes();
    if ((flags & DIGCF_ALLCLASSES) != 0) {
      // Here the class GUID may be null. No interfaces are stored, so SetupDiEnumDeviceInterfaces
      // on this set ends at index 0.
      set.nodes = nodes;
    } else if (!classGuid) {
      Fail(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    } else if ((flags & DIGCF_DEVICEINTERFACE) != 0) {
      set.interfaces = bench.Interfaces(GuidText(*classGuid));
      for (const auto& i : set.interfaces) {
        // A device can expose several interfaces of one class but must appear once as a node.
        // Interfaces of devices A, A and B give three interface entries and two nodes.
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
    std::lock_guard<std::mutex> l(mu_);
    // The id is taken and the set stored under one lock, so two threads cannot receive the same
    // handle. The port was queried before the lock was taken.
    const std::uint64_t id = nextObject_++;
    sets_[id] = std::move(set);
    t_lastError = ERROR_SUCCESS;
    return ToHandle<HDEVINFO>(id);
  }

  BOOL SetupDiEnumDeviceInterfaces(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo, const GUID* classGuid, DWORD index,
                                   PSP_DEVICE_INTERFACE_DATA data) override {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(setHandle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    // The caller must fill cbSize before the call. A record left at zero is refused here.
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (!classGuid) return Fail(ERROR_INVALID_PARAMETER);
    if (devInfo && devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    const std::string cls = GuidText(*classGuid);
    // Counts only the entries that pass the filters, so index is a position among the matches and
    // not in the vector. If the stored classes were X, Y, X, asking for X with index 1 and no
    // devInfo would stop at k = 2.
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
      // Stores the position plus one, which the detail call uses to find the entry again. Zero is
      // left to mean a record that no enumeration has filled.
      data->Reserved = static_cast<ULONG_PTR>(k + 1);
      t_lastError = ERROR_SUCCESS;
      return TRUE;
    }
    return Fail(ERROR_NO_MORE_ITEMS);
  }

  BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO setHandle, PSP_DEVICE_INTERFACE_DATA data,
                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                        PDWORD requiredSize, PSP_DEVINFO_DATA devInfo) override {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(setHandle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!data || data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA) || data->Reserved == 0 ||
        data->Reserved > set->interfaces.size()) {
      return Fail(ERROR_INVALID_PARAMETER);
    }
    // The size field must hold the fixed part of this build's record: 6 in a
    // 32-bit process, 8 in a 64-bit one.
    if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return Fail(ERROR_INVALID_USER_BUFFER);
    // A size probe is a null detail together with size 0. Null with any other size contradicts
    // itself and is refused.
    if (!detail && detailSize != 0) return Fail(ERROR_INVALID_USER_BUFFER);
    if (devInfo && devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    const auto& iface = set->interfaces[data->Reserved - 1];
    const std::wstring path = Wide(iface.path);
    // Counted from the start of DevicePath, which lies 4 bytes in, and not from sizeof, which
    // includes padding. A path of 10 characters needs 4 + 11 * 2 = 26 bytes.
    const DWORD needed =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
    // Written before the size test, so the probe call gets its answer even though it fails with
    // ERROR_INSUFFICIENT_BUFFER. The caller allocates that many bytes and calls again.
    if (requiredSize) *requiredSize = needed;
    if (!detail || detailSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * sizeof(WCHAR));
    // Reached only when the path was copied, so a size probe leaves devInfo as it was.
    if (devInfo) FillDevInfo(*set, iface.instanceId, *devInfo);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  BOOL SetupDiEnumDeviceInfo(HDEVINFO setHandle, DWORD index, PSP_DEVINFO_DATA devInfo) override {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(setHandle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    if (!devInfo || devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    // Callers count up from 0 until this error, which marks the normal end of the list and not a
    // fault.
    if (index >= set->nodes.size()) return Fail(ERROR_NO_MORE_ITEMS);
    FillDevInfo(*set, set->nodes[index].instanceId, *devInfo);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo, PWSTR buffer, DWORD bufferChars,
                                   PDWORD requiredChars) override {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(setHandle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    const b::DevNode* node = NodeOf(*set, devInfo);
    if (!node) return Fail(ERROR_INVALID_PARAMETER);
    if (!buffer && bufferChars != 0) return Fail(ERROR_INVALID_USER_BUFFER);
    const std::wstring id = Wide(node->instanceId);
    // Counted in characters, unlike the interface detail and registry property calls, which count
    // bytes. An id of 20 characters needs 21.
    const DWORD needed = static_cast<DWORD>(id.size() + 1);
    if (requiredChars) *requiredChars = needed;
    // This also protects the copy below from a null pointer: a null buffer got past the earlier
    // test only with bufferChars 0, and needed is at least 1.
    if (bufferChars < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, id.c_str(), needed * sizeof(WCHAR));
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO setHandle, PSP_DEVINFO_DATA devInfo, DWORD property,
                                         PDWORD regType, BYTE* buffer, DWORD bufferSize,
                                         PDWORD requiredSize) override {
    std::lock_guard<std::mutex> l(mu_);
    InfoSet* set = Set(setHandle);
    if (!set) return Fail(ERROR_INVALID_HANDLE);
    const b::DevNode* node = NodeOf(*set, devInfo);
    if (!node) return Fail(ERROR_INVALID_PARAMETER);
    if (!buffer && bufferSize != 0) return Fail(ERROR_INVALID_PARAMETER);
    // Each property is first gathered as a list of strings, so single strings and multi-strings
    // share the code that builds and copies the value.
    std::vector<std::string> strings;
    DWORD type = REG_MULTI_SZ;
    constexpr DWORD kDeviceDesc = 0x0, kCompatibleIds = 0x2, kService = 0x4;
    switch (property) {
      case SPDRP_HARDWAREID: strings = node->hardwareIds; break;
      case kCompatibleIds: strings = node->compatibleIds; break;
      case kDeviceDesc:
        type = 1;  // REG_SZ
        // An empty text leaves the list empty, so the property is reported as absent and not as a
        // zero-length string.
        if (!node->description.empty()) strings = {node->description};
        break;
      case kService:
        type = 1;
        if (!node->service.empty()) strings = {node->service};
        break;
      default: return Fail(ERROR_INVALID_DATA);
    }
    if (strings.empty()) return Fail(ERROR_INVALID_DATA);  // the node has no such property
    // Each string gets its own terminator and a multi-string gets one more at the end. Hardware
    // ids "AB" and "C" become A B 0 C 0 0, which is 6 characters or 12 bytes, while the single
    // string "AB" takes 3 characters or 6 bytes.
    std::wstring value;
    for (const auto& s : strings) {
      value += Wide(s);
      value.push_back(L'\0');
    }
    if (type == REG_MULTI_SZ) value.push_back(L'\0');
    const DWORD needed = static_cast<DWORD>(value.size() * sizeof(WCHAR));
    // Size and type are both reported before the buffer is judged, so a probe with size 0 learns
    // both.
    if (requiredSize) *requiredSize = needed;
    if (regType) *regType = type;
    if (bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, value.data(), needed);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  BOOL SetupDiDestroyDeviceInfoList(HDEVINFO setHandle) override {
    std::lock_guard<std::mutex> l(mu_);
    // Erasing frees the snapshot and makes the handle invalid. Destroying the same handle again
    // fails, because ids are not reused.
    if (sets_.erase(FromHandle(setHandle)) == 0) return Fail(ERROR_INVALID_HANDLE);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  // ---- configuration manager ----

  CONFIGRET CM_Locate_DevNodeW(PDEVINST devInst, DEVINSTID_W deviceId, ULONG) override {
    // The CM_ calls answer with their CONFIGRET result and leave t_lastError alone.
    if (!devInst) return CR_INVALID_POINTER;
    const std::string id = Narrow(deviceId);
    // A null or empty id means the root of the device tree, which has a fixed number and needs no
    // lookup.
    if (id.empty()) {
      *devInst = kRootDevInst;
      return CR_SUCCESS;
    }
    for (const auto& n : bench_().DevNodes()) {
      // Device ids are compared without regard to case, but the number is assigned to the bench's
      // own spelling. Two spellings of one id therefore yield the same number.
      if (EqualNoCase(id, n.instanceId)) {
        std::lock_guard<std::mutex> l(mu_);
        *devInst = DevInstOf(n.instanceId);
        return CR_SUCCESS;
      }
    }
    return CR_NO_SUCH_DEVNODE;
  }

  CONFIGRET CM_Reenumerate_DevNode(DEVINST devInst, ULONG) override {
    if (devInst == 0) return CR_INVALID_DEVNODE;
    if (devInst != kRootDevInst) {
      std::string id;
      {
        // Finds the id behind the number by searching the table backwards. The lock covers only
        // this search and is released before the port is asked.
        std::lock_guard<std::mutex> l(mu_);
        for (const auto& [k, v] : devInsts_) {
          if (v == devInst) id = k;
        }
      }
      // Numbers are kept after an unplug, so knowing the number does not prove that the device is
      // still there. A number that was never handed out leaves id empty and finds no node with a
      // real id.
      bool present = false;
      for (const auto& n : bench_().DevNodes()) present = present || EqualNoCase(n.instanceId, id);
      if (!present) return CR_NO_SUCH_DEVNODE;
    }
    // The given node only has to pass the checks. The request to the port names no node, so it is
    // the same whichever one was given.
    return bench_().Reenumerate();
  }

  DWORD CMP_WaitNoPendingInstallEvents(DWORD timeoutMs) override {
    b::BenchPort& bench = bench_();
    // Every call takes a little bench time, so that a zero time-out poll loop
    // ends on a manual clock too.
    constexpr std::uint64_t kStepUs = 1000;
    std::uint64_t waited = 0;
    for (;;) {
      bench.AdvanceUs(kStepUs);
      if (!bench.InstallsPending()) return WAIT_OBJECT_0;
      // Tested before waited grows, so one step always runs. A time-out of 0 ends after one step,
      // and one of 2 ms after three steps, with waited at 0, 1000 and 2000. The multiplication is
      // done in 64 bits because time-outs above 4,294,967 ms would overflow 32. With INFINITE the
      // loop ends only when no install is pending.
      if (timeoutMs != INFINITE && waited >= std::uint64_t{timeoutMs} * 1000) return WAIT_TIMEOUT;
      waited += kStepUs;
    }
  }

  BOOL UpdateDriverForPlugAndPlayDevicesW(HWND, PCWSTR hardwareId, PCWSTR infPath, DWORD,
                                          BOOL* rebootRequired) override {
    if (!hardwareId || !infPath || !*hardwareId) return Fail(ERROR_INVALID_PARAMETER);
    if (!os::FileExists(std::wstring(infPath))) return Fail(ERROR_FILE_NOT_FOUND);
    // A result of 0 is taken to mean that no device matched the hardware id, which callers see as
    // ERROR_NO_SUCH_DEVINST.
    if (bench_().ApplyDriverPackage(Narrow(hardwareId), Narrow(infPath)) == 0) return Fail(ERROR_NO_SUCH_DEVINST);
    if (rebootRequired) *rebootRequired = FALSE;
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  // ---- device and driver paths ----

  HANDLE CreateFileW(PCWSTR path, DWORD, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                     HANDLE) override {
    // Failures return INVALID_HANDLE_VALUE as the real function does, so each one needs the
    // separate Fail call to store the code.
    if (!path) {
      Fail(ERROR_INVALID_PARAMETER);
      return INVALID_HANDLE_VALUE;
    }
    if (disposition != OPEN_EXISTING) {
      Fail(ERROR_ACCESS_DENIED);  // device objects cannot be created
      return INVALID_HANDLE_VALUE;
    }
    // Path and share mode are passed on, while the requested access and the flags are not. The
    // port decides whether the path exists and whether the sharing allows another open.
    const auto r = bench_().OpenPath(Narrow(path), share);
    if (r.error != 0) {
      Fail(r.error);
      return INVALID_HANDLE_VALUE;
    }
    t_lastError = ERROR_SUCCESS;
    return ToHandle<HANDLE>(r.handle);
  }

  BOOL DeviceIoControl(HANDLE device, DWORD code, LPVOID in, DWORD inSize, LPVOID out, DWORD outSize,
                       PDWORD returned, LPOVERLAPPED overlapped) override {
    if (device == INVALID_HANDLE_VALUE || !device) return Fail(ERROR_INVALID_HANDLE);
    // Without an OVERLAPPED record the byte count must have somewhere to go. The record is
    // otherwise unused: the port's answer is already complete when this call returns.
    if (!returned && !overlapped) return Fail(ERROR_INVALID_PARAMETER);
    if ((inSize && !in) || (outSize && !out)) return Fail(b::winerr::kNoAccess);
    b::IoctlRequest q;
    q.handle = FromHandle(device);
    q.code = code;
    const auto* inBytes = static_cast<const std::uint8_t*>(in);
    // With inSize 0 this is an empty range, so a null input pointer is fine here.
    q.input.assign(inBytes, inBytes + inSize);
    q.outputSize = outSize;
    std::uint8_t* userBuffer = nullptr;
    std::uint32_t userLength = 0;
    bool toDevice = false;
    // The input record of this request carries the address of a second buffer in the caller's
    // memory. The port exchanges data by value, so that buffer is copied into q.data before the
    // call or filled from r.data after it.
    if (code == b::kIoctlVendorRequest) {
      // Only the layout of this process's pointer width carries a usable address.
      auto rec = inSize == b::kNativeVendorRequestSize ? b::DecodeVendorRequest(q.input) : std::nullopt;
      if (!rec) return Fail(ERROR_INVALID_PARAMETER);
      userBuffer = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(rec->buffer));
      userLength = rec->length;
      // Direction 1 sends the caller's data out. Any other value is treated as a read, and nothing
      // is copied from the user buffer beforehand.
      toDevice = rec->direction == 1;
      if (toDevice && userBuffer && userLength) q.data.assign(userBuffer, userBuffer + userLength);
      if (toDevice && !userBuffer && userLength) q.data.assign(userLength, 0);  // the model refuses the null address
    }
    const auto r = bench_().DriverIoControl(q);
    // Set before the error test, so the caller receives the port's byte count on failure too.
    if (returned) *returned = r.bytesReturned;
    if (r.error != 0) return Fail(r.error);
    // The copy is limited to the caller's size, so an answer longer than the buffer is cut and
    // cannot write past its end.
    if (!r.output.empty()) std::memcpy(out, r.output.data(), std::min<std::size_t>(r.output.size(), outSize));
    if (!toDevice && userBuffer && !r.data.empty()) {
      // Limited by the length in the request record, which describes the user buffer. outSize
      // belongs to the other output buffer and says nothing about this one.
      std::memcpy(userBuffer, r.data.data(), std::min<std::size_t>(r.data.size(), userLength));
    }
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  BOOL CloseHandle(HANDLE handle) override {
    if (handle == INVALID_HANDLE_VALUE || !handle) return Fail(ERROR_INVALID_HANDLE);
    // The port owns file handles, so it also decides whether this one is still open. Its error
    // code is passed on unchanged.
    const auto e = bench_().CloseHandle(FromHandle(handle));
    if (e != 0) return Fail(e);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  // ---- WinUSB ----

  BOOL WinUsb_Initialize(HANDLE file, WINUSB_INTERFACE_HANDLE* iface) override {
    if (!iface || file == INVALID_HANDLE_VALUE || !file) return Fail(ERROR_INVALID_HANDLE);
    // The result is a second handle, separate from the file handle. It is written to iface only on
    // success, so a failed call leaves the caller's variable alone.
    const auto r = bench_().WinUsbInitialize(FromHandle(file));
    if (r.error != 0) return Fail(r.error);
    *iface = ToHandle<WINUSB_INTERFACE_HANDLE>(r.handle);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE iface) override {
    if (!iface) return Fail(ERROR_INVALID_HANDLE);
    const auto e = bench_().WinUsbFree(FromHandle(iface));
    if (e != 0) return Fail(e);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE iface, UCHAR type, UCHAR index, USHORT languageId,
                            PUCHAR buffer, ULONG bufferLength, PULONG lengthTransferred) override {
    if (!iface) return Fail(ERROR_INVALID_HANDLE);
    if (!buffer && bufferLength) return Fail(ERROR_INVALID_PARAMETER);
    const auto r = bench_().WinUsbGetDescriptor(FromHandle(iface), type, index, languageId, bufferLength);
    if (r.error != 0) return Fail(r.error);
    // A short buffer is not an error: the descriptor is cut and the cut length reported. An
    // 18-byte descriptor read into 8 bytes copies 8 and reports 8.
    const ULONG n = static_cast<ULONG>(std::min<std::size_t>(r.data.size(), bufferLength));
    if (n) std::memcpy(buffer, r.data.data(), n);
    if (lengthTransferred) *lengthTransferred = n;
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE iface, WINUSB_SETUP_PACKET setup, PUCHAR buffer,
                              ULONG bufferLength, PULONG lengthTransferred, LPOVERLAPPED) override {
    if (!iface) return Fail(ERROR_INVALID_HANDLE);
    // The setup packet's Length governs the transfer. The buffer may be larger than that but not
    // smaller, which keeps the copies below inside it.
    if (bufferLength < setup.Length || (!buffer && setup.Length)) return Fail(ERROR_INVALID_PARAMETER);
    b::SetupPacket s{setup.RequestType, setup.Request, setup.Value, setup.Index, setup.Length};
    std::vector<std::uint8_t> outData;
    // In a USB setup packet the top bit of the request type gives the direction: clear means host
    // to device. 0x40 is therefore a write and 0xC0 a read.
    const bool toDevice = (setup.RequestType & 0x80) == 0;
    if (toDevice && setup.Length) outData.assign(buffer, buffer + setup.Length);
    const auto r = bench_().WinUsbControlTransfer(FromHandle(iface), s, outData);
    if (r.error != 0) return Fail(r.error);
    if (!toDevice && !r.data.empty()) std::memcpy(buffer, r.data.data(), std::min<std::size_t>(r.data.size(), setup.Length));
    // Reports the port's own count, and only on success. After a failure the variable keeps its
    // old value.
    if (lengthTransferred) *lengthTransferred = r.transferred;
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  // ---- device notifications ----

  HDEVNOTIFY RegisterDeviceNotificationW(HANDLE recipient, LPVOID filter, DWORD flags) override {
    if (!filter || !recipient) {
      Fail(ERROR_INVALID_PARAMETER);
      return nullptr;
    }
    if (flags != DEVICE_NOTIFY_WINDOW_HANDLE) {
      Fail(ERROR_INVALID_FLAGS);  // the bench delivers to windows only
      return nullptr;
    }
    // The record ends in a name of variable length, so only the 28 bytes in front of dbcc_name are
    // copied, and the caller's name is not used.
    DEV_BROADCAST_DEVICEINTERFACE_W f;
    std::memcpy(&f, filter, offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name));
    if (f.dbcc_devicetype != DBT_DEVTYP_DEVICEINTERFACE ||
        f.dbcc_size < offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name)) {
      Fail(ERROR_INVALID_DATA);
      return nullptr;
    }
    b::BenchPort& bench = bench_();
    std::lock_guard<std::mutex> l(mu_);
    // One listener on the port serves all registrations, and Deliver sorts out the windows. If
    // bench_ now yields another port, the listener moves there. The former port must still be
    // alive for that, since it is called to remove the old one.
    if (listenerBench_ != &bench) {
      if (listenerBench_) listenerBench_->RemoveListener(listenerId_);
      listenerBench_ = &bench;
      listenerId_ = bench.AddListener([this](const b::DeviceChange& c) { Deliver(c); });
    }
    const std::uint64_t id = nextObject_++;
    // The cast is valid because the flag test above let only window recipients through. The class
    // is stored as text, ready to compare with the text in a DeviceChange.
    notify_[id] = Registration{reinterpret_cast<HWND>(recipient), GuidText(f.dbcc_classguid)};
    t_lastError = ERROR_SUCCESS;
    return ToHandle<HDEVNOTIFY>(id);
  }

  BOOL UnregisterDeviceNotification(HDEVNOTIFY handle) override {
    std::lock_guard<std::mutex> l(mu_);
    // The listener stays on the port even when the last registration goes. A delivery that has
    // already copied its list of windows may still post once after this returns.
    if (notify_.erase(FromHandle(handle)) == 0) return Fail(ERROR_INVALID_HANDLE);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  // ---- Service Control Manager ----

  SC_HANDLE OpenSCManagerW(PCWSTR machine, PCWSTR, DWORD) override {
    // A null or empty machine name means the local computer.
    if (machine && *machine) {
      Fail(1722);  // RPC_S_SERVER_UNAVAILABLE: the bench has no remote machines
      return nullptr;
    }
    const auto e = bench_().ScmOpenManager();
    if (e != 0) {
      Fail(e);
      return nullptr;
    }
    std::lock_guard<std::mutex> l(mu_);
    // Manager handles are numbered here because the port only says whether opening is allowed. The
    // first possible one is 0x7F000000 + 0x1000 = 0x7F001000. Membership in managers_, not the
    // number range, decides what counts as a manager.
    const std::uint64_t id = kManagerBase + nextObject_++;
    managers_.insert(id);
    t_lastError = ERROR_SUCCESS;
    return ToHandle<SC_HANDLE>(id);
  }

  SC_HANDLE CreateServiceW(SC_HANDLE manager, PCWSTR name, PCWSTR displayName, DWORD, DWORD serviceType,
                           DWORD startType, DWORD errorControl, PCWSTR binaryPath, PCWSTR, PDWORD, PCWSTR, PCWSTR,
                           PCWSTR) override {
    if (!IsManager(manager)) {
      Fail(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (!name || !*name || !binaryPath) {
      // A missing or empty name gives the invalid-name code. With a usable name, the missing
      // argument must be the binary path.
      Fail(name && *name ? ERROR_INVALID_PARAMETER : 123);  // ERROR_INVALID_NAME
      return nullptr;
    }
    // Only these settings reach the bench. The load order group, tag, dependencies, account and
    // password are ignored, and nothing is written through the tag pointer.
    b::ServiceConfig c;
    c.name = Narrow(name);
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

  SC_HANDLE OpenServiceW(SC_HANDLE manager, PCWSTR name, DWORD) override {
    if (!IsManager(manager)) {
      Fail(ERROR_INVALID_HANDLE);
      return nullptr;
    }
    if (!name || !*name) {
      Fail(123);  // ERROR_INVALID_NAME
      return nullptr;
    }
    const auto r = bench_().ScmOpenService(Narrow(name));
    if (r.error != 0) {
      Fail(r.error);
      return nullptr;
    }
    t_lastError = ERROR_SUCCESS;
    return ToHandle<SC_HANDLE>(r.handle);
  }

  BOOL StartServiceW(SC_HANDLE service, DWORD, PCWSTR*) override {
    // Service handles come from the port, so there is no table to check them against here. The
    // start arguments are not passed on.
    const auto e = bench_().ScmStartService(FromHandle(service));
    if (e != 0) return Fail(e);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  BOOL ControlService(SC_HANDLE service, DWORD control, SERVICE_STATUS* status) override {
    if (!status) return Fail(ERROR_INVALID_PARAMETER);
    if (control != SERVICE_CONTROL_STOP) return Fail(1052);  // ERROR_INVALID_SERVICE_CONTROL
    b::BenchPort& bench = bench_();
    const auto e = bench.ScmStopService(FromHandle(service));
    // A bad handle leaves status untouched. For other failures the record is filled first and the
    // error returned afterwards, so a caller can read the state even when the stop was refused.
    if (e == b::winerr::kInvalidHandle) return Fail(e);
    std::memset(status, 0, sizeof *status);
    status->dwServiceType = SERVICE_KERNEL_DRIVER;
    // Only a driver that does not accept the stop is reported as running. Any other result,
    // including a different error, reads as stopped.
    status->dwCurrentState = e == b::winerr::kInvalidServiceControl ? SERVICE_RUNNING : SERVICE_STOPPED;
    if (e != 0) return Fail(e);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  BOOL QueryServiceConfigW(SC_HANDLE service, QUERY_SERVICE_CONFIGW* config, DWORD bufferSize,
                           PDWORD bytesNeeded) override {
    b::ServiceConfig c;
    const auto e = bench_().ScmQueryConfig(FromHandle(service), c);
    if (e != 0) return Fail(e);
    if (!bytesNeeded) return Fail(ERROR_INVALID_PARAMETER);
    const std::wstring bin = Wide(c.binaryPath), disp = Wide(c.displayName);
    // Fixed part, then binary path, load order group, dependencies (double
    // terminated), start name and display name.
    const std::size_t chars = (bin.size() + 1) + 1 + 2 + 1 + (disp.size() + 1);
    // The strings live in the same buffer as the record. A binary path of 10 characters and a
    // display name of 4 give 11 + 1 + 2 + 1 + 5 = 20 characters, so 40 bytes on top of the fixed
    // part.
    const DWORD needed = static_cast<DWORD>(sizeof(QUERY_SERVICE_CONFIGW) + chars * sizeof(WCHAR));
    *bytesNeeded = needed;
    if (!config || bufferSize < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    // The strings start right behind the fixed structure. The pointers stored below lead into the
    // caller's buffer, so they are valid only as long as that buffer is.
    WCHAR* p = reinterpret_cast<WCHAR*>(reinterpret_cast<BYTE*>(config) + sizeof(QUERY_SERVICE_CONFIGW));
    config->dwServiceType = c.serviceType;
    config->dwStartType = c.startType;
    config->dwErrorControl = c.errorControl;
    config->dwTagId = 0;
    config->lpBinaryPathName = p;
    p += PutWide(p, c.binaryPath);
    // The service model has no load order group, so the field points to an empty string and not to
    // null.
    config->lpLoadOrderGroup = p;
    *p++ = 0;
    // Two zeros form an empty multi-string, so a reader that walks the list stops at once.
    config->lpDependencies = p;
    *p++ = 0;
    *p++ = 0;
    config->lpServiceStartName = p;
    *p++ = 0;
    config->lpDisplayName = p;
    // The last string, so the returned length is not needed. The order of these writes must match
    // the sum in chars, or the final copy would run past the size promised to the caller.
    PutWide(p, c.displayName);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  BOOL DeleteService(SC_HANDLE service) override {
    const auto e = bench_().ScmDeleteService(FromHandle(service));
    if (e != 0) return Fail(e);
    t_lastError = ERROR_SUCCESS;
    return TRUE;
  }

  BOOL CloseServiceHandle(SC_HANDLE handle) override {
    {
      // Managers are tried first, because this backend made them and the port does not know them.
      // The inner scope releases the lock before the port is called for a service handle.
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

  DWORD GetLastError() override { return t_lastError; }
  void SetLastError(DWORD error) override { t_lastError = error; }

 private:
  // What one HDEVINFO refers to. The vectors do not change after creation, which keeps the
  // one-based positions stored in the callers' Reserved fields valid until the set is destroyed.
  struct InfoSet {
    std::vector<b::DevNode> nodes;
    std::vector<b::DevInterface> interfaces;
  };
  struct Registration {
    HWND window;
    std::string classGuid;
  };
  static constexpr DEVINST kRootDevInst = 1;
  static constexpr std::uint64_t kManagerBase = 0x7F000000;

  static bool EqualNoCase(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
      // The cast is needed because passing a negative char to tolower is undefined. The comparison
      // goes byte by byte, so outside ASCII it cannot be relied on to ignore case.
      if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
    }
    return true;
  }

  // Call with mu_ held, and use the pointer only while holding it, since another thread may
  // destroy the set. Inserting other sets does not move this one, as map elements keep their
  // addresses.
  InfoSet* Set(HDEVINFO h) {
    if (h == INVALID_HANDLE_VALUE) return nullptr;
    auto it = sets_.find(FromHandle(h));
    return it == sets_.end() ? nullptr : &it->second;
  }

  // Reserved holds the position plus one, as FillDevInfo wrote it, so 0 marks a record that was
  // never filled. A null result covers a missing record, a wrong cbSize and a position outside the
  // set.
  const b::DevNode* NodeOf(const InfoSet& set, PSP_DEVINFO_DATA devInfo) const {
    if (!devInfo || devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return nullptr;
    if (devInfo->Reserved == 0 || devInfo->Reserved > set.nodes.size()) return nullptr;
    return &set.nodes[devInfo->Reserved - 1];
  }

  // Needs mu_ held because DevInstOf may add a number. cbSize is left as the caller set it, and if
  // the id is not in the set the record stays unchanged.
  void FillDevInfo(const InfoSet& set, const std::string& instanceId, SP_DEVINFO_DATA& d) {
    for (std::size_t k = 0; k < set.nodes.size(); ++k) {
      if (set.nodes[k].instanceId != instanceId) continue;
      d.ClassGuid = GuidOf("{36FC9E60-C465-11CF-8056-444553540000}");  // the USB setup class
      d.DevInst = DevInstOf(instanceId);
      d.Reserved = static_cast<ULONG_PTR>(k + 1);
      return;
    }
  }

  // Call with mu_ held. The first request for an id assigns the next number and later ones return
  // the same. Entries are not removed, so a device that is unplugged and returns under the same id
  // keeps its number.
  DEVINST DevInstOf(const std::string& instanceId) {
    if (instanceId == "HTREE\\ROOT\\0") return kRootDevInst;
    auto it = devInsts_.find(instanceId);
    if (it != devInsts_.end()) return it->second;
    const DEVINST d = nextDevInst_++;
    devInsts_[instanceId] = d;
    return d;
  }

  // Takes mu_ itself, so it must not be called with the lock held: std::mutex is not recursive.
  bool IsManager(SC_HANDLE h) {
    std::lock_guard<std::mutex> l(mu_);
    return managers_.count(FromHandle(h)) != 0;
  }

  void Deliver(const b::DeviceChange& c) {
    // The windows are collected under the lock and the messages posted after it is released, so
    // posting cannot hold up or block other calls on this backend.
    std::vector<HWND> targets;
    {
      std::lock_guard<std::mutex> l(mu_);
      for (const auto& [id, r] : notify_) {
        if (EqualNoCase(r.classGuid, c.classGuid)) targets.push_back(r.window);
      }
    }
    // Windows sends the broadcast record with the message; a posted message
    // cannot carry it safely, so lParam is 0 and only wParam tells the event.
    // Real windows refuse to queue the arrival and removal events (their
    // lParam is a pointer there); they get the device-tree change instead.
    for (HWND w : targets) {
      // The second message goes out only if the first was refused, so a window gets at most one of
      // the two for each change and registration.
      if (!Windows().PostMessageW(w, WM_DEVICECHANGE, c.arrival ? DBT_DEVICEARRIVAL : DBT_DEVICEREMOVECOMPLETE, 0)) {
        Windows().PostMessageW(w, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
      }
    }
  }

  std::function<b::BenchPort&()> bench_;
  // Guards the tables and counters below. Queries and device operations on the port run without
  // it; only adding or removing the listener happens while it is held.
  std::mutex mu_;
  std::map<std::uint64_t, InfoSet> sets_;
  std::map<std::uint64_t, Registration> notify_;
  std::set<std::uint64_t> managers_;
  std::map<std::string, DEVINST> devInsts_;
  // Starts after kRootDevInst, so no device shares the root's number, and 0 stays free as the
  // invalid value that CM_Reenumerate_DevNode refuses.
  DEVINST nextDevInst_ = 2;
  // One counter for sets, notifications and managers. It only goes up, so a stale handle does not
  // come to mean a newer object.
  std::uint64_t nextObject_ = 0x1000;
  // The port that currently holds the listener, or null before the first registration. listenerId_
  // has meaning only while this is set.
  b::BenchPort* listenerBench_ = nullptr;
  std::uint64_t listenerId_ = 0;
};

}  // namespace

// Only a reference to the port is kept, so the port must outlive the returned object.
std::unique_ptr<DeviceApi> MakeBenchDeviceApi(bench::BenchPort& port) {
  return std::make_unique<BenchBackend>([&port]() -> bench::BenchPort& { return port; });
}

std::unique_ptr<DeviceApi> MakeBenchDeviceApi(bench::Bench& bench) {
  // The lambda shares ownership, so this port lives as long as the backend. A shared_ptr is used
  // because std::function needs a copyable callable, which a captured unique_ptr would prevent.
  auto port = std::make_shared<b::LocalPort>(bench);
  return std::make_unique<BenchBackend>([port]() -> bench::BenchPort& { return *port; });
}

// Also affects a backend already obtained from BenchDeviceApi, since that one asks for the process
// port on each call.
void SetProcessBench(bench::BenchPort* port) { b::SetDefaultPort(port); }

bench::BenchPort& ProcessBench() { return b::DefaultPort(); }

DeviceApi& BenchDeviceApi() {
  // Created once and not deleted, so no destructor runs at exit and code that runs late in
  // shutdown can still use the reference.
  static BenchBackend* api = new BenchBackend([]() -> b::BenchPort& { return ProcessBench(); });
  return *api;
}

}  // namespace vk::platform
