// The time base of window timers and of the tool's waits.
#pragma once

#include <cstdint>
#include <functional>

namespace vk::ui {

class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start.
  virtual std::uint64_t NowMs() = 0;
  // Waits about `ms` milliseconds of this clock's time on the calling thread.
  virtual void SleepMs(std::uint32_t ms) = 0;
  // True when NowMs moves by itself (real time); false when only Advance moves it.
  virtual bool Runs() const = 0;
  // Called after every change of the time that does not happen by itself.
  // Returns an id for RemoveListener.
  virtual int AddListener(std::function<void()> listener) { (void)listener; return 0; }
  virtual void RemoveListener(int id) { (void)id; }
};

class RealClock final : public Clock {
 public:
  std::uint64_t NowMs() override;
  void SleepMs(std::uint32_t ms) override;
  bool Runs() const override { return true; }
};

}  // namespace vk::ui
