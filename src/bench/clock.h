// The bench clock: every bus transfer, erase and boot delay happens on it.
// Tests use ManualClock (time moves only when bus time is spent or a test
// advances it); the demo uses RealTimeClock (bus time is slept, so a burn on
// the bench takes as long as on hardware).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>

namespace vk::bench {

class Clock {
 public:
  virtual ~Clock() = default;
  // Microseconds since the clock's epoch.
  virtual std::uint64_t NowUs() const = 0;
  // The caller is busy on the bus for `us`: a manual clock moves forward, a
  // real-time clock holds the caller until that bus time has passed.
  // Called without any bench lock held.
  virtual void Spend(std::uint64_t us) = 0;
};

class ManualClock final : public Clock {
 public:
  explicit ManualClock(std::uint64_t startUs = 0) : now_(startUs) {}
  std::uint64_t NowUs() const override { return now_.load(); }
  void Spend(std::uint64_t us) override { now_.fetch_add(us); }
  void Advance(std::uint64_t us) { now_.fetch_add(us); }

 private:
  std::atomic<std::uint64_t> now_;
};

// Where a real-time clock reads the time and waits: the steady clock, or a
// test's own time that moves when it is slept on.
class TimeSource {
 public:
  virtual ~TimeSource() = default;
  virtual std::uint64_t NowUs() const = 0;
  // Returns no earlier than `us` (later when the system wakes late).
  virtual void SleepUntilUs(std::uint64_t us) = 0;
};

// The steady clock run `factor` times faster: bench time for long runs of the
// tool (hours of devices) in minutes. The tool's own waits do not speed up.
std::shared_ptr<TimeSource> SpedUpTime(std::uint32_t factor);

// Bus time passes in real time: a caller is held for its transfer's bus time
// from the moment it asks. What callers on one host controller share (the
// frames) the bench has already added to that time, so callers on different
// devices run side by side as on hardware. A late wake-up is not credited to
// the next transfer, so the bench is never faster than the hardware it models.
class RealTimeClock final : public Clock {
 public:
  RealTimeClock();
  explicit RealTimeClock(std::shared_ptr<TimeSource> source);
  std::uint64_t NowUs() const override;
  void Spend(std::uint64_t us) override;

 private:
  std::shared_ptr<TimeSource> source_;
};

}  // namespace vk::bench
