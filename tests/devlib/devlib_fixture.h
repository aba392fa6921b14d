// Shared fixture of the device library tests: an in-process bench on a manual
// clock behind the bench device API, wrapped by a recorder that logs every
// call (and can make chosen calls fail), a window port with a set of live
// windows, the library's pauses moving the bench clock, and its debug lines
// captured.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/firmware.h"
#include "devlib/devlib_internal.h"
#include "devlib/rmlib.h"
#include "platform/devapi/devapi.h"
#include "benchlink/devapi_bench.h"
#include "platform/os/os.h"
#include "platform/os/text.h"
#include "support/bench_time_clock.h"
#include "support/devlib_reset.h"

namespace vk::devlib::test {

using platform::DeviceApi;

// `record` stays empty unless the code is IoctlVendorRequest and the input decodes, so check it
// before dereferencing. `ok` is filled in after the call, so hooks that receive this struct still
// see FALSE.
struct IoctlCall {
  DWORD code = 0;
  std::vector<std::uint8_t> input;
  std::optional<bench::VendorRequest> record;
  std::vector<std::uint8_t> data;  // host-to-device data of a vendor request
  BOOL ok = FALSE;
};

struct ControlCall {
  WINUSB_SETUP_PACKET setup{};
  std::vector<std::uint8_t> data;  // host-to-device data
  WINUSB_INTERFACE_HANDLE handle = nullptr;
  BOOL ok = FALSE;
};

// Forwards to the bench backend and records. A `fail*` hook returning true
// makes that call fail with ERROR_GEN_FAILURE without reaching the bench.
class RecordingApi final : public DeviceApi {
 public:
  explicit RecordingApi(DeviceApi& inner) : in_(inner) {}

  std::vector<std::string> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<IoctlCall> Ioctls() {
    std::lock_guard l(mu_);
    return ioctls_;
  }
  // Takes no lock of its own: Ioctls() locks `mu_`, which is not recursive, and returns a copy to
  // filter. Requests that were made to fail are in the list too.
  std::vector<IoctlCall> VendorRequests() {
    std::vector<IoctlCall> v;
    for (auto& c : Ioctls()) {
      if (c.code == IoctlVendorRequest) v.push_back(c);
    }
    return v;
  }
  std::vector<ControlCall> Controls() {
    std::lock_guard l(mu_);
    return controls_;
  }
  std::vector<GUID> ClassSearches() {
    std::lock_guard l(mu_);
    return classes_;
  }
  std::vector<DEV_BROADCAST_DEVICEINTERFACE_W> Filters() {
    std::lock_guard l(mu_);
    return filters_;
  }
  void Clear() {
    std::lock_guard l(mu_);
    calls_.clear();
    ioctls_.clear();
    controls_.clear();
    classes_.clear();
    filters_.clear();
  }
  // Matches the exact API name. Some overrides forward without logging, for example
  // SetupDiEnumDeviceInfo and CM_Reenumerate_DevNode; for those the count is 0 however often they
  // run.
  std::size_t CountCalls(const std::string& name) {
    std::size_t n = 0;
    for (auto& c : Calls()) n += c == name;
    return n;
  }

  std::function<bool(const IoctlCall&)> failIoctl;
  std::function<bool(const ControlCall&)> failControl;
  std::function<bool(UCHAR type, UCHAR index)> failDescriptor;
  std::function<std::optional<DWORD>()> startServiceError;  // a forced StartServiceW failure
  std::function<bool(PCWSTR path)> failCreateFile;            // fails with ERROR_FILE_NOT_FOUND
  std::function<void(DWORD code)> beforeIoctl;                // runs before the call reaches the bench
  std::function<void(const WINUSB_SETUP_PACKET&)> beforeControl;
  // The location path of a node by its instance ID (empty: none); unset
  // leaves the property to the bench.
  std::function<std::wstring(const std::wstring& instanceId)> locationOf;

