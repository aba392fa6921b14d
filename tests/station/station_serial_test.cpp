// Serial numbers across devices, runs and faults: the ledger and its
// refusals, "StartNumber" that must be storable before a number is burned,
// the carry-over that must not erase a number it could not read, reads that
// must agree before they decide, and what the device holds after the job
// deciding the result, the ledger and "StartNumber".
#include <cstring>
#include <filesystem>
#include <regex>

#include "serial_test_util.h"
#include "station/serial_job_texts.h"
#include "station/serial_ledger.h"
#include "station_jobs_fixture.h"
#include "unwritable_file.h"

namespace vk::station::test {
namespace {

// The cases of NoticeWindowMeasure append to this text, to find how much more the notice window
// can take after it.
const std::wstring PassNote = L"Please re-plug the device to implement the function and perform the next update FW !!!";

// An empty part is found in any text, so a case with an empty part would prove nothing here. The
// tables leave a part empty only where the check is skipped.
bool Contains(const std::wstring& text, const std::wstring& part) { return text.find(part) != std::wstring::npos; }

// Runs one job after another on bench devices that share an INI file and a ledger in the test
// folder. The helpers that take `hidden` must get the value written as "HiddenDlg": it selects
// both how the job is started and where its verdict is read.
class SerialStation : public StationJobsTest {
 protected:
  std::filesystem::path Ledger() const { return dir / "SerialLedger.csv"; }
  // Binary mode keeps the "\r\n" line ends as given, so LedgerText can later be compared with the
  // same string byte for byte. Any earlier content is replaced.
  void WriteLedger(const std::string& text) {
    std::ofstream out(Ledger(), std::ios::binary);
    out << text;
  }
  // A ledger that does not exist reads as an empty string, since the stream then yields no
  // characters.
  std::string LedgerText() const {
    std::ifstream in(Ledger(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // A plain firmware from address 0 (its sector 0 holds code), with a record.
  bench::DeviceId PlugPlain(const std::wstring& serial) {
    bench::FirmwareSpec spec = PlainFirmware(0x0102, true);
    // An empty `serial` leaves the record field of the specification as PlainFirmware set it.
    if (!serial.empty()) spec.serialRecord = SerialRecordOf(serial);
    const bench::DeviceId id = bench.AddDevice();
    // EXPECT is needed here: the ASSERT macros return without a value, which does not compile in a
    // function that returns a device.
    EXPECT_TRUE(bench.LoadFlash(id, 0, bench::BuildFirmware(spec)));
    EXPECT_TRUE(bench.Plug(id));
    return id;
  }
  // A device with FAT banks: bank 1 current, bank 2 erased, record area erased.
  bench::DeviceId PlugFat() { return PlugNormal(0x0102); }

  // Runs the started dialog's job; hidden mode waits for the dialog's end.
  void RunAs(bool hidden) {
    // The hidden branch calls StartJobThreads itself and does not wait for a timer to do it. A
    // failed ASSERT leaves only this helper, so the calling test goes on and fails at its own
    // checks.
    if (hidden) {
      ASSERT_TRUE(ui::Current().Invoke(Dlg(), [&] { dialog->StartJobThreads(); }));
      run->Wait();
    } else {
      RunJob();
    }
  }
  // A hidden run leaves its verdict in the result file, which can still be read after the dialog
  // has ended. A visible run is read from the banner, so this call must come before Finish
  // destroys the dialog.
  std::wstring Verdict(bool hidden) { return hidden ? ResultValue(L"*RESULT") : Text(IdResultBanner); }
  std::wstring Note(bool hidden) { return hidden ? ResultValue(L"*NOTE") : TipText(IdTipMessage); }
  // Closes the dialog and takes the device off the bus.
  void Finish(bench::DeviceId id) {
    // The device stays on the bench after it is unplugged. Tests can therefore still read its
    // flash with Holds after this call, or plug the same device in again for another run.
    run.reset();
    dialog.reset();
    bench.Unplug(id);
    devlib::ResetLibraryStateForTest();
  }
  // An erased record area decodes to an empty string. Unlike Holds, this also tells "no number at
  // all" from "some other number".
  std::wstring SerialOf(bench::DeviceId id) {
    const auto area = Flash(id, SerialRecordAddress, SerialRecordAreaBytes);
    return DecodeSerialRecord(area);
  }
  // Compares the encoded bytes and not the decoded text, so a damaged record does not count as
  // held. Only the length of the expected record is compared; the rest of the area is not looked
  // at.
  bool Holds(bench::DeviceId id, const std::wstring& serial) {
    const auto record = SerialRecordOf(serial);
    return Flash(id, SerialRecordAddress, static_cast<std::uint32_t>(record.size())) == record;
  }
};

// Both limits are tested: the pass note with one short sentence still fits, with a full sentence
// it does not. Explicit line breaks count too, so three short lines are refused, while line breaks
// at the very end do not add lines.
TEST(NoticeWindowMeasure, TwoLinesOfTheControlHoldThePassNoteButNotAFullSentenceMore) {
  EXPECT_TRUE(FitsNoticeWindow(PassNote));
  EXPECT_TRUE(FitsNoticeWindow(PassNote + L" Old serial number kept."));
  EXPECT_FALSE(FitsNoticeWindow(PassNote + L" The serial number ABC-0007 was not written: the device keeps its "
                                           L"serial number OLD-1, which a bank update cannot replace."));
  EXPECT_FALSE(FitsNoticeWindow(L"line one\r\nline two\r\nline three"));
  EXPECT_TRUE(FitsNoticeWindow(L"Burn serial number -> Flash completely.\n\n"));
}

// ---- the ledger file ----

TEST(SerialLedgerFile, TheLastWordOnANumberDecides) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("vk_ledger_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);
  const std::wstring path = (folder / "SerialLedger.csv").wstring();
  const std::string header = "Time,Serial number,Device path,Firmware version,Job,Outcome\r\n";
  auto line = [](const char* serial, const char* outcome) {
    return std::string("2024-01-01T00:00:00Z,") + serial + ",p,0102,firmware," + outcome + "\r\n";
  };
  struct Case {
    const char* name;
    std::string body;
    LedgerState state;
  };
  const Case cases[] = {
      {"pending alone: the job did not end", line("VK-0007", "pending"), LedgerState::Unknown},
      {"written", line("VK-0007", "pending") + line("VK-0007", "written"), LedgerState::Written},
      {"not written: free again", line("VK-0007", "pending") + line("VK-0007", "not written"), LedgerState::Free},
      {"unknown", line("VK-0007", "pending") + line("VK-0007", "unknown"), LedgerState::Unknown},
      {"written stays written", line("VK-0007", "written") + line("VK-0007", "pending") +
                                    line("VK-0007", "not written"),
       LedgerState::Written},
      {"letters in either case", line("vk-0007", "pending") + line("vk-0007", "written"), LedgerState::Written},
      {"other numbers do not count", line("VK-0008", "pending") + line("VK-00070", "written"), LedgerState::Free},
      {"a line cut short", line("VK-0007", "pending").substr(0, 36), LedgerState::Unknown},
      {"a quoted number",
       "2024-01-01T00:00:00Z,\"VK,7\",p,v,firmware,pending\r\n2024-01-01T00:00:00Z,\"VK,7\",p,v,firmware,written\r\n",
       LedgerState::Written},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = header + c.body;
    ASSERT_TRUE(os::WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end())));
    EXPECT_EQ(LookUpSerial(path, std::string(c.name) == "a quoted number" ? L"VK,7" : L"VK-0007"), c.state);
  }
  std::filesystem::remove(path);
  EXPECT_EQ(LookUpSerial(path, L"VK-0007"), LedgerState::Free);
  std::filesystem::remove_all(folder);
}

TEST_F(SerialStation, APassWritesThePendingLineAndItsOutcomeWithTheDevicesDetails) {
  WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"}, {"RollingCode", "1"}});
  PlugPlain(L"");
  Start();
  const std::wstring version = dialog->ReadShared(dialog->FwVersionText);
  RunJob();
  ASSERT_EQ(Text(IdResultBanner), L"PASS");
  const auto lines = LedgerLines(dir);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], SerialLedgerHeader());
  for (std::size_t i = 1; i < 3; ++i) {
    // The firmware version after the burn came as a column at the end, then the note.
    ASSERT_EQ(lines[i].size(), 8u);
    EXPECT_TRUE(std::regex_match(os::ToUtf8(lines[i][0]), std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
        << os::ToUtf8(lines[i][0]);
    EXPECT_EQ(lines[i][1], L"VK-0007");
    EXPECT_FALSE(lines[i][2].empty());
    EXPECT_EQ(lines[i][3], version);
    EXPECT_EQ(lines[i][4], L"firmware");
  }
  EXPECT_FALSE(version.empty());
  EXPECT_EQ(lines[1][5], L"pending");
  EXPECT_EQ(lines[2][5], L"written");
  EXPECT_EQ(lines[0][6], L"Firmware version after");
  EXPECT_EQ(lines[1][6], L"");
  EXPECT_EQ(lines[2][6], L"0200");
  EXPECT_NE(version, L"0200");
}

// ---- refusals by the ledger ----

struct LedgerCase {
  const char* name;
  const char* fwBurn;
  const char* rollingCode;
  const char* outcomes;   // ledger lines for VK-0007, by outcome, ';' between
  bool refused;
  std::wstring shortPart;   // in the notice window
  std::wstring detailPart;  // in the result file
  const wchar_t* burned = L"VK-0007";  // the number a job that is not refused burns
};

class SerialLedgerRefusal : public SerialStation, public ::testing::WithParamInterface<LedgerCase> {};

TEST_P(SerialLedgerRefusal, ANumberThatMayBeOnADeviceIsRefusedOrPassedOver) {
  const LedgerCase& c = GetParam();
  const bool firmware = std::string(c.fwBurn) == "1";
  WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden" : "visible");
    std::string ledger = "Time,Serial number,Device path,Firmware version,Job,Outcome\r\n";
    for (const char* p = c.outcomes; *p != 0;) {
      const char* end = std::strchr(p, ';');
      const std::string outcome = end ? std::string(p, end) : std::string(p);
      ledger += "2024-01-01T00:00:00Z,VK-0007,\\\\?\\usb#1,0102,firmware," + outcome + "\r\n";
      p = end ? end + 1 : p + outcome.size();
    }
    WriteLedger(ledger);
    WriteIni({{"FWBurn", c.fwBurn}, {"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"},
              {"RollingCode", c.rollingCode}, {"HiddenDlg", hidden ? "1" : "0"}});
    const auto id = firmware ? PlugPlain(L"") : PlugFat();
    const auto before = Flash(id, 0, 0x4000);
    Start();
    RunAs(hidden);
    EXPECT_EQ(Verdict(hidden), c.refused ? L"FAIL" : L"PASS");
    if (c.refused) {
      EXPECT_EQ(Flash(id, 0, 0x4000), before);
      EXPECT_EQ(LedgerText(), ledger);  // a refusal adds nothing
      EXPECT_TRUE(Contains(Note(hidden), hidden ? c.detailPart : c.shortPart)) << Note(hidden);
      EXPECT_TRUE(Contains(Note(hidden), L"VK-0007")) << Note(hidden);
    } else {
      EXPECT_TRUE(Holds(id, c.burned));
      const auto lines = LedgerLines(dir);
      ASSERT_GE(lines.size(), 2u);
      EXPECT_EQ(lines.back()[1], c.burned);
      EXPECT_EQ(lines.back()[5], L"written");
      if (hidden && !c.detailPart.empty()) {
        EXPECT_TRUE(Contains(Note(hidden), c.detailPart)) << Note(hidden);
      }
    }
    if (!hidden) {
      EXPECT_TRUE(FitsNoticeWindow(Note(false))) << Note(false);
    }
    // The firmware job moves "StartNumber" past the number it burned (and any it passed over).
    const std::wstring after = !firmware || c.refused ? L"0007" : std::wstring(c.burned) == L"VK-0007" ? L"0008" : L"0009";
    EXPECT_EQ(IniValue(L"StartNumber"), after);
    Finish(id);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SerialLedgerRefusal,
    ::testing::Values(
        LedgerCase{"FirmwareJobWritten", "1", "1", "pending;written", true, L"was burned before. Set a new \"StartNumber\"",
                   L"is already on a device"},
        LedgerCase{"FirmwareJobRollingCodeZero", "1", "0", "pending;written", true, L"\"RollingCode\" is 0",
                   L"\"RollingCode\" is 0, so \"StartNumber\" does not advance"},
        // A number another job holds pending (running in another process, or
        // cut off) or retired as unknown: the firmware job moves on to the next.
        LedgerCase{"FirmwareJobPassesOverAPendingNumber", "1", "1", "pending", false, L"",
                   L"Passed over VK-0007: the serial ledger holds it back", L"VK-0008"},
        LedgerCase{"FirmwareJobPassesOverAnUnknownNumber", "1", "1", "pending;unknown", false, L"",
                   L"Passed over VK-0007", L"VK-0008"},
        LedgerCase{"FirmwareJobRollingCodeZeroCannotPassOver", "1", "0", "pending;unknown", true, L"may be on a device",
                   L"may be on a device already"},
        LedgerCase{"FirmwareJobNotWrittenIsFree", "1", "1", "pending;not written", false, L"", L""},
        LedgerCase{"SerialJobWritten", "0", "1", "pending;written", true, L"Set a new \"StartNumber\"",
                   L"is already on a device"},
        LedgerCase{"SerialJobCrashedMidJob", "0", "1", "pending", true, L"may be on a device",
                   L"its last job did not end"},
        LedgerCase{"SerialJobNotWrittenIsFree", "0", "1", "pending;not written", false, L"", L""}),
    [](const auto& tc) { return std::string(tc.param.name); });

TEST_F(SerialStation, ADamagedLedgerStopsBothJobsBeforeBurningAndNamesItsLine) {
  WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  const std::string ledger =
      "Time,Serial number,Device path,Firmware version,Job,Outcome\r\n"
      "2024-01-01T00:00:00Z,VK-0005,p,0102,firmware,pending\r\n"
      "2024-01-01T00:00:00Z,VK-0005,p,0102,firmware,burned\r\n";
  for (const char* fwBurn : {"1", "0"}) {
    for (bool hidden : {false, true}) {
      SCOPED_TRACE(std::string(fwBurn) + (hidden ? " hidden" : " visible"));
      WriteLedger(ledger);
      WriteIni({{"FWBurn", fwBurn}, {"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"},
                {"RollingCode", "1"}, {"HiddenDlg", hidden ? "1" : "0"}});
      const auto id = std::string(fwBurn) == "1" ? PlugPlain(L"") : PlugFat();
      const auto before = Flash(id, 0, 0x4000);
      Start();
      RunAs(hidden);
      EXPECT_EQ(Verdict(hidden), L"FAIL");
      EXPECT_EQ(Flash(id, 0, 0x4000), before);
      EXPECT_EQ(LedgerText(), ledger);
      EXPECT_EQ(IniValue(L"StartNumber"), L"0007");
      const std::wstring note = Note(hidden);
      EXPECT_TRUE(Contains(note, L"SerialLedger.csv")) << note;
      EXPECT_TRUE(Contains(note, L"line 3")) << note;
      if (hidden) {
        EXPECT_TRUE(Contains(note, Ledger().wstring())) << note;
        EXPECT_TRUE(Contains(note, L"outcome")) << note;
      } else {
        EXPECT_TRUE(FitsNoticeWindow(note)) << note;
      }
      Finish(id);
    }
  }
}

// With no step, "StartNumber" is still 0007 after the first pass. The second device would get
// VK-0007 again, and only the ledger's "written" line prevents it.
TEST_F(SerialStation, RollingCodeZeroGivesTheSecondDeviceARefusalNamingIt) {
  WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"}});  // RollingCode 0
  const auto first = PlugPlain(L"");
  Start();
  RunJob();
  EXPECT_EQ(Text(IdResultBanner), L"PASS");
  EXPECT_TRUE(Holds(first, L"VK-0007"));
  Finish(first);

  // This device brings a number of its own, so a burn that went ahead by mistake would show as the
  // loss of OLD-2.
  const auto second = PlugPlain(L"OLD-2");
  Start();
  RunJob();
  EXPECT_EQ(Text(IdResultBanner), L"FAIL");
  EXPECT_TRUE(Contains(TipText(IdTipMessage), L"RollingCode")) << TipText(IdTipMessage);
  EXPECT_TRUE(Holds(second, L"OLD-2"));
  EXPECT_EQ(IniValue(L"StartNumber"), L"0007");
}

// "RollingCode" is 1 here, yet this job does not advance "StartNumber". The next device therefore
// meets the same number and is refused until the INI file is changed from outside.
TEST_F(SerialStation, SerialNumberJobLeavesStartNumberAndTheLedgerRefusesTheSecondDevice) {
  WriteIni({{"FWBurn", "0"}, {"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"},
            {"RollingCode", "1"}});
  const auto first = PlugFat();
  Start();
  RunJob();
  EXPECT_EQ(TipText(IdTipMessage), SerialDoneText);
  EXPECT_EQ(IniValue(L"StartNumber"), L"0007");
  Finish(first);

  const auto second = PlugFat();
  const auto before = Flash(second, 0, 0x1000);
  Start();
  RunJob();
  EXPECT_EQ(Text(IdResultBanner), L"FAIL");
  EXPECT_TRUE(Contains(TipText(IdTipMessage), L"VK-0007")) << TipText(IdTipMessage);
  EXPECT_TRUE(Contains(TipText(IdTipMessage), L"StartNumber")) << TipText(IdTipMessage);
  EXPECT_EQ(Flash(second, 0, 0x1000), before);

  // A new "StartNumber" from outside lets the next device through.
  Finish(second);
  WriteIni({{"FWBurn", "0"}, {"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0008"}});
  // The refusal left this device untouched, so it can serve as a fresh one for VK-0008.
  bench.Plug(second);
  Start();
  RunJob();
  EXPECT_EQ(TipText(IdTipMessage), SerialDoneText);
  EXPECT_TRUE(Holds(second, L"VK-0008"));
}

// The INI file is written once, before the loop, so each run depends on the number the run before
// it stored. The last step goes from 0009 to 0010 and keeps the four digits. The ledger ends with
// its header and two lines per device, 1 + 3 * 2 = 7.
TEST_F(SerialStation, FirmwareJobsGiveEachDeviceTheNextNumber) {
  WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"}, {"RollingCode", "1"}});
  std::vector<bench::DeviceId> devices;
  for (int i = 0; i < 3; ++i) {
    devices.push_back(PlugPlain(L""));
    Start();
    RunJob();
    EXPECT_EQ(Text(IdResultBanner), L"PASS");
    Finish(devices.back());
  }
  EXPECT_TRUE(Holds(devices[0], L"VK-0007"));
  EXPECT_TRUE(Holds(devices[1], L"VK-0008"));
  EXPECT_TRUE(Holds(devices[2], L"VK-0009"));
  EXPECT_EQ(IniValue(L"StartNumber"), L"0010");
  EXPECT_EQ(LedgerLines(dir).size(), 7u);
}

// The number is read from the INI file when it is chosen: an edit made while
// the device was plugged is the number burned.
TEST_F(SerialStation, AStartNumberEditedWhilePluggedIsTheNumberBurned) {
  WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"}, {"RollingCode", "1"}});
  const auto id = PlugPlain(L"");
  Start();
  ASSERT_EQ(dialog->Config().StartNumber, L"0007");
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0100"}, {"RollingCode", "1"}});
  RunJob();
  EXPECT_EQ(Text(IdResultBanner), L"PASS");
  EXPECT_TRUE(Holds(id, L"VK-0100"));
  EXPECT_EQ(IniValue(L"StartNumber"), L"0101");
}

// A step of 0 from 0000 gives 0000 again. The job must accept zero as a valid next number and not
// take it for a failed conversion.
TEST_F(SerialStation, ABase32StartNumberWhoseSuccessorIsZeroIsBurned) {
  WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0000"}, {"RollingCode", "0"},
            {"HexConvert", "32"}});
  const auto id = PlugPlain(L"");
  Start();
  RunJob();
  EXPECT_EQ(Text(IdResultBanner), L"PASS") << TipText(IdTipMessage);
  EXPECT_TRUE(Holds(id, L"VK-0000"));
  EXPECT_EQ(IniValue(L"StartNumber"), L"0000");
}

// ---- nothing burned without a durable record ----

TEST_F(SerialStation, AnIniFileThatTakesNoWriteStopsTheFirmwareJobBeforeBurning) {
  WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden" : "visible");
    WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"}, {"RollingCode", "1"},
              {"HiddenDlg", hidden ? "1" : "0"}});
    const auto id = PlugPlain(L"OLD-1");
    const auto before = Flash(id, 0, 0x4000);
    // The dialog starts while the INI file is still writable, so what fails is the job's own write
    // and not the start.
    Start();
    {
      // The lock lasts for the job alone. It must be released before the next round, which writes
      // the INI file again.
      UnwritableFile lock(IniFile());
      if (!lock.Holds()) GTEST_SKIP() << "this machine lets the test write a read-only file";
      RunAs(hidden);
    }
    EXPECT_EQ(Verdict(hidden), L"FAIL");
    EXPECT_TRUE(Contains(Note(hidden), L"StartNumber")) << Note(hidden);
    if (hidden) {
      EXPECT_TRUE(Contains(Note(hidden), IniFile().wstring())) << Note(hidden);
    }
    if (!hidden) {
      EXPECT_TRUE(FitsNoticeWindow(Note(false))) << Note(false);
    }
    EXPECT_EQ(Flash(id, 0, 0x4000), before);
    // "StartNumber" has to be proved storable before the ledger gets its "pending" line. A line
    // left behind here would make a later job refuse VK-0007 although no device has it.
    EXPECT_FALSE(std::filesystem::exists(Ledger()));
    EXPECT_EQ(IniValue(L"StartNumber"), L"0007");
    Finish(id);
  }
}

