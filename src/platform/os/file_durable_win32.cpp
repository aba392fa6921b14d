// Appending to a file and forcing it onto the disk (Windows).
#include <windows.h>

#include "platform/os/os.h"
#include "platform/os/reparse_win32.h"
#include "platform/os/write_failure.h"

namespace vk::os {

// Win32 codes from GetLastError land in four named kinds and a rest. A sharing or lock violation,
// meaning another handle stands in the way, counts as AccessDenied just like missing rights.
void NoteWriteFailureFromSystem(int code) {
  switch (static_cast<DWORD>(code)) {
    case ERROR_SUCCESS: ClearWriteFailure(); return;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: NoteWriteFailure(WriteFailureKind::DiskFull, code); return;
    case ERROR_WRITE_PROTECT: NoteWriteFailure(WriteFailureKind::ReadOnly, code); return;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: NoteWriteFailure(WriteFailureKind::AccessDenied, code); return;
    case ERROR_DIRECTORY: NoteWriteFailure(WriteFailureKind::NotAFile, code); return;
    default: NoteWriteFailure(WriteFailureKind::Other, code); return;
  }
}

// Reads the last `count` bytes, or the whole file when it is shorter: with 1000 bytes and a count
// of 300, reading starts at offset 700. `length` stays untouched when the open or the size query
// fails, and `bytes` comes back empty on every failure.
bool ReadFileEnd(const std::wstring& path, std::size_t count, std::vector<std::uint8_t>& bytes,
                 std::uint64_t& length) {
  bytes.clear();
  // FILE_SHARE_WRITE lets this open succeed while AppendFileBytes still holds its handle.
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
      // Zero bytes before the buffer is full means the file shrank after its size was taken; the
      // call then fails instead of returning a short tail.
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
  ClearWriteFailure();
  // A folder would only answer "access denied".
  const DWORD attributes = GetFileAttributesW(path.c_str());
  // INVALID_FILE_ATTRIBUTES has all bits set, so it is ruled out first; otherwise a file yet to be
  // created would pass for a folder.
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    NoteWriteFailure(WriteFailureKind::NotAFile, 0);
    return false;
  }
  // FILE_APPEND_DATA without FILE_WRITE_DATA: every write goes to the end,
  // nothing already in the file can be overwritten.
  // A link is opened as itself and refused, never followed: a planted one
  // would carry the bytes out of the folder.
  const auto open = [&](DWORD reparse) {
    // Only readers are let in beside this handle, so a second appender gets a sharing violation,
    // noted as AccessDenied.
    return CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE, FILE_SHARE_READ, nullptr,
                       OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | reparse, nullptr);
  };
  HANDLE h = open(FILE_FLAG_OPEN_REPARSE_POINT);
  // A reparse point that is no name surrogate does not stand for another path, so it is opened
  // again with normal reparse handling to reach its content.
  if (h != INVALID_HANDLE_VALUE && (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      !win32::IsNameSurrogate(h)) {
    CloseHandle(h);
    h = open(0);
  }
  if (h == INVALID_HANDLE_VALUE) {
    NoteWriteFailureFromSystem(static_cast<int>(GetLastError()));
    return false;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  LARGE_INTEGER before{};
  // These checks run on the open handle, so they hold for the object that is written. A second
  // hard link is refused because the bytes would show up under that name too. `before` becomes the
  // length to roll back to.
  if (GetFileType(h) != FILE_TYPE_DISK || GetFileInformationByHandle(h, &info) == FALSE ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 || win32::IsNameSurrogate(h) ||
      info.nNumberOfLinks != 1 || GetFileSizeEx(h, &before) == FALSE) {
    NoteWriteFailure(WriteFailureKind::NotAFile, 0);
    CloseHandle(h);
    return false;
  }
  const std::size_t allowed = WritableBytes(path, bytes.size());
  DWORD code = ERROR_SUCCESS;
  std::size_t done = 0;
  while (code == ERROR_SUCCESS && done < allowed) {
    DWORD put = 0;
    if (!WriteFile(h, bytes.data() + done, static_cast<DWORD>(allowed - done), &put, nullptr)) {
      code = GetLastError();
    } else if (put == 0) {
      // A successful write of zero bytes would otherwise keep the loop running forever.
      code = ERROR_WRITE_FAULT;
    }
    done += put;
  }
  // With 100 bytes to write and 60 allowed, the loop stores 60 and the append still fails as
  // DiskFull, which sends it into the rollback below.
  if (code == ERROR_SUCCESS && allowed < bytes.size()) code = ERROR_DISK_FULL;
  // The handle has to be closed before the rollback: it shares no write access, so the
  // GENERIC_WRITE open below would fail against it.
  if (CloseHandle(h) == FALSE && code == ERROR_SUCCESS) code = GetLastError();
  if (code != ERROR_SUCCESS && done > 0) {
    // Bytes that did reach the file would stay as a torn line: the file goes
    // back to its old length, unless another writer has appended meanwhile.
    HANDLE t = CreateFileW(path.c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (t != INVALID_HANDLE_VALUE) {
      LARGE_INTEGER now{};
      // If the file had 1000 bytes and now has 1060 after a 100-byte append failed, the growth of
      // 60 fits and the file is cut to 1000. Growth beyond 100 must include foreign bytes, so
      // nothing is cut.
      if (GetFileSizeEx(t, &now) != FALSE && now.QuadPart > before.QuadPart &&
          static_cast<std::uint64_t>(now.QuadPart - before.QuadPart) <= bytes.size() &&
          SetFilePointerEx(t, before, nullptr, FILE_BEGIN) != FALSE) {
        SetEndOfFile(t);
      }
      CloseHandle(t);
    }
  }
  if (code != ERROR_SUCCESS) NoteWriteFailureFromSystem(static_cast<int>(code));
  return code == ERROR_SUCCESS;
}

bool FlushFileToDisk(const std::wstring& path) {
  ClearWriteFailure();
  // FlushFileBuffers needs a handle with write access, even though nothing is written here.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    NoteWriteFailureFromSystem(static_cast<int>(GetLastError()));
    return false;
  }
  bool ok = FlushFileBuffers(h) != FALSE;
  if (!ok) NoteWriteFailureFromSystem(static_cast<int>(GetLastError()));
  ok = CloseHandle(h) != FALSE && ok;
  return ok;
}

}  // namespace vk::os
