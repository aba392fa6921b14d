// Small text helpers shared by the layers above the bench.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>
#include <cwctype>
#include <string>
#include <string_view>

namespace vk::os {

// Four upper-case hex digits, as IDs are shown and written.
inline std::wstring Hex4(std::uint16_t value) {
  wchar_t text[8];
  std::swprintf(text, 8, L"%04X", static_cast<unsigned>(value));
  return text;
}

// White space as the C library's "C" locale sees it.
inline bool IsCSpace(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r';
}

inline bool EqualNoCase(std::wstring_view a, std::wstring_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::towlower(static_cast<wint_t>(a[i])) != std::towlower(static_cast<wint_t>(b[i]))) return false;
  }
  return true;
}

// Decodes the UTF-8 sequence at p (n bytes available) into c; returns its
// length, or 0 when it is not valid UTF-8 (cut short, a stray continuation
// byte, an overlong form, a surrogate or beyond U+10FFFF).
std::size_t DecodeUtf8At(const std::uint8_t* p, std::size_t n, char32_t& c);

// Appends one code point: a surrogate pair where wchar_t has 16 bits.
inline void AppendCodePoint(std::wstring& out, char32_t c) {
  if (sizeof(wchar_t) == 2 && c >= 0x10000) {
    c -= 0x10000;
    out += static_cast<wchar_t>(0xD800 + (c >> 10));
    out += static_cast<wchar_t>(0xDC00 + (c & 0x3FF));
  } else {
    out += static_cast<wchar_t>(c);
  }
}

}  // namespace vk::os