// With a folder under the ledger's name the file can be neither read nor extended. Both jobs must
// then stop before the first write to the device, because a burned number would leave no trace.
TEST_F(SerialStation, ALedgerThatCannotBeWrittenStopsBothJobsBeforeBurning) {
  WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  std::filesystem::create_directories(Ledger());  // a folder where the file belongs
  for (const char* fwBurn : {"1", "0"}) {
    SCOPED_TRACE(fwBurn);
    WriteIni({{"FWBurn", fwBurn}, {"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"},
              {"RollingCode", "1"}});
    const auto id = std::string(fwBurn) == "1" ? PlugPlain(L"") : PlugFat();
    const auto before = Flash(id, 0, 0x4000);
    Start();
    RunJob();
    EXPECT_EQ(Text(IdResultBanner), L"FAIL");
    EXPECT_TRUE(Contains(TipText(IdTipMessage), L"SerialLedger.csv")) << TipText(IdTipMessage);
    EXPECT_EQ(Flash(id, 0, 0x4000), before);
    EXPECT_EQ(IniValue(L"StartNumber"), L"0007");
    Finish(id);
  }
}

// ---- the carry-over of the device's own number ----

struct CarryCase {
  const char* name;
  // Number of the transfer that fails, counted from 1. With 0, as in the second case, only the
  // probability below causes failures.
  std::uint32_t failAtTransfer;
  double failProbability;
  bool pass;
};

