// The OS layer: everything the tool needs from the operating system that is
// not device access or user interface. Win32 builds call the real functions;
// other builds use our own implementations written to the same conventions.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// <windows.h> maps these names onto its old win.ini calls; undone here so
// the functions below keep their own names in every file that includes both.
#undef GetProfileString
#undef GetProfileInt
#undef WriteProfileString

namespace vk::os {

// Profile (INI) functions, with the conventions of the Windows ones.
// Values and paths live in buffers of this many wide characters, terminator included.
constexpr std::size_t kMaxPathChars = 260;

// Reads a value: trimmed, at most bufferChars - 1 characters. A missing key
// yields def. Returns the number of characters copied into out.
std::uint32_t GetProfileString(const std::wstring& section, const std::wstring& key,
                               const std::wstring& def, std::wstring& out,
                               const std::wstring& file,
                               std::size_t bufferChars = kMaxPathChars);
// Reads an integer the way GetPrivateProfileIntW does; a missing key yields def.
std::uint32_t GetProfileInt(const std::wstring& section, const std::wstring& key, int def,
                            const std::wstring& file);
// How a write treats a name that is a link. Follow: a symbolic link made by
// this user, root or the folder's owner is followed and the file it names is
// replaced in its own folder; a file with a second hard link is rewritten in
// place, so every name sees the new content (a complete copy of it is flushed
// beside it first and removed after). Refuse: the write fails for any link;
// for files the tool creates itself, where another user could plant one.
// Windows replaces the name in either case.
enum class LinkPolicy { Refuse, Follow };

// Writes a value, creating the file and the section when missing; links as
// LinkPolicy::Follow.
bool WriteProfileString(const std::wstring& section, const std::wstring& key,
                        const std::wstring& value, const std::wstring& file);
// The same for a file the tool creates itself: links as LinkPolicy::Refuse.
bool WriteOwnProfileString(const std::wstring& section, const std::wstring& key,
                           const std::wstring& value, const std::wstring& file);

// Files.
bool FileExists(const std::wstring& path);
bool DeleteFileAt(const std::wstring& path);
// Reads a text file line by line, line ends (LF, CRLF) removed, one byte per char.
bool ReadTextLines(const std::wstring& path, std::vector<std::string>& lines);
bool ReadFileBytes(const std::wstring& path, std::vector<std::uint8_t>& bytes);
bool WriteFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes);
// Reads a regular file of at most maxBytes bytes. A device, pipe or folder is
// never opened for reading (it could block or never end), and a larger file is
// not read at all.
enum class BoundedRead { Ok, Missing, NotRegular, TooLarge, Failed };
BoundedRead ReadRegularFile(const std::wstring& path, std::uint64_t maxBytes, std::vector<std::uint8_t>& bytes);
// The length of a regular file and its last `count` bytes (all of a shorter
// file); false when it is missing, not a regular file or cannot be read.
bool ReadFileEnd(const std::wstring& path, std::size_t count, std::vector<std::uint8_t>& bytes,
                 std::uint64_t& length);
// Appends bytes at the end of a file, creating it when missing; the bytes
// already there are never rewritten. Only a regular file with one name takes
// them: a symbolic link (Windows: a reparse point), a second name of another
// file, a pipe or a device is refused, never followed or waited on.
bool AppendFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes);
// What the name of a file the tool keeps for itself holds, told without
// following a symbolic link (Windows: a reparse point).
enum class OwnFileKind { Missing, Regular, Link, Folder, Other };
struct OwnFileFacts {
  OwnFileKind Kind = OwnFileKind::Missing;
  std::uint64_t Names = 0;  // the hard links of a regular file
};
// Reads a regular file from its start, handing it to `piece` in pieces of at
// most `pieceBytes` (a false from `piece` stops the read). Never opens a file
// through a symbolic link and never waits on a pipe or a device: for anything
// but a regular file only `facts` is filled and NotRegular returned.
// `piece` runs on the calling thread (elsewhere than on Windows the file is
// read a few pieces ahead on a thread of its own meanwhile).
enum class PieceRead { Ok, NotRegular, Failed, Stopped };
PieceRead ReadOwnFile(const std::wstring& path, std::size_t pieceBytes,
                      const std::function<bool(const char* data, std::size_t size)>& piece, OwnFileFacts& facts);
