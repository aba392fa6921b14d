#include "station/production_log.h"

#include "app/csv_append.h"
#include "platform/os/os.h"

namespace vk::station {

namespace {

std::mutex g_sinkMutex;
std::function<void(const std::wstring&)> g_sink;
std::function<void(const ProductionRecord&)> g_observer;

std::wstring Number(const std::optional<std::int64_t>& ms) { return ms ? std::to_wstring(*ms) : L""; }

// A missing mark or a reversed pair gives no value, which becomes an empty cell; equal marks give
// 0. Part milliseconds are cut off.
std::optional<std::int64_t> Between(const std::optional<JobTimeline::Clock::time_point>& from,
                                    const std::optional<JobTimeline::Clock::time_point>& to) {
  if (!from || !to || *to < *from) return std::nullopt;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*to - *from).count();
}

}  // namespace

std::wstring ProductionLogPath(const std::wstring& iniPath) {
  const vk::os::PathParts parts = vk::os::SplitPath(iniPath);
  // No separator is added here, so Dir has to end with one.
  return parts.Drive + parts.Dir + ProductionLogFileName;
}

const std::vector<std::wstring>& ProductionLogHeader() {
  // The order and number of these 20 columns must match ProductionRow, which fills them by
  // position.
  static const std::vector<std::wstring> header = {
      L"Time",         L"Station",       L"Tool version",   L"Device path", L"VID",       L"PID",
      L"Firmware before", L"Firmware after", L"Image file", L"Image size",  L"Image SHA-256",
      L"Serial number", L"Result code",  L"Result",         L"Note",        L"Driver ms", L"Erase ms",
      L"Write ms",     L"Verify ms",     L"Job ms"};
  return header;
}

// ---- JobTimeline ----

void JobTimeline::RecoveryStarted() {
  std::lock_guard lock(mutex_);
  recoveryStart_ = Clock::now();
  // Drops the end of an earlier recovery, which would otherwise be paired with this start.
  recoveryEnd_.reset();
}

void JobTimeline::RecoveryEnded() {
  std::lock_guard lock(mutex_);
  recoveryEnd_ = Clock::now();
}

void JobTimeline::JobStarted() {
  std::lock_guard lock(mutex_);
  jobStart_ = Clock::now();
  eraseEnd_.reset();
  writeEnd_.reset();
  verifyEnd_.reset();
}

void JobTimeline::EraseEnded() {
  std::lock_guard lock(mutex_);
  // The first mark counts; repeats are ignored until JobStarted or Take clears it.
  if (!eraseEnd_) eraseEnd_ = Clock::now();
}

void JobTimeline::WriteEnded() {
  std::lock_guard lock(mutex_);
  if (!writeEnd_) writeEnd_ = Clock::now();
}

void JobTimeline::VerifyEnded() {
  std::lock_guard lock(mutex_);
  if (!verifyEnd_) verifyEnd_ = Clock::now();
}

void JobTimeline::Follow(const vk::devlib::BurnProgress& p) {
  if (p.Moved > 0) EraseEnded();
  if (p.Moved >= p.Length) WriteEnded();
  if (p.Moved >= p.Planned) VerifyEnded();
}

JobTimeline::Durations JobTimeline::Take(Clock::time_point end) {
  std::lock_guard lock(mutex_);
  Durations d;
  // A recovery still under way (it reports its own failure) ends now.
  d.Driver = Between(recoveryStart_, recoveryEnd_ ? recoveryEnd_ : std::optional(end));
  // Each phase runs from the mark before it: job start 0, erase end 1200, write end 4700 and
  // verify end 6000 give 1200, 3500 and 1300. Without an erase mark, Erase and Write are both
  // empty, but Job is still measured.
  d.Erase = Between(jobStart_, eraseEnd_);
  d.Write = Between(eraseEnd_, writeEnd_);
  d.Verify = Between(writeEnd_, verifyEnd_);
  d.Job = Between(jobStart_, end);
  recoveryStart_.reset();
  recoveryEnd_.reset();
  jobStart_.reset();
  eraseEnd_.reset();
  writeEnd_.reset();
  verifyEnd_.reset();
  return d;
}

// ---- the line ----

std::vector<std::wstring> ProductionRow(const ProductionRecord& r) {
  return {r.Time,
          r.Station,
          r.ToolVersion,
          r.DevicePath,
          r.Vid,
          r.Pid,
          r.FirmwareBefore,
          r.FirmwareAfter,
          r.ImageFile,
          r.ImageSize ? std::to_wstring(*r.ImageSize) : L"",
          r.ImageSha256,
          r.Serial,
          std::to_wstring(r.ResultCode),
          r.Result,
          r.Note,
          Number(r.Durations.Driver),
          Number(r.Durations.Erase),
          Number(r.Durations.Write),
          Number(r.Durations.Verify),
          Number(r.Durations.Job)};
}

namespace {

std::optional<std::int64_t> ReadNumber(const std::wstring& text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + (c - L'0');
  }
  return value;
}

}  // namespace

ProductionRecord ProductionRecordFromRow(const std::vector<std::wstring>& fields) {
  auto at = [&](std::size_t i) { return i < fields.size() ? fields[i] : std::wstring(); };
  ProductionRecord r;
  r.Time = at(0);
  r.Station = at(1);
  r.ToolVersion = at(2);
  r.DevicePath = at(3);
  r.Vid = at(4);
  r.Pid = at(5);
  r.FirmwareBefore = at(6);
  r.FirmwareAfter = at(7);
  r.ImageFile = at(8);
  if (const auto size = ReadNumber(at(9))) r.ImageSize = static_cast<std::uint64_t>(*size);
  r.ImageSha256 = at(10);
  r.Serial = at(11);
  const std::wstring code = at(12);
  const bool negative = !code.empty() && code[0] == L'-';
  if (const auto n = ReadNumber(negative ? code.substr(1) : code); n && *n <= 0x7FFFFFFF) {
    r.ResultCode = static_cast<int>(negative ? -*n : *n);
  }
  r.Result = at(13);
  r.Note = at(14);
  r.Durations.Driver = ReadNumber(at(15));
  r.Durations.Erase = ReadNumber(at(16));
  r.Durations.Write = ReadNumber(at(17));
  r.Durations.Verify = ReadNumber(at(18));
  r.Durations.Job = ReadNumber(at(19));
  return r;
}

bool AppendProductionRecord(const std::wstring& logPath, const ProductionRecord& record, std::wstring& error) {
  return vk::app::AppendCsvRow(logPath, ProductionLogHeader(), ProductionRow(record), error);
}

void SetProductionLogProblemSink(std::function<void(const std::wstring&)> sink) {
  std::lock_guard lock(g_sinkMutex);
  g_sink = std::move(sink);
}

void SetProductionRecordObserver(std::function<void(const ProductionRecord&)> observer) {
  std::lock_guard lock(g_sinkMutex);
  g_observer = std::move(observer);
}

void ObserveProductionRecord(const ProductionRecord& record) {
  std::function<void(const ProductionRecord&)> observer;
  {
    std::lock_guard lock(g_sinkMutex);
    observer = g_observer;
  }
  if (observer) observer(record);
}

void ReportProductionLogProblem(const std::wstring& text) {
  vk::os::DebugOutput(L"[Station] " + text + L"\n");
  std::function<void(const std::wstring&)> sink;
  {
    // The sink is copied under the lock and called after it is released, so it may itself set a
    // new sink without deadlocking.
    std::lock_guard lock(g_sinkMutex);
    sink = g_sink;
  }
  if (sink) sink(text);
}

}  // namespace vk::station