  HDEVINFO SetupDiGetClassDevsW(const GUID* g, PCWSTR e, HWND p, DWORD f) override {
    {
      std::lock_guard l(mu_);
      calls_.push_back("SetupDiGetClassDevsW");
      if (g) classes_.push_back(*g);
    }
    return in_.SetupDiGetClassDevsW(g, e, p, f);
  }
  BOOL SetupDiEnumDeviceInterfaces(HDEVINFO s, PSP_DEVINFO_DATA i, const GUID* g, DWORD n,
                                   PSP_DEVICE_INTERFACE_DATA d) override {
    Log("SetupDiEnumDeviceInterfaces");
    return in_.SetupDiEnumDeviceInterfaces(s, i, g, n, d);
  }
  BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO s, PSP_DEVICE_INTERFACE_DATA d, PSP_DEVICE_INTERFACE_DETAIL_DATA_W x,
                                        DWORD n, PDWORD r, PSP_DEVINFO_DATA i) override {
    Log("SetupDiGetDeviceInterfaceDetailW");
    return in_.SetupDiGetDeviceInterfaceDetailW(s, d, x, n, r, i);
  }
  BOOL SetupDiEnumDeviceInfo(HDEVINFO s, DWORD n, PSP_DEVINFO_DATA i) override {
    return in_.SetupDiEnumDeviceInfo(s, n, i);
  }
  BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO s, PSP_DEVINFO_DATA i, PWSTR b, DWORD n, PDWORD r) override {
    return in_.SetupDiGetDeviceInstanceIdW(s, i, b, n, r);
  }
  BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO s, PSP_DEVINFO_DATA i, DWORD p, PDWORD t, BYTE* b, DWORD n,
                                         PDWORD r) override {
    if (p == LocationPathsProperty && locationOf) {
      WCHAR id[512] = {};
      if (!in_.SetupDiGetDeviceInstanceIdW(s, i, id, 512, nullptr)) return FALSE;
      const std::wstring location = locationOf(id);
      if (location.empty()) {
        in_.SetLastError(ERROR_INVALID_DATA);
        return FALSE;
      }
      const std::wstring multi = location + L'\0' + L'\0';  // a multi-string of one
      const auto size = static_cast<DWORD>(multi.size() * sizeof(WCHAR));
      if (t) *t = REG_MULTI_SZ;
      if (r) *r = size;
      if (!b || n < size) {
        in_.SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
      }
      std::memcpy(b, multi.data(), size);
      return TRUE;
    }
    return in_.SetupDiGetDeviceRegistryPropertyW(s, i, p, t, b, n, r);
  }
  BOOL SetupDiDestroyDeviceInfoList(HDEVINFO s) override {
    Log("SetupDiDestroyDeviceInfoList");
    return in_.SetupDiDestroyDeviceInfoList(s);
  }
  CONFIGRET CM_Locate_DevNodeW(PDEVINST d, DEVINSTID_W id, ULONG f) override { return in_.CM_Locate_DevNodeW(d, id, f); }
  CONFIGRET CM_Reenumerate_DevNode(DEVINST d, ULONG f) override { return in_.CM_Reenumerate_DevNode(d, f); }
  DWORD CMP_WaitNoPendingInstallEvents(DWORD t) override { return in_.CMP_WaitNoPendingInstallEvents(t); }
  BOOL UpdateDriverForPlugAndPlayDevicesW(HWND p, PCWSTR h, PCWSTR i, DWORD f, BOOL* r) override {
    return in_.UpdateDriverForPlugAndPlayDevicesW(p, h, i, f, r);
  }
  BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO s, PSP_DEVINFO_DATA i, PSP_DEVINSTALL_PARAMS_W p) override {
    return in_.SetupDiGetDeviceInstallParamsW(s, i, p);
  }
  BOOL SetupDiSetDeviceInstallParamsW(HDEVINFO s, PSP_DEVINFO_DATA i, PSP_DEVINSTALL_PARAMS_W p) override {
    return in_.SetupDiSetDeviceInstallParamsW(s, i, p);
  }
  BOOL SetupDiBuildDriverInfoList(HDEVINFO s, PSP_DEVINFO_DATA i, DWORD t) override {
    return in_.SetupDiBuildDriverInfoList(s, i, t);
  }
  BOOL SetupDiSelectBestCompatDrv(HDEVINFO s, PSP_DEVINFO_DATA i) override { return in_.SetupDiSelectBestCompatDrv(s, i); }
  BOOL DiInstallDevice(HWND p, HDEVINFO s, PSP_DEVINFO_DATA i, PSP_DRVINFO_DATA_W d, DWORD f, BOOL* r) override {
    return in_.DiInstallDevice(p, s, i, d, f, r);
  }
  HANDLE CreateFileW(PCWSTR path, DWORD a, DWORD s, LPSECURITY_ATTRIBUTES sa, DWORD d, DWORD f, HANDLE t) override {
    {
      std::lock_guard l(mu_);
      calls_.push_back("CreateFileW");
      createShares_.push_back(s);
    }
    if (failCreateFile && failCreateFile(path)) {
      in_.SetLastError(ERROR_FILE_NOT_FOUND);
      return INVALID_HANDLE_VALUE;
    }
    return in_.CreateFileW(path, a, s, sa, d, f, t);
  }
  BOOL DeviceIoControl(HANDLE h, DWORD code, LPVOID inBuf, DWORD inSize, LPVOID out, DWORD outSize, PDWORD ret,
                       LPOVERLAPPED o) override {
    if (beforeIoctl) beforeIoctl(code);
    IoctlCall c;
    c.code = code;
    if (inBuf) c.input.assign(static_cast<std::uint8_t*>(inBuf), static_cast<std::uint8_t*>(inBuf) + inSize);
    if (code == IoctlVendorRequest) {
      c.record = bench::DecodeVendorRequest(c.input);
      if (c.record && c.record->direction == 1 && c.record->buffer && c.record->length) {
        auto* p = reinterpret_cast<std::uint8_t*>(static_cast<std::uintptr_t>(c.record->buffer));
        c.data.assign(p, p + c.record->length);
      }
    }
    if (failIoctl && failIoctl(c)) {
      c.ok = FALSE;
      in_.SetLastError(ERROR_GEN_FAILURE);
    } else {
      c.ok = in_.DeviceIoControl(h, code, inBuf, inSize, out, outSize, ret, o);
    }
    std::lock_guard l(mu_);
    calls_.push_back("DeviceIoControl");
    ioctls_.push_back(c);
    return c.ok;
  }
  BOOL CloseHandle(HANDLE h) override {
    Log("CloseHandle");
    return in_.CloseHandle(h);
  }
  BOOL WinUsb_Initialize(HANDLE f, WINUSB_INTERFACE_HANDLE* i) override {
    Log("WinUsb_Initialize");
    return in_.WinUsb_Initialize(f, i);
  }
  BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE i) override {
    Log("WinUsb_Free");
    return in_.WinUsb_Free(i);
  }
  BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE i, UCHAR t, UCHAR n, USHORT l, PUCHAR b, ULONG s,
                            PULONG r) override {
    Log("WinUsb_GetDescriptor");
    if (failDescriptor && failDescriptor(t, n)) {
      in_.SetLastError(ERROR_GEN_FAILURE);
      return FALSE;
    }
    return in_.WinUsb_GetDescriptor(i, t, n, l, b, s, r);
  }
  BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE i, WINUSB_SETUP_PACKET s, PUCHAR b, ULONG n, PULONG r,
                              LPOVERLAPPED o) override {
    if (beforeControl) beforeControl(s);
    ControlCall c;
    c.setup = s;
    c.handle = i;
    if (!(s.RequestType & 0x80) && b && s.Length) c.data.assign(b, b + s.Length);
    if (failControl && failControl(c)) {
      c.ok = FALSE;
      in_.SetLastError(ERROR_GEN_FAILURE);
    } else {
      c.ok = in_.WinUsb_ControlTransfer(i, s, b, n, r, o);
    }
    std::lock_guard l(mu_);
    calls_.push_back("WinUsb_ControlTransfer");
    controls_.push_back(c);
    return c.ok;
  }
  HDEVNOTIFY RegisterDeviceNotificationW(HANDLE r, LPVOID f, DWORD fl) override {
    {
      std::lock_guard l(mu_);
      calls_.push_back("RegisterDeviceNotificationW");
      filters_.push_back(*static_cast<DEV_BROADCAST_DEVICEINTERFACE_W*>(f));
    }
    return in_.RegisterDeviceNotificationW(r, f, fl);
  }
  BOOL UnregisterDeviceNotification(HDEVNOTIFY h) override {
    Log("UnregisterDeviceNotification");
    return in_.UnregisterDeviceNotification(h);
  }
  SC_HANDLE OpenSCManagerW(PCWSTR m, PCWSTR d, DWORD a) override {
    Log("OpenSCManagerW");
    return in_.OpenSCManagerW(m, d, a);
  }
  SC_HANDLE CreateServiceW(SC_HANDLE m, PCWSTR n, PCWSTR dn, DWORD a, DWORD t, DWORD s, DWORD e, PCWSTR b, PCWSTR g,
                           PDWORD tag, PCWSTR dep, PCWSTR acc, PCWSTR pw) override {
    Log("CreateServiceW");
    return in_.CreateServiceW(m, n, dn, a, t, s, e, b, g, tag, dep, acc, pw);
  }
  SC_HANDLE OpenServiceW(SC_HANDLE m, PCWSTR n, DWORD a) override {
    Log("OpenServiceW");
    return in_.OpenServiceW(m, n, a);
  }
  BOOL StartServiceW(SC_HANDLE s, DWORD c, PCWSTR* v) override {
    Log("StartServiceW");
    if (startServiceError) {
      if (auto e = startServiceError()) {
        in_.SetLastError(*e);
        return FALSE;
      }
    }
    return in_.StartServiceW(s, c, v);
  }
  BOOL ControlService(SC_HANDLE s, DWORD c, SERVICE_STATUS* st) override {
    Log("ControlService");
    return in_.ControlService(s, c, st);
  }
  BOOL QueryServiceConfigW(SC_HANDLE s, QUERY_SERVICE_CONFIGW* c, DWORD n, PDWORD r) override {
    Log("QueryServiceConfigW");
    return in_.QueryServiceConfigW(s, c, n, r);
  }
  BOOL DeleteService(SC_HANDLE s) override {
    Log("DeleteService");
    return in_.DeleteService(s);
  }
  BOOL CloseServiceHandle(SC_HANDLE h) override { return in_.CloseServiceHandle(h); }
  DWORD GetLastError() override { return in_.GetLastError(); }
  void SetLastError(DWORD e) override { in_.SetLastError(e); }

  std::vector<DWORD> CreateShares() {
    std::lock_guard l(mu_);
    return createShares_;
  }

 private:
  // For calls where the name is all there is to keep. Calling it with `mu_` held would deadlock.
  void Log(const char* name) {
    std::lock_guard l(mu_);
    calls_.push_back(name);
  }

  DeviceApi& in_;
  std::mutex mu_;
  std::vector<std::string> calls_;
  std::vector<IoctlCall> ioctls_;
  std::vector<ControlCall> controls_;
  std::vector<GUID> classes_;
  std::vector<DEV_BROADCAST_DEVICEINTERFACE_W> filters_;
  std::vector<DWORD> createShares_;
};

