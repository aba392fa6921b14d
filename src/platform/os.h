// The OS layer: everything the tool needs from the operating system that is
// not device access or user interface. Win32 builds call the real functions;
// other builds use our own implementations written to the same conventions.
#pragma once

#include <cstdint>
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
// Writes a value, creating the file and the section when missing.
bool WriteProfileString(const std::wstring& section, const std::wstring& key,
                        const std::wstring& value, const std::wstring& file);

// Files.
bool FileExists(const std::wstring& path);
bool DeleteFileAt(const std::wstring& path);
bool CopyFileTo(const std::wstring& from, const std::wstring& to, bool overwrite);
// Reads a text file line by line, line ends (LF, CRLF) removed, one byte per char.
bool ReadTextLines(const std::wstring& path, std::vector<std::string>& lines);
bool ReadFileBytes(const std::wstring& path, std::vector<std::uint8_t>& bytes);
bool WriteFileBytes(const std::wstring& path, const std::vector<std::uint8_t>& bytes);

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

// ---- single-instance mutex ----
enum class NamedMutexResult { Created, AlreadyExists, Failed };
// Creates the named mutex, not owned, and keeps it for the life of the
// process (Windows: CreateMutexW; elsewhere a lock on a file of this user's in
// the temporary folder). AlreadyExists: another process holds the name.
NamedMutexResult CreateNamedMutex(const std::wstring& name);

}  // namespace vk::os
