// What the device library parses from the system and the device, answered
// from the fuzzer's bytes by a device API that keeps Windows' contracts
// (buffer-size handshakes, no more bytes than the buffer holds) but chooses
// every path, instance ID, hardware-ID list, descriptor and success freely:
// interface paths (VID/PID, the driver path), hardware IDs (the revision) and
// the descriptors of the WinUSB probe.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <cwchar>
#include <memory>
#include <string>
#include <vector>

#include "devlib/devlib_internal.h"
#include "devlib/rmlib.h"
#include "fuzz_support.h"
#include "platform/devapi/devapi.h"
#include "support/devlib_reset.h"
#include "support/manual_clock.h"

namespace {

using namespace vk;

// Runs the device library's lookup, revision and connect code against answers made up from one
// fuzz input. The entry function decodes the input into an Answers value inside a single FuzzedApi
// that lives for the whole process, resets the library, then calls path parsing, presence,
// revision, connect and disconnect in that order. The library's calls come back into FuzzedApi,
// which answers from those fields. An enumeration call stores the list index in the caller's
// structure, and the later detail calls read it back to pick the same entry.
struct Answers {
  std::vector<std::wstring> paths;  // interfaces of any class asked for
  std::vector<std::wstring> instances;
  // Entry i belongs to instances[i]: both lists are looked up with the same DevInst index.
  std::vector<std::vector<std::uint8_t>> hardwareIds;  // raw REG_MULTI_SZ bytes, maybe unterminated
  std::vector<std::uint8_t> deviceDescriptor, stringDescriptor;
  // Bit 0 fails the class list, 1 the interface detail, 2 the hardware IDs, 3 CreateFileW, 4
  // DeviceIoControl, 5 WinUsb_Initialize, 6 the device descriptor and 7 any other descriptor. So
  // 0x0009 yields no device list and no file that opens.
  std::uint32_t failures = 0;  // bit per call kind: that call fails
};

std::wstring LongText(fuzz::Input& in) {
  // Up to 400 characters: past the 260 the library's buffers hold.
  const std::size_t len = in.U16() % 401;
  std::wstring s;
  const std::vector<std::uint8_t> b = in.Bytes(len);
  // A zero byte becomes '#', so the text has no inner NUL and its size() equals the length a C
  // string reader sees. The size calculations below depend on that.
  for (std::uint8_t c : b) s += c == 0 ? L'#' : static_cast<wchar_t>(c);
  return s;
}

class FuzzedApi final : public platform::DeviceApi {
 public:
  Answers a;

