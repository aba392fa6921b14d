#include "platform/os/clock.h"

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/os/os.h"

namespace vk::os {

void Clock::SleepUntilMs(std::uint64_t ms) {
  // Slept in steps: a real sleep may end early, and a single wait is capped
  // by its 32-bit length.
  for (std::uint64_t now = NowMs(); now < ms; now = NowMs()) {
    const std::uint64_t left = ms - now;
    SleepMs(static_cast<std::uint32_t>(std::min<std::uint64_t>(left, std::numeric_limits<std::uint32_t>::max())));
  }
}

std::uint64_t RealClock::NowMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

void RealClock::SleepMs(std::uint32_t ms) { vk::os::SleepMs(ms); }

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace vk::os