class SerialCarryOver : public SerialStation, public ::testing::WithParamInterface<CarryCase> {};

// The burn replaces the area that holds the device's number, so the job has to read OLD-1 first
// and put it back. If that read fails for good, going on would leave the device without its
// number; the job must stop with the flash unchanged.
TEST_P(SerialCarryOver, AReadThatFailsIsRetriedAndNeverBurnsTheNumberAway) {
  const CarryCase& c = GetParam();
  WriteBin(bench::BuildFirmware(PlainFirmware(0x0200, false)));
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "hidden" : "visible");
    WriteIni({{"HiddenDlg", hidden ? "1" : "0"}});
    const auto id = PlugPlain(L"OLD-1");
    const auto before = Flash(id, 0, 0x4000);
    Start();
    // The faults are set only once the device is connected, so they hit the job and not the reads
    // made while connecting.
    ASSERT_EQ(dialog->Connected.load(), 1);
    bench::FaultPlan plan;
    plan.failAtTransfer = c.failAtTransfer;  // the job's first read
    plan.failProbability = c.failProbability;
    ASSERT_TRUE(bench.SetFaults(id, plan));
    RunAs(hidden);
    bench.ClearFaults(id);
    EXPECT_EQ(Verdict(hidden), c.pass ? L"PASS" : L"FAIL");
    EXPECT_TRUE(Holds(id, L"OLD-1"));
    if (!c.pass) {
      EXPECT_EQ(Flash(id, 0, 0x4000), before);
      EXPECT_TRUE(Contains(Note(hidden), L"serial number could not be read")) << Note(hidden);
      if (!hidden) {
        EXPECT_TRUE(FitsNoticeWindow(Note(false))) << Note(false);
      }
    }
    Finish(id);
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, SerialCarryOver,
                         ::testing::Values(CarryCase{"OneFailedReadIsRetried", 1, 0, true},
                                           CarryCase{"ReadsThatKeepFailingStopTheJob", 0, 1.0, false}),
                         [](const auto& tc) { return std::string(tc.param.name); });

