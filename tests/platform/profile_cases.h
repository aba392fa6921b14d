// The table of profile (INI) cases that every backend must answer alike:
// the POSIX engine natively, the real Windows functions under Wine, and the
// engine against the real functions in one process.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vk::profile_test {

enum class Op { kString, kInt, kWrite };

struct ReadBack {
  std::wstring section;
  std::wstring key;
  std::wstring text;
};

struct ProfileCase {
  const char* name = "";
  std::optional<std::string> initial;  // file bytes; nullopt: no file
  Op op = Op::kString;
  std::wstring section;
  std::wstring key;
  std::wstring arg;  // the default (kString) or the value (kWrite)
  int intDefault = 0;
  std::size_t bufferChars = 260;
  // The Windows answer: characters copied (kString), the integer (kInt) or
  // 1 for a successful write.
  std::uint32_t result = 0;
  std::wstring text;
  std::optional<std::string> after;  // kWrite: the whole file afterwards
  std::vector<ReadBack> readBack;    // kWrite: reads made afterwards
  // Wine's own answer, only where it is known to differ from Windows.
  std::optional<std::uint32_t> wineResult;
  std::optional<std::wstring> wineText;
  std::optional<std::string> wineAfter;
  const char* note = "";
};

const std::vector<ProfileCase>& ProfileCases();

// One implementation of the three profile functions.
struct Backend {
  std::function<std::uint32_t(const std::wstring&, const std::wstring&, const std::wstring&,
                              std::wstring&, const std::wstring&, std::size_t)>
      getString;
  std::function<std::uint32_t(const std::wstring&, const std::wstring&, int,
                              const std::wstring&)>
      getInt;
  std::function<bool(const std::wstring&, const std::wstring&, const std::wstring&,
                     const std::wstring&)>
      write;
};

struct Outcome {
  std::uint32_t result = 0;
  std::wstring text;
  std::optional<std::string> after;    // file bytes afterwards; nullopt: no file
  std::vector<std::wstring> readBack;  // in the order of the case's readBack
};

// A fresh folder of its own, removed again at the end of its scope.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::wstring File(const wchar_t* name) const { return (path_ / name).wstring(); }

 private:
  std::filesystem::path path_;
};

// Sets up the case's file in the folder, runs the operation and the reads after it.
Outcome RunCase(const ProfileCase& c, const Backend& backend, const TempFolder& folder);

// Printable form of file bytes for failure messages.
std::string Printable(const std::optional<std::string>& bytes);

}  // namespace vk::profile_test