struct Posted {
  HWND window;
  UINT message;
};

// A window is just a handle value that exists while it is in `live_`. Removing one keeps the
// messages already posted to it.
class FakeWindows final : public platform::WindowPort {
 public:
  BOOL IsWindow(HWND w) override {
    std::lock_guard l(mu_);
    return live_.count(w) ? TRUE : FALSE;
  }
  BOOL PostMessageW(HWND w, UINT m, WPARAM, LPARAM) override {
    std::lock_guard l(mu_);
    // A refused post leaves no trace, so an empty message list does not show whether a post was
    // tried.
    if (!live_.count(w)) return FALSE;
    posted_.push_back({w, m});
    return TRUE;
  }
  void Add(HWND w) {
    std::lock_guard l(mu_);
    live_.insert(w);
  }
  void Remove(HWND w) {
    std::lock_guard l(mu_);
    live_.erase(w);
  }
  // Messages other than WM_DEVICECHANGE, in order.
  std::vector<UINT> Messages() {
    std::lock_guard l(mu_);
    std::vector<UINT> v;
    for (auto& p : posted_) {
      // Tests compare the whole list with ElementsAre, so a WM_DEVICECHANGE left in would break
      // them.
      if (p.message != WM_DEVICECHANGE) v.push_back(p.message);
    }
    return v;
  }
  void Clear() {
    std::lock_guard l(mu_);
    posted_.clear();
  }

