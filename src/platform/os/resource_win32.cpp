/*
 * Looks up a resource in the running executable by type name and number and returns a view of its
 * bytes.
 */
#include <windows.h>

#include "platform/os/os.h"

namespace vk::os {

bool FindModuleResource(const std::wstring& type, int id, ResourceBytes& bytes) {
  HMODULE self = GetModuleHandleW(nullptr);
  HRSRC res = FindResourceW(self, MAKEINTRESOURCEW(id), type.c_str());
  if (!res) return false;
  const DWORD size = SizeofResource(self, res);
  HGLOBAL loaded = LoadResource(self, res);
  const void* data = loaded ? LockResource(loaded) : nullptr;
  if (!data) return false;
  // The pointer leads into the loaded module: nothing is copied, and the caller must not free it.
  bytes = ResourceBytes{static_cast<const std::uint8_t*>(data), size};
  return true;
}

}  // namespace vk::os
