/*
 * Carries out file reads and writes, path splitting and debug output through the Win32 API. The
 * readers check what kind of file they opened and gather it in 64 KiB pieces, and ReadTextLines
 * cuts the bytes from ReadFileBytes into lines. ReplaceFileContent fills a new file named by
 * SiblingTempPath and hands it to MoveFileReplacing, so the old content stays in place until the
 * new is complete. Those two clear the recorded write failure first and record another when they
 * fail.
 */
#include <cstdio>
#include <cstdlib>
#include <windows.h>

#include <cstdlib>
#include <string>

#include "platform/os/os.h"
#include "platform/os/write_failure.h"

namespace vk::os {

// A folder counts as existing too, since nothing but the presence of attributes is tested.
bool FileExists(const std::wstring& path) {
  return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

bool DeleteFileAt(const std::wstring& path) { return DeleteFileW(path.c_str()) != FALSE; }

// If the open or the disk check fails, `bytes` keeps its earlier content; after a read error it
// holds the pieces read so far. Use it only when the result is true.
bool ReadFileBytes(const std::wstring& path, std::vector<std::uint8_t>& bytes) {
  // Without FILE_FLAG_BACKUP_SEMANTICS a folder does not open, so it ends as false here.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  // Only a file on a disk: a pipe or a device could block the reader or never end.
  if (GetFileType(h) != FILE_TYPE_DISK) {
    CloseHandle(h);
    return false;
  }
  bytes.clear();
  std::uint8_t buf[65536];
  DWORD got = 0;
  bool ok = true;
  for (;;) {
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) { ok = false; break; }
    if (got == 0) break;
    bytes.insert(bytes.end(), buf, buf + got);
  }
  CloseHandle(h);
  return ok;
}

// Unlike ReadFileBytes, this tells the reasons for failure apart and leaves `bytes` empty on every
// result but Ok.
BoundedRead ReadRegularFile(const std::wstring& path, std::uint64_t maxBytes, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  const DWORD attributes = path.empty() ? INVALID_FILE_ATTRIBUTES : GetFileAttributesW(path.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return BoundedRead::Missing;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return BoundedRead::NotRegular;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) return BoundedRead::Missing;
  // Only a file on a disk: a pipe or a device could block or never end.
  LARGE_INTEGER size{};
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileSizeEx(h, &size)) {
    CloseHandle(h);
    return BoundedRead::NotRegular;
  }
  if (static_cast<std::uint64_t>(size.QuadPart) > maxBytes) {
    CloseHandle(h);
    return BoundedRead::TooLarge;
  }
  std::uint8_t buf[65536];
  DWORD got = 0;
  BoundedRead result = BoundedRead::Ok;
  for (;;) {
    if (!ReadFile(h, buf, sizeof buf, &got, nullptr)) {
      result = BoundedRead::Failed;
      break;
    }
    if (got == 0) break;
    // Counts the bytes that really arrive rather than relying on the size reported earlier. With
    // maxBytes 100000, pieces of 65536 and 34464 bytes just fit; one byte more gives TooLarge.
    if (bytes.size() + got > maxBytes) {
      result = BoundedRead::TooLarge;
      break;
    }
    bytes.insert(bytes.end(), buf, buf + got);
  }
  CloseHandle(h);
  if (result != BoundedRead::Ok) bytes.clear();
  return result;
}

// CREATE_ALWAYS empties an existing file before the write, so a failure here can lose the old
// content; ReplaceFileContent keeps it.
bool WriteFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes) {
  HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  DWORD put = 0;
  // WriteFile takes a 32-bit count, so `put` is compared with the full size: 4 GiB plus 10 bytes
  // would be cast to 10, and the mismatch returns false.
  bool ok = bytes.empty() ||
            (WriteFile(h, bytes.data(), static_cast<DWORD>(bytes.size()), &put, nullptr) &&
             put == bytes.size());
  CloseHandle(h);
  return ok;
}

// The name stays in the same folder, so a later move does not cross volumes. In process 1234 the
// first call for a.txt gives a.txt.~1234-1; the process id separates running processes, the atomic
// counter separates calls and threads.
std::wstring SiblingTempPath(const std::wstring& path) {
  static LONG counter = 0;
  return path + L".~" + std::to_wstring(GetCurrentProcessId()) + L"-" +
         std::to_wstring(static_cast<unsigned long>(InterlockedIncrement(&counter)));
}

