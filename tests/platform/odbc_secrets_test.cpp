// Connection strings are shown and reported with the values of password
// keys masked, however the key is spelled and whatever the braces hold.
#include <gtest/gtest.h>

#include "platform/os/odbc.h"

namespace vk::os::odbc {
namespace {

TEST(OdbcSecrets, PasswordValuesAreMaskedAndOthersKept) {
  struct Case {
    const wchar_t* in;
    const wchar_t* shown;
    bool secret;
  };
  const Case cases[] = {
      {L"DSN=line;UID=burn", L"DSN=line;UID=burn", false},
      {L"DSN=line;PWD=hunter2", L"DSN=line;PWD=***", true},
      {L"pwd=hunter2;DSN=line", L"pwd=***;DSN=line", true},
      {L"Driver={PostgreSQL Unicode};Password={a;b}}c};Database=x", L"Driver={PostgreSQL Unicode};Password=***;Database=x",
       true},
      {L"DSN=line; PWD =hunter2;", L"DSN=line; PWD =***;", true},
      {L"DSN=line;PWD=", L"DSN=line;PWD=***", true},
      // A key that only contains the word is not a password key.
      {L"DSN=line;PWDFile=/etc/x;Comment=PWD=no", L"DSN=line;PWDFile=/etc/x;Comment=PWD=no", false},
      {L"", L"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MaskSecrets(c.in), c.shown) << c.in;
    EXPECT_EQ(HasSecret(c.in), c.secret) << c.in;
  }
}

}  // namespace
}  // namespace vk::os::odbc
