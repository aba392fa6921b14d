// The burn job thread: the firmware burn job (BIN checks, the serial number
// embedded or carried over, the banner, the report, the advance of
// "StartNumber" after a success only) and the serial-number-only job.
#include <cstring>

#include "serial_test_util.h"
#include "station/serial_job_texts.h"
#include "station_jobs_fixture.h"

namespace vk::station::test {
namespace {

// These texts are compared whole with the notice window. The bank update cases also build their
// notes by appending to PassNote, so a changed wording here reaches them too.
const std::wstring PassTitle = L"File -> Flash completely.";
const std::wstring FailTitle = L"File -> Flash Fail.";
const std::wstring PassNote = L"Please re-plug the device to implement the function and perform the next update FW !!!";

// The BIN file has version 0x0200 and the device made by PlugPlain has 0x0102. What a test finds
// in the flash afterwards can therefore be traced to the image, to the device's old content or to
// the job.
class FirmwareJob : public StationJobsTest {
 protected:
  void SetUp() override {
    StationJobsTest::SetUp();
    WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  }
  // The flash is loaded before the device is plugged in, so the dialog sees the old serial number
  // at its first connection. An empty text leaves the record as the spec has it.
  bench::DeviceId PlugPlain(const std::wstring& serial) {
    bench::FirmwareSpec spec = PlainFirmware(0x0102, true);
    if (!serial.empty()) spec.serialRecord = SerialRecordOf(serial);
    const bench::DeviceId id = bench.AddDevice();
    // EXPECT is used because the ASSERT macros return without a value and can't stand in a
    // function that returns one.
    EXPECT_TRUE(bench.LoadFlash(id, 0, bench::BuildFirmware(spec)));
    EXPECT_TRUE(bench.Plug(id));
    return id;
  }
  // Builds the image again from the spec used in SetUp; the two specs must stay equal, or the
  // comparisons with the BIN file's bytes lose their meaning. The range must lie within the image,
  // as nothing checks it here.
  static std::vector<std::uint8_t> ImageBytes(std::uint32_t offset, std::uint32_t length) {
    const auto image = bench::BuildFirmware(PlainFirmware(0x0200, false));
    return {image.begin() + offset, image.begin() + offset + length};
  }
  // The serial number as the station reads it back: one character per record
  // byte other than 0x00 and 0xFF.
  std::wstring ReadDeviceSerialOf(bench::DeviceId id) {
    // The first byte counts the bytes that follow it. For ABC-0007 it is 18: of those 18 bytes,
    // the eight characters are kept and ten bytes of 0x00 or 0xFF are skipped. A length of 0x00 or
    // 0xFF gives an empty text, so the two can't be told apart by this method.
    const std::uint8_t length = Flash(id, SerialRecordAddress, 1)[0];
    std::wstring text;
    if (length == 0x00 || length == 0xFF) return text;
    for (std::uint8_t b : Flash(id, SerialRecordAddress + 1, length)) {
      if (b != 0x00 && b != 0xFF) text += static_cast<wchar_t>(b);
    }
    return text;
  }
  // The text only sets how many bytes are read: as many as its own record would take. Whether they
  // match is left to the caller.
  std::vector<std::uint8_t> RecordIn(bench::DeviceId id, const std::wstring& text) {
    return Flash(id, SerialRecordAddress, static_cast<std::uint32_t>(SerialRecordOf(text).size()));
  }
};

// Follows a whole successful run: the number is the prefix and the running part joined, ABC-0007,
// and the running part in the INI file moves on to 0008 with its leading zeros kept.
TEST_F(FirmwareJob, NewSerialIsEmbeddedAndStartNumberAdvancedAfterThePass) {
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "ABC-"}, {"StartNumber", "0007"}, {"RollingCode", "1"}});
  const auto id = PlugPlain(L"OLD-1");
  Start();
  ASSERT_EQ(dialog->Connected.load(), 1);
  RunJob();

  const auto record = RecordIn(id, L"ABC-0007");
  // Nineteen bytes are the length byte and the 18 bytes it counts.
  ASSERT_EQ(record.size(), 19u);
  EXPECT_EQ(record[0], 18);
  EXPECT_EQ(record, SerialRecordOf(L"ABC-0007"));
  EXPECT_EQ(Flash(id, 2, 1)[0], 0x5A);
  // Bit 0x20 of flash byte 0x14 has to be cleared along with the mark 0x5A in byte 2; a bank
  // update has to set both as well before its record counts as written.
  EXPECT_EQ(Flash(id, 0x14, 1)[0] & 0x20, 0);
  EXPECT_EQ(Text(IdResultBanner), L"PASS");
  EXPECT_TRUE(Visible(IdResultBanner));
  EXPECT_EQ(dialog->BannerPass.load(), 1);
  EXPECT_EQ(TipText(IdTipTitle), PassTitle);
  EXPECT_EQ(TipText(IdTipMessage), PassNote);
  EXPECT_TRUE(TipVisible());
  EXPECT_EQ(Text(IdSerial), L"ABC-0007");  // refreshed by the job's UWM_REFRESH
  EXPECT_EQ(IniValue(L"StartNumber"), L"0008");
  EXPECT_EQ(Starts("ProgressThread"), 1u);
  EXPECT_EQ(ui.StateOf(Dlg(), IdProgress)->RangeHigh, 2 * dialog->BinFileSize.load());
  EXPECT_FALSE(ResultFile().has_filename() && std::filesystem::exists(ResultFile()));  // visible: no file
}

