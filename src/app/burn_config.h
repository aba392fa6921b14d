// The configuration record, the INI file beside the executable that fills it,
// the self-repair of that file, and the paths derived from the executable.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::app {

// The one INI section that holds every setting.
inline constexpr std::wstring_view SectionName = L"QXUPDATE_MAIN";

// Paths and values hold at most this many characters (a 260-character buffer
// with its terminator).
inline constexpr std::size_t MaxPathLength = 259;

// The ROM-code vendor ID with a product ID that no device answers to: stands
// for a list entry whose IDs are both missing or zero.
inline constexpr std::uint16_t UnsetEntryVid = 0x7A3E;
inline constexpr std::uint16_t UnsetEntryPid = 0xFFFF;

// The largest "Quantity": far above any real list of devices; a larger value
// is a format error rather than minutes of presence checks at every arrival.
inline constexpr std::int32_t MaxQuantity = 256;

// The text of every configuration error, followed by what is wrong.
inline constexpr std::wstring_view IniFormatErrorText = L"INI format error, please Check it !!!";

// One further accepted device.
struct DeviceEntry {
  std::uint16_t Vid = 0;
  std::uint16_t Pid = 0;
  friend bool operator==(const DeviceEntry&, const DeviceEntry&) = default;
};

struct BurnConfig {
  std::wstring IniPath;
  std::wstring IniBackupPath;
  std::wstring ResultPath;
  std::wstring BinPath;
  std::wstring VendorId;
  std::wstring DeviceId;
  std::wstring SerialNumber;
  std::wstring StartNumber;
  std::wstring HexCharIgnore;
  bool AutoBurn = false;
  bool SerialNumberBurn = false;
  bool HiddenDlg = false;
  bool HexUppercase = false;
  bool FWBurn = true;
  std::int32_t RollingCode = 0;
  std::int32_t HexConvert = 0;
  std::int32_t DeviceChangeDelayMS = 0;
  std::int32_t Quantity = 0;
  std::vector<DeviceEntry> DeviceList;
};

// Key names that the repair carries over, in the order they are matched.
inline constexpr std::array<std::wstring_view, 15> KnownKeys = {
    L"VendorId",     L"DeviceId",    L"BurnfileName", L"AutoBurn",      L"FWBurn",
    L"HiddenDlg",    L"SerialNumberBurn", L"SerialNumber", L"StartNumber", L"RollingCode",
    L"HexUppercase", L"HexConvert",  L"HexCharIgnore", L"DeviceChangeDelayMS", L"Port"};

// The executable's path split into its parts; the dialog holds these.
struct ExeLocation {
  std::wstring ExeDrive;
  std::wstring ExeDir;
  std::wstring ExeBaseName;
  std::wstring ExeExtension;
};

// What the configuration read needs from the dialog that holds the record.
class ConfigHost {
 public:
  virtual ~ConfigHost() = default;
  // Modal message box owned by the dialog: OK button, the application title as caption.
  virtual void ShowMessageBox(const std::wstring& text) = 0;
  // Sends WM_CLOSE to the dialog.
  virtual void CloseDialog() = 0;
  // Nonzero when a configured device is present; leaves the pair tried last
  // in the dialog's current IDs.
  virtual int FindConfiguredDevice() = 0;
  // A configuration the tool cannot run with: the message box, then the
  // dialog is closed. The dialog records it instead in hidden mode.
  virtual void ReportConfigError(const std::wstring& text) {
    ShowMessageBox(text);
    CloseDialog();
  }
};

// Hex ID text to a number: the first eight characters are the nibbles, any
// character that is not a hex digit counts as 0 in its place.
std::uint32_t ParseHexField(std::wstring_view text);

// Whether the characters ParseHexField counts (the first eight) are a number:
// empty (the wildcard), or hex digits with an optional "0x". What follows the
// eighth character is ignored.
bool IsHexIdText(std::wstring_view text);

// For a text longer than eight characters that IsHexIdText accepts: the 16-bit
// ID it would be read as when that is not the ID it names, or nothing. A text
// whose number fits 16 bits names that ID ("0000001234" would be 0x0012); with
// the "0x" prefix only six digits are counted ("0x1234ABCD" would be 0x34AB,
// not the 0xABCD of "1234ABCD"); and a longer number never gives the wildcard
// 0 ("12340000FFFF" would match any device).
std::optional<std::uint16_t> MisreadLongHexId(std::wstring_view text);

// Clears the four parts and the three fixed paths, then fills them from the
// executable's full path. A path that would be longer than MaxPathLength is
// left empty rather than truncated, so no file is ever used under a cut-off
// name; returns false when any of them is empty.
bool DeriveConfigPaths(const std::wstring& exePath, ExeLocation& exe, BurnConfig& config);
// The same for the running executable.
bool DeriveConfigPathsFromModule(ExeLocation& exe, BurnConfig& config);

// A file of one slot: "-PORT" before the extension ("UpdateResult-1-2.3.txt"),
// so that tools bound to different ports never share it; the path as it is
// without a port. Empty when the result would exceed MaxPathLength.
std::wstring SlotFilePath(const std::wstring& path, const std::wstring& port);

// The executable's folder followed by the relative file name in this
// platform's form; empty when the result would exceed MaxPathLength.
std::wstring BuildBinPath(const ExeLocation& exe, const std::wstring& burnFileName);

// Rebuilds the INI file from its raw lines through the backup file.
void RepairIniFile(const BurnConfig& config);

// Reads the INI file into the record; may repair the file, delete the result
// file and look for the configured device. A configuration the tool cannot
// run with (no job on, an ID that is not a hex number, "Quantity" above
// MaxQuantity, a folder in the INI file's place) goes to
// host.ReportConfigError naming what is wrong, the device list is left as it
// was and no device is looked for; returns false then.
bool LoadBurnConfig(BurnConfig& config, const ExeLocation& exe, ConfigHost& host);

}  // namespace vk::app
