// An exclusive lock that holds across processes: a lock file held open with
// an advisory lock on it (flock; LockFileEx on Windows). The system releases
// it when the holder closes it or its process ends in any way, so a crash
// never leaves it taken.
#pragma once

#include <cstdint>
#include <string>

namespace vk::os {

class FileLock {
 public:
  enum class Result {
    Locked,  // held by this object until Release or destruction
    Busy,    // another holder kept it for the whole wait
    Failed,  // the lock file cannot be opened or created (not a regular file, no rights)
  };

  FileLock() = default;
  ~FileLock() { Release(); }
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

  // Opens the lock file at `path` (created when missing, never through a
  // symbolic link) and takes the lock, waiting up to `waitMs` for another
  // holder to let it go.
  Result Acquire(const std::wstring& path, std::uint32_t waitMs);
  void Release();
  bool Held() const { return handle_ != Invalid; }

 private:
  static constexpr std::intptr_t Invalid = -1;
  std::intptr_t handle_ = Invalid;
};

}  // namespace vk::os
