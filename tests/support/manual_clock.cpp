/*
 * Keeps the time in an atomic that only moves forward by request; each move ends in Notify, which
 * wakes sleepers and then calls the listeners.
 */
#include "support/manual_clock.h"

namespace vk::os {

ManualClock::ManualClock(SleepMode mode, std::uint64_t startMs) : mode_(mode), now_(startMs) {}

void ManualClock::SleepMs(std::uint32_t ms) {
  if (mode_ == SleepMode::Advances) {
    Advance(ms);
    return;
  }
  const std::uint64_t until = now_.load() + ms;
  std::unique_lock lock(mutex_);
  // Each wakeup rechecks the deadline: a 50 ms sleep begun at 100 outlasts a move to 120 and ends
  // at 150.
  changed_.wait(lock, [&] { return now_.load() >= until; });
}

int ManualClock::AddListener(std::function<void()> listener) {
  std::lock_guard lock(mutex_);
  listeners_.emplace_back(nextListener_, std::move(listener));
  return nextListener_++;
}

void ManualClock::RemoveListener(int id) {
  std::lock_guard lock(mutex_);
  std::erase_if(listeners_, [id](const auto& l) { return l.first == id; });
}

void ManualClock::Advance(std::uint64_t ms) {
  now_.fetch_add(ms);
  Notify();
}

void ManualClock::AdvanceTo(std::uint64_t ms) {
  std::uint64_t cur = now_.load();
  // A failed exchange reloads cur, so a time already past ms stays: at 200, AdvanceTo(150) changes
  // nothing but still notifies.
  while (cur < ms && !now_.compare_exchange_weak(cur, ms)) {
  }
  Notify();
}

void ManualClock::Notify() {
  std::vector<std::function<void()>> copy;
  {
    std::lock_guard lock(mutex_);
    for (auto& l : listeners_) copy.push_back(l.second);
    changed_.notify_all();
  }
  // Outside our lock: listeners take locks of their own that are held while
  // they read the time.
  for (auto& l : copy) l();
}

}  // namespace vk::os
