// The named single-instance mutex without Windows: an advisory lock on a file
// in a folder of this user's own, <TMPDIR>/varnok-burn-<uid> (mode 0700). No
// other user can create a name in it, so a lock planted in a shared temporary
// folder neither stops the tool nor lets a second copy run. The lock ends with
// the process, as the mutex handle does.
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/os/console.h"
#include "platform/os/os.h"

namespace vk::os {

namespace {

void Say(const std::string& text) {
  const std::wstring base = SplitPath(ModulePath()).BaseName;
  console::Write(console::Stream::Err, (base.empty() ? std::string("varnok-burn") : ToUtf8(base)) + ": " + text + "\n");
}

std::string Uid() { return std::to_string(static_cast<unsigned long>(geteuid())); }

// Opens (creating it with mode 0700 when missing) the folder `name` inside
// the folder `parentFd`, never through a link, and checks that it is this
// user's. A folder of ours that others could enter is closed to them first.
// -1 with `why` set when it cannot be used.
int OpenPrivateFolder(int parentFd, const std::string& name, std::string& why) {
  if (mkdirat(parentFd, name.c_str(), 0700) != 0 && errno != EEXIST) {
    why = std::strerror(errno);
    return -1;
  }
  const int fd = openat(parentFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    why = errno == ELOOP ? "it is a link" : errno == ENOTDIR ? "it is not a folder" : std::strerror(errno);
    return -1;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    why = std::strerror(errno);
  } else if (st.st_uid != geteuid()) {
    why = "it belongs to user " + std::to_string(static_cast<unsigned long>(st.st_uid));
  } else if ((st.st_mode & 077) != 0 && fchmod(fd, 0700) != 0) {
    why = std::string("others may enter it: ") + std::strerror(errno);
  } else {
    return fd;
  }
  close(fd);
  return -1;
}

enum class Taken { Created, Held, Failed, Unusable };

// Locks `file` inside the private folder `dirFd`. Only this user can have put
// anything there, so what is not our regular file is a leftover: removed, and
// the lock made again.
Taken LockIn(int dirFd, const std::string& file, int operation) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    const int fd = openat(dirFd, file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 && fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
      if (flock(fd, operation | LOCK_NB) != 0) {
        const int error = errno;
        close(fd);
        return error == EWOULDBLOCK ? Taken::Held : Taken::Failed;
      }
      // Kept open for the life of the process, like the mutex handle.
      return Taken::Created;
    }
    if (fd >= 0) close(fd);
    if (unlinkat(dirFd, file.c_str(), 0) != 0 && unlinkat(dirFd, file.c_str(), AT_REMOVEDIR) != 0) break;
  }
  return Taken::Unusable;
}

// A folder only this user can write in, to hold the locks when the one in the
// temporary folder has been taken by someone else: $XDG_RUNTIME_DIR, else the
// home folder.
int OpenFallbackFolder(std::string& where) {
  std::string bases[2];
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run && *run == '/') bases[0] = run;
  if (const char* home = std::getenv("HOME"); home && *home == '/') {
    bases[1] = home;
  } else if (const passwd* pw = getpwuid(geteuid()); pw && pw->pw_dir && *pw->pw_dir == '/') {
    bases[1] = pw->pw_dir;
  }
  for (const std::string& base : bases) {
    if (base.empty()) continue;
    const int baseFd = open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (baseFd < 0) continue;
    struct stat st {};
    const bool ours = fstat(baseFd, &st) == 0 && st.st_uid == geteuid() && (st.st_mode & 022) == 0;
    std::string why;
    const int fd = ours ? OpenPrivateFolder(baseFd, ".varnok-burn", why) : -1;
    close(baseFd);
    if (fd >= 0) {
      where = base + "/.varnok-burn";
      return fd;
    }
  }
  return -1;
}

