// SHA-256 from the platform's maintained implementation: BCrypt on Windows,
// Nettle elsewhere.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vk::os {

// Empty when the platform could not hash (its provider did not open).
std::optional<std::array<std::uint8_t, 32>> Sha256(std::span<const std::uint8_t> bytes);
// The digest as 64 lower-case hex digits, as sha256sum prints it; empty when
// the platform could not hash.
std::wstring Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace vk::os
