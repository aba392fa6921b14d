// The named single-instance mutex without Windows: an advisory lock on a file
// of this user's in the temporary folder. The lock ends with the process, as
// the mutex handle does.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include "platform/os/os.h"

namespace vk::os {

NamedMutexResult CreateNamedMutex(const std::wstring& name) {
  if (name.empty() || name.find(L'/') != std::wstring::npos) return NamedMutexResult::Failed;
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp && *tmp ? tmp : "/tmp";
  if (folder.back() != '/') folder += '/';
  // Per user, so that users do not share one lock. Whatever else takes the
  // name first (another user's file, a link, a folder) counts as another
  // instance: running without the lock would let two tools share the result
  // file.
  const std::string path = folder + ToUtf8(name) + "-" + std::to_string(static_cast<unsigned long>(getuid())) + ".lock";
  const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) {
    struct stat there {};
    return lstat(path.c_str(), &there) == 0 ? NamedMutexResult::AlreadyExists : NamedMutexResult::Failed;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    close(fd);
    return NamedMutexResult::Failed;
  }
  if (st.st_uid != getuid() || !S_ISREG(st.st_mode)) {
    close(fd);
    return NamedMutexResult::AlreadyExists;
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int error = errno;
    close(fd);
    return error == EWOULDBLOCK ? NamedMutexResult::AlreadyExists : NamedMutexResult::Failed;
  }
  // Kept open for the life of the process, like the mutex handle.
  return NamedMutexResult::Created;
}

}  // namespace vk::os