// ---- reads that decide are read until they agree ----

TEST_F(SerialStation, SerialNumberJobRetriesAFailedReadInsteadOfGivingUp) {
  WriteIni({{"FWBurn", "0"}, {"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"}});
  const auto id = PlugFat();
  Start();
  bench::FaultPlan plan;
  plan.failAtTransfer = 1;  // the flags byte's first read
  ASSERT_TRUE(bench.SetFaults(id, plan));
  RunJob();
  EXPECT_EQ(TipText(IdTipMessage), SerialDoneText);
  EXPECT_TRUE(Holds(id, L"VK-0007"));
}

// The INI file can be written once for all 48 runs because this job does not advance
// "StartNumber": each run tries VK-0007.
TEST_F(SerialStation, MisreadsNeverWriteOverARecordNorPassWithoutOne) {
  // Flipped bits and short reads on every transfer of the job, under fixed
  // seeds: whatever the outcome, it must be what the device holds.
  WriteIni({{"FWBurn", "0"}, {"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"},
            {"RollingCode", "1"}});
  for (std::uint64_t seed = 1; seed <= 24; ++seed) {
    for (bool withRecord : {false, true}) {
      SCOPED_TRACE(testing::Message() << "seed " << seed << (withRecord ? " record" : " erased"));
      // A ledger kept from the round before could already hold VK-0007 as written or unknown, and
      // the job would then be refused before it read anything.
      std::filesystem::remove(Ledger());
      bench::FirmwareSpec spec = SmallFirmware(0x0102);
      if (withRecord) spec.serialRecord = SerialRecordOf(L"OLD-12");
      const bench::DeviceId id = bench.AddDevice();
      ASSERT_TRUE(bench.LoadFlash(id, 0, bench::BuildFirmware(spec)));
      ASSERT_TRUE(bench.Plug(id));
      Start();
      // A fixed seed makes a failing round repeatable; the trace above names the seed and the kind
      // of device.
      bench::FaultPlan plan;
      plan.seed = seed;
      plan.bitFlipProbability = 0.06;
      plan.shortReadProbability = 0.03;
      ASSERT_TRUE(bench.SetFaults(id, plan));
      RunJob();
      bench.ClearFaults(id);
      const bool pass = Text(IdResultBanner) == L"PASS";
      // A device that already has a record must not be given another number. A misread that made
      // the area look erased would end in a PASS or in the loss of OLD-12.
      if (withRecord) {
        EXPECT_FALSE(pass);
        EXPECT_TRUE(Holds(id, L"OLD-12"));
      }
      if (pass) {
        EXPECT_TRUE(Holds(id, L"VK-0007"));
        // 0xDF is 0xFF with bit 0x20 cleared. Comparing the whole byte also catches a wrong bit
        // that a misread carried into the write.
        EXPECT_EQ(Flash(id, 0x14, 1)[0], 0xDF);
      } else {
        EXPECT_FALSE(Holds(id, L"VK-0007"));
      }
      // Unknown only when the read after the job gave no agreeing pair.
      const auto lines = LedgerLines(dir);
      // The ledger can be missing when the job stopped before it recorded anything.
      if (!lines.empty()) {
        const std::wstring outcome = lines.back()[5];
        const bool holds = Holds(id, L"VK-0007");
        // A definite outcome must match the flash. "not written" for a number that the device
        // holds would free it for a second device, while "unknown" is accepted because it keeps
        // the number blocked.
        EXPECT_TRUE(outcome == (holds ? L"written" : L"not written") || outcome == L"unknown") << os::ToUtf8(outcome);
        if (pass) {
          EXPECT_EQ(outcome, L"written");
        }
      }
      Finish(id);
    }
  }
}

