#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "bench/clock.h"

namespace vk::bench {
namespace {

// Time that moves only when a caller sleeps on it, waking `lateUs` after the
// time asked for, as a coarse system timer does.
class FakeTime final : public TimeSource {
 public:
  std::uint64_t NowUs() const override { return now; }
  void SleepUntilUs(std::uint64_t us) override {
    if (auto hook = std::exchange(duringFirstSleep, nullptr)) hook();
    now = std::max(now, us) + lateUs;
  }
  std::uint64_t now = 0;
  std::uint64_t lateUs = 0;
  std::function<void()> duringFirstSleep;
};

struct IdleCase {
  const char* name;
  std::uint64_t idleUs;  // between the first transfer's end and the second
  std::uint64_t busUs;   // the second transfer
  std::uint64_t lateUs;  // how late each sleep wakes
};

TEST(RealTimeClock, EveryTransferHoldsItsCallerForItsBusTime) {
  const IdleCase cases[] = {
      {"back to back", 0, 1044, 0},
      {"after a 2 ms pause", 2000, 1044, 0},
      {"after a long idle time", 50'000, 1044, 0},
      {"a long transfer after a pause", 2000, 30'000, 0},
      {"late wake-ups, back to back", 0, 1044, 300},
      {"late wake-ups after a pause", 2000, 1044, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto time = std::make_shared<FakeTime>();
    time->lateUs = c.lateUs;
    RealTimeClock clock(time);
    clock.Spend(1044);
    EXPECT_GE(time->now, 1044u);
    time->now += c.idleUs;
    const std::uint64_t start = time->now;
    clock.Spend(c.busUs);
    EXPECT_EQ(time->now, start + c.busUs + c.lateUs);
    EXPECT_EQ(clock.NowUs(), time->now);
  }
}

TEST(RealTimeClock, CallersRunSideBySide) {
  auto time = std::make_shared<FakeTime>();
  RealTimeClock clock(time);
  std::uint64_t secondEnded = 0;
  // While the first caller's 1,000 us run, another (a transfer to another
  // device; the bench has charged it its share of the frames) asks for 500 us.
  time->duringFirstSleep = [&] {
    clock.Spend(500);
    secondEnded = time->now;
  };
  clock.Spend(1000);
  EXPECT_EQ(secondEnded, 500u);
  EXPECT_EQ(time->now, 1000u);
}

TEST(RealTimeClock, NoBusTimeNoWait) {
  auto time = std::make_shared<FakeTime>();
  time->now = 700;
  RealTimeClock clock(time);
  clock.Spend(0);
  EXPECT_EQ(time->now, 700u);
}

}  // namespace
}  // namespace vk::bench
