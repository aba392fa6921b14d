#include "bench/clock.h"

#include <thread>

namespace vk::bench {

RealTimeClock::RealTimeClock() : start_(std::chrono::steady_clock::now()) {}

std::uint64_t RealTimeClock::NowUs() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
}

void RealTimeClock::Spend(std::uint64_t us) {
  if (us != 0) std::this_thread::sleep_for(std::chrono::microseconds(us));
}

}  // namespace vk::bench
