// The bench clock: every bus transfer, erase and boot delay happens on it.
// Tests use ManualClock (time moves only when bus time is spent or a test
// advances it); the demo uses RealTimeClock (bus time is slept, so a burn on
// the bench takes as long as on hardware).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>

namespace vk::bench {

class Clock {
 public:
  virtual ~Clock() = default;
  // Microseconds since the clock's epoch.
  virtual std::uint64_t NowUs() const = 0;
  // The caller is busy on the bus for `us`: a manual clock moves forward, a
  // real-time clock sleeps. Called without any bench lock held.
  virtual void Spend(std::uint64_t us) = 0;
  // True when time passes by itself (a pacer thread is then useful).
  virtual bool IsRealTime() const = 0;
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t startUs = 0) : now_(startUs) {}
  std::uint64_t NowUs() const override { return now_.load(); }
  void Spend(std::uint64_t us) override { now_.fetch_add(us); }
  bool IsRealTime() const override { return false; }
  void Advance(std::uint64_t us) { now_.fetch_add(us); }

 private:
  std::atomic<std::uint64_t> now_;
};

// Paces bus time against a deadline rather than sleeping each transfer on
// its own: many 1 ms transfers keep their true total even where the system
// sleeps in coarse ticks (about 15 ms on Windows).
class RealTimeClock final : public Clock {
 public:
  RealTimeClock();
  std::uint64_t NowUs() const override;
  void Spend(std::uint64_t us) override;
  bool IsRealTime() const override { return true; }

 private:
  std::chrono::steady_clock::time_point start_;
  std::atomic<std::uint64_t> busyUntilUs_{0};
};

}  // namespace vk::bench
