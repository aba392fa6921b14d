#include "platform/os/sha256.h"

namespace vk::os {

std::wstring Sha256Hex(std::span<const std::uint8_t> bytes) {
  const auto digest = Sha256(bytes);
  if (!digest) return {};
  static const wchar_t digits[] = L"0123456789abcdef";
  std::wstring text;
  text.reserve(64);
  for (std::uint8_t b : *digest) {
    text += digits[b >> 4];
    text += digits[b & 0x0F];
  }
  return text;
}

}  // namespace vk::os