// ---- faults at every step: the device's state decides ----

// Runs one job on a fresh device with a fault at transfer `n`, then a second
// job on a second device with the same INI file, and checks that the outcome,
// the ledger and "StartNumber" follow what the first device holds, and that
// no number lands on both.
class SerialFaultSweep : public SerialStation {
 protected:
  // What one round of the sweep leaves for Check. Both devices are unplugged by then, but their
  // flash can still be read.
  struct Step {
    bench::DeviceId first = 0;
    bench::DeviceId second = 0;
    bool pass = false;
    std::wstring firstOutcome;  // the ledger's last word on VK-0007 after the first job
  };

  // Banks of 8 KiB keep each burn short.
  static bench::FirmwareSpec TinyBanks(std::uint16_t version) {
    bench::FirmwareSpec s = SmallFirmware(version);
    s.bank1.size = 0x2000;
    s.bank2.size = 0x2000;
    return s;
  }
  bench::DeviceId PlugFresh() {
    const bench::DeviceId id = bench.AddDevice();
    EXPECT_TRUE(bench.LoadFlash(id, 0, bench::BuildFirmware(TinyBanks(0x0102))));
    EXPECT_TRUE(bench.Plug(id));
    return id;
  }

  Step Run(bool firmware, std::uint32_t n, bool unplug) {
    Step s;
    std::filesystem::remove(Ledger());
    WriteIni({{"FWBurn", firmware ? "1" : "0"}, {"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"},
              {"StartNumber", "0007"}, {"RollingCode", "1"}});
    s.first = PlugFresh();
    Start();
    EXPECT_EQ(dialog->Connected.load(), 1);
    bench::FaultPlan plan;
    (unplug ? plan.unplugAtTransfer : plan.failAtTransfer) = n;
    EXPECT_TRUE(bench.SetFaults(s.first, plan));
    RunJob();
    s.pass = Text(IdResultBanner) == L"PASS";
    bench.ClearFaults(s.first);
    Finish(s.first);
    const auto lines = LedgerLines(dir);
    for (std::size_t i = 1; i < lines.size(); ++i) {
      if (lines[i].size() >= 6 && lines[i][1] == L"VK-0007") s.firstOutcome = lines[i][5];
    }

    s.second = PlugFresh();
    Start();
    RunJob();
    Finish(s.second);
    return s;
  }

