// Profile functions: the real Windows ones.
#include <windows.h>

#include <vector>

#include "platform/os.h"

namespace vk::os {

// Gives def when the section or key is missing. bufferChars includes the terminator, so with 8 a
// longer value is cut to 7 characters; the return value is the length of out.
std::uint32_t GetProfileString(const std::wstring& section, const std::wstring& key,
                               const std::wstring& def, std::wstring& out,
                               const std::wstring& file, std::size_t bufferChars) {
  out.clear();
  if (bufferChars == 0) return 0;
  std::vector<wchar_t> buf(bufferChars, L'\0');
  DWORD n = GetPrivateProfileStringW(section.c_str(), key.c_str(), def.c_str(), buf.data(),
                                     static_cast<DWORD>(bufferChars), file.c_str());
  if (n >= bufferChars) n = static_cast<DWORD>(bufferChars - 1);
  out.assign(buf.data(), n);
  return n;
}

std::uint32_t GetProfileInt(const std::wstring& section, const std::wstring& key, int def,
                            const std::wstring& file) {
  // The result is unsigned: a def of -1 comes back as 0xFFFFFFFF.
  return GetPrivateProfileIntW(section.c_str(), key.c_str(), def, file.c_str());
}

bool WriteProfileString(const std::wstring& section, const std::wstring& key,
                        const std::wstring& value, const std::wstring& file) {
  // c_str() is never null, so an empty value is stored as empty; a null pointer would delete the
  // key.
  return WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), file.c_str()) !=
         FALSE;
}

}  // namespace vk::os
