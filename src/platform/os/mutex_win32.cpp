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

}  // namespace vk::os
