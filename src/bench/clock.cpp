/*
 * Makes bus time pass in real time by sleeping on a time source, by default the steady clock,
 * which can also be run faster.
 */
#include "bench/clock.h"

#include <algorithm>
#include <thread>

namespace vk::bench {

namespace {
class SteadyTime final : public TimeSource {
 public:
  explicit SteadyTime(std::uint32_t speedUp = 1) : start_(std::chrono::steady_clock::now()), speedUp_(speedUp) {}
  std::uint64_t NowUs() const override {
    return speedUp_ * static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                     std::chrono::steady_clock::now() - start_)
                                                     .count());
  }
  void SleepUntilUs(std::uint64_t us) override {
    // Converts bench time back to real time: at a speed-up of 10, 5000 us is 500 us after the
    // start.
    std::this_thread::sleep_until(start_ + std::chrono::microseconds(us / speedUp_));
  }

 private:
  std::chrono::steady_clock::time_point start_;
  const std::uint64_t speedUp_;
};
}  // namespace

RealTimeClock::RealTimeClock() : RealTimeClock(std::make_shared<SteadyTime>()) {}

std::shared_ptr<TimeSource> SpedUpTime(std::uint32_t factor) {
  // A factor of 0 becomes 1, because SleepUntilUs divides by it.
  return std::make_shared<SteadyTime>(std::max<std::uint32_t>(factor, 1));
}

RealTimeClock::RealTimeClock(std::shared_ptr<TimeSource> source) : source_(std::move(source)) {}

std::uint64_t RealTimeClock::NowUs() const { return source_->NowUs(); }

void RealTimeClock::Spend(std::uint64_t us) {
  if (us == 0) return;
  // The end is fixed once and the time read again after each sleep, so waking early does not
  // shorten the wait.
  const std::uint64_t end = source_->NowUs() + us;
  while (source_->NowUs() < end) source_->SleepUntilUs(end);
}

}  // namespace vk::bench