// The image would otherwise replace the device's number. StartNumber is in the INI file just to
// show that a number carried over doesn't use one up.
TEST_F(FirmwareJob, SerialNumbersOffCarryTheDevicesNumberOver) {
  WriteIni({{"StartNumber", "0007"}});
  const auto id = PlugPlain(L"OLD-1");
  Start();
  RunJob();
  EXPECT_EQ(RecordIn(id, L"OLD-1"), SerialRecordOf(L"OLD-1"));
  EXPECT_EQ(Text(IdResultBanner), L"PASS");
  EXPECT_EQ(IniValue(L"StartNumber"), L"0007");
}

TEST_F(FirmwareJob, RomCodeDeviceBurnsTheImagesOwnBytes) {
  WriteIni({});
  const auto id = PlugPlain(L"OLD-1");
  Start();
  // The flag is set after Start because connecting sets it too. The device is really in normal
  // mode and holds OLD-1, so the image's bytes in the record area show that the job neither
  // carried that number over nor embedded a new one.
  dialog->RomCodeDevice.store(1);  // as after a connection to the ROM-code device
  RunJob();
  EXPECT_EQ(Text(IdResultBanner), L"PASS");
  EXPECT_EQ(Flash(id, SerialRecordAddress, 16), ImageBytes(SerialRecordAddress, 16));
}

// Without a prefix there is no number to embed: the record area and byte 2 stay as in the image.
// The running part is still counted on, from 0099 to 0100, with its width of four kept.
TEST_F(FirmwareJob, EmptySerialPrefixBurnsTheImageUnchangedAndStillAdvances) {
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", ""}, {"StartNumber", "0099"}, {"RollingCode", "1"}});
  const auto id = PlugPlain(L"OLD-1");
  Start();
  RunJob();
  EXPECT_EQ(Text(IdResultBanner), L"PASS");
  EXPECT_EQ(Flash(id, SerialRecordAddress, 16), ImageBytes(SerialRecordAddress, 16));
  EXPECT_EQ(Flash(id, 2, 1), ImageBytes(2, 1));
  EXPECT_EQ(IniValue(L"StartNumber"), L"0100");
}

// A bank update writes only the bank: the new record reaches the device only
// when the job writes it on its own, into an erased record area, and
// "StartNumber" advances only when the device holds it (or may hold part of
// it: the number is retired). With serial numbers on, the job passes only
// when the device then holds a serial number, the new one or a whole one of
// its own; otherwise it fails although the firmware burned, and says so.
const std::wstring NoSerialNote = L"Firmware burned, serial number not written !!! Give it one with the serial-number job.";

