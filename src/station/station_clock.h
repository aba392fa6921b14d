// The station's own waits (the pause after the boot switch, before the
// recovery, between recovery attempts, the settling delay after connecting)
// go through one clock, so tests run the two-minute give-ups at once.
#pragma once

#include <cstdint>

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

// The process-wide real clock.
StationClock& RealClock();

}  // namespace vk::station
