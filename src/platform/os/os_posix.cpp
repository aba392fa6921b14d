#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "platform/os/os.h"
#include "platform/os/posix_io.h"

namespace vk::os {

bool FileExists(const std::wstring& path) {
  struct stat st {};
  return ::stat(ToUtf8(path).c_str(), &st) == 0;
}

bool DeleteFileAt(const std::wstring& path) { return ::unlink(ToUtf8(path).c_str()) == 0; }

bool ReadTextLines(const std::wstring& path, std::vector<std::string>& lines) {
  std::ifstream in(ToUtf8(path), std::ios::binary);
  if (!in) return false;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return true;
}

bool ReadFileBytes(const std::wstring& path, std::vector<std::uint8_t>& bytes) {
  // Only a regular file: a folder cannot be read, and a pipe or a device could
  // block the reader or never end.
  struct stat info {};
  if (::stat(ToUtf8(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  std::ifstream in(ToUtf8(path), std::ios::binary);
  if (!in) return false;
  bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

BoundedRead ReadRegularFile(const std::wstring& path, std::uint64_t maxBytes, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  const std::string name = ToUtf8(path);
  struct stat info {};
  if (path.empty() || ::stat(name.c_str(), &info) != 0) return BoundedRead::Missing;
  if (!S_ISREG(info.st_mode)) return BoundedRead::NotRegular;
  if (static_cast<std::uint64_t>(info.st_size) > maxBytes) return BoundedRead::TooLarge;
  // Non-blocking, and checked again on the open file: the name may have been
  // replaced by a pipe in between.
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return BoundedRead::Missing;
  struct stat opened {};
  if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
    ::close(fd);
    return BoundedRead::NotRegular;
  }
  std::uint8_t buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      ::close(fd);
      bytes.clear();
      return BoundedRead::Failed;
    }
    if (n == 0) break;
    if (bytes.size() + static_cast<std::size_t>(n) > maxBytes) {
      ::close(fd);
      bytes.clear();
      return BoundedRead::TooLarge;
    }
    bytes.insert(bytes.end(), buffer, buffer + n);
  }
  ::close(fd);
  return BoundedRead::Ok;
}

bool WriteFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(ToUtf8(path), std::ios::binary | std::ios::trunc);
  if (!out) return false;
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

std::wstring SiblingTempPath(const std::wstring& path) {
  static std::atomic<unsigned> counter{0};
  return path + L".~" + std::to_wstring(::getpid()) + L"-" + std::to_wstring(counter++);
}

bool MoveFileReplacing(const std::wstring& from, const std::wstring& to) {
  ClearWriteFailure();
  if (::rename(ToUtf8(from).c_str(), ToUtf8(to).c_str()) == 0) return true;
  NoteWriteFailureFromSystem(errno);
  return false;
}

namespace {

std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

void SyncFolder(const std::string& path) {
  const int dirFd = ::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dirFd >= 0) {
    ::fsync(dirFd);
    ::close(dirFd);
  }
}

// A name in a folder that only its owner (this user or root) may change: no
// other user can have put a link there.
bool FolderIsOurs(const std::string& path) {
  struct stat st {};
  if (::stat(FolderOf(path).c_str(), &st) != 0) return false;
  return (st.st_uid == ::geteuid() || st.st_uid == 0) && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// A symbolic link this user, root or the folder's owner made (the rule the
// kernel applies to links in shared folders); one of another user's is not
// followed.
bool LinkIsTrusted(const std::string& path, const struct stat& link) {
  struct stat folder {};
  if (::stat(FolderOf(path).c_str(), &folder) != 0) return false;
  return link.st_uid == ::geteuid() || link.st_uid == 0 || link.st_uid == folder.st_uid;
}

bool RefuseAs(WriteFailureKind kind, int code = 0) {
  NoteWriteFailure(kind, code);
  return false;
}

bool WriteNewFile(const std::string& temp, const std::wstring& path, const std::vector<std::uint8_t>& bytes,
                  const struct stat* like) {
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) {
    NoteWriteFailureFromSystem(errno);
    return false;
  }
  bool ok = true;
  if (like) {
    ok = ::fchmod(fd, like->st_mode & 07777) == 0;
    if (::fchown(fd, like->st_uid, like->st_gid) != 0) {
      // Another owner cannot be given by an ordinary user; the mode is kept.
    }
  }
  ok = ok && posix::WriteAllTo(fd, path, bytes.data(), bytes.size());
  ok = ok && ::fsync(fd) == 0;
  int code = ok ? 0 : errno;
  if (::close(fd) != 0 && ok) {
    code = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    NoteWriteFailureFromSystem(code);
  }
  return ok;
}

// A file with several names cannot be replaced without splitting them: it is
// rewritten in place, with the whole new content flushed beside it first, so
// a crash part-way leaves that copy to restore from.
bool RewriteInPlace(const std::string& target, const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  const std::string copy = ToUtf8(SiblingTempPath(FromUtf8(target)));
  if (!WriteNewFile(copy, path, bytes, nullptr)) return false;
  SyncFolder(copy);
  const int fd = ::open(target.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  bool ok = fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ok = ok && posix::WriteAllTo(fd, path, bytes.data(), bytes.size());
  ok = ok && ::ftruncate(fd, static_cast<off_t>(bytes.size())) == 0;
  ok = ok && ::fsync(fd) == 0;
  const int code = ok ? 0 : errno;
  if (fd >= 0) ok = ::close(fd) == 0 && ok;
  if (!ok) NoteWriteFailureFromSystem(code != 0 ? code : errno);
  // The copy stays when the file may be torn; it goes once the file is whole.
  if (ok || (fd >= 0 && st.st_size == 0 && bytes.empty())) {
    ::unlink(copy.c_str());
    SyncFolder(copy);
  }
  return ok;
}

}  // namespace

bool ReplaceFileContent(const std::wstring& path, const std::vector<std::uint8_t>& bytes, LinkPolicy links) {
  ClearWriteFailure();
  std::string target = ToUtf8(path);
  struct stat st {};
  bool exists = ::lstat(target.c_str(), &st) == 0;
  if (exists && S_ISLNK(st.st_mode)) {
    // Never through a link where one may have been planted: the write would
    // land in whatever file it names. A link that does not lead to a file is
    // refused too (the write would create one where it points).
    if (links != LinkPolicy::Follow || !LinkIsTrusted(target, st)) return RefuseAs(WriteFailureKind::NotAFile);
    char* real = ::realpath(target.c_str(), nullptr);
    if (!real) return RefuseAs(WriteFailureKind::NotAFile);
    target = real;
    std::free(real);
    if (::lstat(target.c_str(), &st) != 0) return RefuseAs(WriteFailureKind::NotAFile);
  }
  if (exists) {
    // A rename would replace a file that its mode (or chattr +i) keeps from being written.
    if (!S_ISREG(st.st_mode)) return RefuseAs(WriteFailureKind::NotAFile);
    if (::access(target.c_str(), W_OK) != 0) return RefuseAs(WriteFailureKind::ReadOnly, errno);
    if (st.st_nlink > 1) {
      // Another name of the file may have been planted where others can write.
      if (links != LinkPolicy::Follow || !FolderIsOurs(target)) return RefuseAs(WriteFailureKind::NotAFile);
      return RewriteInPlace(target, path, bytes);
    }
  }
  const std::string temp = ToUtf8(SiblingTempPath(FromUtf8(target)));
  if (!WriteNewFile(temp, path, bytes, exists ? &st : nullptr)) return false;
  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    NoteWriteFailureFromSystem(code);
    return false;
  }
  // The rename itself reaches the disk with its folder.
  SyncFolder(target);
  return true;
}

std::wstring ModulePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return L"";
  buf[n] = 0;
  std::wstring path = FromUtf8(buf);
  // Same limit as GetModuleFileNameW with a MAX_PATH buffer: too long gives nothing usable.
  if (path.size() >= kMaxPathChars) path.resize(kMaxPathChars - 1);
  return path;
}

PathParts SplitPath(const std::wstring& path) {
  PathParts parts;
  std::size_t slash = path.find_last_of(L'/');
  std::wstring name = path;
  if (slash != std::wstring::npos) {
    parts.Dir = path.substr(0, slash + 1);
    name = path.substr(slash + 1);
  }
  std::size_t dot = name.find_last_of(L'.');
  if (dot != std::wstring::npos) {
    parts.BaseName = name.substr(0, dot);
    parts.Extension = name.substr(dot);
  } else {
    parts.BaseName = name;
  }
  return parts;
}

wchar_t PathSeparator() { return L'/'; }

std::wstring NativeRelativePath(const std::wstring& path) {
  std::wstring out = path;
  for (auto& c : out) {
    if (c == L'\\') c = L'/';
  }
  return out;
}

void DebugOutput(const std::wstring& text) {
  static const bool enabled = std::getenv("VARNOK_DEBUG") != nullptr;
  if (enabled) {
    std::string line = ToUtf8(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fputs(line.c_str(), stderr);
  }
}

}  // namespace vk::os
