// Finding and opening the device: the configured pair, the alternative
// devices, the ROM-code fallback, and the serial-number record read back.
#include "station_core_fixture.h"

namespace vk::station::test {
namespace {

// Every test starts with a valid fw.bin in its folder, the name WriteIni gives by default. Tests
// still write their own INI file and plug their device before Start.
class StationConnection : public StationCoreTest {
 protected:
  void SetUp() override {
    StationCoreTest::SetUp();
    WriteBin(bench::BuildFirmware(SmallImage(0x0102)));
  }
  // The call runs through Invoke on the dialog's window and hands its result back through a
  // captured reference, so this relies on Invoke returning only after the lambda has run.
  int Find() {
    int r = 0;
    ui::Current().Invoke(Dlg(), [&] { r = dialog->FindConfiguredDevice(); });
    return r;
  }
  std::wstring ReadSerial() {
    std::wstring s;
    ui::Current().Invoke(Dlg(), [&] { s = dialog->ReadDeviceSerial(); });
    return s;
  }
};

// The same pair stands as the primary and as list entry 1, so neither lookup may report the
// ROM-code device: Find gives 0 although the dialog is connected.
TEST_F(StationConnection, RomCodePairIsNeverReportedAsTheConfiguredDeviceButStillOpened) {
  WriteIni({{"VendorId", "7A3E"}, {"DeviceId", "0069"}, {"Quantity", "1"}, {"VendorId*1", "7A3E"},
            {"DeviceId*1", "0069"}});
  PlugRomCode(bench::RomBinding::VendorPackage);
  Start();
  EXPECT_EQ(Find(), 0);
  // The arrival path finds it through its own test and opens it.
  EXPECT_EQ(dialog->Connected.load(), 1);
  EXPECT_EQ(dialog->RomCodeDevice.load(), 1);
  EXPECT_EQ(dialog->RomIdsSubstituted.load(), 0);
}

// The primary pair is WriteIni's default 1234/5678. Neither it nor entry 1 is plugged, so the
// search has to reach entry 2.
TEST_F(StationConnection, ListEntryPresentWhenThePrimaryPairIsAbsent) {
  WriteIni({{"Quantity", "2"}, {"VendorId*1", "1111"}, {"DeviceId*1", "2222"}, {"VendorId*2", "ABCD"},
            {"DeviceId*2", "0042"}});
  PlugNormal(0x0102, L"", 0xABCD, 0x0042);
  Start();
  EXPECT_NE(Find(), 0);
  EXPECT_EQ(dialog->CurrentVid.load(), 0xABCD);
  EXPECT_EQ(dialog->CurrentPid.load(), 0x0042);
  EXPECT_EQ(dialog->Connected.load(), 1);
  EXPECT_EQ(dialog->RomCodeDevice.load(), 0);
  EXPECT_EQ(Text(IdVid), L"ABCD");
  EXPECT_EQ(Text(IdPid), L"0042");
}

// Same entries and device as in the test before, but Quantity 1 ends the search before the entry
// that would match.
TEST_F(StationConnection, QuantityLimitsTheListEntriesLookedAt) {
  WriteIni({{"Quantity", "1"}, {"VendorId*1", "1111"}, {"DeviceId*1", "2222"}, {"VendorId*2", "ABCD"},
            {"DeviceId*2", "0042"}});
  PlugNormal(0x0102, L"", 0xABCD, 0x0042);
  Start();
  EXPECT_EQ(Find(), 0);
}

TEST_F(StationConnection, NormalDevicePresentAtStartUpIsOpenedUnderItsOwnIds) {
  WriteIni({});
  PlugNormal(0x0102, L"SN-9");
  Start();
  EXPECT_EQ(dialog->Connected.load(), 1);
  EXPECT_EQ(dialog->RomCodeDevice.load(), 0);
  EXPECT_EQ(dialog->ReadShared(dialog->DeviceSerial), L"SN-9");
  EXPECT_EQ(dialog->BinFileSize.load(), static_cast<std::int32_t>(std::filesystem::file_size(dir / "fw.bin")));
}

// The empty values replace WriteIni's defaults, and a device with unrelated ids is opened. The VID
// field then shows 0000, not the device's 4321.
TEST_F(StationConnection, EmptyIdsActAsWildcards) {
  WriteIni({{"VendorId", ""}, {"DeviceId", ""}});
  PlugNormal(0x0102, L"", 0x4321, 0x8765);
  Start();
  EXPECT_EQ(dialog->Connected.load(), 1);
  EXPECT_EQ(Text(IdVid), L"0000");
}

TEST_F(StationConnection, NothingToOpenLeavesTheDialogDisconnected) {
  WriteIni({});
  Start();
  EXPECT_EQ(dialog->Connected.load(), 0);
  EXPECT_EQ(dialog->RomIdsSubstituted.load(), 0);
  EXPECT_EQ(Text(IdStatus), L"Device not found");
}

// The INI file names a file that does not exist, although SetUp wrote fw.bin. Connecting must not
// depend on the image; its size stays 0.
TEST_F(StationConnection, MissingBinFileStillConnectsAndKeepsTheImageFields) {
  WriteIni({{"BurnfileName", "absent.bin"}});
  PlugNormal(0x0102);
  Start();
  EXPECT_EQ(dialog->Connected.load(), 1);
  EXPECT_EQ(dialog->BinFileSize.load(), 0);
  EXPECT_EQ(Text(IdImageVid), L"");
}

struct SerialCase {
  const char* name;
  // Raw bytes, length byte included, so that a case can hold a record BuildSerialRecord would not
  // produce.
  std::vector<std::uint8_t> record;  // written at 0x673
  std::wstring expected;
};

class StationSerialRead : public StationConnection, public ::testing::WithParamInterface<SerialCase> {};

TEST_P(StationSerialRead, RecordReadsBackAsText) {
  WriteIni({});
  const auto id = PlugNormal(0x0102);
  // Overwrites the record area of the image PlugNormal loaded, before Start, so the dialog never
  // sees the earlier bytes.
  ASSERT_TRUE(bench.LoadFlash(id, 0x673, GetParam().record));
  Start();
  EXPECT_EQ(ReadSerial(), GetParam().expected);
}

// All 200 data bytes (0xC8) are present, so the cut to 128 comes from the limit and not from
// running out of data.
std::vector<std::uint8_t> LongRecord() {
  // A length byte above the largest record: only 128 bytes are taken.
  std::vector<std::uint8_t> r(1 + 0xC8, 'Z');
  r[0] = 0xC8;
  return r;
}

// The name of each case becomes part of the test name, so it must be unique and hold only letters,
// digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, StationSerialRead,
    ::testing::Values(SerialCase{"Erased", {0xFF, 'A', 0}, L""}, SerialCase{"ZeroLength", {0x00, 'A', 0}, L""},
                      SerialCase{"Utf16", SerialRecordOf(L"ABC-0007"), L"ABC-0007"},
                      SerialCase{"SkipsZeroAndFF", {0x06, 'A', 0xFF, 'B', 0x00, 'C', 0x00}, L"ABC"},
                      SerialCase{"Bounded", LongRecord(), std::wstring(128, L'Z')}),
    [](const auto& tc) { return std::string(tc.param.name); });

// The device carries SN-5, so an empty result comes from the failed read and not from an empty
// record.
TEST_F(StationConnection, ReadFailureGivesAnEmptySerial) {
  WriteIni({});
  const auto id = PlugNormal(0x0102, L"SN-5");
  Start();
  ASSERT_TRUE(bench.Unplug(id));
  EXPECT_EQ(ReadSerial(), L"");
}

}  // namespace
}  // namespace vk::station::test
