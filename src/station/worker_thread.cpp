/*
 * Runs each body once on its own thread and lets others wait for its end. The launcher hands
 * bodies to Run at once or, while holding, queues them until Release starts them with true (work)
 * or false (bookkeeping only). Held entries are raw pointers, so each WorkerThread must outlive
 * its hold.
 */
#include "station/worker_thread.h"

#include <chrono>
#include <system_error>

namespace vk::station {

WorkerThread::~WorkerThread() {
  Join();
  // Released on its own thread (never by the dialog): let it finish alone.
  if (thread_.joinable()) thread_.detach();
}

bool WorkerThread::Run(std::function<void()> body) {
  if (started_.exchange(true)) return false;
  // The handle is set under the lock: another thread may join it at once.
  std::lock_guard lock(mutex_);
  try {
    thread_ = std::thread([this, body = std::move(body)] {
      body();
      // Run holds this mutex until thread_ is assigned, so even an instant body cannot report its
      // end earlier; WaitFor cannot miss the wake either.
      std::lock_guard end(mutex_);
      finished_.store(true);
      ended_.notify_all();
    });
  } catch (const std::system_error&) {
    // Nothing ran, so a later Run may try again.
    started_.store(false);
    return false;
  }
  return true;
}

bool WorkerThread::WaitFor(std::uint32_t ms) {
  std::unique_lock lock(mutex_);
  return ended_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return finished_.load(); });
}

void WorkerThread::Join() {
  std::thread thread;
  {
    std::lock_guard lock(mutex_);
    if (!thread_.joinable() || thread_.get_id() == std::this_thread::get_id()) return;
    // Moved out so the join happens unlocked: the ending thread needs mutex_ to set finished_, and
    // joining under it would deadlock.
    thread = std::move(thread_);
  }
  thread.join();
}

ThreadLauncher& DefaultLauncher() {
  static ThreadLauncher launcher;
  return launcher;
}

RecordingLauncher::~RecordingLauncher() { DropHeld(); }

bool RecordingLauncher::Launch(WorkerThread& thread, std::function<void(bool run)> body) {
  {
    std::lock_guard lock(mutex_);
    started_.push_back(thread.Name());
    if (holding_) {
      held_.emplace_back(&thread, std::move(body));
      // True here means queued; no thread exists yet, so WaitFor would time out.
      return true;
    }
  }
  return thread.Run([body = std::move(body)] { body(true); });
}

std::vector<std::string> RecordingLauncher::Started() const {
  std::lock_guard lock(mutex_);
  return started_;
}

void RecordingLauncher::Clear() {
  std::lock_guard lock(mutex_);
  started_.clear();
}

void RecordingLauncher::SetHolding(bool hold) {
  std::lock_guard lock(mutex_);
  holding_ = hold;
}

std::size_t RecordingLauncher::RunHeld() { return Release(true); }
std::size_t RecordingLauncher::DropHeld() { return Release(false); }

std::size_t RecordingLauncher::Release(bool run) {
  std::vector<std::pair<WorkerThread*, std::function<void(bool)>>> held;
  {
    std::lock_guard lock(mutex_);
    // Emptied under the lock but started outside it, so a body may call Launch again, and no entry
    // starts twice.
    held.swap(held_);
  }
  for (auto& [thread, body] : held) thread->Run([body = std::move(body), run] { body(run); });
  return held.size();
}

}  // namespace vk::station
