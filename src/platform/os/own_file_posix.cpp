// Reading a file the tool keeps for itself (POSIX): no link followed, no
// pipe or device waited on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include "platform/os/os.h"

namespace vk::os {

PieceRead ReadOwnFile(const std::wstring& path, std::size_t pieceBytes,
                      const std::function<bool(const char* data, std::size_t size)>& piece, OwnFileFacts& facts) {
  facts = {};
  const std::string name = ToUtf8(path);
  int fd;
  do {
    // Non-blocking: opening a pipe for reading then returns at once.
    fd = ::open(name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    const int error = errno;
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return error == ENOENT || error == ENOTDIR ? PieceRead::NotRegular
                                                                                     : PieceRead::Failed;
    if (S_ISLNK(st.st_mode)) {
      facts.Kind = OwnFileKind::Link;
      return PieceRead::NotRegular;
    }
    facts.Kind = S_ISDIR(st.st_mode) ? OwnFileKind::Folder : S_ISREG(st.st_mode) ? OwnFileKind::Regular
                                                                                  : OwnFileKind::Other;
    facts.Names = static_cast<std::uint64_t>(st.st_nlink);
    return facts.Kind == OwnFileKind::Regular ? PieceRead::Failed : PieceRead::NotRegular;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return PieceRead::Failed;
  }
  facts.Names = static_cast<std::uint64_t>(st.st_nlink);
  if (!S_ISREG(st.st_mode)) {
    facts.Kind = S_ISDIR(st.st_mode) ? OwnFileKind::Folder : OwnFileKind::Other;
    ::close(fd);
    return PieceRead::NotRegular;
  }
  facts.Kind = OwnFileKind::Regular;
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  if (pieceBytes == 0) pieceBytes = 1;
  const std::unique_ptr<char[]> buffer(new char[pieceBytes]);
  PieceRead result = PieceRead::Ok;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), pieceBytes);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = PieceRead::Failed;
      break;
    }
    if (n == 0) break;
    if (!piece(buffer.get(), static_cast<std::size_t>(n))) {
      result = PieceRead::Stopped;
      break;
    }
  }
  ::close(fd);
  return result;
}

}  // namespace vk::os
