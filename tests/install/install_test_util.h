// Shared helpers of the driver installation tests: a scripted device table
// behind the device API, guards for the table, environment variables, test
// folders and registered resources, and the log of the stand-in installer.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/devapi/devapi.h"
#include "platform/os/os.h"

namespace vk::install::test {

using platform::DeviceApi;

// A device as the scripted table lists it.
struct FakeNode {
  // An empty list is not the same as nullopt: it answers with a lone terminating zero, while
  // nullopt makes the read fail with ERROR_INVALID_DATA.
  std::optional<std::vector<std::wstring>> hardwareIds;  // nullopt: no such property
  // Checked before the other fields, so a node with an error set fails whatever else it holds.
  DWORD error = 0;                                       // a forced error of the property read
  bool growsForever = false;                             // every answer asks for a bigger buffer
  // Handed out exactly as given, with no terminator added, which lets a test supply a badly ended
  // list. If it is empty, hardwareIds is used.
  std::vector<WCHAR> raw;                                // a raw value instead of hardwareIds
};
inline FakeNode Ids(std::vector<std::wstring> ids) {
  FakeNode n;
  n.hardwareIds = std::move(ids);
  return n;
}
inline FakeNode NoIds() { return FakeNode{}; }
inline FakeNode Failing(DWORD error) {
  FakeNode n;
  n.error = error;
  return n;
}
inline FakeNode Growing() {
  FakeNode n;
  n.growsForever = true;
  return n;
}
inline FakeNode Raw(std::vector<WCHAR> raw) {
  FakeNode n;
  n.raw = std::move(raw);
  return n;
}

// SetupAPI and configuration manager answers from a table; everything else fails.
class FakeDevices final : public DeviceApi {
 public:
  std::vector<FakeNode> nodes;
  bool classDevsFails = false;
  // Each call takes one answer off the front, so the list shrinks as the test runs.
  std::vector<DWORD> waitAnswers;  // CMP_WaitNoPendingInstallEvents answers in turn, then WAIT_OBJECT_0
  CONFIGRET locateResult = CR_SUCCESS;
  CONFIGRET reenumerateResult = CR_SUCCESS;
  DWORD destroyError = 0;  // last error the destruction of a set leaves (0: untouched)

  // One list for all these calls, so a test can check their order as well as their number. An
  // entry is added on entry to the call, so failed calls are recorded too.
  std::vector<std::string> events;  // "wait", "classdevs", "property", "destroy", "locate", "reenumerate"
  std::vector<DWORD> waitTimeouts;
  std::vector<std::wstring> locatedIds;
  std::vector<DEVINST> reenumerated;
  std::vector<ULONG> reenumerateFlags;
  // Goes up with each set opened and down with each one destroyed. It is 0 when the calls balance
  // and negative when a set was destroyed too often.
  int openSets = 0;

  int Count(const std::string& e) const {
    int n = 0;
    for (const auto& x : events) n += x == e;
    return n;
  }

