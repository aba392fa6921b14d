// Appending to a file and forcing it onto the disk (POSIX).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os/os.h"
#include "platform/os/posix_io.h"

namespace vk::os {

namespace {

// Retries when a signal interrupts the open. O_CLOEXEC keeps the descriptor from leaking into
// programs this process starts.
int OpenNoInterrupt(const std::string& path, int flags, mode_t mode = 0) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

bool FsyncAndClose(int fd) {
  bool ok = ::fsync(fd) == 0;
  if (!ok) NoteWriteFailureFromSystem(errno);
  if (::close(fd) != 0) {
    if (ok) NoteWriteFailureFromSystem(errno);
    ok = false;
  }
  return ok;
}

}  // namespace

void NoteWriteFailureFromSystem(int code) {
  switch (code) {
    case 0: ClearWriteFailure(); return;
    case ENOSPC:
    case EDQUOT: NoteWriteFailure(WriteFailureKind::DiskFull, code); return;
    case EROFS: NoteWriteFailure(WriteFailureKind::ReadOnly, code); return;
    case EACCES:
    case EPERM: NoteWriteFailure(WriteFailureKind::AccessDenied, code); return;
    case EISDIR:
    case ELOOP:
    case ENXIO: NoteWriteFailure(WriteFailureKind::NotAFile, code); return;
    default: NoteWriteFailure(WriteFailureKind::Other, code); return;
  }
}

bool ReadFileEnd(const std::wstring& path, std::size_t count, std::vector<std::uint8_t>& bytes,
                 std::uint64_t& length) {
  bytes.clear();
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the S_ISREG test
  // then rejects it.
  const int fd = OpenNoInterrupt(ToUtf8(path), O_RDONLY | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  if (ok) {
    length = static_cast<std::uint64_t>(st.st_size);
    // For a 1000-byte file and a count of 300, take is 300 and reading starts at offset 700. A
    // shorter file is read whole.
    const std::uint64_t take = length < count ? length : count;
    bytes.resize(static_cast<std::size_t>(take));
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      const ssize_t n = ::pread(fd, bytes.data() + done, bytes.size() - done,
                                static_cast<off_t>(length - take + done));
      if (n < 0 && errno == EINTR) continue;
      // Zero bytes here means the file shrank after fstat; that fails rather than returning a
      // partial tail.
      if (n <= 0) ok = false;
      else done += static_cast<std::size_t>(n);
    }
  }
  ::close(fd);
  if (!ok) bytes.clear();
  return ok;
}

bool AppendFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  ClearWriteFailure();
  // No link followed (a planted one would carry the bytes out of the folder),
  // and a pipe without a reader refuses at once instead of blocking.
  const int fd = OpenNoInterrupt(ToUtf8(path), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) {
    NoteWriteFailureFromSystem(errno);
    return false;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1) {
    NoteWriteFailure(WriteFailureKind::NotAFile, 0);
    ::close(fd);
    return false;
  }
  bool ok = posix::WriteAllTo(fd, path, bytes.data(), bytes.size());
  if (!ok) {
    const int code = errno;
    // Bytes that did reach the file would stay as a torn line: the file goes
    // back to its old length, unless another writer has appended meanwhile.
    struct stat now {};
    if (::fstat(fd, &now) == 0 && now.st_size > st.st_size &&
        static_cast<std::uint64_t>(now.st_size - st.st_size) <= bytes.size()) {
      if (::ftruncate(fd, st.st_size) != 0) {
        // Nothing more to do: the reader starts a new line after a torn one.
      }
    }
    NoteWriteFailureFromSystem(code);
  }
  if (::close(fd) != 0 && ok) {
    NoteWriteFailureFromSystem(errno);
    ok = false;
  }
  return ok;
}

bool FlushFileToDisk(const std::wstring& path) {
  ClearWriteFailure();
  const std::string narrow = ToUtf8(path);
  const int fd = OpenNoInterrupt(narrow, O_RDONLY | O_NONBLOCK);
  if (fd < 0) {
    NoteWriteFailureFromSystem(errno);
    return false;
  }
  if (!FsyncAndClose(fd)) return false;
  // The folder's entry for the file: without it a new file may vanish.
  const std::size_t slash = narrow.find_last_of('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : narrow.substr(0, slash);
  const int dfd = OpenNoInterrupt(folder, O_RDONLY | O_DIRECTORY);
  if (dfd < 0) {
    NoteWriteFailureFromSystem(errno);
    return false;
  }
  return FsyncAndClose(dfd);
}

}  // namespace vk::os
