// Runs the profile table through the OS layer: the engine natively, the real
// Windows functions in the Windows build.
#include <gtest/gtest.h>

#include <cctype>

#ifdef _WIN32
#include <windows.h>
#endif

#include "platform/os/os.h"
#include "profile_cases.h"

namespace vk::profile_test {
namespace {

// Runs each row of the shared profile table against the OS layer and compares the result, the
// text, the written file and the read-back values. The test parameter is an index into
// ProfileCases(), used alike by the range, the test body and the name generator. A row may carry
// separate expectations for Wine, picked at run time by probing ntdll.dll; a build outside Windows
// takes the plain ones.
bool UnderWine() {
#ifdef _WIN32
  return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

Backend OsBackend() {
  return {os::GetProfileString, os::GetProfileInt, os::WriteProfileString};
}

class ProfileTable : public ::testing::TestWithParam<std::size_t> {};

TEST_P(ProfileTable, AnswersAsWindowsDoes) {
  const ProfileCase& c = ProfileCases()[GetParam()];
  SCOPED_TRACE(c.name);
  TempFolder folder;
  Outcome got = RunCase(c, OsBackend(), folder);

  const bool wine = UnderWine();
  std::uint32_t result = wine && c.wineResult ? *c.wineResult : c.result;
  std::wstring text = wine && c.wineText ? *c.wineText : c.text;
  // Stays optional: with no expected content the file comparison below is skipped, but the
  // read-back values are still compared.
  std::optional<std::string> after = wine && c.wineAfter ? c.wineAfter : c.after;

  EXPECT_EQ(got.result, result);
  if (c.op == Op::kString) {
    EXPECT_EQ(got.text, text);
  }
  if (c.op == Op::kWrite) {
    if (after) {
      EXPECT_EQ(Printable(got.after), Printable(after));
    }
    // Must stop the test on a mismatch, since the loop indexes both lists by the same i.
    ASSERT_EQ(got.readBack.size(), c.readBack.size());
    for (std::size_t i = 0; i < c.readBack.size(); ++i) {
      EXPECT_EQ(got.readBack[i], c.readBack[i].text) << "reading back " << os::ToUtf8(c.readBack[i].key);
    }
  }
}

std::string CaseName(const ::testing::TestParamInfo<std::size_t>& info) {
  std::string name = std::to_string(info.param) + "_";
  for (const char* p = ProfileCases()[info.param].name; *p; ++p) {
    // GoogleTest allows no spaces or punctuation in parameter names. The leading index keeps names
    // unique even when two rows become equal here: row 3 named "a-b" gives "3_a_b".
    name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Cases, ProfileTable,
                         ::testing::Range<std::size_t>(0, ProfileCases().size()), CaseName);

}  // namespace
}  // namespace vk::profile_test
