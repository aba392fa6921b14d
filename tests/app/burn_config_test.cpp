#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "app/burn_config.h"
#include "app_test_util.h"
#include "platform/os/os.h"

namespace vk::app::test {
namespace {

// Records what the configuration read asks of the dialog, in order.
class RecordingHost : public ConfigHost {
 public:
  // Without a configuration the host still works and records a list size of 0.
  explicit RecordingHost(const BurnConfig* config = nullptr) : config_(config) {}
  void ShowMessageBox(const std::wstring& text) override { Calls.push_back(L"box:" + text); }
  void CloseDialog() override { Calls.push_back(L"close"); }
  // The size is taken at the moment of the call, so "find:2" shows that both entries were in place
  // by then, which a look at DeviceList after the load could not show.
  int FindConfiguredDevice() override {
    // The list must be complete when the presence check runs.
    Calls.push_back(L"find:" + std::to_wstring(config_ ? config_->DeviceList.size() : 0));
    return 1;
  }
  std::vector<std::wstring> Calls;

 private:
  // Not owned: the configuration must outlive the host.
  const BurnConfig* config_;
};

// Each of the first eight characters takes one nibble place, and one that is no hex digit counts
// as 0 there. So "G1" gives 0x01, "1G" gives 0x10, and a leading blank shifts nothing out. The
// "0x" prefix uses up two places, which leaves "0x12345678" only the six digits 123456. The load
// itself is stricter and refuses an ID such as "G1".
TEST(ParseHexField, Table) {
  struct Case {
    const wchar_t* text;
    std::uint32_t value;
  } cases[] = {
      {L"", 0},
      {L"1A2B", 0x1A2B},
      {L"0x1a2b", 0x1A2B},
      {L"0x1F", 0x1F},
      {L"1f", 0x1F},
      {L"7a3e", 0x7A3E},
      {L"FFFFFFFF", 0xFFFFFFFF},
      {L"12345678AB", 0x12345678},  // past the eighth character nothing counts
      {L"0x12345678", 0x00123456},  // the prefix takes two of the eight places
      {L"G1", 0x01},                // a non-digit still holds its nibble place
      {L"1G", 0x10},
      {L" 1A", 0x01A},
      {L"zz", 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ParseHexField(c.text), c.value) << vk::os::ToUtf8(c.text);
  }
}

class LoadBurnConfigTest : public TempExeFolder {
 protected:
  // Ends with a separator, so a file name can be appended directly.
  std::wstring Folder() const { return exe_.ExeDrive + exe_.ExeDir; }
  // Supplies the section line, so a body holds bare key lines only.
  void WriteIni(const std::string& body) { WriteText(config_.IniPath, "[QXUPDATE_MAIN]\r\n" + body); }
  // A new host for each load, so the returned calls belong to that load alone. config_ is not
  // reset here and carries its values into the next load. The result of LoadBurnConfig is dropped;
  // tests that check it build the host themselves.
  std::vector<std::wstring> Load() {
    RecordingHost host(&config_);
    LoadBurnConfig(config_, exe_, host);
    return host.Calls;
  }
};

// SetUp creates only the folder, so there is no INI file to read. FWBurn is on by default, which
// is why the check for both jobs being off stays silent and no dialog call is recorded.
TEST_F(LoadBurnConfigTest, NoIniFileRunsWithDefaults) {
  EXPECT_TRUE(Load().empty());
  EXPECT_TRUE(config_.FWBurn);
  EXPECT_FALSE(config_.SerialNumberBurn);
  EXPECT_FALSE(config_.AutoBurn);
  EXPECT_FALSE(config_.HiddenDlg);
  EXPECT_FALSE(config_.HexUppercase);
  EXPECT_EQ(config_.VendorId, L"");
  EXPECT_EQ(config_.RollingCode, 0);
  EXPECT_EQ(config_.HexConvert, 10);
  EXPECT_EQ(config_.DeviceChangeDelayMS, 100);
  EXPECT_EQ(config_.Quantity, 0);
  EXPECT_TRUE(config_.DeviceList.empty());
  // The folder itself: a burn then finds no BIN file there.
  EXPECT_EQ(config_.BinPath, Folder());
  // Although VendorId is empty here, the load must not create a settings file or a backup.
  EXPECT_FALSE(vk::os::FileExists(config_.IniPath));
  EXPECT_FALSE(vk::os::FileExists(config_.IniBackupPath));
}

// The value is read as a number and compared with 1: "01" and " 1 " switch a flag on, while 2 and
// -1 leave it off. A key that is not in the body shows the default, as FWBurn does in the second
// case, where it stays on.
TEST_F(LoadBurnConfigTest, FlagsCountOnlyWhenExactlyOne) {
  struct Case {
    std::string body;
    bool autoBurn, fwBurn, serialBurn, hexUpper;
  } cases[] = {
      {"AutoBurn=1\r\nFWBurn=1\r\nSerialNumberBurn=1\r\nHexUppercase=1\r\n", true, true, true, true},
      {"AutoBurn=2\r\nSerialNumberBurn=2\r\nHexUppercase=-1\r\n", false, true, false, false},
      {"AutoBurn=0\r\nFWBurn=1\r\n", false, true, false, false},
      {"FWBurn=-1\r\nSerialNumberBurn=1\r\n", false, false, true, false},
      {"AutoBurn = 1 \r\nFWBurn=01\r\n", true, true, false, false},
  };
  for (const Case& c : cases) {
    // Starts each case from the defaults so no flag leaks over from the one before. This also
    // clears the paths, so they must be derived again before WriteIni uses IniPath.
    config_ = BurnConfig{};
    ASSERT_TRUE(DeriveConfigPaths(exePath_, exe_, config_));
    // A readable VendorId keeps the load away from the repair of the file, so only the flags under
    // test matter.
    WriteIni("VendorId=0x7A3E\r\n" + c.body);
    Load();
    EXPECT_EQ(config_.AutoBurn, c.autoBurn) << c.body;
    EXPECT_EQ(config_.FWBurn, c.fwBurn) << c.body;
    EXPECT_EQ(config_.SerialNumberBurn, c.serialBurn) << c.body;
    EXPECT_EQ(config_.HexUppercase, c.hexUpper) << c.body;
  }
}

// The message has to come before the close. As this is the only error, the text ends after "!!!"
// with no detail; beside other errors it is spelled out, as the test with several errors shows.
TEST_F(LoadBurnConfigTest, BothJobsOffShowsErrorThenClosesDialog) {
  WriteIni("VendorId=0x7A3E\r\nFWBurn=0\r\nSerialNumberBurn=0\r\nRollingCode=4\r\n");
  const std::vector<std::wstring> expected = {L"box:INI format error, please Check it !!!", L"close"};
  EXPECT_EQ(Load(), expected);
  // Nothing of the load is undone.
  EXPECT_EQ(config_.VendorId, L"0x7A3E");
  EXPECT_EQ(config_.RollingCode, 4);
  // Checked again on every load.
  EXPECT_EQ(Load(), expected);

  // One job switched on is enough to make the settings valid again.
  WriteIni("VendorId=0x7A3E\r\nFWBurn=0\r\nSerialNumberBurn=1\r\n");
  EXPECT_TRUE(Load().empty());
}

// IDs that are not hex numbers would read as 0, the wildcard that matches any
// device; an empty text or 0 is the wildcard on purpose.
TEST_F(LoadBurnConfigTest, IdsThatAreNotHexNumbersAreFormatErrorsNamingTheKey) {
  struct Case {
    std::string body;
    const wchar_t* error;  // nullptr: the load goes on
  } cases[] = {
      {"VendorId=xyz\r\nDeviceId=2222\r\n", L"\"VendorId\" = \"xyz\" is not a hexadecimal ID."},
      {"VendorId=1111\r\nDeviceId=xyz\r\n", L"\"DeviceId\" = \"xyz\" is not a hexadecimal ID."},
      {"VendorId=0x\r\n", L"\"VendorId\" = \"0x\" is not a hexadecimal ID."},
      {"VendorId=12-4\r\n", L"\"VendorId\" = \"12-4\" is not a hexadecimal ID."},
      // Only the first eight characters count; those must be a number.
      {"VendorId=1234567Z9A\r\n", L"\"VendorId\" = \"1234567Z9A\" is not a hexadecimal ID."},
      {"VendorId=0000001234\r\n",
       L"\"VendorId\" = \"0000001234\" would be read as 0012: only its first eight characters count."},
      {"VendorId=1111\r\nQuantity=2\r\nVendorId*1=1\r\nDeviceId*1=2\r\nVendorId*2=zz\r\nDeviceId*2=2\r\n",
       L"\"VendorId*2\" = \"zz\" is not a hexadecimal ID."},
      {"VendorId=1111\r\nQuantity=1\r\nDeviceId*1=G1\r\n", L"\"DeviceId*1\" = \"G1\" is not a hexadecimal ID."},
      {"VendorId=0\r\nDeviceId=\r\n", nullptr},
      {"VendorId=0x1a2b\r\nDeviceId=0X00FF\r\n", nullptr},
      {"VendorId=FFFFFFFF\r\nDeviceId=0\r\n", nullptr},
  };
  for (const Case& c : cases) {
    config_ = BurnConfig{};
    ASSERT_TRUE(DeriveConfigPaths(exePath_, exe_, config_));
    const std::vector<DeviceEntry> previous = {{0x1234, 0x5678}};
    config_.DeviceList = previous;
    WriteIni(c.body);
    RecordingHost host(&config_);
    const bool usable = LoadBurnConfig(config_, exe_, host);
    if (c.error == nullptr) {
      EXPECT_TRUE(usable) << c.body;
      EXPECT_TRUE(host.Calls.empty()) << c.body;
      continue;
    }
    EXPECT_FALSE(usable) << c.body;
    // No presence check with such IDs; the list stays as it was.
    const std::vector<std::wstring> expected = {L"box:INI format error, please Check it !!! " + std::wstring(c.error),
                                                L"close"};
    EXPECT_EQ(host.Calls, expected) << c.body;
    EXPECT_EQ(config_.DeviceList, previous) << c.body;
  }
}

// Past the eighth character nothing counts, then the low 16 bits are kept.
// Refused are the long texts that would switch another device than the one
// they name: a 16-bit number cut by the count, digits pushed out by "0x", and
// a number that would read as the wildcard 0.
TEST_F(LoadBurnConfigTest, IdsLongerThanEightCharactersAreReadFromTheFirstEight) {
  struct Case {
    const char* text;
    int vid;  // the ID read; -1: an INI format error
  } cases[] = {
      {"00001234FFFF", 0x1234},
      {"12345678AB", 0x5678},
      {"0000ABCD00", 0xABCD},
      {"00001234 (maker)", 0x1234},
      {"000000000", 0},  // the wildcard written long is still the wildcard
      {"0x00001234", -1},     // would be 0x0012
      {"0x1234ABCD", -1},     // would be 0x34AB, where 1234ABCD is 0xABCD
      {"0000001234", -1},     // would be 0x0012
      {"000000001234", -1},   // would be the wildcard
      {"12340000FFFF", -1},   // would be the wildcard
      {"1234567Z9A", -1},     // the counted characters are no number
  };
  for (const Case& c : cases) {
    for (const char* key : {"VendorId", "VendorId*1"}) {
      config_ = BurnConfig{};
      ASSERT_TRUE(DeriveConfigPaths(exePath_, exe_, config_));
      const std::string own = std::string(key) == "VendorId" ? c.text : "1111";
      const std::string listed = std::string(key) == "VendorId" ? "1111" : c.text;
      WriteIni("VendorId=" + own + "\r\nDeviceId=2222\r\nQuantity=1\r\nVendorId*1=" + listed +
               "\r\nDeviceId*1=3333\r\n");
      RecordingHost host(&config_);
      const bool usable = LoadBurnConfig(config_, exe_, host);
      const std::string what = std::string(key) + "=" + c.text;
      EXPECT_EQ(usable, c.vid >= 0) << what;
      if (c.vid < 0) {
        ASSERT_EQ(host.Calls.size(), 2u) << what;
        EXPECT_NE(host.Calls[0].find(L"\"" + vk::os::FromUtf8(key) + L"\" = \"" + vk::os::FromUtf8(c.text) + L"\""),
                  std::wstring::npos)
            << what;
        continue;
      }
      ASSERT_EQ(config_.DeviceList.size(), 1u) << what;
      const std::uint32_t read = std::string(key) == "VendorId" ? ParseHexField(config_.VendorId) & 0xFFFF
                                                                 : config_.DeviceList[0].Vid;
      EXPECT_EQ(read, static_cast<std::uint32_t>(c.vid)) << what;
    }
  }
}

// 256 is the last accepted count. Its body lists no entries, but the list still gets 256 places,
// since missing ones are filled in. The larger counts must fail without touching that list, and
// the biggest, 2147483647, is the top of a signed 32-bit integer.
TEST_F(LoadBurnConfigTest, QuantityAbove256IsAFormatError) {
  WriteIni("VendorId=1111\r\nQuantity=256\r\n");
  EXPECT_EQ(Load(), std::vector<std::wstring>{L"find:256"});
  EXPECT_EQ(config_.DeviceList.size(), 256u);

  for (const char* quantity : {"257", "20000", "2147483647"}) {
    WriteIni(std::string("VendorId=1111\r\nQuantity=") + quantity + "\r\n");
    RecordingHost host(&config_);
    EXPECT_FALSE(LoadBurnConfig(config_, exe_, host)) << quantity;
    const std::vector<std::wstring> expected = {
        L"box:INI format error, please Check it !!! \"Quantity\" = " + vk::os::FromUtf8(quantity) + L" is above 256.",
        L"close"};
    EXPECT_EQ(host.Calls, expected) << quantity;
    EXPECT_EQ(config_.DeviceList.size(), 256u) << quantity;  // the previous list
  }
}

// The load collects its errors instead of stopping at the first: one box with the parts in the
// order VendorId, Quantity, jobs, then one close. FWBurn=0 is enough to have both jobs off,
// because SerialNumberBurn is off by default.
TEST_F(LoadBurnConfigTest, SeveralErrorsAreNamedInOneMessage) {
  WriteIni("VendorId=xyz\r\nQuantity=300\r\nFWBurn=0\r\n");
  const std::vector<std::wstring> expected = {
      L"box:INI format error, please Check it !!! \"VendorId\" = \"xyz\" is not a hexadecimal ID. \"Quantity\" = 300 "
      L"is above 256. \"FWBurn\" and \"SerialNumberBurn\" are both off.",
      L"close"};
  EXPECT_EQ(Load(), expected);
}

// The path exists but cannot be read as a file. The backup and config_ hold different IDs, 1234
// and 4321, so a load that fell back to the backup would show up in VendorId.
TEST_F(LoadBurnConfigTest, FolderInPlaceOfTheIniFileIsAConfigurationError) {
  std::filesystem::create_directory(config_.IniPath);
  WriteText(config_.IniBackupPath, "[QXUPDATE_MAIN]\r\nVendorId=1234\r\n");
  config_.VendorId = L"4321";
  RecordingHost host(&config_);
  EXPECT_FALSE(LoadBurnConfig(config_, exe_, host));
  const std::vector<std::wstring> expected = {
      L"box:INI format error, please Check it !!! \"" + config_.IniPath + L"\" is a folder, not the INI file.",
      L"close"};
  EXPECT_EQ(host.Calls, expected);
  // Nothing read, nothing repaired.
  EXPECT_EQ(config_.VendorId, L"4321");
  EXPECT_EQ(ReadText(config_.IniBackupPath), "[QXUPDATE_MAIN]\r\nVendorId=1234\r\n");
}

// HiddenDlg=1 wins over the explicit AutoBurn=0. The result file has to go at load time, or a PASS
// from an earlier run could be taken for the result of this one.
TEST_F(LoadBurnConfigTest, HiddenDlgForcesAutoBurnAndDeletesResultFileOnEveryLoad) {
  WriteIni("VendorId=0x7A3E\r\nAutoBurn=0\r\nHiddenDlg=1\r\n");
  WriteText(config_.ResultPath, "[Update Result]\r\n*RESULT=PASS\r\n");
  Load();
  EXPECT_TRUE(config_.HiddenDlg);
  EXPECT_TRUE(config_.AutoBurn);
  EXPECT_FALSE(vk::os::FileExists(config_.ResultPath));

  // A second load with the same settings must delete the file again, not only the first one.
  WriteText(config_.ResultPath, "[Update Result]\r\n*RESULT=FAIL\r\n");
  Load();
  EXPECT_FALSE(vk::os::FileExists(config_.ResultPath));

  // Visible mode leaves a result file alone.
  WriteIni("VendorId=0x7A3E\r\nHiddenDlg=2\r\n");
  WriteText(config_.ResultPath, "[Update Result]\r\n*RESULT=FAIL\r\n");
  Load();
  EXPECT_FALSE(config_.HiddenDlg);
  // The load before left AutoBurn on and this file has no such key, so an absent flag returns to
  // off rather than keeping its last value.
  EXPECT_FALSE(config_.AutoBurn);
  EXPECT_TRUE(vk::os::FileExists(config_.ResultPath));
}

// Quantity fixes the length of the list. Entry 2 has no keys, so it becomes the main VendorId with
// 0xFFFF as device, which keeps the later positions in step with their key numbers.
TEST_F(LoadBurnConfigTest, MissingListEntryBecomesUnsetPairAndPresenceIsCheckedOnce) {
  WriteIni("VendorId=0x7A3E\r\nQuantity=2\r\nVendorId*1=0x1d6b\r\nDeviceId*1=0x0002\r\n");
  EXPECT_EQ(Load(), std::vector<std::wstring>{L"find:2"});
  const std::vector<DeviceEntry> expected = {{0x1D6B, 0x0002}, {0x7A3E, 0xFFFF}};
  EXPECT_EQ(config_.DeviceList, expected);
}

// 0x12345 is cut to 0x2345 and ABCDEF to 0xCDEF. Entry 2 has both IDs zero and is treated like a
// missing one, giving {0x7A3E, 0xFFFF}; entry 3 has only the vendor zero and stays {0, 5}.
TEST_F(LoadBurnConfigTest, ListEntriesKeepLow16BitsAndOneZeroIdIsKept) {
  WriteIni("VendorId=0x7A3E\r\nQuantity=3\r\nVendorId*1=0x12345\r\nDeviceId*1=ABCDEF\r\n"
           "VendorId*2=0\r\nDeviceId*2=0x0\r\nVendorId*3=0\r\nDeviceId*3=5\r\n");
  Load();
  const std::vector<DeviceEntry> expected = {{0x2345, 0xCDEF}, {0x7A3E, 0xFFFF}, {0x0000, 0x0005}};
  EXPECT_EQ(config_.DeviceList, expected);
}

// The first load puts one entry in the list. The files that follow name other IDs, 3333 and 4444,
// so a list built in spite of the count would be noticed.
TEST_F(LoadBurnConfigTest, QuantityZeroOrNegativeKeepsPreviousList) {
  WriteIni("VendorId=0x7A3E\r\nQuantity=1\r\nVendorId*1=1111\r\nDeviceId*1=2222\r\n");
  Load();
  const std::vector<DeviceEntry> expected = {{0x1111, 0x2222}};
  ASSERT_EQ(config_.DeviceList, expected);

  for (const char* quantity : {"0", "-3"}) {
    WriteIni(std::string("VendorId=0x7A3E\r\nQuantity=") + quantity +
             "\r\nVendorId*1=3333\r\nDeviceId*1=4444\r\n");
    EXPECT_TRUE(Load().empty()) << quantity;  // no presence check without a list
    EXPECT_EQ(config_.DeviceList, expected) << quantity;
  }
}

// The name is written with backslashes in the INI file and turned into the separators of the
// platform. An empty name leaves just the folder.
TEST_F(LoadBurnConfigTest, BinPathIsRelativeToExecutableFolder) {
  struct Case {
    std::string value;
    std::wstring relative;
  } cases[] = {
      {"image.bin", L"image.bin"},
      {"fw\\image.bin", vk::os::NativeRelativePath(L"fw\\image.bin")},
      {"", L""},
  };
  for (const Case& c : cases) {
    WriteIni("VendorId=0x7A3E\r\nBurnfileName=" + c.value + "\r\n");
    Load();
    EXPECT_EQ(config_.BinPath, Folder() + c.relative) << c.value;
  }
#ifndef _WIN32
  // The last case of the loop had an empty name, so BinPath is still the bare folder and must end
  // with its separator.
  EXPECT_EQ(config_.BinPath.back(), L'/');
  WriteIni("VendorId=0x7A3E\r\nBurnfileName=fw\\image.bin\r\n");
  Load();
  EXPECT_EQ(config_.BinPath, Folder() + L"fw/image.bin");
#endif
}

// Only StartNumber is converted, in both directions: 00aF becomes 00AF or 00af. SerialNumber has
// mixed case, so any conversion of it would be seen.
TEST_F(LoadBurnConfigTest, StartNumberFollowsHexUppercaseAndSerialNumberKeepsItsCase) {
  WriteIni("VendorId=0x7A3E\r\nSerialNumber=AbC-\r\nStartNumber=00aF\r\nHexUppercase=1\r\n");
  Load();
  EXPECT_EQ(config_.StartNumber, L"00AF");
  EXPECT_EQ(config_.SerialNumber, L"AbC-");

  WriteIni("VendorId=0x7A3E\r\nSerialNumber=AbC-\r\nStartNumber=00aF\r\nHexUppercase=0\r\n");
  Load();
  EXPECT_EQ(config_.StartNumber, L"00af");
  EXPECT_EQ(config_.SerialNumber, L"AbC-");
}

// Blanks around key and value are dropped, but numbers are not forced into a range: -5 and 7 pass
// through. IDs stay text, so "0069" keeps its leading zeros. "abc" reads as 0 for Quantity, which
// means no list.
TEST_F(LoadBurnConfigTest, NumbersAndTextsAreTakenAsWritten) {
  WriteIni("VendorId = 0x7A3E \r\nDeviceId=0069\r\nRollingCode=-5\r\nHexConvert=7\r\n"
           "DeviceChangeDelayMS=2500\r\nHexCharIgnore=IOL\r\nQuantity=abc\r\n");
  Load();
  EXPECT_EQ(config_.VendorId, L"0x7A3E");
  EXPECT_EQ(config_.DeviceId, L"0069");
  EXPECT_EQ(config_.RollingCode, -5);
  EXPECT_EQ(config_.HexConvert, 7);
  EXPECT_EQ(config_.DeviceChangeDelayMS, 2500);
  EXPECT_EQ(config_.HexCharIgnore, L"IOL");
  EXPECT_EQ(config_.Quantity, 0);
}

// The settings of the fixture stand under another section name, so VendorId cannot be read at
// first. The load repairs the file and reads it again, and the single "find:2" shows that the
// presence check runs once, with the repaired list. Entry 2 is incomplete and becomes the unset
// pair, and StartNumber 00aF still goes through the case conversion.
TEST_F(LoadBurnConfigTest, UnreadableVendorIdRepairsFileAndReadsRepairedValues) {
  CopyFixture("misnamed_section.ini", config_.IniPath);
  RecordingHost host(&config_);
  LoadBurnConfig(config_, exe_, host);
  EXPECT_EQ(host.Calls, std::vector<std::wstring>{L"find:2"});
  EXPECT_EQ(config_.VendorId, L"0x7A3E");
  EXPECT_EQ(config_.DeviceId, L"0x1234");
  EXPECT_EQ(config_.BinPath, Folder() + vk::os::NativeRelativePath(L"fw\\image.bin"));
  EXPECT_TRUE(config_.AutoBurn);
  EXPECT_TRUE(config_.SerialNumberBurn);
  EXPECT_EQ(config_.HexConvert, 16);
  EXPECT_EQ(config_.RollingCode, 3);
  EXPECT_EQ(config_.StartNumber, L"00af");
  EXPECT_EQ(config_.Quantity, 2);
  const std::vector<DeviceEntry> expected = {{0x1111, 0x2222}, {0x7A3E, 0xFFFF}};
  EXPECT_EQ(config_.DeviceList, expected);
}

// An absent key and an empty one are treated alike: after the repair finds no ID either, the old
// one stays and no error is shown. The remaining keys are still read, as FWBurn shows.
TEST_F(LoadBurnConfigTest, VendorIdFoundNowhereKeepsPreviousValue) {
  for (const char* body : {"FWBurn=1\r\n", "VendorId=\r\nFWBurn=1\r\n"}) {
    config_.VendorId = L"0x1D6B";
    WriteIni(body);
    EXPECT_TRUE(Load().empty()) << body;
    EXPECT_EQ(config_.VendorId, L"0x1D6B") << body;
    EXPECT_TRUE(config_.FWBurn);
  }
}

}  // namespace
}  // namespace vk::app::test
