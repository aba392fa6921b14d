// 512 KB of SPI NOR flash: erase sets 0xFF (one 4 KB sector or the whole
// chip) and keeps the status busy for a while; programming can only clear
// bits; reads return what is stored.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <vector>

#include "bench/firmware.h"

namespace vk::bench {

class NorFlash {
 public:
  NorFlash();

  std::uint32_t Size() const { return static_cast<std::uint32_t>(cells_.size()); }

  // Raw access for loading and dumping (no timing, no faults).
  void Load(std::uint32_t address, std::span<const std::uint8_t> bytes);  // overwrite (clipped to the flash)
  std::vector<std::uint8_t> Dump(std::uint32_t address, std::uint32_t length) const;
  const std::vector<std::uint8_t>& Cells() const { return cells_; }
  void Fill(std::uint8_t value);

  // Device operations at bench time `nowUs`. While an erase runs the chip
  // ignores program and erase commands and reads return 0xFF.
  bool Busy(std::uint64_t nowUs) const { return nowUs < busyUntilUs_; }
  void EraseSector(std::uint32_t address, std::uint64_t nowUs, std::uint64_t durationUs);
  void EraseChip(std::uint64_t nowUs, std::uint64_t durationUs);
  // Programs bytes (AND); returns how many were taken (0 while busy).
  std::uint32_t Program(std::uint32_t address, std::span<const std::uint8_t> bytes, std::uint64_t nowUs);
  std::vector<std::uint8_t> Read(std::uint32_t address, std::uint32_t length, std::uint64_t nowUs) const;

  // Cells that refuse to program (keep their value).
  void SetStuck(std::uint32_t address, bool stuck);
  void ClearStuck() { stuck_.clear(); }
  // Ends a running erase at once (unplug: the chip loses power; the erased
  // cells stay erased).
  void AbortBusy() { busyUntilUs_ = 0; }

 private:
  std::vector<std::uint8_t> cells_;
  std::set<std::uint32_t> stuck_;
  std::uint64_t busyUntilUs_ = 0;
};

}  // namespace vk::bench
