// Telling a link from other reparse points (Windows). Private to platform/os.
#pragma once

#include <windows.h>

namespace vk::os::win32 {

// Whether the file opened with FILE_FLAG_OPEN_REPARSE_POINT is a link of any
// kind (a symbolic link, a junction, a mount point): a reparse point that
// names another file. Others (cloud placeholders, deduplicated files) are the
// file itself and are opened again without the flag.
inline bool IsNameSurrogate(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;
  return (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && IsReparseTagNameSurrogate(tag.ReparseTag);
}

}  // namespace vk::os::win32
