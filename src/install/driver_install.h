// Driver installation: the installer program that the tool carries inside
// itself, the driver package in the "Driver" folder beside the executable,
// and the device-node calls around an installer run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/clock.h"

namespace vk::install {

// Hardware ID of interface 1 of the ROM-code device.
inline constexpr const wchar_t* RomCodeHardwareId = L"USB\\VID_7a3e&PID_0069&MI_01";

// Resource type and ids of the embedded installers, and the working file name.
inline constexpr const wchar_t* InstallerResourceType = L"ISAPP";
inline constexpr int Installer32ResourceId = 129;
inline constexpr int Installer64ResourceId = 130;
inline constexpr const wchar_t* InstallerFileName = L"ISD5001.exe";

// Folder of the executable, without a trailing separator.
std::wstring GetModuleFolder();
// Appends the names of the files (not folders) of `folder` that match
// `pattern`; 1 when the folder exists, else 0 with the list untouched.
int FindFiles(std::vector<std::wstring>& names, const std::wstring& folder, const std::wstring& pattern);
// Full path of the first INF file in the "Driver" folder beside the
// executable, or an empty string when there is none.
std::wstring FindDriverInf();

class DriverInstall {
 public:
  static constexpr unsigned PendingPollMs = 100;
  static constexpr unsigned PendingPollLimit = 1200;  // two minutes of polls at most

  DriverInstall() = default;
  // The pauses between two polls for pending installations go on `clock`
  // (tests give a manual one); it must outlive this object.
  explicit DriverInstall(os::Clock& clock) : clock_(&clock) {}
  virtual ~DriverInstall() = default;

  // Applies the INF to the present devices with the hardware ID through the
  // embedded installer; with a port, to the one device with it on that port
  // (or behind a hub on it), the others keep their driver. 0: installed, or
  // no such device (nothing run); 2: no INF file, the installer could not be
  // written or started, or it exited with a code other than 0 (with a port:
  // also when no device with the hardware ID is on it).
  int Install(const std::wstring& infPath, const std::wstring& hardwareId, const std::wstring& port = L"") const;

  // Non-zero when this process runs under WOW64.
  int IsWow64() const;
  // The embedded installer that suits the running Windows: the 64-bit one
  // whenever Windows is 64-bit (also for a 64-bit tool, which is not under
  // WOW64), the 32-bit one on 32-bit Windows.
  int InstallerResourceId() const;
  // The temporary folder, ending in a separator; the executable's folder
  // when the system names none.
  std::wstring GetTempFolder() const;
  // Writes the "ISAPP" resource `id` to `path`; false when the resource is
  // missing or the file could not be written whole.
  bool ExtractInstaller(int id, const std::wstring& path) const;
  // Runs a command line (first item: the program) in `workingFolder` and
  // waits for its end; stores its exit code when it can be read. 1 when the
  // process was started, 0 when the command line is empty or it failed to start.
  int RunAndWait(const std::wstring& commandLine, const std::wstring& workingFolder, std::uint32_t& exitCode) const;
  // Deletes a file, clearing its read-only attribute first; non-zero when deleted.
  int DeleteFileForced(const std::wstring& path) const;

  // True when some present device lists the hardware ID (compared without
  // regard to case).
  bool IsHardwareIdPresent(const std::wstring& hardwareId) const;
  // Returns once Windows reports no pending device installation, pausing
  // between polls, or after PendingPollLimit polls.
  void WaitNoPendingInstall() const;
  // Re-enumerates the whole device tree; the CONFIGRET of the last call.
  std::uint32_t ReenumerateDevices() const;

 private:
  os::Clock* clock_ = nullptr;  // nullptr: the real clock
};

}  // namespace vk::install
