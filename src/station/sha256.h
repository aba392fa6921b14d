// SHA-256 of a byte string, for the production log's record of the image.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace vk::station {

std::array<std::uint8_t, 32> Sha256(std::span<const std::uint8_t> bytes);
// The digest as 64 lower-case hex digits, as sha256sum prints it.
std::wstring Sha256Hex(std::span<const std::uint8_t> bytes);

}  // namespace vk::station
