#include "app/burn_config.h"
#include "platform/os/os.h"

namespace vk::app {

namespace {

bool IsSeparator(wchar_t c) { return c == vk::os::PathSeparator() || c == L'/'; }

// Folder + name with one separator between them where the folder lacks one;
// an empty folder stays empty so a relative name never turns into a root path.
std::wstring JoinFolder(const ExeLocation& exe, const std::wstring& name) {
  std::wstring path = exe.ExeDrive + exe.ExeDir;
  if (!path.empty() && !IsSeparator(path.back())) path += vk::os::PathSeparator();
  path += name;
  return path;
}

// Exactly 259 characters still pass; 260 give an empty path.
std::wstring WithinLimit(std::wstring path) {
  if (path.size() > MaxPathLength) return std::wstring();
  return path;
}

}  // namespace

bool DeriveConfigPaths(const std::wstring& exePath, ExeLocation& exe, BurnConfig& config) {
  // Cleared before any check, so a failed call leaves no paths from an earlier one.
  exe = ExeLocation{};
  config.IniPath.clear();
  config.IniBackupPath.clear();
  config.ResultPath.clear();
  if (exePath.empty() || exePath.size() > MaxPathLength) return false;

  vk::os::PathParts parts = vk::os::SplitPath(exePath);
  exe.ExeDrive = parts.Drive;
  exe.ExeDir = parts.Dir;
  exe.ExeBaseName = parts.BaseName;
  exe.ExeExtension = parts.Extension;
  if (exe.ExeBaseName.empty()) return false;

  config.IniPath = WithinLimit(JoinFolder(exe, exe.ExeBaseName + L".ini"));
  config.IniBackupPath = WithinLimit(JoinFolder(exe, L"IniBackup.ini"));
  config.ResultPath = WithinLimit(JoinFolder(exe, L"UpdateResult.txt"));
  // Each path is limited separately: after a 245-character folder, "IniBackup.ini" fits with 258
  // while "UpdateResult.txt" needs 261 and stays empty. The result is then false although other
  // paths are set.
  return !config.IniPath.empty() && !config.IniBackupPath.empty() && !config.ResultPath.empty();
}

bool DeriveConfigPathsFromModule(ExeLocation& exe, BurnConfig& config) {
  return DeriveConfigPaths(vk::os::ModulePath(), exe, config);
}

std::wstring SlotFilePath(const std::wstring& path, const std::wstring& port) {
  if (port.empty() || path.empty()) return path;
  const vk::os::PathParts parts = vk::os::SplitPath(path);
  return WithinLimit(parts.Drive + parts.Dir + parts.BaseName + L"-" + port + parts.Extension);
}

std::wstring BuildBinPath(const ExeLocation& exe, const std::wstring& burnFileName) {
  return WithinLimit(JoinFolder(exe, vk::os::NativeRelativePath(burnFileName)));
}

}  // namespace vk::app
