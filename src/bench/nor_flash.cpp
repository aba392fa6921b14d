/*
 * Models the flash as a byte array plus the time until which an erase counts as running. An erase
 * changes the cells at once and then sets that time, which later erases, programs and reads
 * compare with the caller's clock. Load, Dump and Fill bypass the clock and the stuck cells.
 */
#include "bench/nor_flash.h"

#include <algorithm>

namespace vk::bench {

NorFlash::NorFlash() : cells_(kFlashSize, 0xFF) {}

void NorFlash::Load(std::uint32_t address, std::span<const std::uint8_t> bytes) {
  if (address >= Size()) return;
  // Cannot wrap, because the check above leaves address below Size().
  const std::size_t n = std::min<std::size_t>(bytes.size(), Size() - address);
  std::copy_n(bytes.begin(), n, cells_.begin() + static_cast<std::ptrdiff_t>(address));
}

std::vector<std::uint8_t> NorFlash::Dump(std::uint32_t address, std::uint32_t length) const {
  if (address >= Size()) return {};
  const std::uint32_t n = std::min(length, Size() - address);
  return {cells_.begin() + static_cast<std::ptrdiff_t>(address), cells_.begin() + static_cast<std::ptrdiff_t>(address + n)};
}

void NorFlash::Fill(std::uint8_t value) { std::fill(cells_.begin(), cells_.end(), value); }

void NorFlash::EraseSector(std::uint32_t address, std::uint64_t nowUs, std::uint64_t durationUs) {
  if (Busy(nowUs) || address >= Size()) return;
  // Rounds down to the sector start: with 4 KB sectors, 0x1234 becomes 0x1000.
  const std::uint32_t start = address & ~(kSectorSize - 1);
  std::fill(cells_.begin() + static_cast<std::ptrdiff_t>(start), cells_.begin() + static_cast<std::ptrdiff_t>(start + kSectorSize), 0xFF);
  // UINT64_MAX means the erase never ends by itself. Adding it to nowUs would wrap to a time
  // already past and leave the chip idle.
  busyUntilUs_ = durationUs == UINT64_MAX ? UINT64_MAX : nowUs + durationUs;
}

void NorFlash::EraseChip(std::uint64_t nowUs, std::uint64_t durationUs) {
  if (Busy(nowUs)) return;
  Fill(0xFF);
  busyUntilUs_ = durationUs == UINT64_MAX ? UINT64_MAX : nowUs + durationUs;
}

std::uint32_t NorFlash::Program(std::uint32_t address, std::span<const std::uint8_t> bytes, std::uint64_t nowUs) {
  if (Busy(nowUs) || address >= Size()) return 0;
  const auto n = static_cast<std::uint32_t>(std::min<std::size_t>(bytes.size(), Size() - address));
  for (std::uint32_t i = 0; i < n; ++i) {
    // A stuck cell is skipped but still counted in the result, so the caller sees a full write.
    if (stuck_.count(address + i)) continue;
    // Bits only go from 1 to 0: 0xF0 programmed with 0x3C leaves 0x30.
    cells_[address + i] &= bytes[i];
  }
  return n;
}

std::vector<std::uint8_t> NorFlash::Read(std::uint32_t address, std::uint32_t length, std::uint64_t nowUs) const {
  if (Busy(nowUs)) return std::vector<std::uint8_t>(length, 0xFF);
  auto out = Dump(address, length);
  // Dump clips at the end of the flash; padding gives the caller exactly length bytes, as in the
  // busy case.
  out.resize(length, 0xFF);
  return out;
}

void NorFlash::SetStuck(std::uint32_t address, bool stuck) {
  if (stuck) {
    stuck_.insert(address);
  } else {
    stuck_.erase(address);
  }
}

}  // namespace vk::bench
