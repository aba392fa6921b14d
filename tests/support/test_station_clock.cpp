/*
 * Logs each wait without pausing; one mutex guards both the log and the hook.
 */
#include "support/test_station_clock.h"

namespace vk::station {

void TestStationClock::Sleep(std::uint32_t ms) {
  std::function<void(std::uint32_t)> hook;
  {
    std::lock_guard lock(mutex_);
    waits_.push_back(ms);
    // Copied so that it runs with the mutex free; a hook may then call Waits, Clear or SetHook
    // without deadlocking.
    hook = hook_;
  }
  if (hook) hook(ms);
}

std::vector<std::uint32_t> TestStationClock::Waits() const {
  std::lock_guard lock(mutex_);
  return waits_;
}

std::uint64_t TestStationClock::TotalMs() const {
  std::lock_guard lock(mutex_);
  std::uint64_t total = 0;
  for (auto w : waits_) total += w;
  return total;
}

void TestStationClock::Clear() {
  std::lock_guard lock(mutex_);
  // The hook stays set.
  waits_.clear();
}

void TestStationClock::SetHook(std::function<void(std::uint32_t)> hook) {
  std::lock_guard lock(mutex_);
  hook_ = std::move(hook);
}

}  // namespace vk::station
