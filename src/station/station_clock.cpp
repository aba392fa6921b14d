/*
 * Blocks the calling thread for real, through one shared clock created at first use.
 */
#include "station/station_clock.h"

#include "platform/os.h"

namespace vk::station {

void RealStationClock::Sleep(std::uint32_t ms) { vk::os::SleepMs(ms); }

StationClock& RealClock() {
  static RealStationClock clock;
  return clock;
}

}  // namespace vk::station
