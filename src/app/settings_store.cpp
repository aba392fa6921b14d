#include "app/settings_store.h"

#include <utility>
#include <vector>

#include "app/burn_config.h"
#include "platform/os/os.h"

namespace vk::app {

SettingsStore::SettingsStore(std::wstring iniPath) : path_(std::move(iniPath)) {}

std::uint32_t SettingsStore::Text(std::wstring_view key, std::wstring& out) const {
  out.clear();
  if (path_.empty()) return 0;
  return vk::os::GetProfileString(std::wstring(SectionName), std::wstring(key), L"", out, path_);
}

std::wstring SettingsStore::Text(std::wstring_view key) const {
  std::wstring out;
  Text(key, out);
  return out;
}

std::int32_t SettingsStore::Int(std::wstring_view key, int def) const {
  if (path_.empty()) return def;
  return static_cast<std::int32_t>(vk::os::GetProfileInt(std::wstring(SectionName), std::wstring(key), def, path_));
}

StartNumberValues SettingsStore::ReadStartNumber() const {
  StartNumberValues v;
  v.HexConvert = Int(L"HexConvert", 10);
  v.RollingCode = Int(L"RollingCode", 0);
  v.StartNumber = Text(L"StartNumber");
  return v;
}

bool SettingsStore::ProveStartNumberWritable(std::wstring& reason) const {
  const std::wstring section(SectionName);
  const std::wstring value = Text(L"StartNumber");
  std::vector<std::uint8_t> before, probed;
  if (!vk::os::ReadFileBytes(path_, before)) {
    reason = L"the INI file \"" + path_ + L"\" cannot be read";
    return false;
  }
  // A probe that reads back as the same value, so that even a crash right
  // after this write leaves the number as it was: trailing blanks, or for the
  // empty value a pair of quotes (both are dropped on reading). A second
  // probe for a file that held the first already.
  const std::vector<std::wstring> probes = value.empty() ? std::vector<std::wstring>{L"\"\"", L"\"\" "}
                                                         : std::vector<std::wstring>{value + L" ", value + L"  "};
  bool changed = false;
  for (const std::wstring& probe : probes) {
    if (!vk::os::WriteProfileString(section, L"StartNumber", probe, path_) || !vk::os::ReadFileBytes(path_, probed)) {
      break;
    }
    if (probed != before) {
      changed = true;
      break;
    }
  }
  if (!changed) {
    reason = vk::os::DescribeFailedWrite(L"the INI file \"" + path_ + L"\"");
    return false;
  }
  // The file's own bytes back, exactly: a write of the value alone could
  // leave the probe's blank (the writer skips a value equal to the one there).
  std::vector<std::uint8_t> back;
  if (!vk::os::ReplaceFileContent(path_, before, vk::os::LinkPolicy::Follow) || !vk::os::ReadFileBytes(path_, back) ||
      back != before) {
    reason = L"\"StartNumber\" could not be written back into the INI file \"" + path_ + L"\"";
    return false;
  }
  return true;
}

bool SettingsStore::WriteStartNumber(const std::wstring& value, std::wstring& reason) const {
  if (vk::os::WriteProfileString(std::wstring(SectionName), L"StartNumber", value, path_)) return true;
  reason = vk::os::DescribeFailedWrite(L"the INI file \"" + path_ + L"\"");
  return false;
}

bool ReadResultFile(const std::wstring& resultPath, std::wstring& result, std::wstring& note) {
  if (!vk::os::FileExists(resultPath)) return false;
  vk::os::GetProfileString(L"Update Result", L"*RESULT", L"", result, resultPath);
  vk::os::GetProfileString(L"Update Result", L"*NOTE", L"", note, resultPath);
  return true;
}

}  // namespace vk::app