bool MoveFileReplacing(const std::wstring& from, const std::wstring& to) {
  ClearWriteFailure();
  if (MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != FALSE) return true;
  const DWORD code = GetLastError();
  NoteWriteFailureFromSystem(static_cast<int>(code));
  // Put back because recording the failure may change the last error, and ReplaceFileContent reads
  // it right after this returns.
  SetLastError(code);
  return false;
}

bool ReplaceFileContent(const std::wstring& path, const std::vector<std::uint8_t>& bytes, LinkPolicy /*links*/) {
  ClearWriteFailure();
  const DWORD attributes = GetFileAttributesW(path.c_str());
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    NoteWriteFailure(WriteFailureKind::NotAFile, 0);
    return false;
  }
  if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    NoteWriteFailure(WriteFailureKind::ReadOnly, 0);
    return false;
  }
  const std::wstring temp = SiblingTempPath(path);
  // CREATE_NEW fails if the name is already taken, so a file that happens to have it is not
  // overwritten.
  HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    NoteWriteFailureFromSystem(static_cast<int>(GetLastError()));
    return false;
  }
  // When fewer bytes are allowed than given, the short count becomes ERROR_DISK_FULL below: 4
  // allowed of 10 leaves `put` at 4, the temporary file is deleted and the target is untouched.
  const std::size_t allowed = WritableBytes(path, bytes.size());
  DWORD put = 0;
  DWORD code = ERROR_SUCCESS;
  if (allowed > 0 && !WriteFile(h, bytes.data(), static_cast<DWORD>(allowed), &put, nullptr)) code = GetLastError();
  if (code == ERROR_SUCCESS && put != bytes.size()) code = ERROR_DISK_FULL;
  if (code == ERROR_SUCCESS && FlushFileBuffers(h) == FALSE) code = GetLastError();
  // The handle shares nothing, so it must be closed before the file can be moved. From here on the
  // first error is the one kept, and any error skips the move.
  if (CloseHandle(h) == FALSE && code == ERROR_SUCCESS) code = GetLastError();
  if (code == ERROR_SUCCESS && !MoveFileReplacing(temp, path)) code = GetLastError();
  if (code != ERROR_SUCCESS) {
    DeleteFileW(temp.c_str());
    NoteWriteFailureFromSystem(static_cast<int>(code));
  }
  return code == ERROR_SUCCESS;
}

// Appends to `lines` without clearing it. The bytes "a\r\nb" give "a" and "b", and "a\n" gives
// just "a", because an empty rest after the last newline is not a line.
bool ReadTextLines(const std::wstring& path, std::vector<std::string>& lines) {
  std::vector<std::uint8_t> bytes;
  if (!ReadFileBytes(path, bytes)) return false;
  std::string line;
  for (std::uint8_t b : bytes) {
    if (b == '\n') {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      lines.push_back(line);
      line.clear();
    } else {
      line += static_cast<char>(b);
    }
  }
  if (!line.empty()) {
    if (line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  return true;
}

std::wstring ModulePath() {
  wchar_t buf[kMaxPathChars] = {};
  DWORD n = GetModuleFileNameW(nullptr, buf, static_cast<DWORD>(kMaxPathChars));
  if (n == 0) return L"";
  // A path that does not fit makes the call return the full buffer size, terminator included, so
  // one less is taken; otherwise n is already the length without the terminator.
  return std::wstring(buf, n < kMaxPathChars ? n : kMaxPathChars - 1);
}

// C:\tools\a.txt splits into "C:", "\tools\", "a" and ".txt": the folder keeps its last separator
// and the extension its dot. A part too long for its buffer gives four empty parts.
PathParts SplitPath(const std::wstring& path) {
  wchar_t drive[kMaxPathChars] = {}, dir[kMaxPathChars] = {}, base[kMaxPathChars] = {},
          ext[kMaxPathChars] = {};
  PathParts parts;
  if (_wsplitpath_s(path.c_str(), drive, kMaxPathChars, dir, kMaxPathChars, base, kMaxPathChars,
                    ext, kMaxPathChars) != 0) {
    return parts;
  }
  parts.Drive = drive;
  parts.Dir = dir;
  parts.BaseName = base;
  parts.Extension = ext;
  return parts;
}

wchar_t PathSeparator() { return L'\\'; }

std::wstring NativeRelativePath(const std::wstring& path) { return path; }

void DebugOutput(const std::wstring& text) {
  OutputDebugStringW(text.c_str());
  // With VARNOK_DEBUG set the lines also go to the standard error, as natively.
  static const bool enabled = std::getenv("VARNOK_DEBUG") != nullptr;
  if (enabled) {
    std::string line = ToUtf8(text);
    if (line.empty() || line.back() != '\n') line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
  }
}

}  // namespace vk::os