  void Check(const Step& s, bool firmware) {
    const bool holds = Holds(s.first, L"VK-0007");
    const std::wstring& firstOutcome = s.firstOutcome;
    // The number is never on two devices.
    EXPECT_FALSE(holds && Holds(s.second, L"VK-0007"));
    // The ledger never calls a number free that the device holds.
    if (holds) {
      EXPECT_TRUE(firstOutcome == L"written" || firstOutcome == L"unknown") << os::ToUtf8(firstOutcome);
    }
    if (firstOutcome == L"written") {
      EXPECT_TRUE(holds);
    }
    if (firstOutcome == L"not written") {
      EXPECT_EQ(SerialOf(s.first), L"");
    }
    if (!firmware) {
      // The serial-number job passes exactly when the device got the number and its bytes.
      EXPECT_EQ(s.pass, holds && firstOutcome == L"written");
      if (s.pass) {
        EXPECT_EQ(Flash(s.first, 0x14, 1)[0] & 0x20, 0);
      }
    } else if (firstOutcome == L"written" || firstOutcome == L"unknown") {
      // "StartNumber" moved past a number the first device took, or may hold
      // in part: the second device got the next one, with no refusal.
      EXPECT_TRUE(Holds(s.second, L"VK-0008"));
    }
    if (firstOutcome == L"not written") {
      // A number no write reached stays free: the next device gets it.
      EXPECT_TRUE(Holds(s.second, L"VK-0007"));
    }
  }
};

