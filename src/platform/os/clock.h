// The one time base of the tool: dialog timers, the station's waits, the
// device library's pauses and the installer's polls all read and wait on an
// os::Clock, so tests can put a manual clock under every one of them.
#pragma once

#include <cstdint>
#include <functional>

namespace vk::os {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start.
  virtual std::uint64_t NowMs() = 0;
  // Waits about `ms` milliseconds of this clock's time on the calling thread.
  virtual void SleepMs(std::uint32_t ms) = 0;
  // Waits until NowMs reaches `ms`; returns at once when it already has.
  virtual void SleepUntilMs(std::uint64_t ms);
  // True when NowMs moves by itself (real time); false when only a test moves it.
  virtual bool Runs() const = 0;
  // Called after every change of the time that does not happen by itself.
  // Returns an id for RemoveListener.
  virtual int AddListener(std::function<void()> listener) { (void)listener; return 0; }
  virtual void RemoveListener(int id) { (void)id; }
};

// The steady clock and the OS layer's sleep.
class RealClock final : public Clock {
 public:
  std::uint64_t NowMs() override;
  void SleepMs(std::uint32_t ms) override;
  bool Runs() const override { return true; }
};

// The process-wide real clock (what a null clock pointer stands for).
Clock& SystemClock();

}  // namespace vk::os