struct BankUpdateCase {
  const char* name;
  bool pass;
  // These are raw bytes, not a text, so a case can describe areas that hold no valid record, such
  // as a lone 0x00.
  std::vector<std::uint8_t> deviceRecord;  // the device's record area before the burn; empty: erased
  const char* startNumber;
  std::vector<std::uint32_t> stuck;  // flash cells that won't program
  // As read by ReadDeviceSerialOf, so it is empty both for an erased area and for a length byte of
  // 0.
  const wchar_t* serialAfter;
  const wchar_t* startNumberAfter;
  std::wstring shortNote;   // the notice window
  std::wstring detailPart;  // found in the result file's note
  // The outcome in the last ledger line: written, not written, or unknown when only part of the
  // record may have been programmed.
  const wchar_t* ledgerOutcome;
};

class FirmwareJobBankUpdate : public FirmwareJob, public ::testing::WithParamInterface<BankUpdateCase> {};

// Gives from up to, but not including, from + count. With SerialRecordAddress and 19 it covers
// each byte of the record of ABC-0007.
std::vector<std::uint32_t> Range(std::uint32_t from, std::uint32_t count) {
  std::vector<std::uint32_t> out;
  for (std::uint32_t i = 0; i < count; ++i) out.push_back(from + i);
  return out;
}

