// A station clock that returns at once and records every wait.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

#include "station/station_clock.h"

namespace vk::station {

// The hook, when set, runs on the waiting thread with the length of the wait
// (for example to move a bench's time on by as much).
class TestStationClock final : public StationClock {
 public:
  void Sleep(std::uint32_t ms) override;
  std::vector<std::uint32_t> Waits() const;
  std::uint64_t TotalMs() const;
  void Clear();
  void SetHook(std::function<void(std::uint32_t)> hook);

 private:
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> waits_;
  std::function<void(std::uint32_t)> hook_;
};

}  // namespace vk::station
