/*
 * Runs a program to its end, supplies the arguments and environment of this process, and finds out
 * whether Windows is 64-bit. Environment changes go to both the C runtime and the system, while
 * GetEnvironmentValue asks the system alone. Functions that some Windows versions lack are looked
 * up in kernel32 at run time, so the program still loads without them.
 */
#include <windows.h>

#include <cstdlib>

#include "platform/os/os.h"

namespace vk::os {

bool RunProcess(const std::wstring& commandLine, const std::wstring& workingFolder, std::uint32_t& exitCode) {
  if (commandLine.empty()) return false;
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESHOWWINDOW;
  startup.wShowWindow = SW_HIDE;  // the installer's console window is never shown
  PROCESS_INFORMATION process{};
  std::wstring writable = commandLine;  // CreateProcessW may write into it
  // With no separate program name, Windows takes it from the start of the command line, so a path
  // with blanks needs quotes. FALSE keeps our handles from the child.
  if (!CreateProcessW(nullptr, writable.data(), nullptr, nullptr, FALSE, 0, nullptr,
                      workingFolder.empty() ? nullptr : workingFolder.c_str(), &startup, &process)) {
    return false;
  }
  // There is no time limit: a child that never ends blocks the caller.
  WaitForSingleObject(process.hProcess, INFINITE);
  DWORD code = 0;
  // If the code cannot be read, exitCode keeps the caller's value and the result is still true,
  // because the program did run.
  if (GetExitCodeProcess(process.hProcess, &code)) exitCode = code;
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

// The narrow argv may not hold every character, so the wide command line is split instead.
std::vector<std::wstring> ProgramArguments(int, char**) { return SplitCommandLine(GetCommandLineW()); }

std::wstring GetEnvironmentValue(const std::wstring& name) {
  // The size asked for includes the terminator: for "abc" n is 4, and the second call returns 3.
  const DWORD n = GetEnvironmentVariableW(name.c_str(), nullptr, 0);
  if (n == 0) return L"";
  std::wstring value(n, L'\0');
  const DWORD got = GetEnvironmentVariableW(name.c_str(), value.data(), n);
  // If the value grew between the two calls it did not fit, and the result is empty.
  value.resize(got < n ? got : 0);
  return value;
}

// The C runtime keeps its own copy (getenv); both are kept in step.
bool SetEnvironmentValue(const std::wstring& name, const std::wstring& value) {
  _wputenv_s(name.c_str(), value.c_str());
  return SetEnvironmentVariableW(name.c_str(), value.c_str()) != FALSE;
}

bool UnsetEnvironmentValue(const std::wstring& name) {
  // For the C runtime an empty value means removal; the system call needs a null pointer for that.
  _wputenv_s(name.c_str(), L"");
  return SetEnvironmentVariableW(name.c_str(), nullptr) != FALSE;
}

bool RunsUnderWow64() {
  // kernel32 is always loaded; the export is missing before Windows XP SP2.
  using IsWow64Fn = BOOL(WINAPI*)(HANDLE, PBOOL);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return false;
  const auto fn = reinterpret_cast<IsWow64Fn>(reinterpret_cast<void*>(GetProcAddress(kernel, "IsWow64Process")));
  BOOL wow = FALSE;
  return fn && fn(GetCurrentProcess(), &wow) && wow;
}

// A 64-bit build runs only on 64-bit Windows; a 32-bit one must ask whether it is being emulated.
bool SystemIs64Bit() { return sizeof(void*) == 8 || RunsUnderWow64(); }

bool SystemHasWow64Directory() {
  using Wow64DirFn = UINT(WINAPI*)(LPWSTR, UINT);
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (!kernel) return false;
  const auto fn =
      reinterpret_cast<Wow64DirFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetSystemWow64DirectoryW")));
  if (!fn) return false;
  WCHAR path[MAX_PATH];
  if (fn(path, MAX_PATH) != 0) return true;
  // Only the "not implemented" error means there is no such folder; another failure still counts
  // as having one.
  return GetLastError() != ERROR_CALL_NOT_IMPLEMENTED;
}

}  // namespace vk::os