// Has everything written to the file so far on the disk when it returns
// (FlushFileBuffers; elsewhere fsync of the file and of its folder, so that a
// file just created survives a power loss too).
bool FlushFileToDisk(const std::wstring& path);
// Replaces the whole content of a file so that a crash leaves the old file or
// the new one, never an empty or half-written one: the bytes go to a new file
// in the same folder, are flushed to the disk, and that file is renamed over
// `path` (Windows: MoveFileExW with replace and write-through). Creates the
// file when missing. An existing file that may not be written (read-only,
// a folder) is left as it is and false returned. Links as `links` says.
bool ReplaceFileContent(const std::wstring& path, const std::vector<std::uint8_t>& bytes,
                        LinkPolicy links = LinkPolicy::Refuse);
// Why the calling thread's last failed file write failed, for the operator,
// naming the file: "the disk is full: FILE could not be written" (ENOSPC,
// ERROR_DISK_FULL, ERROR_HANDLE_DISK_FULL), a read-only disk or file, access
// denied, a folder in the file's place, or the system's own words.
std::wstring DescribeFailedWrite(const std::wstring& file);
bool LastWriteFailedDiskFull();
// Renames `from` over `to` in one step, replacing it (both in one folder).
bool MoveFileReplacing(const std::wstring& from, const std::wstring& to);
// A name for a new file beside `path` that no other writer of this process
// or another one uses at the same time.
std::wstring SiblingTempPath(const std::wstring& path);

// Module path and its parts. On Windows the drive is "C:" and the folder
// carries leading and trailing backslashes; elsewhere the drive is empty and
// the folder carries leading and trailing slashes.
std::wstring ModulePath();
struct PathParts {
  std::wstring Drive;
  std::wstring Dir;
  std::wstring BaseName;
  std::wstring Extension;
};
PathParts SplitPath(const std::wstring& path);
wchar_t PathSeparator();
// Turns a relative path written with backslashes (as INI files hold them)
// into one the file functions of this platform take.
std::wstring NativeRelativePath(const std::wstring& path);

// Sleeps the calling thread for about `ms` milliseconds. On Windows the pause
// is held to millisecond resolution (not the ~15 ms scheduler tick).
void SleepMs(unsigned ms);

// Debug output (OutputDebugStringW on Windows, standard error elsewhere when
// VARNOK_DEBUG is set).
void DebugOutput(const std::wstring& text);

// Text conversions for bytes that leave the process.
std::string ToUtf8(const std::wstring& text);
std::wstring FromUtf8(const std::string& text);

// ---- Temporary folders, child processes, embedded resources, bitness ----
// (used by the driver installation)

// The system's folder for temporary files, ending in a separator; empty when
// the system names none (GetTempPathW on Windows, $TMPDIR or /tmp elsewhere).
std::wstring TempFolder();
// Creates a new folder inside `parent` (which ends in a separator) whose name
// starts with `prefix`, usable by the current user only. Never reuses an
// existing folder. Returns its path without a trailing separator, or empty.
std::wstring CreatePrivateFolder(const std::wstring& parent, const std::wstring& prefix);
// Removes an empty folder.
bool RemoveFolder(const std::wstring& path);

// What a path names, without following a final symbolic link.
struct PathInfo {
  bool IsDirectory = false;
  bool ReadOnly = false;
};
bool QueryPath(const std::wstring& path, PathInfo& info);
// Sets or clears the read-only attribute (the owner's write bit elsewhere;
// a symbolic link is left alone).
bool SetReadOnly(const std::wstring& path, bool readOnly);

// Entries of a folder whose names match a wildcard pattern (* and ?), "." and
// ".." left out. Windows: FindFirstFileW order and matching. Elsewhere the
// names match without regard to case and come sorted, so the order is stable.
struct FolderEntry {
  std::wstring Name;
  bool IsDirectory = false;
};
bool ListFolder(const std::wstring& folder, const std::wstring& pattern, std::vector<FolderEntry>& entries);

