// Portable INI engine with the conventions of the Windows profile functions.
// The POSIX backend of the OS layer is built on it; on Windows it is only
// compiled for the differential test against the real functions.
//
// Reading follows the Windows parser: blank-trimmed lines, "[name]" headers,
// the first matching section and the first matching key, both compared
// without regard to case, values trimmed and stripped of one pair of
// surrounding quotes. Writing changes only the line it must change and keeps
// every other byte of the file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/os/os.h"

namespace vk::ini {

enum class Encoding {
  kAnsi,     // no byte-order mark: UTF-8 when the bytes are valid UTF-8, else one byte per character
  kUtf8Bom,  // EF BB BF
  kUtf16Le,  // FF FE
  kUtf16Be,  // FE FF
};

struct Line {
  std::wstring text;  // without its line end
  std::wstring eol;   // "\r\n", "\n", "\r" or "" (last line without a line end)
};

struct Document {
  Encoding encoding = Encoding::kAnsi;
  bool byteChars = false;  // kAnsi only: the bytes were not valid UTF-8
  std::vector<Line> lines;
};

Document Decode(const std::vector<std::uint8_t>& bytes);
std::vector<std::uint8_t> Encode(const Document& doc);

// Finds the value of a key. Returns false when the section or the key is
// missing or when the key's line has no "=".
bool Lookup(const Document& doc, const std::wstring& section, const std::wstring& key,
            std::wstring& value);

// Copies a value the way the profile functions fill a caller's buffer: one
// pair of matching surrounding quotes removed, at most bufferChars - 1
// characters. Returns the number of characters in out.
std::uint32_t CopyValue(const std::wstring& value, std::wstring& out, std::size_t bufferChars);

// The default as the profile functions use it: trailing blanks removed.
std::wstring TrimDefault(const std::wstring& def);

// The integer that GetPrivateProfileInt makes of a non-empty value.
std::uint32_t ParseInt(const std::wstring& text);

// Sets a key, adding the section and the key when missing. Returns false when
// nothing had to change.
bool Set(Document& doc, const std::wstring& section, const std::wstring& key,
         const std::wstring& value);

// File-level operations with the signatures of the profile functions.
std::uint32_t GetString(const std::wstring& section, const std::wstring& key,
                        const std::wstring& def, std::wstring& out, const std::wstring& file,
                        std::size_t bufferChars);
std::uint32_t GetInt(const std::wstring& section, const std::wstring& key, int def,
                     const std::wstring& file);
// Links as os::LinkPolicy::Follow.
bool WriteString(const std::wstring& section, const std::wstring& key,
                 const std::wstring& value, const std::wstring& file);
bool WriteStringWith(const std::wstring& section, const std::wstring& key,
                     const std::wstring& value, const std::wstring& file, os::LinkPolicy links);

}  // namespace vk::ini
