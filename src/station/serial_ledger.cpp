#include "station/serial_ledger.h"

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "app/csv_append.h"
#include "devlib/devlib_internal.h"
#include "platform/os/os.h"

namespace vk::station {

namespace {

enum Column {
  TimeColumn,
  SerialColumn,
  PathColumn,
  VersionColumn,
  JobColumn,
  OutcomeColumn,
  // Added later at the end, so that lines written before still read.
  VersionAfterColumn,
  NoteColumn,
  ColumnCount
};
constexpr std::size_t FirstColumnCount = OutcomeColumn + 1;

wchar_t FoldCase(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool SameSerial(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
}

// UTC now as 2024-05-01T12:34:56Z (civil date from the day count, no time-zone data).
std::wstring UtcNow() {
  const auto now = std::chrono::system_clock::now();
  const std::int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  wchar_t text[32];
  std::swprintf(text, 32, L"%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

}  // namespace

std::wstring LedgerOutcomeText(LedgerOutcome outcome) {
  switch (outcome) {
    case LedgerOutcome::Pending:
      return L"pending";
    case LedgerOutcome::Written:
      return L"written";
    case LedgerOutcome::NotWritten:
      return L"not written";
    case LedgerOutcome::Unknown:
      return L"unknown";
  }
  return L"unknown";
}

const std::vector<std::wstring>& SerialLedgerHeader() {
  static const std::vector<std::wstring> header = {L"Time",    L"Serial number", L"Device path",
                                                   L"Firmware version", L"Job", L"Outcome",
                                                   L"Firmware version after", L"Note"};
  return header;
}

std::wstring SerialLedgerPath(const std::wstring& iniPath) {
  const vk::os::PathParts parts = vk::os::SplitPath(iniPath);
  return parts.Drive + parts.Dir + SerialLedgerFileName;
}

std::vector<std::wstring> SplitCsvLine(const std::wstring& line) {
  std::vector<std::wstring> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const wchar_t c = line[i];
    if (quoted) {
      if (c == L'"' && i + 1 < line.size() && line[i + 1] == L'"') {
        fields.back() += L'"';
        ++i;
      } else if (c == L'"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == L'"') {
      quoted = true;
    } else if (c == L',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

LedgerState LookUpSerial(const std::wstring& ledgerPath, const std::wstring& serial) {
  vk::os::PathInfo info;
  if (!vk::os::QueryPath(ledgerPath, info)) {
    // Nothing at the path: nothing handed out yet.
    return vk::os::FileExists(ledgerPath) ? LedgerState::Unreadable : LedgerState::Free;
  }
  std::vector<std::string> lines;
  if (info.IsDirectory || !vk::os::ReadTextLines(ledgerPath, lines)) return LedgerState::Unreadable;
  // A device that got the number keeps it, and a number that may be on one
  // stays refused: later lines never free it. Only the line that completes a
  // pending one decides whether that job left the number free.
  bool written = false, unknown = false, pending = false;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::wstring> fields = SplitCsvLine(vk::os::FromUtf8(lines[i]));
    if (i == 0 && (fields == SerialLedgerHeader() ||
                   std::equal(fields.begin(), fields.end(), SerialLedgerHeader().begin(),
                              SerialLedgerHeader().begin() + FirstColumnCount))) {
      continue;
    }
    if (fields.size() <= SerialColumn || !SameSerial(fields[SerialColumn], serial)) continue;
    // A line cut short by a crash has no readable outcome: unknown.
    // Lines of the first layout end at the outcome.
    const bool whole = fields.size() == ColumnCount || fields.size() == FirstColumnCount;
    const std::wstring outcome = whole ? fields[OutcomeColumn] : L"";
    if (outcome == LedgerOutcomeText(LedgerOutcome::Written)) {
      written = true;
    } else if (outcome == LedgerOutcomeText(LedgerOutcome::Pending)) {
      pending = true;
      continue;
    } else if (outcome != LedgerOutcomeText(LedgerOutcome::NotWritten)) {
      unknown = true;
    }
    pending = false;
  }
  if (written) return LedgerState::Written;
  if (unknown || pending) return LedgerState::Unknown;
  return LedgerState::Free;
}

bool AppendLedgerEntry(const std::wstring& ledgerPath, const LedgerEntry& entry, std::wstring& error) {
  std::vector<std::wstring> row(ColumnCount);
  row[TimeColumn] = UtcNow();
  row[SerialColumn] = entry.Serial;
  row[PathColumn] = entry.DevicePath;
  row[VersionColumn] = entry.FirmwareVersion;
  row[JobColumn] = entry.Job;
  row[OutcomeColumn] = LedgerOutcomeText(entry.Outcome);
  row[VersionAfterColumn] = entry.FirmwareVersionAfter;
  row[NoteColumn] = entry.Note;
  return vk::app::AppendCsvRow(ledgerPath, SerialLedgerHeader(), row, error);
}

std::wstring ConnectedDevicePath() {
  vk::devlib::SharedStateLock lock;
  if (vk::devlib::DriverTransport) return vk::devlib::DriverDevicePath;
  if (vk::devlib::WinUsbTransport) return vk::devlib::WinUsbDevice.InterfacePath;
  return L"";
}

}  // namespace vk::station