TEST_P(FirmwareJobBankUpdate, RecordAndStartNumber) {
  const BankUpdateCase& c = GetParam();
  bench::FirmwareSpec image;
  image.bank1.counter = 0x01;
  image.bank1.id = bench::MakeIdentity(DevVid, DevPid, 0x0200);
  image.bank2.counter = 0x02;
  image.bank2.id = bench::MakeIdentity(DevVid, DevPid, 0x0200);
  WriteBin(bench::BuildFirmware(image));

  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden" : "visible");
    std::filesystem::remove(dir / "SerialLedger.csv");
    WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "ABC-"}, {"StartNumber", c.startNumber},
              {"RollingCode", "1"}, {"HiddenDlg", hidden ? "1" : "0"}});
    bench::FirmwareSpec onDevice;
    onDevice.bank1.id = bench::MakeIdentity(DevVid, DevPid, 0x0102);
    onDevice.bank2.counter = 0xFF;
    onDevice.serialRecord = c.deviceRecord;
    const bench::DeviceId id = bench.AddDevice();
    ASSERT_TRUE(bench.LoadFlash(id, 0, bench::BuildFirmware(onDevice)));
    ASSERT_TRUE(bench.Plug(id));
    Start();
    ASSERT_EQ(dialog->Connected.load(), 1);
    if (!c.stuck.empty()) {
      bench::FaultPlan plan;
      plan.stuckAddresses = c.stuck;
      ASSERT_TRUE(bench.SetFaults(id, plan));
    }
    if (hidden) {
      ASSERT_TRUE(ui::Current().Invoke(Dlg(), [&] { dialog->StartJobThreads(); }));
      run->Wait();
      EXPECT_EQ(ResultValue(L"*RESULT"), c.pass ? L"PASS" : L"FAIL");
      EXPECT_NE(ResultValue(L"*NOTE").find(c.detailPart), std::wstring::npos) << ResultValue(L"*NOTE");
      if (!c.pass) {
        EXPECT_EQ(ResultValue(L"*NOTE").rfind(L"The firmware was burned", 0), 0u);
        EXPECT_NE(ResultValue(L"*NOTE").find(L"with the serial-number job (FWBurn=0, SerialNumberBurn=1)"),
                  std::wstring::npos);
        EXPECT_NE(ResultValue(L"*NOTE").find(std::wstring(L"\"StartNumber\" ") + (std::wstring(c.startNumberAfter) == L"0007"
                                                                                ? L"is unchanged."
                                                                                : L"advanced to 0008.")),
                  std::wstring::npos);
      }
    } else {
      RunJob();
      EXPECT_EQ(Text(IdResultBanner), c.pass ? L"PASS" : L"FAIL");
      EXPECT_EQ(TipText(IdTipMessage), c.shortNote);
      EXPECT_TRUE(FitsNoticeWindow(TipText(IdTipMessage))) << TipText(IdTipMessage);
    }
    EXPECT_EQ(Flash(id, 0x40000 + 0xFF0, 1)[0], 0x02);  // the firmware itself went to bank 2
    EXPECT_EQ(ReadDeviceSerialOf(id), c.serialAfter);
    EXPECT_EQ(IniValue(L"StartNumber"), c.startNumberAfter);
    const auto lines = LedgerLines(dir);
    ASSERT_EQ(lines.size(), 3u);  // header, pending, outcome
    EXPECT_EQ(lines[1][1], L"ABC-" + std::wstring(c.startNumber, c.startNumber + std::strlen(c.startNumber)));
    EXPECT_EQ(lines[1][5], L"pending");
    EXPECT_EQ(lines[2][5], c.ledgerOutcome);
    if (std::wstring(c.ledgerOutcome) == L"written") {
      EXPECT_EQ(Flash(id, 2, 1)[0], 0x5A);
      EXPECT_EQ(Flash(id, 0x14, 1)[0] & 0x20, 0);
    }
    run.reset();
    dialog.reset();
    ASSERT_TRUE(bench.Unplug(id));
    devlib::ResetLibraryStateForTest();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareJobBankUpdate,
    ::testing::Values(
        BankUpdateCase{"ErasedRecordIsWrittenAndAdvances", true, {}, "0007", {}, L"ABC-0007", L"0008", PassNote,
                       PassNote, L"written"},
        BankUpdateCase{"ExistingRecordIsKeptWithoutAdvance", true, SerialRecordOf(L"OLD-1"), "0007", {}, L"OLD-1",
                       L"0007", PassNote + L" Old serial number kept.",
                       L"The serial number ABC-0007 was not written: the device keeps its serial number OLD-1, which a "
                       L"bank update cannot replace. \"StartNumber\" is unchanged.",
                       L"not written"},
        // Its bits would let the lower number be programmed over it: still kept.
        BankUpdateCase{"HigherNumberOfTheSamePrefixIsKept", true, SerialRecordOf(L"ABC-0007"), "0006", {}, L"ABC-0007",
                       L"0006", PassNote + L" Old serial number kept.",
                       L"The serial number ABC-0006 was not written: the device keeps its serial number ABC-0007",
                       L"not written"},
        // The device ends without any serial number: FAIL, firmware burned.
        BankUpdateCase{"EmptyRecordFailsAndSaysTheFirmwareBurned", false, {0x00}, "0007", {}, L"", L"0007",
                       NoSerialNote,
                       L"the device keeps its empty serial record (length byte 0), which a bank update cannot replace",
                       L"not written"},
        BankUpdateCase{"AreaWithBytesAfterAnErasedLengthByteFails", false, {0xFF, 0x12, 0x34}, "0007", {}, L"", L"0007",
                       NoSerialNote, L"the device's serial record area is not erased, and a bank update cannot erase it",
                       L"not written"},
        BankUpdateCase{"RecordThatDoesNotProgramFails", false, {}, "0007", Range(SerialRecordAddress, 19), L"",
                       L"0007", NoSerialNote,
                       L"(the record did not read back as written). "
                       L"\"StartNumber\" is unchanged.",
                       L"not written"},
        // Part of the number may be on the device: retired, "StartNumber" moves past it.
        BankUpdateCase{"PartOfTheRecordWrittenIsRetiredAndStartNumberMovesOn", false, {}, "0007", {SerialRecordAddress},
                       L"", L"0008", L"Firmware burned, SN ABC-0007 retired !!! Give it one with the serial-number job.",
                       L"so it is retired: re-plug the device",
                       L"unknown"},
        BankUpdateCase{"FlagsByteThatStaysSetFails", false, {}, "0007", {0x14}, L"", L"0007", NoSerialNote,
                       L"(flash byte 0x14 did not take its value)", L"not written"},
        BankUpdateCase{"MarkByteThatStaysErasedFails", false, {}, "0007", {2}, L"", L"0007", NoSerialNote,
                       L"(flash byte 2 did not take the mark)", L"not written"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// A device pulled at 10 % of a bank update holds no part of its number (the
// record is written only after the bank): the ledger says "not written", the
// number stays free and the next device gets it, with no refusal.
TEST_F(FirmwareJob, AnUnplugDuringABankUpdateLeavesTheNumberForTheNextDevice) {
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "ABC-"}, {"StartNumber", "0007"}, {"RollingCode", "1"},
            {"HiddenDlg", "1"}});
  bench::FirmwareSpec onDevice;
  onDevice.bank1.id = bench::MakeIdentity(DevVid, DevPid, 0x0102);
  onDevice.bank2.counter = 0xFF;
  auto plugFresh = [&] {
    const bench::DeviceId id = bench.AddDevice();
    EXPECT_TRUE(bench.LoadFlash(id, 0, bench::BuildFirmware(onDevice)));
    EXPECT_TRUE(bench.Plug(id));
    return id;
  };
  auto runJob = [&](bench::DeviceId id, const bench::FaultPlan& plan) -> std::uint32_t {
    Start();
    EXPECT_EQ(dialog->Connected.load(), 1);
    EXPECT_TRUE(bench.SetFaults(id, plan));
    EXPECT_TRUE(ui::Current().Invoke(Dlg(), [&] { dialog->StartJobThreads(); }));
    run->Wait();
    const std::uint32_t transfers = bench.Status(id)->transfers;
    run.reset();
    dialog.reset();
    bench.ClearFaults(id);
    bench.Unplug(id);
    devlib::ResetLibraryStateForTest();
    return transfers;
  };
  // A clean job on a device like it tells where 10 % of the burn lies.
  const std::uint32_t transfers = runJob(plugFresh(), {});
  ASSERT_EQ(ResultValue(L"*RESULT"), L"PASS");
  ASSERT_GT(transfers, 100u);
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "ABC-"}, {"StartNumber", "0007"}, {"RollingCode", "1"},
            {"HiddenDlg", "1"}});
  std::filesystem::remove(dir / "SerialLedger.csv");

  const bench::DeviceId first = plugFresh();
  bench::FaultPlan plan;
  plan.unplugAtTransfer = transfers / 10;
  runJob(first, plan);
  EXPECT_EQ(ResultValue(L"*RESULT"), L"FAIL");
  EXPECT_EQ(IniValue(L"StartNumber"), L"0007");
  auto lines = LedgerLines(dir);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[2][1], L"ABC-0007");
  EXPECT_EQ(lines[2][5], L"not written");
  EXPECT_EQ(ReadDeviceSerialOf(first), L"");

  const bench::DeviceId second = plugFresh();
  runJob(second, {});
  EXPECT_EQ(ResultValue(L"*RESULT"), L"PASS") << ResultValue(L"*NOTE");
  EXPECT_EQ(ReadDeviceSerialOf(second), L"ABC-0007");
  EXPECT_EQ(IniValue(L"StartNumber"), L"0008");
}

