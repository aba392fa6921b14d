// Appending to a file and forcing it onto the disk (Windows).
#include <windows.h>

#include "platform/os/os.h"
#include "platform/os/reparse_win32.h"

namespace vk::os {

bool ReadFileEnd(const std::wstring& path, std::size_t count, std::vector<std::uint8_t>& bytes,
                 std::uint64_t& length) {
  bytes.clear();
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileSizeEx(h, &size) != FALSE;
  if (ok) {
    length = static_cast<std::uint64_t>(size.QuadPart);
    const std::uint64_t take = length < count ? length : count;
    LARGE_INTEGER at{};
    at.QuadPart = static_cast<LONGLONG>(length - take);
    bytes.resize(static_cast<std::size_t>(take));
    ok = SetFilePointerEx(h, at, nullptr, FILE_BEGIN) != FALSE;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
      DWORD got = 0;
      if (!ReadFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &got, nullptr) || got == 0) {
        ok = false;
      }
      done += got;
    }
  }
  CloseHandle(h);
  if (!ok) bytes.clear();
  return ok;
}

bool AppendFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end,
  // nothing already in the file can be overwritten.
  // A link is opened as itself and refused, never followed: a planted one
  // would carry the bytes out of the folder.
  const auto open = [&](DWORD reparse) {
    return CreateFileW(path.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                       FILE_ATTRIBUTE_NORMAL | reparse, nullptr);
  };
  HANDLE h = open(FILE_FLAG_OPEN_REPARSE_POINT);
  if (h != INVALID_HANDLE_VALUE && (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      !win32::IsNameSurrogate(h)) {
    CloseHandle(h);
    h = open(0);
  }
  if (h == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  bool ok = GetFileType(h) == FILE_TYPE_DISK && GetFileInformationByHandle(h, &info) &&
            (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 && !win32::IsNameSurrogate(h) &&
            info.nNumberOfLinks == 1;
  std::size_t done = 0;
  while (ok && done < bytes.size()) {
    DWORD put = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(bytes.size() - done), &put, nullptr) || put == 0) {
      ok = false;
    }
    done += put;
  }
  ok = CloseHandle(h) != FALSE && ok;
  return ok;
}

bool FlushFileToDisk(const std::wstring& path) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  bool ok = FlushFileBuffers(h) != FALSE;
  ok = CloseHandle(h) != FALSE && ok;
  return ok;
}

}  // namespace vk::os
