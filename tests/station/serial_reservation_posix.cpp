// One number, one process: processes that share one INI file and ledger
// choose serial numbers at the same time, through the same steps the jobs
// take (ChooseSerialNumber, then CloseSerialNumber), and no number ends on two
// devices. Forked processes, started 0-3 ms apart.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/os/file_lock.h"
#include "platform/os/os.h"
#include "serial_test_util.h"
#include "station/serial_reservation.h"

namespace vk::station::test {
namespace {

class SerialReservation : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("vk_reserve_" + std::to_string(::getpid()) + "_" +
            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    std::filesystem::create_directories(dir_);
    ini_ = (dir_ / "Tool.ini").wstring();
    std::ofstream out(dir_ / "Tool.ini", std::ios::binary);
    out << "[QXUPDATE_MAIN]\r\nSerialNumber=VK-\r\nStartNumber=000000\r\nRollingCode=1\r\nHexConvert=10\r\n";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  SerialRequest Request() const {
    SerialRequest r;
    r.IniPath = ini_;
    r.Prefix = L"VK-";
    return r;
  }

  std::filesystem::path dir_;
  std::wstring ini_;
};

// One process's share: `jobs` numbers chosen and closed as a job would; every
// 9th ends "not written" (the number goes back), every 13th "unknown"
// (retired). Writes "<outcome> <number>" lines to `report`.
int RunStation(const SerialRequest& request, int jobs, int index, const std::filesystem::path& report) {
  std::ofstream out(report, std::ios::binary);
  for (int i = 0; i < jobs; ++i) {
    LedgerEntry pending;
    pending.DevicePath = L"station " + std::to_wstring(index);
    pending.Job = L"firmware";
    const SerialChoice choice = ChooseSerialNumber(request, &pending);
    if (choice.Status != ChoiceStatus::Chosen) {
      out << "refused " << os::ToUtf8(choice.Text) << " " << static_cast<int>(choice.Status) << "\n";
      continue;
    }
    LedgerEntry closing = pending;
    closing.Outcome = i % 9 == 8    ? LedgerOutcome::NotWritten
                      : i % 13 == 12 ? LedgerOutcome::Unknown
                                     : LedgerOutcome::Written;
    const bool usedUp = closing.Outcome != LedgerOutcome::NotWritten;
    const SerialClosing closed = CloseSerialNumber(request, closing, usedUp);
    if (!closed.LedgerWritten || (usedUp && closed.Advance.Status != AdvanceStatus::Written)) {
      out << "close-failed " << os::ToUtf8(choice.Text) << "\n";
      continue;
    }
    out << os::ToUtf8(LedgerOutcomeText(closing.Outcome)) << " " << os::ToUtf8(choice.Text) << "\n";
  }
  return out ? 0 : 1;
}

// Slots sharing one sequence: a number given back below numbers other slots
// have burned. The next job takes the given-back number, the one after it
// passes over the burned ones instead of refusing them as a "StartNumber" set
// back; "StartNumber" itself on a device is still refused.
TEST_F(SerialReservation, NumbersBurnedByOtherSlotsAfterAGivenBackOneArePassedOver) {
  const SerialRequest request = Request();
  const auto choose = [&] {
    LedgerEntry pending;
    pending.Job = L"firmware";
    SerialChoice c = ChooseSerialNumber(request, &pending);
    pending.Serial = c.Text;
    return std::make_pair(c, pending);
  };
  const auto close = [&](LedgerEntry entry, LedgerOutcome outcome) {
    entry.Outcome = outcome;
    return CloseSerialNumber(request, entry, outcome != LedgerOutcome::NotWritten);
  };
  auto [a, aLine] = choose();
  auto [b, bLine] = choose();
  ASSERT_EQ(a.Text, L"VK-000000");
  ASSERT_EQ(b.Text, L"VK-000001");
  close(aLine, LedgerOutcome::NotWritten);  // a's device left: its number goes back
  close(bLine, LedgerOutcome::Written);
  auto [c, cLine] = choose();
  EXPECT_EQ(c.Text, L"VK-000000");
  auto [d, dLine] = choose();
  ASSERT_EQ(d.Status, ChoiceStatus::Chosen) << static_cast<int>(d.Status);
  EXPECT_EQ(d.Text, L"VK-000002");
  EXPECT_EQ(d.Skipped, (std::vector<std::wstring>{L"VK-000000", L"VK-000001"}));
  close(cLine, LedgerOutcome::Written);
  close(dLine, LedgerOutcome::Written);

  // Set back by hand onto a number on a device: refused.
  os::WriteProfileString(L"QXUPDATE_MAIN", L"StartNumber", L"000001", ini_);
  EXPECT_EQ(choose().first.Status, ChoiceStatus::LedgerRefused);
}

TEST_F(SerialReservation, EightProcessesStartedWithinThreeMillisecondsNeverShareANumber) {
  constexpr int Processes = 8;
  constexpr int Total = 2000;
  const auto start = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
  std::vector<pid_t> children;
  for (int p = 0; p < Processes; ++p) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A common start, then offsets of 0-3 ms.
      std::this_thread::sleep_until(start + std::chrono::milliseconds(p % 4));
      ::_exit(RunStation(Request(), Total / Processes, p, dir_ / ("report" + std::to_string(p))));
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }

