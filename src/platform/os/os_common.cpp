/*
 * Converts text between wide strings and UTF-8. ToUtf8 encodes in a single loop, while FromUtf8
 * has DecodeUtf8At judge one sequence at a time and passes each decoded code point to
 * AppendCodePoint. No state is kept between calls.
 */
#include "platform/os/os.h"
#include "platform/os/text.h"

namespace vk::os {

std::string ToUtf8(const std::wstring& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    std::uint32_t c = static_cast<std::uint32_t>(text[i]);
    // UTF-16 surrogate pairs where wchar_t is 16 bits wide.
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      std::uint32_t lo = static_cast<std::uint32_t>(text[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// Returns the number of bytes used, or 0 for an invalid or cut-off sequence, when c may hold a
// partial value. n must be at least 1, because p[0] is read before any length check.
std::size_t DecodeUtf8At(const std::uint8_t* p, std::size_t n, char32_t& c) {
  const std::uint8_t b = p[0];
  std::size_t len;
  char32_t min;
  if (b < 0x80) { c = b; return 1; }
  if ((b & 0xE0) == 0xC0) { c = b & 0x1F; len = 2; min = 0x80; }
  else if ((b & 0xF0) == 0xE0) { c = b & 0x0F; len = 3; min = 0x800; }
  else if ((b & 0xF8) == 0xF0) { c = b & 0x07; len = 4; min = 0x10000; }
  else return 0;
  if (len > n) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    c = (c << 6) | (p[k] & 0x3F);
  }
  // min rejects overlong forms: C0 80 decodes to 0, below 0x80.
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return 0;
  return len;
}

std::wstring FromUtf8(const std::string& text) {
  std::wstring out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    char32_t c = 0;
    const std::size_t len = DecodeUtf8At(p + i, text.size() - i, c);
    if (len == 0) {
      // Each byte of a sequence that is not valid UTF-8 becomes one U+FFFD.
      out += static_cast<wchar_t>(0xFFFD);
      // Stepping one byte lets decoding resume at the next valid start: E2 82 41 gives two U+FFFD,
      // then "A".
      ++i;
      continue;
    }
    i += len;
    AppendCodePoint(out, c);
  }
  return out;
}

}  // namespace vk::os