// Writes a program file: created or truncated, usable by the current user
// only (POSIX: executable, and a symbolic link in its place is not followed).
bool WriteProgramFile(const std::wstring& path, const std::uint8_t* data, std::size_t size);

// Command lines with the Windows quoting rules (those of CommandLineToArgvW).
std::wstring QuoteArgument(const std::wstring& argument);
std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine);
// Starts the program named by the first item of the command line, hidden,
// with no inherited handles, this process's environment and `workingFolder`
// as its current folder (none: this process's), and waits for its end
// without a time-out. Returns false when it could not be started. `exitCode`
// receives the exit code when it could be read (on POSIX a program killed by
// a signal gives 128 + the signal number); otherwise it keeps its value.
bool RunProcess(const std::wstring& commandLine, const std::wstring& workingFolder, std::uint32_t& exitCode);

// This program's own arguments as wide strings: on Windows read again from
// GetCommandLineW (main's narrow ones lose characters), elsewhere from UTF-8.
std::vector<std::wstring> ProgramArguments(int argc, char** argv);

// Environment variables of this process (inherited by the programs it starts).
std::wstring GetEnvironmentValue(const std::wstring& name);
bool SetEnvironmentValue(const std::wstring& name, const std::wstring& value);
bool UnsetEnvironmentValue(const std::wstring& name);

// Bytes carried inside the executable, by type and integer id. Windows: bytes
// registered below, else the module's resources (FindResourceW). Elsewhere:
// the bytes registered below (the build registers the programs it embeds).
struct ResourceBytes {
  const std::uint8_t* Data = nullptr;
  std::size_t Size = 0;
};
bool FindResourceBytes(const std::wstring& type, int id, ResourceBytes& bytes);
// Registers bytes (which must outlive their use) under a type and id; returns
// what was registered there before (Data null when nothing).
ResourceBytes RegisterResourceBytes(const std::wstring& type, int id, const std::uint8_t* data, std::size_t size);
void UnregisterResourceBytes(const std::wstring& type, int id);

// Whether this process runs under WOW64 (a 32-bit process on 64-bit Windows).
bool RunsUnderWow64();
// Whether the system is 64-bit: on Windows a 64-bit process or one under
// WOW64; elsewhere the bitness of this build.
bool SystemIs64Bit();
// Whether the system keeps a WOW64 folder, as GetSystemWow64DirectoryW tells:
// false when the call is missing or not implemented (32-bit Windows), true
// when it answers or fails for any other reason; elsewhere the bitness of
// this build.
bool SystemHasWow64Directory();

// ---- end of temporary folders, child processes, embedded resources, bitness ----

// ---- single-instance mutex ----
enum class NamedMutexResult { Created, AlreadyExists, Failed, Refused };
// Creates the named mutex, not owned, and keeps it for the life of the
// process (Windows: CreateMutexW; elsewhere a lock on a file in a folder of
// this user's own inside the temporary folder, <TMPDIR>/varnok-burn-<uid>,
// mode 0700; when another user holds that name, in $XDG_RUNTIME_DIR or the
// home folder instead, still one per temporary folder). AlreadyExists:
// another process holds the name. Refused (not on Windows): no folder private
// to this user can hold the lock, said on the standard error; the caller must
// not run as if it were alone.
NamedMutexResult CreateNamedMutex(const std::wstring& name);
// A name many processes hold at once (the slots of one station), kept for the
// life of the process, in the same place as the mutex. AlreadyExists (not on
// Windows): a process is checking right now that nobody holds it, which only
// a process that must not run beside the holders does.
NamedMutexResult HoldSharedName(const std::wstring& name);
enum class NameKind { Single, Shared };
// Whether another process holds the name now: a single-instance name taken
// with CreateNamedMutex, or a shared one taken with HoldSharedName.
bool NameHeld(const std::wstring& name, NameKind kind);

}  // namespace vk::os