  // Every number that reached a device (or may have) is one process's alone.
  std::map<std::string, int> used;
  int written = 0, notWritten = 0, unknown = 0, other = 0;
  for (int p = 0; p < Processes; ++p) {
    std::ifstream in(dir_ / ("report" + std::to_string(p)));
    std::string outcome, number;
    while (in >> outcome) {
      std::getline(in, number);
      if (outcome == "written") ++written;
      if (outcome == "unknown") ++unknown;
      if (outcome == "not") ++notWritten;  // "not written <number>"
      if (outcome != "written" && outcome != "unknown" && outcome != "not") {
        ++other;
        ADD_FAILURE() << outcome << number;
      }
      if (outcome == "written" || outcome == "unknown") ++used[number];
    }
  }
  int duplicates = 0;
  for (const auto& [number, n] : used) duplicates += n > 1 ? n - 1 : 0;
  std::printf("[ reservation ] %d processes: %d written, %d retired, %d not written (the number went back), "
              "%d refused, %d duplicates\n",
              Processes, written, unknown, notWritten, other, duplicates);
  EXPECT_EQ(written + unknown + notWritten, Total);
  EXPECT_EQ(duplicates, 0);
  // The ledger agrees: each number has at most one line that used it up.
  std::map<std::wstring, int> inLedger;
  const auto lines = LedgerLines(dir_);
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (lines[i].size() >= 6 && (lines[i][5] == L"written" || lines[i][5] == L"unknown")) ++inLedger[lines[i][1]];
  }
  for (const auto& [number, n] : inLedger) EXPECT_EQ(n, 1) << os::ToUtf8(number);
  EXPECT_EQ(inLedger.size(), static_cast<std::size_t>(written + unknown));
  // "StartNumber" ends past every number used.
  std::wstring startNumber;
  os::GetProfileString(L"QXUPDATE_MAIN", L"StartNumber", L"", startNumber, ini_);
  EXPECT_EQ(LookUpSerial(SerialLedgerPath(ini_), L"VK-" + startNumber), LedgerState::Free);
}

// The lock is the system's: one holder at a time, across processes, and a
// holder that dies lets it go.
TEST_F(SerialReservation, TheLockFileHoldsAcrossProcessesAndEndsWithItsHolder) {
  const std::wstring path = SerialLockPath(ini_);
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    os::FileLock lock;
    const bool locked = lock.Acquire(path, 1000) == os::FileLock::Result::Locked;
    const char c = locked ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    ::pause();  // killed while it holds the lock
    ::_exit(0);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  os::FileLock mine;
  EXPECT_EQ(mine.Acquire(path, 20), os::FileLock::Result::Busy);
  ::kill(pid, SIGKILL);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(mine.Acquire(path, 1000), os::FileLock::Result::Locked);
  ::close(ready[0]);
  ::close(ready[1]);

  // A link planted where the lock file belongs is not followed.
  std::filesystem::remove(std::filesystem::path(path));
  std::filesystem::create_symlink(dir_ / "elsewhere", std::filesystem::path(path));
  os::FileLock other;
  EXPECT_EQ(other.Acquire(path, 20), os::FileLock::Result::Failed);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "elsewhere"));
}

}  // namespace
}  // namespace vk::station::test
