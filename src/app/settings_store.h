// The one owner of the tool's INI section above the OS layer: every read of a
// key, the proof that "StartNumber" can be stored and every write the station
// makes go through here, so no other file makes a profile call.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vk::app {

// The values that the advance of "StartNumber" reads, as the file holds them now.
struct StartNumberValues {
  std::int32_t HexConvert = 10;
  std::int32_t RollingCode = 0;
  std::wstring StartNumber;
};

class SettingsStore {
 public:
  // A store of the section "QXUPDATE_MAIN" of the INI file at `iniPath`. An
  // empty path reads as an empty file (every key takes its default).
  explicit SettingsStore(std::wstring iniPath);

  const std::wstring& Path() const { return path_; }

  // A value, trimmed; "" when the key is missing.
  std::wstring Text(std::wstring_view key) const;
  // The number of characters Text would give (0 for a missing or empty key).
  std::uint32_t Text(std::wstring_view key, std::wstring& out) const;
  // An integer read the way the Windows profile functions read one.
  std::int32_t Int(std::wstring_view key, int def) const;
  // A flag is on only when its value is exactly 1.
  bool Flag(std::wstring_view key, int def) const { return Int(key, def) == 1; }

  // "HexConvert" (default 10), "RollingCode" (0) and "StartNumber" ("").
  StartNumberValues ReadStartNumber() const;

  // Proves that "StartNumber" can be stored in the file itself: writes a
  // probe that reads back as the same value (a trailing blank; a pair of
  // quotes for the empty value), checks that the file changed, and puts the
  // file's bytes back exactly as they were. False, with the reason, when the
  // file did not take a write.
  bool ProveStartNumberWritable(std::wstring& reason) const;

  // Writes "StartNumber"; false with the reason (naming the file) when the
  // file did not take it.
  bool WriteStartNumber(const std::wstring& value, std::wstring& reason) const;

 private:
  std::wstring path_;
};

// Reads the verdict and note of a result file ("Update Result", "*RESULT" and
// "*NOTE"); false when the file is missing.
bool ReadResultFile(const std::wstring& resultPath, std::wstring& result, std::wstring& note);

}  // namespace vk::app