  HDEVINFO SetupDiGetClassDevsW(const GUID*, PCWSTR, HWND, DWORD) override {
    if (Fails(0)) {
      Error(ERROR_INVALID_DATA);
      // SetupAPI reports this failure as INVALID_HANDLE_VALUE, not as null.
      return reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE);
    }
    // Only a non-null token: the other methods ignore the handle they are given.
    return reinterpret_cast<HDEVINFO>(&a);
  }
  BOOL SetupDiEnumDeviceInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD index,
                                   PSP_DEVICE_INTERFACE_DATA data) override {
    if (index >= a.paths.size()) return Error(ERROR_NO_MORE_ITEMS);
    // Carries the index to SetupDiGetDeviceInterfaceDetailW, which has no index parameter of its
    // own.
    data->Reserved = index;
    return TRUE;
  }
  BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO, PSP_DEVICE_INTERFACE_DATA data,
                                        PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                                        PDWORD requiredSize, PSP_DEVINFO_DATA) override {
    if (data->Reserved >= a.paths.size()) return Error(ERROR_INVALID_DATA);
    const std::wstring& path = a.paths[data->Reserved];
    // Counted in bytes, unlike the instance ID below, which is counted in characters. A path of 10
    // characters needs the offset of DevicePath plus 11 WCHARs, the last one for the terminator.
    const DWORD need =
        static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * sizeof(WCHAR));
    if (requiredSize) *requiredSize = need;
    // The size query: the caller passes no buffer and gets the size through requiredSize, which is
    // therefore set before this failure. It must also come before cbSize is read through detail.
    if (!detail) return Error(ERROR_INSUFFICIENT_BUFFER);
    if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return Error(ERROR_INVALID_USER_BUFFER);
    if (detailSize < need) return Error(ERROR_INSUFFICIENT_BUFFER);
    // Tested last, so the size query still works and the failure hits the second call, when the
    // caller already holds a buffer.
    if (Fails(1)) return Error(ERROR_GEN_FAILURE);
    std::wmemcpy(detail->DevicePath, path.c_str(), path.size() + 1);
    return TRUE;
  }
  BOOL SetupDiEnumDeviceInfo(HDEVINFO, DWORD index, PSP_DEVINFO_DATA info) override {
    if (index >= a.instances.size()) return Error(ERROR_NO_MORE_ITEMS);
    info->DevInst = index;
    return TRUE;
  }
  BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO, PSP_DEVINFO_DATA info, PWSTR buffer, DWORD bufferChars,
                                   PDWORD requiredChars) override {
    if (info->DevInst >= a.instances.size()) return Error(ERROR_INVALID_DATA);
    const std::wstring& id = a.instances[info->DevInst];
    const DWORD need = static_cast<DWORD>(id.size() + 1);
    if (requiredChars) *requiredChars = need;
    if (!buffer || bufferChars < need) return Error(ERROR_INSUFFICIENT_BUFFER);
    std::wmemcpy(buffer, id.c_str(), need);
    return TRUE;
  }
  BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO, PSP_DEVINFO_DATA info, DWORD property, PDWORD type, BYTE* buffer,
                                         DWORD bufferSize, PDWORD requiredSize) override {
    if (property != SPDRP_HARDWAREID || info->DevInst >= a.hardwareIds.size() || Fails(2)) {
      return Error(ERROR_INVALID_DATA);
    }
    const auto& bytes = a.hardwareIds[info->DevInst];
    if (type) *type = 7;  // REG_MULTI_SZ
    if (requiredSize) *requiredSize = static_cast<DWORD>(bytes.size());
    if (!buffer || bufferSize < bytes.size()) return Error(ERROR_INSUFFICIENT_BUFFER);
    // Copied as they are, with no terminator added, so the reported size is the only sure end of
    // the data.
    if (!bytes.empty()) std::memcpy(buffer, bytes.data(), bytes.size());
    return TRUE;
  }
  BOOL SetupDiDestroyDeviceInfoList(HDEVINFO) override { return TRUE; }
  CONFIGRET CM_Locate_DevNodeW(PDEVINST, DEVINSTID_W, ULONG) override { return 0x0D; }
  CONFIGRET CM_Reenumerate_DevNode(DEVINST, ULONG) override { return 0x0D; }
  DWORD CMP_WaitNoPendingInstallEvents(DWORD) override { return 0; }
  BOOL UpdateDriverForPlugAndPlayDevicesW(HWND, PCWSTR, PCWSTR, DWORD, BOOL*) override {
    return Error(ERROR_GEN_FAILURE);
  }
  BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO, PSP_DEVINFO_DATA, PSP_DEVINSTALL_PARAMS_W) override {
    return Error(ERROR_GEN_FAILURE);
  }
  BOOL SetupDiSetDeviceInstallParamsW(HDEVINFO, PSP_DEVINFO_DATA, PSP_DEVINSTALL_PARAMS_W) override {
    return Error(ERROR_GEN_FAILURE);
  }
  BOOL SetupDiBuildDriverInfoList(HDEVINFO, PSP_DEVINFO_DATA, DWORD) override { return Error(ERROR_GEN_FAILURE); }
  BOOL SetupDiSelectBestCompatDrv(HDEVINFO, PSP_DEVINFO_DATA) override { return Error(ERROR_GEN_FAILURE); }
  BOOL DiInstallDevice(HWND, HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_W, DWORD, BOOL*) override {
    return Error(ERROR_GEN_FAILURE);
  }
  HANDLE CreateFileW(PCWSTR path, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) override {
    // Checked before the chosen failure, so every path the library tries to open is measured, even
    // when the open then fails.
    FUZZ_CHECK(path != nullptr && std::wcslen(path) < devlib::InterfacePathChars + devlib::DevicePathChars);
    if (Fails(3)) {
      Error(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(0x100));
  }
  BOOL DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, PDWORD returned, LPOVERLAPPED) override {
    // Even a successful call returns no data: the output buffer stays untouched and the count is
    // zero.
    if (returned) *returned = 0;
    return Fails(4) ? Error(ERROR_GEN_FAILURE) : TRUE;
  }
  BOOL CloseHandle(HANDLE) override { return TRUE; }
  BOOL WinUsb_Initialize(HANDLE, WINUSB_INTERFACE_HANDLE* iface) override {
    if (Fails(5)) return Error(ERROR_GEN_FAILURE);
    *iface = reinterpret_cast<WINUSB_INTERFACE_HANDLE>(static_cast<std::uintptr_t>(0x200));
    return TRUE;
  }
  BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE) override { return TRUE; }
  BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE, UCHAR type, UCHAR, USHORT, PUCHAR buffer, ULONG bufferLength,
                            PULONG transferred) override {
    if (Fails(type == USB_DEVICE_DESCRIPTOR_TYPE ? 6 : 7)) return Error(ERROR_GEN_FAILURE);
    const auto& d = type == USB_DEVICE_DESCRIPTOR_TYPE ? a.deviceDescriptor : a.stringDescriptor;
    // A long descriptor is cut to the buffer and a short one still succeeds: 39 bytes into an
    // 18-byte buffer give 18, 5 bytes give 5. Only transferred tells the caller how much is valid.
    const ULONG n = std::min<ULONG>(bufferLength, static_cast<ULONG>(d.size()));
    if (n) std::memcpy(buffer, d.data(), n);
    if (transferred) *transferred = n;
    return TRUE;
  }
  BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE, WINUSB_SETUP_PACKET, PUCHAR, ULONG, PULONG transferred,
                              LPOVERLAPPED) override {
    if (transferred) *transferred = 0;
    return Error(ERROR_GEN_FAILURE);
  }
  HDEVNOTIFY RegisterDeviceNotificationW(HANDLE, LPVOID, DWORD) override { return nullptr; }
  BOOL UnregisterDeviceNotification(HDEVNOTIFY) override { return TRUE; }
  SC_HANDLE OpenSCManagerW(PCWSTR, PCWSTR, DWORD) override { return nullptr; }
  SC_HANDLE CreateServiceW(SC_HANDLE, PCWSTR, PCWSTR, DWORD, DWORD, DWORD, DWORD, PCWSTR, PCWSTR, PDWORD, PCWSTR,
                           PCWSTR, PCWSTR) override {
    return nullptr;
  }
  SC_HANDLE OpenServiceW(SC_HANDLE, PCWSTR, DWORD) override { return nullptr; }
  BOOL StartServiceW(SC_HANDLE, DWORD, PCWSTR*) override { return FALSE; }
  BOOL ControlService(SC_HANDLE, DWORD, SERVICE_STATUS*) override { return FALSE; }
  BOOL QueryServiceConfigW(SC_HANDLE, QUERY_SERVICE_CONFIGW*, DWORD, PDWORD) override { return FALSE; }
  BOOL DeleteService(SC_HANDLE) override { return FALSE; }
  BOOL CloseServiceHandle(SC_HANDLE) override { return TRUE; }
  DWORD GetLastError() override { return error_; }
  void SetLastError(DWORD e) override { error_ = e; }

 private:
  bool Fails(int kind) const { return (a.failures >> kind) & 1; }
  // Returns FALSE so that a method can set the last error and fail in one return statement.
  BOOL Error(DWORD e) {
    error_ = e;
    return FALSE;
  }
  DWORD error_ = 0;
};