  HDEVINFO SetupDiGetClassDevsW(const GUID*, PCWSTR, HWND, DWORD flags) override {
    events.push_back("classdevs");
    lastFlags = flags;
    if (classDevsFails) {
      last_ = ERROR_INVALID_PARAMETER;
      return INVALID_HANDLE_VALUE;
    }
    ++openSets;
    // The handle is a made-up value. The methods here ignore it, so it just has to be non-null and
    // differ from INVALID_HANDLE_VALUE.
    return reinterpret_cast<HDEVINFO>(static_cast<std::uintptr_t>(0x5E7));
  }
  BOOL SetupDiEnumDeviceInfo(HDEVINFO, DWORD index, PSP_DEVINFO_DATA info) override {
    // The caller must fill in cbSize before the call, as the real SetupAPI demands; otherwise the
    // enumeration fails on its first item.
    if (!info || info->cbSize != sizeof(SP_DEVINFO_DATA)) return Fail(ERROR_INVALID_USER_BUFFER);
    if (index >= nodes.size()) return Fail(ERROR_NO_MORE_ITEMS);
    // The device instance is the table index plus one, so 0 can mean "not filled in". The property
    // read subtracts the one again: nodes[0] is DevInst 1.
    info->DevInst = index + 1;
    last_ = 0;
    return TRUE;
  }
  // Follows the usual two-step protocol: a call with no buffer or a short one fails with
  // ERROR_INSUFFICIENT_BUFFER and reports the size, and a second call with enough room gets the
  // data. The checks run in a fixed order: arguments, forced error, endless growth, then the value
  // itself.
  BOOL SetupDiGetDeviceRegistryPropertyW(HDEVINFO, PSP_DEVINFO_DATA info, DWORD property, PDWORD, BYTE* buffer,
                                         DWORD size, PDWORD required) override {
    events.push_back("property");
    if (property != SPDRP_HARDWAREID || !info || info->DevInst == 0) return Fail(ERROR_INVALID_PARAMETER);
    // at() throws for a device instance beyond the table, so a stray value ends the test with an
    // exception instead of reading past the vector.
    const FakeNode& n = nodes.at(info->DevInst - 1);
    if (n.error) return Fail(n.error);
    if (n.growsForever) {
      // Asks for 16 bytes more than were offered: a caller coming with 0 is told 16, with 16 it is
      // told 32, and so on. A retry loop ends here only if it has a limit of its own.
      if (required) *required = size + 16;
      return Fail(ERROR_INSUFFICIENT_BUFFER);
    }
    std::vector<WCHAR> value = n.raw;
    if (value.empty()) {
      if (!n.hardwareIds) return Fail(ERROR_INVALID_DATA);
      // Builds a REG_MULTI_SZ value: each string with its zero, then one more zero for the list.
      // The IDs "A" and "BC" become A 0 B C 0 0, which is six characters.
      for (const auto& s : *n.hardwareIds) {
        value.insert(value.end(), s.begin(), s.end());
        value.push_back(0);
      }
      value.push_back(0);
    }
    // The size is in bytes, not characters, and counts the terminators.
    const DWORD needed = static_cast<DWORD>(value.size() * sizeof(WCHAR));
    // Set before the buffer is checked, because the failing first call is the one from which the
    // caller learns the size.
    if (required) *required = needed;
    if (!buffer || size < needed) return Fail(ERROR_INSUFFICIENT_BUFFER);
    std::memcpy(buffer, value.data(), needed);
    last_ = 0;
    return TRUE;
  }
  BOOL SetupDiDestroyDeviceInfoList(HDEVINFO) override {
    events.push_back("destroy");
    --openSets;
    // Even a successful destroy can change the last error. A caller that wants to report an
    // earlier failure has to read the error before it destroys the set, and destroyError lets a
    // test prove that.
    if (destroyError) last_ = destroyError;
    return TRUE;
  }
  CONFIGRET CM_Locate_DevNodeW(PDEVINST inst, DEVINSTID_W id, ULONG) override {
    events.push_back("locate");
    // A null ID asks for the root of the device tree; it is logged under a readable name because a
    // wstring cannot be built from a null pointer.
    locatedIds.push_back(id ? id : L"(root)");
    // On failure *inst stays untouched, so a caller that goes on regardless works with whatever it
    // held before.
    if (locateResult == CR_SUCCESS) *inst = 0x100;
    return locateResult;
  }
  CONFIGRET CM_Reenumerate_DevNode(DEVINST inst, ULONG flags) override {
    events.push_back("reenumerate");
    reenumerated.push_back(inst);
    reenumerateFlags.push_back(flags);
    return reenumerateResult;
  }
  // Returns at once whatever the timeout is; the value is just recorded, so tests of long waits
  // stay quick.
  DWORD CMP_WaitNoPendingInstallEvents(DWORD timeoutMs) override {
    events.push_back("wait");
    waitTimeouts.push_back(timeoutMs);
    if (waitAnswers.empty()) return WAIT_OBJECT_0;
    const DWORD a = waitAnswers.front();
    waitAnswers.erase(waitAnswers.begin());
    return a;
  }
  // The last error lives in this object, not in the thread, so real system calls made between two
  // fake ones cannot disturb it.
  DWORD GetLastError() override { return last_; }
  void SetLastError(DWORD e) override { last_ = e; }

