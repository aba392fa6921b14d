#include "app/result_report.h"

#include <array>
#include <string_view>

#include "platform/os/os.h"

namespace vk::app {

namespace {

constexpr std::wstring_view FailTitle = L"File -> Flash Fail.";
constexpr std::wstring_view PassTitle = L"File -> Flash completely.";

// The position is the result code, so the order must not change; the array's size also sets the
// highest code accepted.
constexpr std::array<std::wstring_view, 9> Notes = {
    L"Please Check your device or bin file !!!",
    L"Please re-plug the device to implement the function and perform the next update FW !!!",
    L"[Reason for failure] : Write flash.",
    L"[Reason for failure] : Read flash.",
    L"[Reason for failure] : Compare flash.",
    L"[Reason for failure] : Device firmware format error.",
    L"[Reason for failure] : Not enough storage space.",
    L"[Reason for failure] : Bin file firmware format error.",
    L"[Reason for failure] : inconsistent with the FAT data in the device.",
};

}  // namespace

std::wstring OneLineNote(const std::wstring& note) {
  std::wstring line;
  line.reserve(note.size());
  // A break is only remembered until the next ordinary character, so runs collapse and breaks at
  // either end vanish: "\r\nA\r\n\r\nB\n" becomes "A B".
  bool breakPending = false;
  for (wchar_t c : note) {
    if (c == L'\r' || c == L'\n') {
      breakPending = true;
      continue;
    }
    if (breakPending && !line.empty()) line += L' ';
    breakPending = false;
    line += c;
  }
  return line;
}

std::optional<BurnReport> DescribeBurnResult(int code, const std::wstring& detail) {
  if (code < 0 || code >= static_cast<int>(Notes.size())) return std::nullopt;
  BurnReport report;
  report.Pass = code == 1;
  report.Title = report.Pass ? PassTitle : FailTitle;
  report.Note = Notes[static_cast<std::size_t>(code)];
  // Any detail other than "NULL" replaces the standard note, even an empty one. Code 4 with "NULL"
  // keeps the compare-flash note.
  if (detail != NoDetail) report.Note = detail;
  return report;
}

bool ReportBurnResult(int code, const std::wstring& detail, bool hiddenDlg,
                      const std::wstring& resultPath, TipSink* tip, std::wstring* problem) {
  if (problem != nullptr) problem->clear();
  const std::optional<BurnReport> report = DescribeBurnResult(code, detail);
  if (!report) return false;
  if (hiddenDlg) {
    // No usable path means no record rather than one in an unexpected place.
    if (resultPath.empty()) {
      if (problem != nullptr) *problem = L"the result file's path is unknown";
      return false;
    }
    const std::wstring verdict = report->Pass ? L"PASS" : L"FAIL";
    // A line break would end the value (or make the writer refuse it).
    const std::wstring note = OneLineNote(report->Note);
    // Both keys go to a file beside it, which takes the result file's name
    // only once it holds both: a full disk leaves the verdict whole or absent.
    // The tool creates that file: a link found in its place is never followed.
    const std::wstring temp = vk::os::SiblingTempPath(resultPath);
    const std::wstring section = L"Update Result";
    bool ok = vk::os::WriteOwnProfileString(section, L"*RESULT", verdict, temp) &&
              vk::os::WriteOwnProfileString(section, L"*NOTE", note, temp);
    std::wstring why = ok ? std::wstring() : vk::os::DescribeFailedWrite(resultPath);
    if (ok) {
      std::wstring readVerdict, readNote;
      vk::os::GetProfileString(section, L"*RESULT", L"", readVerdict, temp);
      vk::os::GetProfileString(section, L"*NOTE", L"", readNote, temp, note.size() + 2);
      ok = readVerdict == verdict && readNote == note;
      if (!ok) why = resultPath + L" did not read back as written";
    }
    if (ok && !(vk::os::MoveFileReplacing(temp, resultPath) && vk::os::FlushFileToDisk(resultPath))) {
      why = vk::os::DescribeFailedWrite(resultPath);
      // One that may not survive is not left to be taken for this run's record.
      vk::os::DeleteFileAt(resultPath);
      ok = false;
    }
    if (!ok) {
      vk::os::DeleteFileAt(temp);
      if (problem != nullptr) *problem = why;
    }
    return ok;
  }
  if (tip != nullptr) {
    tip->SetTipTexts(report->Title, report->Note);
    tip->ShowTip();
  }
  return false;
}

}  // namespace vk::app