// A failed job doesn't always leave StartNumber alone, so the value expected afterwards belongs to
// the case.
struct FailCase {
  const char* name;
  const char* binName;        // BurnfileName
  // Writes a file of no bytes under binName, which tells a file that exists but is useless from
  // one that is missing.
  bool emptyBin;
  bool stuckCell;             // a flash cell of the code that won't program
  const wchar_t* note;
  const wchar_t* startNumberAfter;  // advanced only when the device holds the number
};

class FirmwareJobFailure : public FirmwareJob, public ::testing::WithParamInterface<FailCase> {};

TEST_P(FirmwareJobFailure, FailShowsFailKeepsSerialAndStartNumber) {
  const FailCase& c = GetParam();
  WriteIni({{"BurnfileName", c.binName}, {"SerialNumberBurn", "1"}, {"SerialNumber", "ABC-"},
            {"StartNumber", "0007"}, {"RollingCode", "1"}});
  if (c.emptyBin) WriteBin({}, c.binName);
  const auto id = PlugPlain(L"OLD-1");
  Start();
  // The cell is outside what the early BIN checks look at: the burn goes ahead, and the fault
  // shows only when the flash is compared with the file.
  if (c.stuckCell) {
    bench::FaultPlan plan;
    plan.stuckAddresses = {0x1000};
    ASSERT_TRUE(bench.SetFaults(id, plan));
  }
  RunJob();
  EXPECT_EQ(Text(IdResultBanner), L"FAIL");
  EXPECT_TRUE(Visible(IdResultBanner));
  EXPECT_EQ(dialog->BannerPass.load(), 0);
  EXPECT_EQ(TipText(IdTipTitle), FailTitle);
  EXPECT_EQ(TipText(IdTipMessage), c.note);
  EXPECT_EQ(IniValue(L"StartNumber"), c.startNumberAfter);
  // The field keeps the number read at the connection. This holds for CompareFails too, where the
  // flash already has the new one.
  EXPECT_EQ(Text(IdSerial), L"OLD-1");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FirmwareJobFailure,
    ::testing::Values(FailCase{"BinMissing", "nothere.bin", false, false, L"BIN file is not Exist", L"0007"},
                      FailCase{"BinNameEmpty", "", false, false, L"BIN file is not Exist", L"0007"},
                      FailCase{"BinEmpty", "empty.bin", true, false, L"BIN file is invalid", L"0007"},
                      // The plain image put the record on the device before the compare failed.
                      FailCase{"CompareFails", "fw.bin", false, true, L"[Reason for failure] : Compare flash.",
                               L"0008"}),
    [](const auto& tc) { return std::string(tc.param.name); });

