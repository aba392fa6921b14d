#include <windows.h>

#include "platform/os/os.h"

namespace vk::os {

NamedMutexResult CreateNamedMutex(const std::wstring& name) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  const DWORD error = GetLastError();
  if (!mutex) return NamedMutexResult::Failed;
  // The handle is never closed: the name lives as long as the process.
  return error == ERROR_ALREADY_EXISTS ? NamedMutexResult::AlreadyExists : NamedMutexResult::Created;
}

NamedMutexResult HoldSharedName(const std::wstring& name) {
  // Every holder keeps a handle: the name lives while any of them runs.
  HANDLE mutex = CreateMutexW(nullptr, FALSE, name.c_str());
  return mutex ? NamedMutexResult::Created : NamedMutexResult::Failed;
}

bool NameHeld(const std::wstring& name, NameKind) {
  HANDLE mutex = OpenMutexW(SYNCHRONIZE, FALSE, name.c_str());
  if (!mutex) return false;
  CloseHandle(mutex);
  return true;
}

}  // namespace vk::os