  // Not used by the driver installation.
  BOOL SetupDiEnumDeviceInterfaces(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA) override {
    return Fail(ERROR_NO_MORE_ITEMS);
  }
  BOOL SetupDiGetDeviceInterfaceDetailW(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD,
                                        PDWORD, PSP_DEVINFO_DATA) override {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  BOOL SetupDiGetDeviceInstanceIdW(HDEVINFO, PSP_DEVINFO_DATA, PWSTR, DWORD, PDWORD) override {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  BOOL UpdateDriverForPlugAndPlayDevicesW(HWND, PCWSTR, PCWSTR, DWORD, BOOL*) override {
    return Fail(ERROR_NO_SUCH_DEVINST);
  }
  BOOL SetupDiGetDeviceInstallParamsW(HDEVINFO, PSP_DEVINFO_DATA, PSP_DEVINSTALL_PARAMS_W) override {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  BOOL SetupDiSetDeviceInstallParamsW(HDEVINFO, PSP_DEVINFO_DATA, PSP_DEVINSTALL_PARAMS_W) override {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  BOOL SetupDiBuildDriverInfoList(HDEVINFO, PSP_DEVINFO_DATA, DWORD) override { return Fail(ERROR_INVALID_PARAMETER); }
  BOOL SetupDiSelectBestCompatDrv(HDEVINFO, PSP_DEVINFO_DATA) override { return Fail(ERROR_NO_COMPAT_DRIVERS); }
  BOOL DiInstallDevice(HWND, HDEVINFO, PSP_DEVINFO_DATA, PSP_DRVINFO_DATA_W, DWORD, BOOL*) override {
    return Fail(ERROR_NO_DRIVER_SELECTED);
  }
  HANDLE CreateFileW(PCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE) override {
    Fail(ERROR_FILE_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  BOOL DeviceIoControl(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, PDWORD, LPOVERLAPPED) override {
    return Fail(ERROR_INVALID_HANDLE);
  }
  BOOL CloseHandle(HANDLE) override { return Fail(ERROR_INVALID_HANDLE); }
  BOOL WinUsb_Initialize(HANDLE, WINUSB_INTERFACE_HANDLE*) override { return Fail(ERROR_INVALID_HANDLE); }
  BOOL WinUsb_Free(WINUSB_INTERFACE_HANDLE) override { return Fail(ERROR_INVALID_HANDLE); }
  BOOL WinUsb_GetDescriptor(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, USHORT, PUCHAR, ULONG, PULONG) override {
    return Fail(ERROR_INVALID_HANDLE);
  }
  BOOL WinUsb_ControlTransfer(WINUSB_INTERFACE_HANDLE, WINUSB_SETUP_PACKET, PUCHAR, ULONG, PULONG,
                              LPOVERLAPPED) override {
    return Fail(ERROR_INVALID_HANDLE);
  }
  HDEVNOTIFY RegisterDeviceNotificationW(HANDLE, LPVOID, DWORD) override { return nullptr; }
  BOOL UnregisterDeviceNotification(HDEVNOTIFY) override { return FALSE; }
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
  BOOL CloseServiceHandle(SC_HANDLE) override { return FALSE; }

  DWORD lastFlags = 0;

 private:
  // Sets the error and returns FALSE in one step, so a failing method can end with a single return
  // statement.
  BOOL Fail(DWORD e) {
    last_ = e;
    return FALSE;
  }
  DWORD last_ = 0;
};

// Puts a device table in place for one test.
class ApiGuard {
 public:
  // Keeps no copy of the table, so the table must outlive the guard: declare the table first. The
  // destructor sets nullptr rather than the API that was there before, so guards must not be
  // nested.
  explicit ApiGuard(DeviceApi& api) { platform::SetApi(&api); }
  ~ApiGuard() { platform::SetApi(nullptr); }
  ApiGuard(const ApiGuard&) = delete;
  ApiGuard& operator=(const ApiGuard&) = delete;
};

// Sets environment variables for one test and restores them.
class EnvGuard {
 public:
  void Set(const std::wstring& name, const std::wstring& value) {
    // The old value is saved before the change. Setting a name twice saves it twice, which the
    // destructor's order allows for.
    saved_.push_back({name, os::GetEnvironmentValue(name)});
    os::SetEnvironmentValue(name, value);
  }
  void Unset(const std::wstring& name) {
    saved_.push_back({name, os::GetEnvironmentValue(name)});
    os::UnsetEnvironmentValue(name);
  }
  ~EnvGuard() {
    // Goes backwards so that the oldest value is written last. With X at 0, then set to 1 and to
    // 2, the saved values are 0 and 1; restoring 1 and then 0 leaves X as it began.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      // An empty saved value counts as "was not set", so the variable is removed.
      if (it->second.empty()) os::UnsetEnvironmentValue(it->first);
      else os::SetEnvironmentValue(it->first, it->second);
    }
  }

 private:
  std::vector<std::pair<std::wstring, std::wstring>> saved_;
};

// A fresh folder of the test's own, removed with everything in it.
class TestFolder {
 public:
  TestFolder() : path_(os::CreatePrivateFolder(os::TempFolder(), L"vk-test-install-")) {
    // EXPECT rather than ASSERT, because ASSERT returns from the function and GoogleTest does not
    // allow that in a constructor. The test goes on with an empty path after a failure.
    EXPECT_FALSE(path_.empty());
  }
  ~TestFolder() {
    std::error_code ec;
    // Must come before remove_all, since a read-only file can block its own deletion on Windows.
    // Errors go into ec, as an exception must not leave a destructor.
    MakeWritable(std::filesystem::path(path_));
    std::filesystem::remove_all(std::filesystem::path(path_), ec);
  }
  TestFolder(const TestFolder&) = delete;
  TestFolder& operator=(const TestFolder&) = delete;

  const std::wstring& Path() const { return path_; }
  std::wstring operator/(const std::wstring& name) const { return path_ + os::PathSeparator() + name; }

 private:
  static void MakeWritable(const std::filesystem::path& p) {
    std::error_code ec;
    // Uses the error_code forms throughout and stops at the first error, so a folder that is
    // missing or cannot be read simply ends the walk.
    for (auto it = std::filesystem::recursive_directory_iterator(p, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      os::SetReadOnly(it->path().wstring(), false);
    }
  }
  std::wstring path_;
};

// Registers bytes as an "ISAPP" resource for one test; what was there comes back after.
class ResourceGuard {
 public:
  ResourceGuard(int id, std::vector<std::uint8_t> bytes) : id_(id), bytes_(std::move(bytes)) {
    // The registration receives a pointer into bytes_, so the guard keeps the bytes for as long as
    // they are registered. The call returns the earlier registration, which is kept for the
    // destructor.
    before_ = os::RegisterResourceBytes(L"ISAPP", id_, bytes_.data(), bytes_.size());
  }
  ~ResourceGuard() {
    // A null Data means that nothing was registered under this ID, so the entry is removed instead
    // of put back.
    if (before_.Data) os::RegisterResourceBytes(L"ISAPP", id_, before_.Data, before_.Size);
    else os::UnregisterResourceBytes(L"ISAPP", id_);
  }
  ResourceGuard(const ResourceGuard&) = delete;
  ResourceGuard& operator=(const ResourceGuard&) = delete;

 private:
  int id_;
  std::vector<std::uint8_t> bytes_;
  os::ResourceBytes before_;
};

// A failed ASSERT leaves just this helper; the calling test is marked as failed but carries on.
inline void MakeFile(const std::wstring& path, const std::string& text = "x") {
  ASSERT_TRUE(os::WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end())));
}

// Returns an empty vector if the program cannot be read, after marking the test as failed with the
// path in the message.
inline std::vector<std::uint8_t> FakeInstallerBytes() {
  std::vector<std::uint8_t> bytes;
  EXPECT_TRUE(os::ReadFileBytes(os::FromUtf8(VK_FAKE_INSTALLER), bytes)) << VK_FAKE_INSTALLER;
  return bytes;
}

// What the stand-in installer recorded: its arguments and its working folder.
struct FakeRun {
  std::vector<std::wstring> args;
  std::wstring cwd;
};
inline std::vector<FakeRun> ReadFakeLog(const std::wstring& log) {
  std::vector<std::string> lines;
  std::vector<FakeRun> runs;
  if (!os::ReadTextLines(log, lines)) return runs;
  FakeRun run;
  for (const auto& l : lines) {
    // rfind with position 0 looks at the start of the line alone, so an argument that contains
    // "cwd:" further on is not mistaken for a folder line. Both prefixes are four characters long,
    // hence substr(4).
    if (l.rfind("arg:", 0) == 0) {
      run.args.push_back(os::FromUtf8(l.substr(4)));
    } else if (l.rfind("cwd:", 0) == 0) {
      run.cwd = os::FromUtf8(l.substr(4));
      runs.push_back(run);
      run = FakeRun{};
    }
  }
  return runs;
}

// Names in a folder (files and folders).
inline std::vector<std::wstring> Entries(const std::wstring& folder) {
  std::vector<os::FolderEntry> entries;
  os::ListFolder(folder, L"*", entries);
  std::vector<std::wstring> names;
  for (const auto& e : entries) names.push_back(e.Name);
  return names;
}

}  // namespace vk::install::test
