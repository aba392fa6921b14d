#include "station/serial_ledger.h"

#include <chrono>
#include <cstdio>

#include "app/csv_append.h"
#include "devlib/devlib_internal.h"
#include "platform/os/host_info.h"
#include "platform/os/os.h"

namespace vk::station {

namespace {

enum Column { TimeColumn, SerialColumn, PathColumn, VersionColumn, JobColumn, OutcomeColumn, ColumnCount };

wchar_t FoldCase(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool SameSerial(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (FoldCase(a[i]) != FoldCase(b[i])) return false;
  }
  return true;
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
  static const std::vector<std::wstring> header = {L"Time", L"Serial number", L"Device path", L"Firmware version",
                                                   L"Job", L"Outcome"};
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
    if (i == 0 && fields == SerialLedgerHeader()) continue;
    if (fields.size() <= SerialColumn || !SameSerial(fields[SerialColumn], serial)) continue;
    // A line cut short by a crash has no readable outcome: unknown.
    const std::wstring outcome = fields.size() == ColumnCount ? fields[OutcomeColumn] : L"";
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
  row[TimeColumn] = vk::os::UtcTimeIso8601();
  row[SerialColumn] = entry.Serial;
  row[PathColumn] = entry.DevicePath;
  row[VersionColumn] = entry.FirmwareVersion;
  row[JobColumn] = entry.Job;
  row[OutcomeColumn] = LedgerOutcomeText(entry.Outcome);
  return vk::app::AppendCsvRow(ledgerPath, SerialLedgerHeader(), row, error);
}

std::wstring ConnectedDevicePath() {
  vk::devlib::SharedStateLock lock;
  if (vk::devlib::DriverTransport) return vk::devlib::DriverDevicePath;
  if (vk::devlib::WinUsbTransport) return vk::devlib::WinUsbDevice.InterfacePath;
  return L"";
}

}  // namespace vk::station
