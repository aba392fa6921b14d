#include "install/driver_install.h"

#include <cstring>
#include <cwctype>

#include "platform/devapi/devapi.h"
#include "platform/os/os.h"
#include "platform/os/text.h"

namespace vk::install {

namespace {

// Rounds of the size handshake for one property before the device is skipped;
// a device whose value keeps growing must not hold the search for ever.
constexpr int kMaxSizeRounds = 8;

// Walks a multi-string one string at a time, never past the buffer.
bool MultiStringContains(const std::vector<BYTE>& buffer, const std::wstring& wanted) {
  std::vector<WCHAR> chars(buffer.size() / sizeof(WCHAR));
  if (!chars.empty()) std::memcpy(chars.data(), buffer.data(), chars.size() * sizeof(WCHAR));
  std::size_t i = 0;
  while (i < chars.size()) {
    const std::size_t start = i;
    while (i < chars.size() && chars[i] != 0) ++i;
    if (i == start) break;  // the empty string ends the list
    if (vk::os::EqualNoCase(std::wstring_view(chars.data() + start, i - start), wanted)) return true;
    ++i;
  }
  return false;
}

}  // namespace

std::wstring GetModuleFolder() {
  const std::wstring path = os::ModulePath();
  const std::size_t cut = path.find_last_of(os::PathSeparator());
  return cut == std::wstring::npos ? std::wstring() : path.substr(0, cut);
}

int FindFiles(std::vector<std::wstring>& names, const std::wstring& folder, const std::wstring& pattern) {
  os::PathInfo info;
  if (folder.empty() || !os::QueryPath(folder, info) || !info.IsDirectory) return 0;
  std::vector<os::FolderEntry> entries;
  os::ListFolder(folder, pattern, entries);  // an existing folder without a match lists nothing
  for (const auto& e : entries) {
    if (!e.IsDirectory) names.push_back(e.Name);
  }
  return 1;
}

std::wstring FindDriverInf() {
  const std::wstring folder = GetModuleFolder() + os::PathSeparator() + L"Driver";
  std::vector<std::wstring> names;
  FindFiles(names, folder, L"*.inf");
  if (names.empty()) return L"";
  return folder + os::PathSeparator() + names.front();  // further INF files are ignored
}

int DriverInstall::Install(const std::wstring& infPath, const std::wstring& hardwareId,
                           const std::wstring& port) const {
  os::PathInfo inf;
  if (!os::QueryPath(infPath, inf) || inf.IsDirectory) return 2;
  WaitNoPendingInstall();
  if (!IsHardwareIdPresent(hardwareId)) return 0;

  std::uint32_t exitCode = 0xFFFFFFFFu;  // an exit code that cannot be read counts as a failure
  const std::wstring temp = GetTempFolder();
  // A leftover of an earlier run (after a crash), read-only or not.
  DeleteFileForced(temp + InstallerFileName);
  // The program goes into a folder of its own that no other user can write
  // to, so nobody can swap it between writing and starting it.
  const std::wstring folder = os::CreatePrivateFolder(temp, L"vk-install-");
  if (folder.empty()) return 2;
  const std::wstring program = folder + os::PathSeparator() + InstallerFileName;
  bool started = false;
  if (ExtractInstaller(InstallerResourceId(), program)) {
    const std::wstring commandLine = os::QuoteArgument(program) + L" " + os::QuoteArgument(L"INSTALL") + L" " +
                                     os::QuoteArgument(hardwareId) + L" " + os::QuoteArgument(infPath) +
                                     (port.empty() ? L"" : L" " + os::QuoteArgument(port));
    started = RunAndWait(commandLine, folder, exitCode) != 0;
  }
  DeleteFileForced(program);
  os::RemoveFolder(folder);
  return started && exitCode == 0 ? 0 : 2;
}

int DriverInstall::IsWow64() const { return os::RunsUnderWow64() ? 1 : 0; }

int DriverInstall::InstallerResourceId() const {
  return os::SystemIs64Bit() ? Installer64ResourceId : Installer32ResourceId;
}

std::wstring DriverInstall::GetTempFolder() const {
  const std::wstring temp = os::TempFolder();
  if (!temp.empty()) return temp;
  return GetModuleFolder() + os::PathSeparator();
}

bool DriverInstall::ExtractInstaller(int id, const std::wstring& path) const {
  os::ResourceBytes bytes;
  if (!os::FindResourceBytes(InstallerResourceType, id, bytes) || !bytes.Data) return false;
  return os::WriteProgramFile(path, bytes.Data, bytes.Size);
}

int DriverInstall::RunAndWait(const std::wstring& commandLine, const std::wstring& workingFolder,
                              std::uint32_t& exitCode) const {
  if (commandLine.empty()) return 0;
  return os::RunProcess(commandLine, workingFolder, exitCode) ? 1 : 0;
}

int DriverInstall::DeleteFileForced(const std::wstring& path) const {
  os::PathInfo info;
  if (path.empty() || !os::QueryPath(path, info)) return 0;
  if (info.ReadOnly) os::SetReadOnly(path, false);
  return os::DeleteFileAt(path) ? 1 : 0;
}

bool DriverInstall::IsHardwareIdPresent(const std::wstring& hardwareId) const {
  platform::DeviceApi& api = platform::Api();
  HDEVINFO set = api.SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  if (set == INVALID_HANDLE_VALUE) return false;
  bool found = false;
  bool stop = false;
  for (DWORD index = 0; !found && !stop; ++index) {
    SP_DEVINFO_DATA device{};
    device.cbSize = sizeof device;
    if (!api.SetupDiEnumDeviceInfo(set, index, &device)) break;
    std::vector<BYTE> buffer;
    bool have = false;
    for (int round = 0; round < kMaxSizeRounds && !have && !stop; ++round) {
      DWORD required = 0;
      if (api.SetupDiGetDeviceRegistryPropertyW(set, &device, SPDRP_HARDWAREID, nullptr,
                                                buffer.empty() ? nullptr : buffer.data(),
                                                static_cast<DWORD>(buffer.size()), &required)) {
        have = true;
        break;
      }
      const DWORD error = api.GetLastError();
      if (error == ERROR_INVALID_DATA) break;  // no hardware ID: the next device
      if (error != ERROR_INSUFFICIENT_BUFFER) {
        stop = true;  // the enumeration itself failed: count the device as absent
        break;
      }
      if (required <= buffer.size()) break;  // no usable size: skip this device
      buffer.assign(required, 0);
    }
    if (have) found = MultiStringContains(buffer, hardwareId);
  }
  const DWORD lastError = api.GetLastError();
  api.SetupDiDestroyDeviceInfoList(set);
  api.SetLastError(lastError);
  return found;
}

void DriverInstall::WaitNoPendingInstall() const {
  platform::DeviceApi& api = platform::Api();
  // Polled with a pause, not spun: a zero time-out returns at once.
  for (unsigned poll = 1; api.CMP_WaitNoPendingInstallEvents(0) == WAIT_TIMEOUT; ++poll) {
    if (poll >= PendingPollLimit) return;  // give the installer its chance after all
    (clock_ ? *clock_ : os::SystemClock()).SleepMs(PendingPollMs);
  }
}

std::uint32_t DriverInstall::ReenumerateDevices() const {
  platform::DeviceApi& api = platform::Api();
  DEVINST root = 0;
  const CONFIGRET located = api.CM_Locate_DevNodeW(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL);
  if (located != CR_SUCCESS) return located;
  return api.CM_Reenumerate_DevNode(root, CM_REENUMERATE_NORMAL);
}

}  // namespace vk::install
