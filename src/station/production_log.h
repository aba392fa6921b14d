// The production log: one CSV line per job, appended to ProductionLog.csv
// beside the INI file and never rewritten: when and where, which tool, which
// device (path, IDs, firmware before and after), which image (name, size,
// SHA-256), the serial number the device holds afterwards, the result and the
// time each phase took. A log that cannot be written is reported; the job's
// own outcome stands.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "devlib/rmlib.h"

namespace vk::station {

inline constexpr const wchar_t* ProductionLogFileName = L"ProductionLog.csv";

// The log's path: the INI file's folder and ProductionLogFileName.
std::wstring ProductionLogPath(const std::wstring& iniPath);
const std::vector<std::wstring>& ProductionLogHeader();

// When the phases of the current job began and ended, stamped by the
// recovery, the job start and the progress thread (any thread).
class JobTimeline {
 public:
  using Clock = std::chrono::steady_clock;
  void RecoveryStarted();
  void RecoveryEnded();
  void JobStarted();
  // The burn's first bytes are written: the erase before them is over.
  void EraseEnded();
  void WriteEnded();
  void VerifyEnded();
  // The phase ends a burn's progress shows. The progress thread calls it at
  // each look and the log once more when the job reports, so a burn that
  // ended between two looks still has its write and verify times.
  void Follow(const vk::devlib::BurnProgress& progress);

  struct Durations {
    std::optional<std::int64_t> Driver, Erase, Write, Verify, Job;  // milliseconds; none: did not run
  };
  // The durations up to `end`, and a fresh start for the next job.
  Durations Take(Clock::time_point end = Clock::now());

 private:
  std::mutex mutex_;
  std::optional<Clock::time_point> recoveryStart_, recoveryEnd_, jobStart_, eraseEnd_, writeEnd_, verifyEnd_;
};

struct ProductionRecord {
  std::wstring Time;          // UTC, ISO 8601: 2026-05-01T12:03:07Z
  std::wstring Station;       // host name
  std::wstring ToolVersion;
  std::wstring DevicePath;
  std::wstring Vid, Pid;      // as the dialog showed them
  std::wstring FirmwareBefore, FirmwareAfter;
  std::wstring ImageFile;     // the BIN file's name
  std::optional<std::uint64_t> ImageSize;
  std::wstring ImageSha256;
  std::wstring Serial;        // the device's serial number after the job
  int ResultCode = 0;
  std::wstring Result;        // PASS or FAIL (empty for a code outside 0..8)
  std::wstring Note;
  JobTimeline::Durations Durations;
};

// The record as the fields of one line, in the header's order.
std::vector<std::wstring> ProductionRow(const ProductionRecord& record);
// The record again from the fields of one line (a line read back from the
// log); fields past the end or numbers that do not read stay empty.
ProductionRecord ProductionRecordFromRow(const std::vector<std::wstring>& fields);
// Appends the line (the header first in a new file); false with the reason.
bool AppendProductionRecord(const std::wstring& logPath, const ProductionRecord& record, std::wstring& error);

class CRTQ508_Burn_ToolDlg;
// Appends the line of the job that reports `code` and `detail` now (called
// where the dialog reports an outcome, on the job's thread). A log that
// cannot be written is reported, in visible mode also in a message box.
void LogJobOutcome(CRTQ508_Burn_ToolDlg& dialog, int code, const std::wstring& detail);

// Where a log that cannot be written is reported besides the debug output
// (the native tool: its standard error). Empty: nowhere else.
void SetProductionLogProblemSink(std::function<void(const std::wstring&)> sink);
// Who else gets each job's record as it is taken (the --json output), on the
// job's thread and whether or not the log can be written. Empty: nobody.
void SetProductionRecordObserver(std::function<void(const ProductionRecord&)> observer);
void ObserveProductionRecord(const ProductionRecord& record);
void ReportProductionLogProblem(const std::wstring& text);

}  // namespace vk::station
