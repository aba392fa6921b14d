// Shared by the fuzz targets: reading structured values off the fuzzer's
// bytes, and the check that turns a broken property into a crash the fuzzer
// (or the corpus replay) reports.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#define FUZZ_CHECK(cond)                                                                  \
  do {                                                                                    \
    if (!(cond)) {                                                                        \
      std::fprintf(stderr, "%s:%d: property broken: %s\n", __FILE__, __LINE__, #cond);   \
      std::abort();                                                                       \
    }                                                                                     \
  } while (0)

namespace vk::fuzz {

// Takes values off the front of the input; past its end every value is zero
// or empty.
class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), n_(size) {}

  std::size_t Left() const { return n_ - at_; }
  std::uint8_t U8() { return at_ < n_ ? p_[at_++] : 0; }
  std::uint16_t U16() { return static_cast<std::uint16_t>(U8() | (U8() << 8)); }
  std::uint32_t U32() { return U16() | (static_cast<std::uint32_t>(U16()) << 16); }
  bool Bool() { return (U8() & 1) != 0; }
  std::vector<std::uint8_t> Bytes(std::size_t count) {
    const std::size_t k = count < Left() ? count : Left();
    std::vector<std::uint8_t> v(p_ + at_, p_ + at_ + k);
    at_ += k;
    return v;
  }
  std::vector<std::uint8_t> Rest() { return Bytes(Left()); }
  // A short text: a length byte (at most maxChars), then one byte per
  // character; bytes 0x80-0xFF stand for characters beyond ASCII.
  std::wstring Text(std::size_t maxChars) {
    const std::size_t len = U8() % (maxChars + 1);
    std::wstring s;
    for (std::size_t i = 0; i < len && Left() > 0; ++i) s += Char(U8());
    return s;
  }

 private:
  static wchar_t Char(std::uint8_t b) {
    static const wchar_t kWide[] = {0x00E9, 0x00C9, 0x00FF, 0x0100, 0x20AC, 0x3042, 0xFFFD, 0x1A};
    if (b == 0) return L'0';  // callers pass C strings: no NUL inside
    if (b < 0x80) return static_cast<wchar_t>(b);
    if (b < 0x88) return kWide[b - 0x80];
    return static_cast<wchar_t>(b);  // Latin-1
  }
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t at_ = 0;
};

}  // namespace vk::fuzz
