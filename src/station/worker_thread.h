// Worker threads of the burn station and the seam through which the dialog
// starts them. A handle stays valid for the dialog's whole life; the dialog
// joins every worker before it goes away.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vk::station {

class WorkerThread {
 public:
  explicit WorkerThread(std::string name) : name_(std::move(name)) {}
  ~WorkerThread();  // joins
  WorkerThread(const WorkerThread&) = delete;
  WorkerThread& operator=(const WorkerThread&) = delete;

  const std::string& Name() const { return name_; }
  // Starts the body on a new thread (once). False when it could not start.
  bool Run(std::function<void()> body);
  // Like WaitForSingleObject on the thread's handle: true once the body has
  // returned, false when `ms` of real time passed first.
  bool WaitFor(std::uint32_t ms);
  bool Finished() const { return finished_.load(); }
  bool Started() const { return started_.load(); }
  // Waits for the body's end and releases the thread (not from the thread itself).
  void Join();

 private:
  const std::string name_;
  std::thread thread_;
  std::mutex mutex_;
  std::condition_variable ended_;
  std::atomic<bool> started_{false};
  std::atomic<bool> finished_{false};
};

using ThreadHandle = std::shared_ptr<WorkerThread>;

// How the dialog starts its threads. The default starts them at once; a test
// launcher may record them and hold them back.
class ThreadLauncher {
 public:
  virtual ~ThreadLauncher() = default;
  // Starts `body(true)` on `thread`. A launcher that drops a start runs
  // `body(false)` on the thread instead: the bookkeeping without the work.
  // False: the thread did not start and `body` never runs.
  virtual bool Launch(WorkerThread& thread, std::function<void(bool run)> body) {
    return thread.Run([body = std::move(body)] { body(true); });
  }
};

ThreadLauncher& DefaultLauncher();

// A launcher for tests: records the name of every start and, while holding,
// keeps the bodies back until RunHeld or DropHeld is called.
class RecordingLauncher final : public ThreadLauncher {
 public:
  ~RecordingLauncher() override;  // drops what is still held
  bool Launch(WorkerThread& thread, std::function<void(bool run)> body) override;
  std::vector<std::string> Started() const;
  void Clear();
  void SetHolding(bool hold);
  // Starts every body held back so far; returns how many.
  std::size_t RunHeld();
  // Ends every held start without its work; returns how many.
  std::size_t DropHeld();

 private:
  mutable std::mutex mutex_;
  bool holding_ = false;
  std::vector<std::string> started_;
  std::vector<std::pair<WorkerThread*, std::function<void(bool)>>> held_;
  std::size_t Release(bool run);
};

}  // namespace vk::station
