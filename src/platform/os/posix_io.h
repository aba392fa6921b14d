// Small helpers shared by the POSIX backend's files. Private to platform/os.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <string>

#include <unistd.h>

#include "platform/os/write_failure.h"

namespace vk::os::posix {

// Writes all `size` bytes, going on after an interrupted or partial write.
inline bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, p + done, size - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// WriteAll for a file writer: the test seam may cut the write short, which
// then fails as on a full disk (errno ENOSPC).
inline bool WriteAllTo(int fd, const std::wstring& path, const void* data, std::size_t size) {
  const std::size_t allowed = WritableBytes(path, size);
  if (!WriteAll(fd, data, allowed)) return false;
  if (allowed == size) return true;
  errno = ENOSPC;
  return false;
}

}  // namespace vk::os::posix
