// Reading the serial ledger as strictly as the tool writes it: lines this
// tool cannot have written make the ledger Damaged (naming the line), a line
// cut short by a crash never stops the station and never frees a number.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/os/os.h"
#include "station/serial_ledger.h"

namespace vk::station::test {
namespace {

namespace fs = std::filesystem;

const std::string Header = "Time,Serial number,Device path,Firmware version,Job,Outcome\r\n";
const std::string Header7 = "Time,Serial number,Device path,Firmware version,Job,Outcome,Firmware version after\r\n";
const std::string Header8 =
    "Time,Serial number,Device path,Firmware version,Job,Outcome,Firmware version after,Note\r\n";

std::string Line(const char* serial, const char* outcome, const char* end = "\r\n") {
  return std::string("2024-01-01T00:00:00Z,") + serial + ",\\\\?\\usb#vid_7a3e&pid_0069#1,0102,firmware," + outcome +
         end;
}

class SerialLedgerRead : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("vk_ledger_read_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  std::wstring Path() const { return (dir_ / "SerialLedger.csv").wstring(); }
  void Write(const std::string& text) {
    ASSERT_TRUE(os::WriteFileBytes(Path(), std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  std::string Read() {
    std::vector<std::uint8_t> bytes;
    EXPECT_TRUE(os::ReadFileBytes(Path(), bytes));
    return std::string(bytes.begin(), bytes.end());
  }
  fs::path dir_;
};

struct ContentCase {
  const char* name;
  std::string text;
  LedgerState state;      // for VK-0007
  std::size_t damagedAt;  // the line named when Damaged
};

TEST_F(SerialLedgerRead, EachLedgerGivesItsStateAndADamagedOneNamesItsLine) {
  std::mt19937 random(7);
  std::string noise(1 << 20, '\0');
  for (char& c : noise) c = static_cast<char>(random());
  const ContentCase cases[] = {
      {"empty file", "", LedgerState::Free, 0},
      {"header only", Header, LedgerState::Free, 0},
      {"CRLF lines", Header + Line("VK-0007", "pending") + Line("VK-0007", "written"), LedgerState::Written, 0},
      {"LF lines", "Time,Serial number,Device path,Firmware version,Job,Outcome\n" +
                       Line("VK-0007", "pending", "\n") + Line("VK-0007", "not written", "\n"),
       LedgerState::Free, 0},
      {"a byte order mark", "\xEF\xBB\xBF" + Header + Line("VK-0007", "pending") + Line("VK-0007", "written"),
       LedgerState::Written, 0},
      {"a seventh column", Header7 + Line("VK-0007", "pending,") + Line("VK-0007", "written,0200"),
       LedgerState::Written, 0},
      {"the whole header, lines with both later columns",
       Header8 + Line("VK-0007", "pending,,") + Line("VK-0007", "written,0200,\"retired, then kept\""),
       LedgerState::Written, 0},
      {"old lines, then lines with a seventh column",
       Header + Line("VK-0007", "pending") + Line("VK-0007", "not written") + Line("VK-0007", "pending,") +
           Line("VK-0007", "written,0200"),
       LedgerState::Written, 0},
      {"quoted fields, as a spreadsheet saves them",
       "\"Time\",\"Serial number\",Device path,Firmware version,Job,Outcome\r\n"
       "\"2024-01-01T00:00:00Z\",\"VK-0007\",\"p,\"\"q\"\"\",0102,\"firmware\",\"written\"\r\n",
       LedgerState::Written, 0},
      {"random bytes", noise, LedgerState::Damaged, 1},
      {"a wrong header", "Serial,Outcome\r\n" + Line("VK-0007", "not written"), LedgerState::Damaged, 1},
      {"no header", Line("VK-0008", "pending") + Line("VK-0008", "written"), LedgerState::Damaged, 1},
      {"an unknown outcome in the middle",
       Header + Line("VK-0007", "pending") + Line("VK-0007", "maybe") + Line("VK-0008", "pending"),
       LedgerState::Damaged, 3},
      {"a line with nine fields",
       Header + Line("VK-0008", "pending") + Line("VK-0008", "written,0200,a note,extra") + Line("VK-0007", "pending"),
       LedgerState::Damaged, 3},
      {"a time that is not UTC", Header + "2024-01-01 00:00:00,VK-0008,p,0102,firmware,written\r\n",
       LedgerState::Damaged, 2},
      {"an unknown job", Header + "2024-01-01T00:00:00Z,VK-0008,p,0102,flash,written\r\n", LedgerState::Damaged, 2},
      {"invalid UTF-8", Header + Line("VK-0008", "pending") + Line("VK-\xC3\x28", "written"), LedgerState::Damaged, 3},
      {"a NUL byte inside a line", Header + Line("VK-0008", "pend", "") + std::string(1, '\0') + "ing\r\n",
       LedgerState::Damaged, 2},
      {"a quote inside an unquoted field", Header + Line("VK-00\"08", "written"), LedgerState::Damaged, 2},
      {"text after a closing quote", Header + "2024-01-01T00:00:00Z,\"VK\"08,p,0102,firmware,written\r\n",
       LedgerState::Damaged, 2},
      // Cut short by a crash: the number it names may be on a device.
      {"a torn last pending line", Header + Line("VK-0007", "pending").substr(0, 40), LedgerState::Unknown, 0},
      {"a torn last outcome line", Header + Line("VK-0007", "pending") + Line("VK-0007", "not wr", ""),
       LedgerState::Unknown, 0},
      {"a torn line ended and followed by more lines",
       Header + Line("VK-0007", "pending").substr(0, 45) + "\r\n" + Line("VK-0008", "pending") +
           Line("VK-0008", "written"),
       LedgerState::Unknown, 0},
      {"a torn line cut inside its serial number names no number",
       Header + Line("VK-0008", "written") + Line("VK-0007", "").substr(0, 25) + "\r\n" + Line("VK-0009", "pending"),
       LedgerState::Free, 0},
      {"a torn line cut inside a UTF-8 character",
       Header + "2024-01-01T00:00:00Z,VK-0007,\xE2\x82", LedgerState::Unknown, 0},
      {"a torn line cut inside a quoted field", Header + "2024-01-01T00:00:00Z,VK-0007,\"p,q", LedgerState::Unknown, 0},
      {"zeros a power loss left", Header + Line("VK-0008", "written") + std::string(300, '\0'), LedgerState::Free, 0},
      {"a torn header", "Time,Serial nu\r\n" + Line("VK-0007", "pending") + Line("VK-0007", "written"),
       LedgerState::Written, 0},
      {"a whole line torn only before its line end",
       Header + Line("VK-0007", "pending") + Line("VK-0007", "not written", ""), LedgerState::Free, 0},
      {"a torn line ended after its CR", Header + Line("VK-0007", "pending") + Line("VK-0007", "written", "\r\r\n"),
       LedgerState::Written, 0},
  };
  for (const ContentCase& c : cases) {
    SCOPED_TRACE(c.name);
    Write(c.text);
    LedgerDamage damage;
    EXPECT_EQ(LookUpSerial(Path(), L"VK-0007", &damage), c.state) << os::ToUtf8(damage.Reason);
    if (c.state == LedgerState::Damaged) {
      EXPECT_EQ(damage.Line, c.damagedAt) << os::ToUtf8(damage.Reason);
      EXPECT_FALSE(damage.Reason.empty());
    }
  }
}

TEST_F(SerialLedgerRead, AFolderInPlaceOfTheLedgerIsDamagedAsAWhole) {
  fs::create_directories(Path());
  LedgerDamage damage;
  EXPECT_EQ(LookUpSerial(Path(), L"VK-0007", &damage), LedgerState::Damaged);
  EXPECT_EQ(damage.Line, 0u);
  EXPECT_NE(damage.Reason.find(L"folder"), std::wstring::npos) << os::ToUtf8(damage.Reason);
}

TEST_F(SerialLedgerRead, TheAppendAfterATornLineStartsANewLineAndTheLedgerStaysReadable) {
  Write(Header + Line("VK-0008", "written") + Line("VK-0007", "pending").substr(0, 50));
  EXPECT_EQ(LookUpSerial(Path(), L"VK-0007"), LedgerState::Unknown);
  LedgerEntry entry;
  entry.Serial = L"VK-0009";
  entry.DevicePath = L"p";
  entry.FirmwareVersion = L"0102";
  entry.Job = L"firmware";
  entry.Outcome = LedgerOutcome::Pending;
  std::wstring error;
  ASSERT_TRUE(AppendLedgerEntry(Path(), entry, error)) << os::ToUtf8(error);
  entry.Outcome = LedgerOutcome::Written;
  ASSERT_TRUE(AppendLedgerEntry(Path(), entry, error)) << os::ToUtf8(error);
  const std::string text = Read();
  EXPECT_NE(text.find(Line("VK-0007", "pending").substr(0, 50) + "\r\n2"), std::string::npos) << text;
  LedgerDamage damage;
  EXPECT_EQ(LookUpSerial(Path(), L"VK-0007", &damage), LedgerState::Unknown) << os::ToUtf8(damage.Reason);
  EXPECT_EQ(LookUpSerial(Path(), L"VK-0009", &damage), LedgerState::Written) << os::ToUtf8(damage.Reason);
  EXPECT_EQ(LookUpSerial(Path(), L"VK-0008", &damage), LedgerState::Written) << os::ToUtf8(damage.Reason);
}

TEST_F(SerialLedgerRead, ALongLedgerIsReadPieceByPiece) {
  // A device path that spans the reads' piece boundaries.
  std::string text = Header;
  while (text.size() < (3u << 20)) text += Line("VK-0008", "written");
  text += "2024-01-01T00:00:00Z,VK-0007," + std::string(60000, 'p') + ",0102,firmware,pending\r\n";
  text += Line("VK-0007", "written");
  Write(text);
  EXPECT_EQ(LookUpSerial(Path(), L"VK-0007"), LedgerState::Written);
  // A damaged line early in a long file ends the read there.
  std::string early = Header + Line("VK-0008", "maybe");
  while (early.size() < (3u << 20)) early += Line("VK-0008", "written");
  Write(early);
  LedgerDamage earlyDamage;
  EXPECT_EQ(LookUpSerial(Path(), L"VK-0007", &earlyDamage), LedgerState::Damaged);
  EXPECT_EQ(earlyDamage.Line, 2u);
  Write(Header + Line("VK-0007", std::string(70000, 'x').c_str()));
  LedgerDamage damage;
  EXPECT_EQ(LookUpSerial(Path(), L"VK-0007", &damage), LedgerState::Damaged);
  EXPECT_EQ(damage.Line, 2u);
}

}  // namespace
}  // namespace vk::station::test
