#include "app/burn_config.h"

#include <optional>
#include <string>
#include <vector>

#include "app/settings_store.h"
#include "platform/os/os.h"

namespace vk::app {

namespace {

// Only ASCII letters change and other characters pass through, so the result does not depend on
// the locale.
wchar_t AsciiUpper(wchar_t c) { return (c >= L'a' && c <= L'z') ? static_cast<wchar_t>(c - L'a' + L'A') : c; }
wchar_t AsciiLower(wchar_t c) { return (c >= L'A' && c <= L'Z') ? static_cast<wchar_t>(c - L'A' + L'a') : c; }

}  // namespace

bool ConnectionHasPassword(std::wstring_view connection) {
  // Connection string keys are matched without regard to case, blanks
  // around them allowed.
  std::wstring folded;
  for (wchar_t c : connection) {
    if (c != L' ' && c != L'\t') folded += AsciiUpper(c);
  }
  for (const std::wstring key : {L"PWD=", L"PASSWORD="}) {
    for (std::size_t at = folded.find(key); at != std::wstring::npos; at = folded.find(key, at + 1)) {
      if (at == 0 || folded[at - 1] == L';' || folded[at - 1] == L'{') return true;
    }
  }
  return false;
}

std::uint32_t ParseHexField(std::wstring_view text) {
  const std::size_t n = text.size() < 8 ? text.size() : 8;
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const wchar_t c = AsciiUpper(text[i]);
    std::uint32_t nibble = 0;
    if (c >= L'0' && c <= L'9') {
      nibble = static_cast<std::uint32_t>(c - L'0');
    } else if (c >= L'A' && c <= L'F') {
      nibble = static_cast<std::uint32_t>(c - L'A' + 10);
    }
    // The last character is always the lowest nibble, so the shift depends on the length: "1A2"
    // has n = 3 and gives 1 << 8 | 10 << 4 | 2 = 0x1A2. The x of "0x12" adds a zero nibble, which
    // leaves 0x12.
    value |= nibble << (4 * (n - 1 - i));
  }
  return value;
}

namespace {

bool IsHexDigit(wchar_t c) {
  const wchar_t u = AsciiUpper(c);
  return (u >= L'0' && u <= L'9') || (u >= L'A' && u <= L'F');
}

bool HasHexPrefix(std::wstring_view text) {
  return text.size() >= 2 && text[0] == L'0' && (text[1] == L'x' || text[1] == L'X');
}

}  // namespace

bool IsHexIdText(std::wstring_view text) {
  // Only the first eight characters are read; what follows them is ignored.
  if (text.size() > 8) text = text.substr(0, 8);
  if (text.empty()) return true;
  if (HasHexPrefix(text)) text.remove_prefix(2);
  if (text.empty()) return false;
  for (wchar_t c : text) {
    if (!IsHexDigit(c)) return false;
  }
  return true;
}

std::optional<std::uint16_t> MisreadLongHexId(std::wstring_view text) {
  if (text.size() <= 8 || !IsHexIdText(text)) return std::nullopt;
  const auto kept = static_cast<std::uint16_t>(ParseHexField(text) & 0xFFFF);
  std::wstring_view digits = text;
  if (HasHexPrefix(digits)) digits.remove_prefix(2);
  std::size_t n = 0;
  while (n < digits.size() && IsHexDigit(digits[n])) ++n;
  digits = digits.substr(0, n);
  std::wstring_view significant = digits;
  while (!significant.empty() && significant.front() == L'0') significant.remove_prefix(1);
  // A text that writes a 16-bit ID must be read as that ID: "0000001234"
  // would be 0x0012, "000000001234" the wildcard.
  if (significant.size() <= 4) {
    const auto written = static_cast<std::uint16_t>(ParseHexField(significant));
    return kept == written ? std::nullopt : std::optional<std::uint16_t>(kept);
  }
  // The prefix takes two of the eight places: "0x1234ABCD" would read as
  // 0x34AB, where "1234ABCD" reads as 0xABCD.
  if (kept != static_cast<std::uint16_t>(ParseHexField(digits) & 0xFFFF)) return kept;
  // The wildcard matches any device: never from a text that writes another number.
  if (kept == 0) return kept;
  return std::nullopt;
}

namespace {

std::wstring NotHexId(const std::wstring& key, const std::wstring& value) {
  return L"\"" + key + L"\" = \"" + value + L"\" is not a hexadecimal ID.";
}

wchar_t HexDigit(unsigned v) { return L"0123456789ABCDEF"[v & 0xF]; }

// An ID text the tool refuses, or nothing when it reads as written.
std::optional<std::wstring> IdTextError(const std::wstring& key, const std::wstring& value) {
  if (!IsHexIdText(value)) return NotHexId(key, value);
  if (const auto kept = MisreadLongHexId(value)) {
    const std::wstring read = {HexDigit(*kept >> 12), HexDigit(*kept >> 8), HexDigit(*kept >> 4), HexDigit(*kept)};
    return L"\"" + key + L"\" = \"" + value + L"\" would be read as " + read +
           (*kept == 0 ? L" (any device)" : L"") + L": only its first eight characters count.";
  }
  return std::nullopt;
}

}  // namespace

