// SHA-256 of a byte string, for the production log's record of the image:
// the platform's own (platform/os/sha256.h).
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "platform/os/sha256.h"

namespace vk::station {

// All zero only when the platform could not hash.
inline std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes) {
  return vk::os::Sha256(bytes).value_or(std::array<std::uint8_t, 32>{});
}
// The digest as 64 lower-case hex digits, as sha256sum prints it; empty when
// the platform could not hash.
inline std::wstring Sha256Hex(std::span<const std::uint8_t> bytes) { return vk::os::Sha256Hex(bytes); }

}  // namespace vk::station