// Sixty characters and the four of 0007 make 64, one more than allowed. The flash is compared with
// a copy taken before Start, to show that the refusal comes before anything is erased or written.
TEST_F(FirmwareJob, SerialTextOverSixtyThreeCharactersIsRefusedBeforeBurning) {
  const std::string prefix(60, 'S');
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", prefix}, {"StartNumber", "0007"}});  // 64 characters
  const auto id = PlugPlain(L"OLD-1");
  const auto before = Flash(id, 0, 0x4000);
  Start();
  RunJob();
  EXPECT_EQ(Text(IdResultBanner), L"FAIL");
  EXPECT_NE(TipText(IdTipMessage).find(L"longer than 63 characters"), std::wstring::npos) << TipText(IdTipMessage);
  EXPECT_TRUE(FitsNoticeWindow(TipText(IdTipMessage))) << TipText(IdTipMessage);
  EXPECT_EQ(Flash(id, 0, 0x4000), before);
  EXPECT_EQ(IniValue(L"StartNumber"), L"0007");
}

// The same INI values lead to opposite results, depending on FWBurn alone. The ledger isn't
// cleared between the rounds, so the refusal in the first must leave the number free for the
// second to burn.
TEST_F(FirmwareJob, StartNumberWithoutASuccessorIsRefusedBeforeTheFirmwareJobBurnsIt) {
  // 2147483647 + 1 leaves the signed 32-bit range: the next firmware run (in
  // this process or the next) would burn the same number again. The
  // serial-number job never advances "StartNumber", so it burns the number once.
  for (const char* fwBurn : {"1", "0"}) {
    SCOPED_TRACE(fwBurn);
    const bool firmware = std::string(fwBurn) == "1";
    WriteIni({{"FWBurn", fwBurn}, {"SerialNumberBurn", "1"}, {"SerialNumber", "A-"}, {"StartNumber", "2147483647"},
              {"RollingCode", "1"}});
    const auto id = firmware ? PlugPlain(L"") : PlugNormal();  // the latter with an erased record area
    const auto before = Flash(id, 0, 0x4000);
    Start();
    RunJob();
    EXPECT_EQ(Text(IdResultBanner), firmware ? L"FAIL" : L"PASS");
    if (firmware) {
      EXPECT_EQ(TipText(IdTipTitle), FailTitle);
      EXPECT_NE(TipText(IdTipMessage).find(L"StartNumber"), std::wstring::npos) << TipText(IdTipMessage);
      EXPECT_TRUE(FitsNoticeWindow(TipText(IdTipMessage))) << TipText(IdTipMessage);
      EXPECT_EQ(Flash(id, 0, 0x4000), before);
    } else {
      EXPECT_EQ(ReadDeviceSerialOf(id), L"A-2147483647");
    }
    // Unchanged in both rounds for different reasons: the firmware job refused the number, and the
    // serial-number job burned it without advancing.
    EXPECT_EQ(IniValue(L"StartNumber"), L"2147483647");
    run.reset();
    dialog.reset();
    ASSERT_TRUE(bench.Unplug(id));
    devlib::ResetLibraryStateForTest();
  }
}