TEST_F(SerialFaultSweep, SerialNumberJobAtEveryTransfer) {
  // A clean run tells how many transfers the job makes.
  WriteIni({{"FWBurn", "0"}, {"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"}});
  const auto probe = PlugFresh();
  Start();
  ASSERT_TRUE(bench.SetFaults(probe, {}));
  RunJob();
  const std::uint32_t total = bench.Status(probe)->transfers;
  Finish(probe);
  // A job that ended early would make few transfers, and the sweep below would then pass while
  // testing almost nothing.
  ASSERT_GT(total, 5u);

  for (bool unplug : {false, true}) {
    // The last round, total + 1, lies one past the clean run's final transfer and covers a fault
    // that comes too late to disturb it.
    for (std::uint32_t n = 1; n <= total + 1; ++n) {
      SCOPED_TRACE(testing::Message() << (unplug ? "unplug" : "fail") << " at transfer " << n);
      Check(Run(false, n, unplug), false);
    }
  }
}

TEST_F(SerialFaultSweep, BankUpdateAtEveryTransferAfterTheBurn) {
  bench::FirmwareSpec image = TinyBanks(0x0200);
  image.bank2.counter = 0x02;
  WriteBin(bench::BuildFirmware(image));
  WriteIni({{"SerialNumberBurn", "1"}, {"SerialNumber", "VK-"}, {"StartNumber", "0007"}});
  const auto probe = PlugFresh();
  Start();
  ASSERT_TRUE(bench.SetFaults(probe, {}));
  RunJob();
  // The count is only of use from a job that ran to its end. After a failed one the window below
  // would lie over the wrong transfers.
  ASSERT_EQ(Text(IdResultBanner), L"PASS");
  const std::uint32_t total = bench.Status(probe)->transfers;
  Finish(probe);

  // The separate record write and the reads around it make the job's last transfers.
  for (bool unplug : {false, true}) {
    // Covers the tail of the job only, to spare a full burn for each earlier transfer. With a
    // total of 100, `n` runs from 60 to 101. The comparison also protects the unsigned
    // subtraction: for a total of 30 it would wrap to a huge number and the loop would not run at
    // all.
    for (std::uint32_t n = total > 40 ? total - 40 : 1; n <= total + 1; ++n) {
      SCOPED_TRACE(testing::Message() << (unplug ? "unplug" : "fail") << " at transfer " << n);
      Check(Run(true, n, unplug), true);
    }
  }
}

}  // namespace
}  // namespace vk::station::test
