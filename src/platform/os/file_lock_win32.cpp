/*
 * Acquire opens the lock file and tries LockFileEx until it gets the lock, meets an error other
 * than a lock violation, or runs out of time. Success stores the handle in handle_, which Release
 * takes back to unlock and close. Acquire starts with Release, so any lock held before is given up
 * even if the new attempt fails.
 */
#include <windows.h>

#include <chrono>

#include "platform/os/file_lock.h"
#include "platform/os/os.h"

namespace vk::os {

namespace {
constexpr unsigned PollMs = 2;
}  // namespace

FileLock::Result FileLock::Acquire(const std::wstring& path, std::uint32_t waitMs) {
  Release();
  // Never through a reparse point planted where the file belongs.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Result::Failed;
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return Result::Failed;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    OVERLAPPED at{};
    // Locks one byte at offset 0, which works on an empty file too; Release must name the same
    // range.
    if (LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      handle_ = reinterpret_cast<std::intptr_t>(h);
      return Result::Locked;
    }
    if (GetLastError() != ERROR_LOCK_VIOLATION) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      CloseHandle(h);
      return Result::Busy;
    }
    SleepMs(PollMs);
  }
  CloseHandle(h);
  return Result::Failed;
}

void FileLock::Release() {
  if (handle_ == Invalid) return;
  HANDLE h = reinterpret_cast<HANDLE>(handle_);
  handle_ = Invalid;
  OVERLAPPED at{};
  UnlockFileEx(h, 0, 1, 0, &at);
  CloseHandle(h);
}

}  // namespace vk::os
