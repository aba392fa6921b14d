#include "bench/clock.h"

#include <algorithm>
#include <thread>

namespace vk::bench {

namespace {
class SteadyTime final : public TimeSource {
 public:
  SteadyTime() : start_(std::chrono::steady_clock::now()) {}
  std::uint64_t NowUs() const override {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start_).count());
  }
  void SleepUntilUs(std::uint64_t us) override { std::this_thread::sleep_until(start_ + std::chrono::microseconds(us)); }

 private:
  std::chrono::steady_clock::time_point start_;
};
}  // namespace

RealTimeClock::RealTimeClock() : RealTimeClock(std::make_shared<SteadyTime>()) {}

RealTimeClock::RealTimeClock(std::shared_ptr<TimeSource> source) : source_(std::move(source)) {}

std::uint64_t RealTimeClock::NowUs() const { return source_->NowUs(); }

void RealTimeClock::Spend(std::uint64_t us) {
  if (us == 0) return;
  const std::uint64_t end = source_->NowUs() + us;
  while (source_->NowUs() < end) source_->SleepUntilUs(end);
}

}  // namespace vk::bench