 private:
  std::mutex mu_;
  std::set<HWND> live_;
  std::vector<Posted> posted_;
};

inline bool SameGuid(const GUID& a, const GUID& b) {
  return a.Data1 == b.Data1 && a.Data2 == b.Data2 && a.Data3 == b.Data3 &&
         std::equal(std::begin(a.Data4), std::end(a.Data4), std::begin(b.Data4));
}

inline std::string Narrow(const std::wstring& w) { return vk::os::ToUtf8(w); }

// A firmware with two banks at 0x10000 and 0x18000 of 32 KB each (small, so
// that whole burns are quick on the bench), both with identity blocks.
inline bench::FirmwareSpec SmallBanks(std::uint8_t c1, std::uint8_t c2, std::uint16_t v1, std::uint16_t v2,
                                      std::uint16_t vid = 0x1234, std::uint16_t pid = 0x5678) {
  bench::FirmwareSpec s;
  // The parts lie end to end: bank 1 is 0x10000 to 0x18000, bank 2 runs to 0x20000, region 3 to
  // 0x21000 and region 4 to 0x22000; region 5 is empty. Enlarging one part makes it overlap the
  // next, and tests that expect a target such as 0x18000 depend on these values.
  s.bank1 = {0x10000, 0x8000, c1, true, bench::MakeIdentity(vid, pid, v1), 0x0100, 0x0100, 11};
  s.bank2 = {0x18000, 0x8000, c2, true, bench::MakeIdentity(vid, pid, v2), 0x0100, 0x0100, 22};
  s.region3 = {0x11, 0x20000, 0x1000};
  s.region4 = {0x12, 0x21000, 0x1000};
  s.region5 = {0x13, 0, 0};
  return s;
}