// The temporary folder's own key, so that tools given separate temporary
// folders stay separate instances in the fallback folder too.
std::string FolderKey(const std::string& folder) {
  char resolved[PATH_MAX];
  const std::string path = realpath(folder.c_str(), resolved) ? std::string(resolved) : folder;
  std::uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (const char c : path) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
  static const char kHex[] = "0123456789abcdef";
  std::string key;
  for (int i = 60; i >= 0; i -= 4) key += kHex[(h >> i) & 0xF];
  return key;
}

}  // namespace

namespace {

// Where the lock of `name` lives: the folder (open) and the file in it, with
// `lockDir` for messages. -1 when the name cannot have a lock; `refused` when
// no private folder can hold it (said when `say`).
struct LockPlace {
  int dirFd = -1;
  std::string file, dir;
  bool refused = false;
};

LockPlace PlaceOf(const std::wstring& name, bool say) {
  LockPlace place;
  if (name.empty() || name.find(L'/') != std::wstring::npos) return place;
  const char* tmp = std::getenv("TMPDIR");
  std::string folder = tmp && *tmp ? tmp : "/tmp";
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();

  const int tmpFd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // No temporary folder: no instance can be told apart, the tool runs.
  if (tmpFd < 0) return place;
  const std::string own = "varnok-burn-" + Uid();
  std::string why;
  place.dirFd = OpenPrivateFolder(tmpFd, own, why);
  close(tmpFd);
  place.file = ToUtf8(name) + ".lock";
  place.dir = folder + "/" + own;
  if (place.dirFd >= 0) return place;
  // Someone else's name in the shared folder: keep the lock where only this
  // user writes, still one per temporary folder.
  std::string where;
  place.dirFd = OpenFallbackFolder(where);
  if (place.dirFd < 0) {
    if (say) {
      Say("the single-instance lock cannot be kept: " + folder + "/" + own + " cannot be used (" + why +
          ") and there is no private folder of this user's to hold it instead; remove it or set TMPDIR to a "
          "folder of your own");
    }
    place.refused = true;
    return place;
  }
  place.file = ToUtf8(name) + "-" + FolderKey(folder) + ".lock";
  place.dir = where;
  if (say) {
    Say("warning: " + folder + "/" + own + " cannot be used (" + why + "): the single-instance lock is kept in " +
        where + " instead");
  }
  return place;
}

NamedMutexResult Take(const std::wstring& name, int operation) {
  LockPlace place = PlaceOf(name, true);
  if (place.refused) return NamedMutexResult::Refused;
  if (place.dirFd < 0) return NamedMutexResult::Failed;
  const Taken taken = LockIn(place.dirFd, place.file, operation);
  close(place.dirFd);
  switch (taken) {
    case Taken::Created: return NamedMutexResult::Created;
    case Taken::Held: return NamedMutexResult::AlreadyExists;
    case Taken::Unusable:
      Say("the single-instance lock cannot be kept: " + place.dir + "/" + place.file +
          " is not a lock file and cannot be removed; remove it");
      return NamedMutexResult::Refused;
    case Taken::Failed: break;
  }
  return NamedMutexResult::Failed;
}

}  // namespace

NamedMutexResult CreateNamedMutex(const std::wstring& name) { return Take(name, LOCK_EX); }

NamedMutexResult HoldSharedName(const std::wstring& name) { return Take(name, LOCK_SH); }

bool NameHeld(const std::wstring& name, NameKind kind) {
  LockPlace place = PlaceOf(name, false);
  if (place.dirFd < 0) return false;
  const int fd = openat(place.dirFd, place.file.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  close(place.dirFd);
  if (fd < 0) return false;  // never made: nobody holds it
  // A shared name is held by anyone who keeps others from locking it alone;
  // a single-instance name by whoever keeps it from being shared. The check
  // itself is let go at once.
  const int probe = kind == NameKind::Shared ? LOCK_EX : LOCK_SH;
  const bool held = flock(fd, probe | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(fd);
  return held;
}

}  // namespace vk::os
