// Reading a file the tool keeps for itself (Windows): a link is opened as
// itself and refused, never followed.
#include <windows.h>

#include <memory>

#include "platform/os/os.h"
#include "platform/os/reparse_win32.h"

namespace vk::os {

// Opens the name, settles its kind from the handle and reads only a regular file. `facts` is
// filled in for refused kinds too, and `piece` ends the reading by returning false.
PieceRead ReadOwnFile(const std::wstring& path, std::size_t pieceBytes,
                      const std::function<bool(const char* data, std::size_t size)>& piece, OwnFileFacts& facts) {
  facts = {};
  const auto open = [&](DWORD reparse) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets a folder open, so that it can be reported as Folder
    // instead of as a failed open.
    return CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                       reparse | FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
  };
  HANDLE h = open(FILE_FLAG_OPEN_REPARSE_POINT);
  // A reparse point that does not stand for another name is opened again without the flag, so that
  // the system resolves it and its content can be read.
  if (h != INVALID_HANDLE_VALUE && (GetFileAttributesW(path.c_str()) & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      !win32::IsNameSurrogate(h)) {
    CloseHandle(h);
    h = open(0);
  }
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? PieceRead::NotRegular : PieceRead::Failed;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h, &info)) {
    // A pipe or a device has no such information.
    const bool disk = GetFileType(h) == FILE_TYPE_DISK;
    CloseHandle(h);
    if (disk) return PieceRead::Failed;
    facts.Kind = OwnFileKind::Other;
    return PieceRead::NotRegular;
  }
  facts.Names = info.nNumberOfLinks;
  // Tested on the handle now in use, as the second open may have reached something else than the
  // first.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 && win32::IsNameSurrogate(h)) {
    facts.Kind = OwnFileKind::Link;
  } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    facts.Kind = OwnFileKind::Folder;
  } else if (GetFileType(h) != FILE_TYPE_DISK) {
    facts.Kind = OwnFileKind::Other;
  } else {
    facts.Kind = OwnFileKind::Regular;
  }
  if (facts.Kind != OwnFileKind::Regular) {
    CloseHandle(h);
    return PieceRead::NotRegular;
  }
  if (pieceBytes == 0) pieceBytes = 1;
  // ReadFile takes a 32-bit count, so large pieces are capped at 1 GiB. Uncapped, 4 GiB would be
  // cast to 0, and a read of nothing looks like the end of the file.
  const DWORD want = pieceBytes > 0x40000000u ? 0x40000000u : static_cast<DWORD>(pieceBytes);
  const std::unique_ptr<char[]> buffer(new char[want]);
  PieceRead result = PieceRead::Ok;
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h, buffer.get(), want, &got, nullptr)) {
      result = PieceRead::Failed;
      break;
    }
    if (got == 0) break;
    if (!piece(buffer.get(), got)) {
      result = PieceRead::Stopped;
      break;
    }
  }
  CloseHandle(h);
  return result;
}

}  // namespace vk::os
