// The portable engine against the real profile functions, case by case, in
// one process: each case runs on two copies of the same file.
#include <gtest/gtest.h>

#include <windows.h>

#include <cctype>

#include "platform/os/ini_profile.h"
#include "platform/os/os.h"
#include "profile_cases.h"

namespace vk::profile_test {
namespace {

Backend RealBackend() {
  return {os::GetProfileString, os::GetProfileInt, os::WriteProfileString};
}

Backend EngineBackend() { return {ini::GetString, ini::GetInt, ini::WriteString}; }

bool UnderWine() {
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
}

// What the real functions read from a file: the case's key and its read-backs.
std::vector<std::wstring> ReadWithReal(const ProfileCase& c, const std::wstring& file) {
  std::vector<std::wstring> out;
  std::wstring text;
  os::GetProfileString(c.section, c.key, L"<none>", text, file, 260);
  out.push_back(text);
  for (const ReadBack& r : c.readBack) {
    os::GetProfileString(r.section, r.key, L"<none>", text, file, 260);
    out.push_back(text);
  }
  return out;
}

class ProfileDifferential : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ProfileDifferential, EngineMatchesTheRealFunctions) {
  const ProfileCase& c = ProfileCases()[GetParam()];
  SCOPED_TRACE(std::string(c.name) + (c.note[0] ? std::string(" [") + c.note + "]" : ""));
  TempFolder realFolder, engineFolder;
  Outcome real = RunCase(c, RealBackend(), realFolder);
  Outcome engine = RunCase(c, EngineBackend(), engineFolder);

  // The engine gives the Windows answer of the table.
  EXPECT_EQ(engine.result, c.result);
  if (c.op == Op::kString) {
    EXPECT_EQ(engine.text, c.text);
  }
  if (c.after) {
    EXPECT_EQ(Printable(engine.after), Printable(c.after));
  }

  const bool knownWineDifference = c.wineResult || c.wineText || c.wineAfter;
  if (knownWineDifference && UnderWine()) {
    // Wine is known to answer otherwise here; the table records its answer.
    if (c.wineResult) {
      EXPECT_EQ(real.result, *c.wineResult);
    }
    if (c.wineText) {
      EXPECT_EQ(real.text, *c.wineText);
    }
    if (c.wineAfter) {
      EXPECT_EQ(Printable(real.after), Printable(c.wineAfter));
    }
    return;
  }

  // Otherwise both answer alike.
  EXPECT_EQ(engine.result, real.result);
  EXPECT_EQ(engine.text, real.text);
  EXPECT_EQ(engine.readBack, real.readBack);
  if (c.after) {
    EXPECT_EQ(Printable(engine.after), Printable(real.after));
  }
  if (c.op == Op::kWrite) {
    // Where the bytes may differ, the real functions still read the engine's
    // file exactly as they read their own.
    EXPECT_EQ(ReadWithReal(c, engineFolder.File(L"case.ini")),
              ReadWithReal(c, realFolder.File(L"case.ini")));
  }
}

std::string CaseName(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name = std::to_string(info.param) + "_";
  for (const char* p = ProfileCases()[info.param].name; *p; ++p) {
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileDifferential,
                         ::testing::Range<std::size_t>(0, ProfileCases().size()), CaseName);

}  // namespace
}  // namespace vk::profile_test
