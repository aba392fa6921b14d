#include <cstdint>
#include <string>
#include <vector>

#include "app/burn_config.h"
#include "platform/os/os.h"

namespace vk::app {

namespace {

// Raw lines are bytes; each byte is one character.
std::wstring Widen(std::string_view bytes) {
  std::wstring out;
  out.reserve(bytes.size());
  for (char c : bytes) out += static_cast<wchar_t>(static_cast<unsigned char>(c));
  return out;
}

// Values must reach the rebuilt file as the profile functions read them from
// the old one. Our own profile backend reads a file without byte-order mark
// as UTF-8 when all of it is valid UTF-8; Windows reads it in the ANSI code
// page, which one byte per character follows.
bool ValuesAreUtf8(const std::vector<std::string>& lines) {
#ifdef _WIN32
  (void)lines;
  return false;
#else
  for (const std::string& line : lines) {
    if (vk::os::ToUtf8(vk::os::FromUtf8(line)) != line) return false;
  }
  return true;
#endif
}

std::string_view TrimBlanks(std::string_view text) {
  std::size_t first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  std::size_t last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// "VendorId*N" / "DeviceId*N" with N a positive decimal number without a
// leading zero: exactly the names the list read asks for.
bool IsListKey(std::wstring_view key) {
  for (std::wstring_view prefix : {std::wstring_view(L"VendorId*"), std::wstring_view(L"DeviceId*")}) {
    if (key.size() <= prefix.size() || key.substr(0, prefix.size()) != prefix) continue;
    std::wstring_view number = key.substr(prefix.size());
    if (number.front() < L'1' || number.front() > L'9') return false;
    for (wchar_t c : number) {
      if (c < L'0' || c > L'9') return false;
    }
    return true;
  }
  return false;
}

bool IsCarriedKey(std::wstring_view key) {
  for (std::wstring_view name : KnownKeys) {
    if (key == name) return true;
  }
  return key == L"Quantity" || IsListKey(key);
}

}  // namespace

void RepairIniFile(const BurnConfig& config) {
  if (config.IniPath.empty() || config.IniBackupPath.empty()) return;

  std::vector<std::string> lines;
  // Nothing readable means nothing rebuilt: leave both files as they are.
  if (!vk::os::ReadTextLines(config.IniPath, lines)) return;

  // The new backup is built aside; the old one, the last good copy, goes only
  // once the new one holds at least one key (an empty or unreadable INI file
  // carries nothing over).
  const std::wstring aside = config.IniBackupPath + L".new";
  if (vk::os::FileExists(aside)) vk::os::DeleteFileAt(aside);
  const std::wstring section(SectionName);
  const bool utf8 = ValuesAreUtf8(lines);
  int carried = 0;
  for (const std::string& line : lines) {
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    std::wstring key = Widen(TrimBlanks(std::string_view(line).substr(0, eq)));
    if (key.empty() || !IsCarriedKey(key)) continue;
    const std::string valueBytes = line.substr(eq + 1);
    std::wstring value = utf8 ? vk::os::FromUtf8(valueBytes) : Widen(valueBytes);
    if (value.empty()) continue;
    // The tool's own new file: a link in its place is never followed.
    if (vk::os::WriteOwnProfileString(section, key, value, aside)) ++carried;
  }
  // Rebuilt from this file alone, so keys removed from it do not come back.
  if (carried > 0 && !vk::os::MoveFileReplacing(aside, config.IniBackupPath)) return;
  if (vk::os::FileExists(aside)) vk::os::DeleteFileAt(aside);

  std::vector<std::uint8_t> backup;
  if (vk::os::FileExists(config.IniPath) && vk::os::ReadFileBytes(config.IniBackupPath, backup)) {
    // Replaced in one step: a crash leaves the old file or the whole copy.
    vk::os::ReplaceFileContent(config.IniPath, backup, vk::os::LinkPolicy::Follow);
  }
}

}  // namespace vk::app
