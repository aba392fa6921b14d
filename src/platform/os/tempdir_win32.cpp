/*
 * Creates folders that only the current user, the administrators and SYSTEM may open, and does the
 * file work around them: querying, listing, the read-only flag and writing files.
 * CreatePrivateFolder turns the text from OwnerOnlySddl into a security descriptor and hands it to
 * CreateDirectoryW, so the restriction holds from the moment the folder exists. Failure comes back
 * as an empty string or false, and no state is kept between calls.
 */
#include <windows.h>
#include <sddl.h>

#include <cwchar>

#include "platform/os/os.h"

namespace vk::os {

namespace {

// "D:P(...)" for SYSTEM, the administrators and the current user only, not
// inherited from the parent: a shared temporary folder (C:\Windows\Temp for a
// service or an elevated tool) lets other users create entries elsewhere.
std::wstring OwnerOnlySddl() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"";
  std::wstring sddl;
  DWORD size = 0;
  // Called without a buffer to learn the size. The SID lies behind the TOKEN_USER in the same
  // block, so buf has to outlive its conversion to text.
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<BYTE> buf(size ? size : 1);
  if (size && GetTokenInformation(token, TokenUser, buf.data(), size, &size)) {
    LPWSTR sid = nullptr;
    if (ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &sid)) {
      // OICI passes each entry on to files and subfolders created inside; FA is full access.
      sddl = std::wstring(L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;FA;;;") + sid + L")";
      LocalFree(sid);
    }
  }
  CloseHandle(token);
  return sddl;
}

}  // namespace

std::wstring TempFolder() {
  wchar_t buf[kMaxPathChars] = {};
  const DWORD n = GetTempPathW(static_cast<DWORD>(kMaxPathChars), buf);
  // When the buffer is too small, n is the size needed rather than the length copied, so buf holds
  // no usable path.
  if (n == 0 || n >= kMaxPathChars) return L"";
  return std::wstring(buf, n);
}

// The name is joined without a separator, so parent has to end in a backslash, as the result of
// TempFolder does.
std::wstring CreatePrivateFolder(const std::wstring& parent, const std::wstring& prefix) {
  const std::wstring sddl = OwnerOnlySddl();
  if (sddl.empty()) return L"";
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) return L"";
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  LARGE_INTEGER counter{};
  QueryPerformanceCounter(&counter);
  unsigned long long seed = static_cast<unsigned long long>(counter.QuadPart) ^
                            (static_cast<unsigned long long>(GetCurrentProcessId()) << 32) ^ GetTickCount64();
  std::wstring result;
  // Only a name already taken leads to another attempt; an existing folder is not reused, because
  // its permissions may differ. Other errors would just repeat, so they end the loop.
  for (int attempt = 0; attempt < 100 && result.empty(); ++attempt) {
    // The name takes the upper 32 bits because the low bits of such a generator repeat after short
    // periods.
    seed = seed * 6364136223846793005ULL + 1442695040888963407ULL;
    wchar_t name[20];
    std::swprintf(name, 20, L"%08lX", static_cast<unsigned long>(seed >> 32));
    const std::wstring path = parent + prefix + name;
    if (CreateDirectoryW(path.c_str(), &sa)) {
      result = path;
    } else if (GetLastError() != ERROR_ALREADY_EXISTS) {
      break;
    }
  }
  // sa points to this descriptor, so it is released only after the last attempt.
  LocalFree(sd);
  return result;
}

bool RemoveFolder(const std::wstring& path) { return RemoveDirectoryW(path.c_str()) != FALSE; }

bool QueryPath(const std::wstring& path, PathInfo& info) {
  if (path.empty()) return false;
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  info.IsDirectory = (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.ReadOnly = (attrs & FILE_ATTRIBUTE_READONLY) != 0;
  return true;
}

bool SetReadOnly(const std::wstring& path, bool readOnly) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return false;
  const DWORD want = readOnly ? (attrs | FILE_ATTRIBUTE_READONLY) : (attrs & ~DWORD{FILE_ATTRIBUTE_READONLY});
  return want == attrs || SetFileAttributesW(path.c_str(), want) != FALSE;
}

bool ListFolder(const std::wstring& folder, const std::wstring& pattern, std::vector<FolderEntry>& entries) {
  WIN32_FIND_DATAW data{};
  HANDLE find = FindFirstFileW((folder + L"\\" + pattern).c_str(), &data);
  if (find == INVALID_HANDLE_VALUE) {
    // An existing folder without a match is an empty result, not a failure.
    const DWORD error = GetLastError();
    // The error was saved first because this call can overwrite it.
    const DWORD attrs = GetFileAttributesW(folder.c_str());
    return error == ERROR_FILE_NOT_FOUND && attrs != INVALID_FILE_ATTRIBUTES &&
           (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
  }
  do {
    const std::wstring name = data.cFileName;
    if (name == L"." || name == L"..") continue;
    entries.push_back(FolderEntry{name, (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0});
  } while (FindNextFileW(find, &data));
  FindClose(find);
  return true;
}

bool WriteProgramFile(const std::wstring& path, const std::uint8_t* data, std::size_t size) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool ok = true;
  std::size_t done = 0;
  while (ok && done < size) {
    // WriteFile takes a 32-bit count, so 0x50000000 bytes go out as 0x40000000 and then
    // 0x10000000.
    const DWORD chunk = static_cast<DWORD>(size - done > 0x40000000 ? 0x40000000 : size - done);
    DWORD written = 0;
    // Requiring progress keeps a write of zero bytes from looping forever.
    ok = WriteFile(file, data + done, chunk, &written, nullptr) && written > 0;
    done += written;
  }
  if (!CloseHandle(file)) ok = false;
  return ok;
}

}  // namespace vk::os
