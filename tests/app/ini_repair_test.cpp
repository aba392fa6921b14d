/*
 * Checks the rebuilding of a damaged settings file. RepairIniFile collects the known keys from the
 * file, whatever section they stand in, writes them under the one settings section and leaves the
 * same content in the file and its backup. When the file exists but yields nothing, the direction
 * turns round and the backup restores the file. The tests place a file and often a backup in a
 * fresh folder, run the repair once per case and compare keys or whole contents.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "app/burn_config.h"
#include "app_test_util.h"
#include "platform/os/os.h"

namespace vk::app::test {
namespace {

using RepairIniFileTest = TempExeFolder;

// A key must match exactly, and numbered keys count from 1 without leading zeros or extra
// characters: "VendorId*1" is carried, while "VendorId*0", "VendorId*01" and "DeviceId*2x" are
// dropped. A key with an empty value is dropped as well.
TEST_F(RepairIniFileTest, CarriesNamedKeysFromEverySectionIntoTheSettingsSection) {
  CopyFixture("misnamed_section.ini", config_.IniPath);
  RepairIniFile(config_);
  const std::wstring& ini = config_.IniPath;

  struct Expect {
    const wchar_t* key;
    const wchar_t* value;
  } expected[] = {
      {L"VendorId", L"0x7A3E"},       // "VendorIdx=" and "vendorid" lines do not replace it
      {L"DeviceId", L"0x1234"},
      {L"BurnfileName", L"fw\\image.bin"},
      {L"AutoBurn", L"1"},            // written without blanks around "="
      {L"HexConvert", L"16"},         // key between tabs
      {L"StartNumber", L"00aF"},
      {L"RollingCode", L"3"},         // from another section
      {L"SerialNumberBurn", L"1"},
      {L"Quantity", L"2"},
      {L"VendorId*1", L"0x1111"},
      {L"DeviceId*1", L"0x2222"},
      {L"HexCharIgnore", L"<absent>"},  // empty value
      {L"FWBurn", L"<absent>"},         // commented out
      {L"VendorIdx", L"<absent>"},
      {L"VendorId*0", L"<absent>"},
      {L"VendorId*01", L"<absent>"},
      {L"DeviceId*2x", L"<absent>"},
      {L"No separator here", L"<absent>"},
  };
  for (const Expect& e : expected) {
    EXPECT_EQ(Key(ini, e.key), e.value) << vk::os::ToUtf8(e.key);
  }
  // The file is now the rebuilt copy.
  EXPECT_EQ(ReadText(ini), ReadText(config_.IniBackupPath));
  // The old section names must be gone, which shows that the file was replaced rather than
  // extended.
  EXPECT_EQ(ReadText(ini).find("QXUPDATE MAIN"), std::string::npos);
  EXPECT_EQ(ReadText(ini).find("[Other]"), std::string::npos);
}

// The old backup holds keys that the file lacks and another VendorId. None of it may be mixed in:
// once the file yields at least one key, the backup is rebuilt from the file alone.
TEST_F(RepairIniFileTest, EarlierBackupIsNotCarriedOver) {
  WriteText(config_.IniBackupPath,
            "[QXUPDATE_MAIN]\r\nSerialNumber=OLD\r\nQuantity=9\r\nVendorId*5=0x5555\r\nVendorId=0x0BAD\r\n");
  CopyFixture("vendor_only.ini", config_.IniPath);
  RepairIniFile(config_);
  EXPECT_EQ(Key(config_.IniPath, L"VendorId"), L"0x7A3E");
  EXPECT_EQ(Key(config_.IniPath, L"FWBurn"), L"1");
  EXPECT_EQ(Key(config_.IniPath, L"SerialNumber"), L"<absent>");
  EXPECT_EQ(Key(config_.IniPath, L"Quantity"), L"<absent>");
  EXPECT_EQ(Key(config_.IniPath, L"VendorId*5"), L"<absent>");
}

// The backup is the last good copy: a file that carries nothing over (empty,
// or without a known key) neither deletes nor empties it, and is restored from it.
TEST_F(RepairIniFileTest, NothingToCarryKeepsTheBackupAndRestoresTheFileFromIt) {
  const std::string backup = "[QXUPDATE_MAIN]\r\nVendorId=0x7A3E\r\nSerialNumber=OLD\r\n";
  for (const char* fixture : {"", "nothing_to_carry.ini"}) {
    // Written anew for each case, so the second does not depend on what the first left behind.
    WriteText(config_.IniBackupPath, backup);
    if (*fixture) {
      CopyFixture(fixture, config_.IniPath);
    } else {
      WriteText(config_.IniPath, "");  // zero length, as a crash mid-write used to leave it
    }
    RepairIniFile(config_);
    EXPECT_EQ(ReadText(config_.IniBackupPath), backup) << fixture;
    EXPECT_EQ(ReadText(config_.IniPath), backup) << fixture;
  }
}

// With neither usable keys nor a backup there is nothing to restore from, so the bytes stay as
// they were and no empty backup appears.
TEST_F(RepairIniFileTest, NothingToCarryWithoutBackupLeavesTheFileUntouched) {
  CopyFixture("nothing_to_carry.ini", config_.IniPath);
  const std::string before = ReadText(config_.IniPath);
  RepairIniFile(config_);
  EXPECT_EQ(ReadText(config_.IniPath), before);
  EXPECT_FALSE(vk::os::FileExists(config_.IniBackupPath));
}

// Any working file used during the rebuild has to be gone at the end.
TEST_F(RepairIniFileTest, LeavesNoFileBesideTheTwo) {
  WriteText(config_.IniBackupPath, "[QXUPDATE_MAIN]\r\nVendorId=0x0BAD\r\n");
  CopyFixture("vendor_only.ini", config_.IniPath);
  RepairIniFile(config_);
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(folder_)) names.push_back(entry.path().filename().string());
  // The order of a directory listing is unspecified, so the names are sorted before the
  // comparison.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Burner.ini", "IniBackup.ini"}));
  // The backup now holds the value from the file, not the earlier 0x0BAD.
  EXPECT_EQ(Key(config_.IniBackupPath, L"VendorId"), L"0x7A3E");
}

// A missing file is handled differently from an empty one: it is not restored, even though a good
// backup lies beside it.
TEST_F(RepairIniFileTest, MissingFileCreatesNothingAndKeepsTheBackup) {
  const std::string backup = "[QXUPDATE_MAIN]\r\nVendorId=0x7A3E\r\n";
  WriteText(config_.IniBackupPath, backup);
  RepairIniFile(config_);
  EXPECT_FALSE(vk::os::FileExists(config_.IniPath));
  EXPECT_EQ(ReadText(config_.IniBackupPath), backup);
}

}  // namespace
}  // namespace vk::app::test