// The result file has to carry the same texts that the notice window shows in visible mode, for a
// pass as well as for a job that fails before it burns.
TEST_F(FirmwareJob, HiddenModeRecordsTheOutcomeAndCloses) {
  for (bool missing : {false, true}) {
    SCOPED_TRACE(missing ? "missing BIN" : "pass");
    WriteIni({{"HiddenDlg", "1"}, {"BurnfileName", missing ? "nothere.bin" : "fw.bin"}});
    if (!dialog) PlugPlain(L"");
    Start();
    ASSERT_EQ(dialog->Connected.load(), 1);
    ASSERT_TRUE(ui::Current().Invoke(Dlg(), [&] { dialog->StartJobThreads(); }));
    run->Wait();  // the job posts WM_CLOSE
    EXPECT_EQ(ResultValue(L"*RESULT"), missing ? L"FAIL" : L"PASS");
    EXPECT_EQ(ResultValue(L"*NOTE"), missing ? L"BIN file is not Exist" : PassNote);
    run.reset();
    dialog.reset();
    devlib::ResetLibraryStateForTest();
  }
}

// ---- the serial-number-only job ----

// An erased record area (129 bytes) with one programmed byte at `at`.
std::vector<std::uint8_t> AreaWithByteAt(std::size_t at) {
  std::vector<std::uint8_t> area(129, 0xFF);
  area[at] = 0x00;
  return area;
}

struct SerialCase {
  const char* name;
  const char* prefix;
  std::vector<std::uint8_t> record;  // in the device before; empty: erased
  // 1 for PASS and 0 for FAIL, compared directly with BannerPass.
  int result;
  // Left empty for the text that is too long; the test then looks for a part of the note instead
  // of the whole.
  std::wstring note;
};

// TEST_F cases use this fixture beside the TEST_P one. They have no parameter, so SetUp and the
// helpers must not call GetParam.
class SerialJob : public StationJobsTest, public ::testing::WithParamInterface<SerialCase> {
 protected:
  void SetUp() override {
    StationJobsTest::SetUp();
    WriteBin(bench::BuildFirmware(SmallImage(0x0200)));
  }
  // The record goes into the flash as given, so {0x00} makes a record with length 0, while an
  // empty vector leaves the area erased.
  bench::DeviceId PlugWith(const std::vector<std::uint8_t>& record) {
    bench::FirmwareSpec spec = SmallFirmware(0x0102);
    spec.serialRecord = record;
    const bench::DeviceId id = bench.AddDevice();
    EXPECT_TRUE(bench.LoadFlash(id, 0, bench::BuildFirmware(spec)));
    EXPECT_TRUE(bench.Plug(id));
    return id;
  }
};

