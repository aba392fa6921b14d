// Profile functions: the real Windows ones.
#include <windows.h>

#include <vector>

#include "platform/os/os.h"
#include "platform/os/write_failure.h"

namespace vk::os {

std::uint32_t GetProfileString(const std::wstring& section, const std::wstring& key,
                               const std::wstring& def, std::wstring& out,
                               const std::wstring& file, std::size_t bufferChars) {
  out.clear();
  // Without this, bufferChars - 1 below would wrap around and the buffer would have no room for a
  // terminator.
  if (bufferChars == 0) return 0;
  std::vector<wchar_t> buf(bufferChars, L'\0');
  DWORD n = GetPrivateProfileStringW(section.c_str(), key.c_str(), def.c_str(), buf.data(),
                                     static_cast<DWORD>(bufferChars), file.c_str());
  // The returned count leaves out the terminator, so a buffer of 10 gives at most 9 characters;
  // the clamp keeps the copy inside the buffer.
  if (n >= bufferChars) n = static_cast<DWORD>(bufferChars - 1);
  out.assign(buf.data(), n);
  return n;
}

std::uint32_t GetProfileInt(const std::wstring& section, const std::wstring& key, int def,
                            const std::wstring& file) {
  return GetPrivateProfileIntW(section.c_str(), key.c_str(), def, file.c_str());
}

bool WriteProfileString(const std::wstring& section, const std::wstring& key,
                        const std::wstring& value, const std::wstring& file) {
  ClearWriteFailure();
  // The real writer works on a copy beside the file, which then replaces the
  // file in one step: a crash never leaves it empty or half written.
  const DWORD attributes = GetFileAttributesW(file.c_str());
  const bool exists = attributes != INVALID_FILE_ATTRIBUTES;
  if (exists && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    NoteWriteFailure(WriteFailureKind::NotAFile, 0);
    return false;
  }
  if (exists && (attributes & FILE_ATTRIBUTE_READONLY) != 0) {
    NoteWriteFailure(WriteFailureKind::ReadOnly, 0);
    return false;
  }
  const std::wstring temp = SiblingTempPath(file);
  bool ok = !exists || CopyFileW(file.c_str(), temp.c_str(), TRUE) != FALSE;
  // The test seam stands for a disk that fills while the value is written.
  if (ok && WritableBytes(file, value.size() + 1) <= value.size()) {
    SetLastError(ERROR_DISK_FULL);
    ok = false;
  }
  ok = ok && WritePrivateProfileStringW(section.c_str(), key.c_str(), value.c_str(), temp.c_str()) != FALSE;
  if (ok) {
    HANDLE h = CreateFileW(temp.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ok = h != INVALID_HANDLE_VALUE && FlushFileBuffers(h) != FALSE;
    if (h != INVALID_HANDLE_VALUE) {
      const DWORD code = GetLastError();
      CloseHandle(h);
      SetLastError(code);
    }
  }
  ok = ok && MoveFileReplacing(temp, file);
  if (!ok) {
    NoteWriteFailureFromSystem(static_cast<int>(GetLastError()));
    DeleteFileW(temp.c_str());
  }
  return ok;
}

// The name is replaced, never written through, on this platform either way.
bool WriteOwnProfileString(const std::wstring& section, const std::wstring& key,
                           const std::wstring& value, const std::wstring& file) {
  return WriteProfileString(section, key, value, file);
}

}  // namespace vk::os
