/*
 * Finds the temporary folder, creates and removes folders, lists them, and handles read-only flags
 * and program files through POSIX calls on UTF-8 paths. QueryPath, SetReadOnly and
 * WriteProgramFile do not follow a link in the last part of the path, whereas ListFolder does when
 * it decides whether an entry is a folder. ListFolder filters names with WildcardMatch and sorts
 * them with LessNoCase.
 */
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cwctype>

#include "platform/os/os.h"
#include "platform/os/posix_io.h"

namespace vk::os {

namespace {

// Windows wildcards: * any run, ? one character, letters without regard to case.
bool WildcardMatch(const wchar_t* p, const wchar_t* s) {
  // The last star seen and the place where its run currently ends; a mismatch returns here instead
  // of recursing.
  const wchar_t* star = nullptr;
  const wchar_t* resume = nullptr;
  while (*s) {
    if (*p == L'*') {
      star = p++;
      resume = s;
    } else if (*p && (*p == L'?' || std::towlower(static_cast<wint_t>(*p)) == std::towlower(static_cast<wint_t>(*s)))) {
      ++p;
      ++s;
    } else if (star) {
      // Lets the star take one more character and tries again. For "*b" and "abb" the star takes
      // "a", then "ab", and the final b matches.
      p = star + 1;
      s = ++resume;
    } else {
      return false;
    }
  }
  while (*p == L'*') ++p;
  return *p == 0;
}

bool LessNoCase(const FolderEntry& a, const FolderEntry& b) {
  const auto& x = a.Name;
  const auto& y = b.Name;
  for (std::size_t i = 0; i < x.size() && i < y.size(); ++i) {
    const auto cx = std::towlower(static_cast<wint_t>(x[i])), cy = std::towlower(static_cast<wint_t>(y[i]));
    if (cx != cy) return cx < cy;
  }
  // A name that begins another comes first. Names differing only in case fall to the exact
  // comparison, so "A" and "a" keep a fixed order.
  if (x.size() != y.size()) return x.size() < y.size();
  return x < y;
}

}  // namespace

std::wstring TempFolder() {
  const char* env = std::getenv("TMPDIR");
  std::wstring folder = (env && *env) ? FromUtf8(env) : std::wstring(L"/tmp");
  // CreatePrivateFolder joins parent and prefix with nothing between, so the slash must be here.
  if (folder.back() != L'/') folder.push_back(L'/');
  return folder;
}

std::wstring CreatePrivateFolder(const std::wstring& parent, const std::wstring& prefix) {
  // mkdtemp makes a new folder with mode 0700 and never takes an existing one.
  std::string pattern = ToUtf8(parent + prefix) + "XXXXXX";
  // The X characters are replaced in place, so pattern then holds the real name.
  if (!::mkdtemp(pattern.data())) return L"";
  return FromUtf8(pattern);
}

// Only an empty folder can be removed.
bool RemoveFolder(const std::wstring& path) { return ::rmdir(ToUtf8(path).c_str()) == 0; }

bool QueryPath(const std::wstring& path, PathInfo& info) {
  struct stat st {};
  // lstat describes a link itself, so one with a missing target still exists here.
  if (path.empty() || ::lstat(ToUtf8(path).c_str(), &st) != 0) return false;
  info.IsDirectory = S_ISDIR(st.st_mode);
  // A link's own mode bits say nothing about writing, so it is never read-only; for the rest the
  // owner's bit decides.
  info.ReadOnly = !S_ISLNK(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
  return true;
}

bool SetReadOnly(const std::wstring& path, bool readOnly) {
  // Through a descriptor opened without following a link: chmod by name would
  // act on a link's target, which may lie anywhere.
  const int fd = ::open(ToUtf8(path).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st {};
  bool ok = ::fstat(fd, &st) == 0 && !S_ISLNK(st.st_mode);
  if (ok) {
    // Setting clears write permission for everyone, clearing gives it back to the owner alone:
    // 0664 becomes 0444, then 0644.
    const mode_t mode = readOnly ? (st.st_mode & ~mode_t{S_IWUSR | S_IWGRP | S_IWOTH}) : (st.st_mode | S_IWUSR);
    ok = ::fchmod(fd, mode & 07777) == 0;
  }
  ::close(fd);
  return ok;
}

bool ListFolder(const std::wstring& folder, const std::wstring& pattern, std::vector<FolderEntry>& entries) {
  const std::string dirPath = ToUtf8(folder);
  DIR* dir = ::opendir(dirPath.c_str());
  if (!dir) return false;
  std::vector<FolderEntry> found;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::wstring wide = FromUtf8(name);
    if (!WildcardMatch(pattern.c_str(), wide.c_str())) continue;
    struct stat st {};
    // A link to a folder counts as a folder; if stat fails, the entry is listed as a file.
    const bool isDir = ::stat((dirPath + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    found.push_back(FolderEntry{wide, isDir});
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), LessNoCase);
  // New entries go after those already there, sorted among themselves only.
  entries.insert(entries.end(), found.begin(), found.end());
  return true;
}

bool WriteProgramFile(const std::wstring& path, const std::uint8_t* data, std::size_t size) {
  const int fd = ::open(ToUtf8(path).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0700);
  if (fd < 0) return false;
  // The mode given to open applies just to a new file and is cut by the umask; this sets an
  // existing file too, before any data is written.
  bool ok = ::fchmod(fd, 0700) == 0;
  ok = ok && posix::WriteAll(fd, data, size);
  // A write error may show up only at close.
  if (::close(fd) != 0) ok = false;
  return ok;
}

}  // namespace vk::os
