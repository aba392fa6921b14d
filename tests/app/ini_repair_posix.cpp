#include <gtest/gtest.h>

#include "app/burn_config.h"
#include "app_test_util.h"

namespace vk::app::test {
namespace {

using RepairIniFilePosixTest = TempExeFolder;

// The native profile functions read a UTF-8 file as UTF-8; the repair must
// carry such a value over unchanged instead of re-encoding each byte.
TEST_F(RepairIniFilePosixTest, Utf8ValueIsCarriedOverUnchanged) {
  CopyFixture("utf8_value.ini", config_.IniPath);
  RepairIniFile(config_);
  EXPECT_EQ(Key(config_.IniPath, L"SerialNumber"), L"Gr\u00f6\u00dfe-");
  EXPECT_NE(ReadText(config_.IniPath).find("Gr\xc3\xb6\xc3\x9f" "e-"), std::string::npos);
}

}  // namespace
}  // namespace vk::app::test
