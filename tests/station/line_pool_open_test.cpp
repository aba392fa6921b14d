// Opening the line pool without a server: a connection string with a
// password is refused before anything is sent, and one that reaches no
// server gives a clear error; neither shows the password.
#include <gtest/gtest.h>

#include "station/line_pool.h"

namespace vk::station {
namespace {

TEST(LinePoolOpen, PasswordInTheConnectionStringIsRefusedUnshown) {
  std::wstring error;
  EXPECT_EQ(LinePool::Open(L"DSN=line;PWD={s3cret;x}", error), nullptr);
  EXPECT_NE(error.find(L"password"), std::wstring::npos) << error;
  EXPECT_EQ(error.find(L"s3cret"), std::wstring::npos) << error;
}

TEST(LinePoolOpen, UnknownDataSourceIsAClearError) {
  std::wstring error;
  EXPECT_EQ(LinePool::Open(L"DSN=vk-no-such-line-pool", error), nullptr);
  EXPECT_NE(error.find(L"cannot be reached (DSN=vk-no-such-line-pool)"), std::wstring::npos) << error;
  error.clear();
  EXPECT_EQ(LinePool::Open(L"", error), nullptr);
  EXPECT_NE(error.find(L"empty"), std::wstring::npos) << error;
}

}  // namespace
}  // namespace vk::station
