/*
 * Acquire opens the lock file, tries flock without blocking until it succeeds or the deadline
 * passes, and keeps the descriptor in handle_. Release unlocks and closes that descriptor. Acquire
 * calls Release first, so an object holds one lock at most, and a failed Acquire leaves it holding
 * none.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "platform/os/file_lock.h"
#include "platform/os/os.h"

namespace vk::os {

namespace {
constexpr unsigned PollMs = 2;
}  // namespace

FileLock::Result FileLock::Acquire(const std::wstring& path, std::uint32_t waitMs) {
  Release();
  const int fd = ::open(ToUtf8(path).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return Result::Failed;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Result::Failed;
  }
  // flock has no time-out of its own: poll, so a holder that hangs cannot
  // hang this process too.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      handle_ = fd;
      return Result::Locked;
    }
    if (errno != EWOULDBLOCK && errno != EINTR) break;
    // Checked after the attempt, so a waitMs of 0 still tries once.
    if (std::chrono::steady_clock::now() >= deadline) {
      ::close(fd);
      return Result::Busy;
    }
    SleepMs(PollMs);
  }
  ::close(fd);
  return Result::Failed;
}

void FileLock::Release() {
  if (handle_ == Invalid) return;
  const int fd = static_cast<int>(handle_);
  handle_ = Invalid;
  ::flock(fd, LOCK_UN);
  ::close(fd);
}

}  // namespace vk::os
