// Profile functions over the portable INI engine.
#include "platform/os/ini_profile.h"
#include "platform/os/os.h"
#include "platform/os/write_failure.h"

namespace vk::os {

// Arguments pass through unchanged; the count returned and the text in out are the engine's own.
std::uint32_t GetProfileString(const std::wstring& section, const std::wstring& key,
                               const std::wstring& def, std::wstring& out,
                               const std::wstring& file, std::size_t bufferChars) {
  return ini::GetString(section, key, def, out, file, bufferChars);
}

// The result is unsigned, so a negative number reaches the caller as its bit pattern: -1 arrives
// as 4294967295.
std::uint32_t GetProfileInt(const std::wstring& section, const std::wstring& key, int def,
                            const std::wstring& file) {
  return ini::GetInt(section, key, def, file);
}

bool WriteOwnProfileString(const std::wstring& section, const std::wstring& key,
                           const std::wstring& value, const std::wstring& file) {
  return ini::WriteStringWith(section, key, value, file, LinkPolicy::Refuse);
}

bool WriteProfileString(const std::wstring& section, const std::wstring& key,
                        const std::wstring& value, const std::wstring& file) {
  // A refusal of the engine's own (a line break, an unreadable file) is no write failure.
  ClearWriteFailure();
  return ini::WriteString(section, key, value, file);
}

}  // namespace vk::os