TEST_P(SerialJob, Outcome) {
  const SerialCase& c = GetParam();
  WriteIni({{"FWBurn", "0"}, {"SerialNumberBurn", "1"}, {"SerialNumber", c.prefix}, {"StartNumber", "0007"},
            {"RollingCode", "1"}});
  const auto id = PlugWith(c.record);
  // The copy covers bytes 2 and 0x14 as well, so one snapshot serves both branches: single bytes
  // after a pass, the whole range after a refusal.
  const auto before = Flash(id, 0, 0x1000);
  Start();
  RunJob();
  EXPECT_EQ(Starts("ProgressThread"), 0u);
  EXPECT_EQ(Text(IdResultBanner), c.result == 1 ? L"PASS" : L"FAIL");
  EXPECT_EQ(dialog->BannerPass.load(), c.result);
  EXPECT_EQ(TipText(IdTipTitle), c.result == 1 ? PassTitle : FailTitle);
  if (c.note.empty()) {
    EXPECT_NE(TipText(IdTipMessage).find(L"longer than 63 characters"), std::wstring::npos) << TipText(IdTipMessage);
  } else {
    EXPECT_EQ(TipText(IdTipMessage), c.note);
  }
  const auto after = Flash(id, 0, 0x1000);
  if (c.result == 1) {
    const auto record = SerialRecordOf(std::wstring(c.prefix, c.prefix + std::strlen(c.prefix)) + L"0007");
    EXPECT_EQ(Flash(id, SerialRecordAddress, static_cast<std::uint32_t>(record.size())), record);
    // Programming flash can only clear bits, so without an erase the result is the old byte AND
    // the new one.
    EXPECT_EQ(after[2], before[2] & before[0x14]);  // the byte of 0x14 programmed over address 2
    // 0xDF is the complement of 0x20: a byte of 0xFF would become 0xDF, and the other seven bits
    // keep their value.
    EXPECT_EQ(after[0x14], before[0x14] & 0xDF);
    EXPECT_EQ(Text(IdSerial), L"ABC-0007");
    // The serial-number job never advances "StartNumber"; the ledger keeps
    // the next device from getting the same number.
    EXPECT_EQ(IniValue(L"StartNumber"), L"0007");
  } else {
    // A refused device keeps its flash as it was.
    EXPECT_EQ(after, before);
    EXPECT_EQ(IniValue(L"StartNumber"), L"0007");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialJob,
    ::testing::Values(SerialCase{"Writes", "ABC-", {}, 1, SerialDoneText},
                      SerialCase{"NullPrefix", "", {}, 0, SerialNullText},
                      SerialCase{"RecordExists", "ABC-", SerialRecordOf(L"OLD-12"), 0, SerialExistsText},
                      SerialCase{"ZeroLengthByteCountsAsRecord", "ABC-", {0x00}, 0, SerialExistsText},
                      // ABC-0007 takes 19 bytes: only those cells must be erased.
                      SerialCase{"ByteJustPastTheRecord", "ABC-", AreaWithByteAt(19), 1, SerialDoneText},
                      SerialCase{"ByteAtTheAreaEnd", "ABC-", AreaWithByteAt(128), 1, SerialDoneText},
                      SerialCase{"ByteInTheRecordsLastCell", "ABC-", AreaWithByteAt(18), 0,
                                 L"Fail to burn serial number, the serial number area in flash is not empty !!!"},
                      SerialCase{"TooLong", "SSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSSS", {}, 0, L""}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(SerialJob, RomCodeDeviceFailsAtOnceWithoutTouchingTheDevice) {
  WriteIni({{"FWBurn", "0"}, {"SerialNumberBurn", "1"}, {"SerialNumber", "ABC-"}, {"StartNumber", "0007"}});
  const auto id = PlugRomCode(bench::RomBinding::VendorPackage);
  Start();
  ASSERT_EQ(dialog->RomCodeDevice.load(), 1);
  // Taken after Start, because connecting may cause transfers of its own. An equal count after the
  // job shows that it sent nothing to the device, not even a read.
  const auto transfers = bench.Status(id)->transfers;
  RunJob();
  EXPECT_EQ(Text(IdResultBanner), L"FAIL");
  EXPECT_EQ(TipText(IdTipMessage), SerialFailText);
  EXPECT_EQ(bench.Status(id)->transfers, transfers);
}

// Both jobs run on one connection with StartNumber still at 0007. The second must find the record
// the first has just written, so it has to look at the flash again and not rely on what was read
// when the device connected.
TEST_F(SerialJob, SecondJobOnTheSameDeviceFindsTheRecord) {
  WriteIni({{"FWBurn", "0"}, {"SerialNumberBurn", "1"}, {"SerialNumber", "ABC-"}, {"StartNumber", "0007"},
            {"RollingCode", "1"}});
  PlugWith({});
  Start();
  RunJob();
  EXPECT_EQ(TipText(IdTipMessage), SerialDoneText);
  RunJob();
  EXPECT_EQ(TipText(IdTipMessage), SerialExistsText);
  EXPECT_EQ(Text(IdResultBanner), L"FAIL");
  EXPECT_EQ(IniValue(L"StartNumber"), L"0007");  // unchanged by both
}

}  // namespace
}  // namespace vk::station::test
