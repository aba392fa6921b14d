// Reading a file the tool keeps for itself (POSIX): no link followed, no
// pipe or device waited on.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/os/os.h"

namespace vk::os {

namespace {

// Plain loop on the calling thread, used when ReadAhead cannot start its own. `piece` may get
// fewer bytes than pieceBytes, and the pointer it gets is overwritten by the next read.
PieceRead ReadInTurn(int fd, std::size_t pieceBytes, const std::function<bool(const char*, std::size_t)>& piece) {
  const std::unique_ptr<char[]> buffer(new char[pieceBytes]);
  for (;;) {
    const ssize_t n = ::read(fd, buffer.get(), pieceBytes);
    // A signal interrupted the read before it delivered anything, so it is simply tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return PieceRead::Failed;
    if (n == 0) return PieceRead::Ok;
    if (!piece(buffer.get(), static_cast<std::size_t>(n))) return PieceRead::Stopped;
  }
}

// Reads the file on a thread of its own a few pieces ahead of `piece`, so
// that copying the bytes out of the system's cache and reading them overlap.
PieceRead ReadAhead(int fd, std::size_t pieceBytes, const std::function<bool(const char*, std::size_t)>& piece) {
  // Three buffers let one be in `piece` and one in the reader's hands while a third waits filled.
  // Each is in `free`, in `filled` or held by one thread, so no two threads touch the same bytes.
  constexpr std::size_t Buffers = 3;
  struct Filled {
    char* Data;
    ssize_t Size;  // 0 at the end, negative when the read failed
  };
  // Owns the memory for the whole call; the two queues pass around bare pointers into it.
  std::vector<std::unique_ptr<char[]>> storage;
  std::vector<char*> free;
  for (std::size_t i = 0; i < Buffers; ++i) {
    storage.emplace_back(new char[pieceBytes]);
    free.push_back(storage.back().get());
  }
  std::deque<Filled> filled;
  // Guards `free`, `filled` and `stop`; `changed` is signalled after each change to them that a
  // waiting thread may need.
  std::mutex lock;
  std::condition_variable changed;
  bool stop = false;

  std::thread reader;
  try {
    reader = std::thread([&] {
      for (;;) {
        char* buffer;
        {
          std::unique_lock<std::mutex> hold(lock);
          // Having no free buffer holds the reader back, so it never runs more than the buffers
          // ahead. `stop` is part of the condition so that it can also be woken to quit.
          changed.wait(hold, [&] { return stop || !free.empty(); });
          if (stop) return;
          buffer = free.back();
          free.pop_back();
        }
        // Read without holding the lock, or the caller could not take filled pieces meanwhile and
        // nothing would overlap.
        ssize_t n;
        do {
          n = ::read(fd, buffer, pieceBytes);
        } while (n < 0 && errno == EINTR);
        {
          std::lock_guard<std::mutex> hold(lock);
          // The end and a failure are queued as well, with size 0 or below. That last entry is how
          // the other side learns that no more will come.
          filled.push_back({buffer, n});
        }
        changed.notify_all();
        if (n <= 0) return;
      }
    });
  } catch (const std::system_error&) {
    // No thread to be had: the same reads one after the other.
    return ReadInTurn(fd, pieceBytes, piece);
  }

  PieceRead result = PieceRead::Ok;
  for (;;) {
    Filled next;
    {
      std::unique_lock<std::mutex> hold(lock);
      // No test of `stop` is needed: only this side sets it, and it does not wait again
      // afterwards. Until then the reader queues a closing entry before it returns.
      changed.wait(hold, [&] { return !filled.empty(); });
      // Taken from the front, so pieces arrive in file order whichever buffer they used.
      next = filled.front();
      filled.pop_front();
    }
    if (next.Size <= 0) {
      if (next.Size < 0) result = PieceRead::Failed;
      break;
    }
    const bool more = piece(next.Data, static_cast<std::size_t>(next.Size));
    {
      // The buffer goes back only after `piece` has returned, since the reader may fill it again
      // at once.
      std::lock_guard<std::mutex> hold(lock);
      free.push_back(next.Data);
      if (!more) stop = true;
    }
    changed.notify_all();
    if (!more) {
      result = PieceRead::Stopped;
      break;
    }
  }
  {
    std::lock_guard<std::mutex> hold(lock);
    stop = true;
  }
  changed.notify_all();
  // The reader uses this function's locals and the caller's descriptor, so it must have ended
  // before either goes away. A read already under way is waited for.
  reader.join();
  return result;
}

}  // namespace

// Hands a regular file to `piece` in order and describes in `facts` what was found, even when it
// is refused. `piece` runs on the calling thread and ends the reading by returning false.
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
    // Saved before lstat, which may overwrite errno. If lstat fails too, a missing name gives
    // NotRegular with `facts` at its defaults, and other errors give Failed.
    const int error = errno;
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return error == ENOENT || error == ENOTDIR ? PieceRead::NotRegular
                                                                                     : PieceRead::Failed;
    // O_NOFOLLOW makes open fail on a link, so links are recognised here and not after a
    // successful open.
    if (S_ISLNK(st.st_mode)) {
      facts.Kind = OwnFileKind::Link;
      return PieceRead::NotRegular;
    }
    facts.Kind = S_ISDIR(st.st_mode) ? OwnFileKind::Folder : S_ISREG(st.st_mode) ? OwnFileKind::Regular
                                                                                  : OwnFileKind::Other;
    facts.Names = static_cast<std::uint64_t>(st.st_nlink);
    // A regular file that would not open, for example for lack of permission, is a failure and not
    // a wrong kind of file.
    return facts.Kind == OwnFileKind::Regular ? PieceRead::Failed : PieceRead::NotRegular;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return PieceRead::Failed;
  }
  // Taken from the open descriptor, so the facts describe the file being read even if the name has
  // since been given to another.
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
  // A read of zero bytes returns 0, which would pass for the end of the file.
  if (pieceBytes == 0) pieceBytes = 1;
  const PieceRead result = ReadAhead(fd, pieceBytes, piece);
  ::close(fd);
  return result;
}

}  // namespace vk::os
