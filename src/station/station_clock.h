// The station's own waits (the pause after the boot switch, before the
// recovery, between recovery attempts, the settling delay after connecting)
// go through one clock, so tests run the two-minute give-ups at once.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <vector>

namespace vk::station {

class StationClock {
 public:
  virtual ~StationClock() = default;
  // Waits `ms` milliseconds on the calling thread.
  virtual void Sleep(std::uint32_t ms) = 0;
};

// Sleeps for real (the product).
class RealStationClock final : public StationClock {
 public:
  void Sleep(std::uint32_t ms) override;
};

// Returns at once and records every wait (tests). The hook, when set, runs on
// the waiting thread with the length of the wait (for example to move a
// bench's time on by as much).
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

// The process-wide real clock.
StationClock& RealClock();

}  // namespace vk::station
