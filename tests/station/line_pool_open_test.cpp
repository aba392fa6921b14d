// Opening the line pool without a server: a connection string with a
// password is refused before anything is sent, and one that reaches no
// server gives a clear error; neither shows the password.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/os/os.h"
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

namespace vk::station {
namespace {

// Run by tests/pool/pool_server_test.py against its server (natively and,
// for the Windows build, under wine64 through odbc32): one number reserved
// and written by station "VARNOK_POOL_STATION". Skipped without a server.
TEST(LinePoolServer, ReservesAndWritesOneNumber) {
  const char* conn = std::getenv("VARNOK_POOL_CONNECTION");
  const char* station = std::getenv("VARNOK_POOL_STATION");
  if (!conn || !station) GTEST_SKIP() << "VARNOK_POOL_CONNECTION and VARNOK_POOL_STATION name the server";
  std::wstring error;
  auto pool = LinePool::Open(os::FromUtf8(conn), error);
  ASSERT_NE(pool, nullptr) << os::ToUtf8(error);
  const PoolReservation r = pool->Reserve(os::FromUtf8(station), L"1-1", L"\\\\?\\usb#test");
  ASSERT_EQ(r.Error, L"") << os::ToUtf8(r.Error);
  EXPECT_FALSE(r.Serial.empty());
  EXPECT_EQ(pool->Close(r, LedgerOutcome::Written), L"");
  // Closing again with the same outcome (a commit whose answer was lost)
  // is done; with another outcome it is refused.
  EXPECT_EQ(pool->Close(r, LedgerOutcome::Written), L"");
  EXPECT_NE(pool->Close(r, LedgerOutcome::NotWritten), L"");
}

}  // namespace
}  // namespace vk::station