bool LoadBurnConfig(BurnConfig& config, const ExeLocation& exe, ConfigHost& host) {
  // A folder in the file's place reads as an empty file: every key would take
  // its default and the tool would run without its configuration.
  vk::os::PathInfo iniInfo;
  if (!config.IniPath.empty() && vk::os::QueryPath(config.IniPath, iniInfo) && iniInfo.IsDirectory) {
    host.ReportConfigError(std::wstring(IniFormatErrorText) + L" \"" + config.IniPath +
                           L"\" is a folder, not the INI file.");
    return false;
  }

  const SettingsStore ini(config.IniPath);

  std::wstring vendor;
  if (ini.Text(L"VendorId", vendor) > 0) {
    config.VendorId = vendor;
  } else {
    RepairIniFile(config);
    if (ini.Text(L"VendorId", vendor) > 0) {
      config.VendorId = vendor;
    } else {
      RepairIniFile(config);
    }
  }

  config.DeviceId = ini.Text(L"DeviceId");
  config.BinPath = BuildBinPath(exe, ini.Text(L"BurnfileName"));

  config.AutoBurn = ini.Flag(L"AutoBurn", 0);
  config.FWBurn = ini.Flag(L"FWBurn", 1);
  config.SerialNumberBurn = ini.Flag(L"SerialNumberBurn", 0);
  config.HexUppercase = ini.Flag(L"HexUppercase", 0);

  config.SerialNumber = ini.Text(L"SerialNumber");
  config.StartNumber = ini.Text(L"StartNumber");
  for (wchar_t& c : config.StartNumber) c = config.HexUppercase ? AsciiUpper(c) : AsciiLower(c);

  config.RollingCode = ini.Int(L"RollingCode", 0);
  config.HexConvert = ini.Int(L"HexConvert", 10);

  config.HiddenDlg = ini.Flag(L"HiddenDlg", 0);
  if (config.HiddenDlg) {
    config.AutoBurn = true;
    if (!config.ResultPath.empty() && vk::os::FileExists(config.ResultPath)) {
      vk::os::DeleteFileAt(config.ResultPath);
    }
  }

  config.HexCharIgnore = ini.Text(L"HexCharIgnore");
  config.DeviceChangeDelayMS = ini.Int(L"DeviceChangeDelayMS", 100);
  config.Quantity = ini.Int(L"Quantity", 0);
  config.SerialPool = ini.Text(L"SerialPool");

  // IDs that are not hex numbers would read as 0, the wildcard that matches
  // any device: refused before any device is looked for.
  std::vector<std::wstring> errors;
  if (auto e = IdTextError(L"VendorId", config.VendorId)) errors.push_back(*e);
  if (auto e = IdTextError(L"DeviceId", config.DeviceId)) errors.push_back(*e);
  // The value is never repeated: it holds a secret.
  if (ConnectionHasPassword(config.SerialPool)) {
    errors.push_back(L"\"SerialPool\" holds a password (PWD= or PASSWORD=): keep it in the ODBC data source or the "
                     L"database driver's password file, never in the INI file.");
    config.SerialPool.clear();
  }
  if (config.Quantity > MaxQuantity) {
    errors.push_back(L"\"Quantity\" = " + std::to_wstring(config.Quantity) + L" is above " +
                     std::to_wstring(MaxQuantity) + L".");
  }

  std::vector<DeviceEntry> list;
  if (config.Quantity > 0 && config.Quantity <= MaxQuantity) {
    for (std::int32_t n = 1; n <= config.Quantity; ++n) {
      const std::wstring number = std::to_wstring(n);
      const std::wstring vendorKey = L"VendorId*" + number;
      const std::wstring deviceKey = L"DeviceId*" + number;
      const std::wstring vendorText = ini.Text(vendorKey);
      const std::wstring deviceText = ini.Text(deviceKey);
      if (auto e = IdTextError(vendorKey, vendorText)) errors.push_back(*e);
      if (auto e = IdTextError(deviceKey, deviceText)) errors.push_back(*e);
      DeviceEntry entry;
      entry.Vid = static_cast<std::uint16_t>(ParseHexField(vendorText) & 0xFFFF);
      entry.Pid = static_cast<std::uint16_t>(ParseHexField(deviceText) & 0xFFFF);
      if (entry.Vid == 0 && entry.Pid == 0) entry = DeviceEntry{UnsetEntryVid, UnsetEntryPid};
      list.push_back(entry);
    }
  }

  const bool noJob = !config.SerialNumberBurn && !config.FWBurn;
  if (!errors.empty() || noJob) {
    std::wstring text(IniFormatErrorText);
    for (const std::wstring& e : errors) text += L" " + e;
    if (noJob && !errors.empty()) text += L" \"FWBurn\" and \"SerialNumberBurn\" are both off.";
    host.ReportConfigError(text);
    return false;
  }

  if (config.Quantity > 0) {
    config.DeviceList = std::move(list);
    host.FindConfiguredDevice();
  }
  return true;
}

}  // namespace vk::app
