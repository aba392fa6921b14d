/*
 * Records each sleep under the mutex, then advances the bench once the mutex is released.
 */
#include "support/bench_time_clock.h"

namespace vk::test {

void BenchTimeClock::SleepMs(std::uint32_t ms) {
  {
    std::lock_guard lock(mutex_);
    sleeps_.push_back(ms);
  }
  // Widened before multiplying: 5,000,000 ms gives 5,000,000,000 us, beyond 32 bits.
  bench_.AdvanceUs(std::uint64_t{ms} * 1000);
}

std::vector<std::uint32_t> BenchTimeClock::Sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

void BenchTimeClock::Clear() {
  std::lock_guard lock(mutex_);
  sleeps_.clear();
}

}  // namespace vk::test
