// A clock whose time moves only when told: the test double of os::Clock.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/os/clock.h"

namespace vk::os {

// SleepMs either moves the time itself (the default, so a worker's long waits
// finish at once) or waits until others have moved it far enough. A dialog
// thread that sleeps in a handler needs the default: TestUi::RunUntilIdle
// waits for handlers to return.
class ManualClock final : public Clock {
 public:
  enum class SleepMode { Advances, WaitsForAdvance };
  explicit ManualClock(SleepMode mode = SleepMode::Advances, std::uint64_t startMs = 0);
  std::uint64_t NowMs() override { return now_.load(); }
  void SleepMs(std::uint32_t ms) override;
  bool Runs() const override { return false; }
  int AddListener(std::function<void()> listener) override;
  void RemoveListener(int id) override;
  // Moves the time forward by `ms` (or to `ms`, never backward).
  void Advance(std::uint64_t ms);
  void AdvanceTo(std::uint64_t ms);

 private:
  void Notify();
  const SleepMode mode_;
  std::atomic<std::uint64_t> now_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int nextListener_ = 1;
  std::vector<std::pair<int, std::function<void()>>> listeners_;
};

}  // namespace vk::os

namespace vk::ui {
using ManualClock = vk::os::ManualClock;
}  // namespace vk::ui
