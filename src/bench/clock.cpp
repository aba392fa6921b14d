#include "bench/clock.h"

#include <algorithm>
#include <thread>

namespace vk::bench {

RealTimeClock::RealTimeClock() : start_(std::chrono::steady_clock::now()) {}

std::uint64_t RealTimeClock::NowUs() const {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
}

void RealTimeClock::Spend(std::uint64_t us) {
  if (us == 0) return;
  constexpr std::uint64_t kSlackUs = 20'000;  // debt carried before sleeping it off
  const std::uint64_t now = NowUs();
  std::uint64_t until = busyUntilUs_.load();
  std::uint64_t target;
  do {
    target = std::max(until, now) + us;
  } while (!busyUntilUs_.compare_exchange_weak(until, target));
  if (target > now + kSlackUs) std::this_thread::sleep_for(std::chrono::microseconds(target - now));
}

}  // namespace vk::bench