FuzzedApi& Api() {
  static FuzzedApi* api = [] {
    // Never deleted, because the library keeps using it through SetApi in every later run.
    auto* p = new FuzzedApi();
    platform::SetApi(p);
    devlib::SetDebugSink([](const std::wstring&) {});
    static os::ManualClock pauses;  // the library's pauses cost no real time
    devlib::rmSetClock(&pauses);
    return p;
  }();
  return *api;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedApi& api = Api();
  fuzz::Input in(data, size);
  Answers& a = api.a;
  // Drops the previous run's lists; the push_back calls below would otherwise add to them, and a
  // finding would no longer depend on its own input alone.
  a = Answers{};
  a.failures = in.U16();
  // An odd byte gives 0, which matches any ID, and reads no further. Bytes 00 34 12 give 0x1234.
  const std::uint16_t vid = in.Bool() ? 0 : in.U16();
  const std::uint16_t pid = in.Bool() ? 0 : in.U16();
  const int paths = in.U8() % 4;
  for (int i = 0; i < paths; ++i) a.paths.push_back(LongText(in));
  const int nodes = in.U8() % 4;
  for (int i = 0; i < nodes; ++i) {
    a.instances.push_back(LongText(in));
    a.hardwareIds.push_back(in.Bytes(in.U16() % 1200));
  }
  a.deviceDescriptor = in.Bytes(in.U8() % 40);
  // Takes all that is left, so it has to be the last read.
  a.stringDescriptor = in.Rest();

  devlib::ResetLibraryStateForTest();
  for (const auto& p : a.paths) {
    std::uint16_t v = 0, q = 0;
    // Must return 1 for any text, including one that holds no IDs at all.
    FUZZ_CHECK(devlib::ParseVidPid(p.c_str(), &v, &q) == 1);
  }
  for (int selector : {devlib::PresentGenericClass, devlib::PresentWinUsbClass}) {
    if (devlib::rmIsDevicePresent(selector, vid, pid) == 1) {
      // Only a listed path of those IDs can be found.
      bool listed = false;
      for (const auto& p : a.paths) {
        std::uint16_t v = 0, q = 0;
        devlib::ParseVidPid(p.c_str(), &v, &q);
        listed = listed || ((vid == 0 || v == vid) && (pid == 0 || q == pid));
      }
      // Holds in one direction only: a listed path may go unfound, since the chosen failures can
      // hide it.
      FUZZ_CHECK(listed);
      FUZZ_CHECK(std::wcslen(devlib::DriverDevicePath) < devlib::DevicePathChars);
    }
  }
  for (int selector : {devlib::RevisionGenericClass, devlib::RevisionAudioClass}) {
    // Exactly the four characters a revision has: a write past them is caught.
    auto revision = std::make_unique<wchar_t[]>(4);
    devlib::rmGetDeviceRevision(vid, pid, revision.get(), selector);
  }
  devlib::rmConnect(vid, pid, nullptr, [](UINT, WPARAM, LPARAM) {}, 1, 2);
  // Must hold whether or not the connect succeeded, so its result is not looked at.
  FUZZ_CHECK(std::wcslen(devlib::WinUsbDevice.InterfacePath) < devlib::InterfacePathChars);
  devlib::rmDisconnect();
  return 0;
}