// Makes `api` answer each bench device's location path as `locationOf` gives
// it (empty: none), found by the instance ID of any of its interfaces.
inline void AnswerLocationPaths(RecordingApi& api, bench::Bench& bench,
                                std::function<std::wstring(bench::DeviceId)> locationOf) {
  api.locationOf = [&bench, locationOf = std::move(locationOf)](const std::wstring& instance) -> std::wstring {
    for (const char* cls : {bench::kUsbDeviceClassGuid, bench::kWinUsbClassGuid, bench::kAudioClassGuid}) {
      for (const auto& i : bench.Interfaces(cls)) {
        if (vk::os::EqualNoCase(vk::os::FromUtf8(i.instanceId), instance)) return locationOf(i.device);
      }
    }
    return L"";
  };
}

class DevlibTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, not the order here: clock, bench, `pauses`,
  // `benchApi`, then `api`. `pauses` uses `bench` and `api` binds to *benchApi, so a member moved
  // above the one it uses would refer to an object that does not exist yet.
  DevlibTest()
      : clock(std::make_shared<bench::ManualClock>()),
        bench(clock),
        benchApi(benchlink::MakeBenchDeviceApi(bench)),
        api(*benchApi) {}

  // Library state such as WinUsbDevice and NotifyHandle is global, so it is reset before the fakes
  // go in and again after the test. A derived fixture that overrides this must call it, or the
  // library is left without the bench.
  void SetUp() override {
    ResetLibraryStateForTest();
    platform::SetApi(&api);
    platform::SetWindowPort(&windows);
    rmSetClock(&pauses);
    // The sink captures `this`, so TearDown has to remove it before the fixture is destroyed.
    SetDebugSink([this](const std::wstring& line) {
      std::lock_guard l(hookMu);
      debug.push_back(line);
    });
    SetSystem64BitOverride(1);
    bench.SetWindows64(true);
    // Both driver files lie beside the test program.
    bench.SetFileExistsHook([this](const std::string& p) {
      // The flag is read at each query, so a test can clear `driverFilePresent` halfway through
      // and both files are gone from then on.
      return driverFilePresent && (p == ExpectedDriverPath(L"QXVC64.sys") || p == ExpectedDriverPath(L"QXVC.sys"));
    });
    windows.Add(window);
  }

  // The reset comes first, while the recorder, window port and clock are still installed, so
  // whatever it does through them meets live objects. The pointers are then taken away before the
  // members behind them are destroyed.
  void TearDown() override {
    ResetLibraryStateForTest();
    rmSetClock(nullptr);
    SetDebugSink(nullptr);
    SetSystem64BitOverride(-1);
    platform::SetApi(nullptr);
    platform::SetWindowPort(nullptr);
  }

  std::string ExpectedDriverPath(const wchar_t* file = L"QXVC64.sys") {
    std::wstring m = vk::os::ModulePath();
    // Keeps the module path up to and including its last separator. Without a separator
    // find_last_of gives npos, npos + 1 wraps to 0, and the result is the bare file name.
    return Narrow(m.substr(0, m.find_last_of(vk::os::PathSeparator()) + 1) + file);
  }

  // The flash goes in before the plug, so the device has it when it appears. The checks are EXPECT
  // because ASSERT needs a void function; after a failure the id is still returned and the test
  // runs on.
  bench::DeviceId PlugNormal(const std::vector<std::uint8_t>& flash) {
    bench::DeviceId id = bench.AddDevice();
    EXPECT_TRUE(bench.LoadFlash(id, 0, flash));
    EXPECT_TRUE(bench.Plug(id));
    return id;
  }
  // The binding decides where the device shows up: WinUsb under the WinUSB interface class,
  // VendorPackage under the generic USB class. With no flash given, LoadFlash is skipped.
  bench::DeviceId PlugRomCode(bench::RomBinding binding = bench::RomBinding::WinUsb,
                              const std::vector<std::uint8_t>& flash = {}) {
    bench::DeviceId id = bench.AddDevice();
    if (!flash.empty()) {
      EXPECT_TRUE(bench.LoadFlash(id, 0, flash));
    }
    bench::PlugOptions o;
    o.boot = bench::BootRequest::RomCode;
    o.binding = binding;
    EXPECT_TRUE(bench.Plug(id, o));
    return id;
  }
  std::vector<std::uint8_t> Flash(bench::DeviceId id, std::uint32_t a, std::uint32_t n) {
    return bench.DumpFlash(id, a, n);
  }
  std::vector<std::wstring> Debug() {
    std::lock_guard l(hookMu);
    return debug;
  }
  std::vector<std::uint32_t> Sleeps() { return pauses.Sleeps(); }
  // The connection, hooks, live windows and plugged devices stay as they are. Call it after the
  // setup steps so that later counts cover just the call under test.
  void ClearRecords() {
    api.Clear();
    windows.Clear();
    pauses.Clear();
    std::lock_guard l(hookMu);
    debug.clear();
  }
  std::wstring DevicePath() { return std::wstring(DriverDevicePath); }

  std::shared_ptr<bench::ManualClock> clock;
  bench::Bench bench;
  vk::test::BenchTimeClock pauses{bench};  // the library's pauses move the bench's time
  std::unique_ptr<DeviceApi> benchApi;
  RecordingApi api;
  FakeWindows windows;
  HWND window = reinterpret_cast<HWND>(static_cast<std::uintptr_t>(0x1000));
  bool driverFilePresent = true;
  std::mutex hookMu;
  std::vector<std::wstring> debug;
};

}  // namespace vk::devlib::test
