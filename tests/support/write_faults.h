// Makes the OS layer's file writers meet a full disk for the span of a test:
// a write to a matching file is cut short and fails as ENOSPC (Windows:
// ERROR_DISK_FULL) would make it fail.
#pragma once

#include <cstddef>
#include <string>

namespace vk::os::test {

class InjectedDiskFull {
 public:
  // Writes to files whose path contains `fileName` (empty: every file) pass
  // while `writesLeft` lasts; the next one may still put `bytesLeft` bytes
  // down, then it and every later one fail. With `after`, the disk fills
  // only once a write to a file whose path contains it has passed.
  explicit InjectedDiskFull(std::wstring fileName = L"", std::size_t writesLeft = 0, std::size_t bytesLeft = 0,
                            std::wstring after = L"");
  ~InjectedDiskFull();
  InjectedDiskFull(const InjectedDiskFull&) = delete;
  InjectedDiskFull& operator=(const InjectedDiskFull&) = delete;

  // How many writes were cut short so far.
  std::size_t Refused() const;
};

}  // namespace vk::os::test
