#include "app/result_report.h"

#include <array>
#include <string_view>

#include "platform/os/os.h"

namespace vk::app {

namespace {

constexpr std::wstring_view FailTitle = L"File -> Flash Fail.";
constexpr std::wstring_view PassTitle = L"File -> Flash completely.";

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
  if (detail != NoDetail) report.Note = detail;
  return report;
}

bool ReportBurnResult(int code, const std::wstring& detail, bool hiddenDlg,
                      const std::wstring& resultPath, TipSink* tip) {
  const std::optional<BurnReport> report = DescribeBurnResult(code, detail);
  if (!report) return false;
  if (hiddenDlg) {
    // No usable path means no record rather than one in an unexpected place.
    if (resultPath.empty()) return false;
    // The file was deleted at the load and is created anew: a link found in
    // its place was put there by someone else, so it is never followed.
    const bool verdict = vk::os::WriteOwnProfileString(L"Update Result", L"*RESULT", report->Pass ? L"PASS" : L"FAIL",
                                                       resultPath);
    // A line break would end the value (or make the writer refuse it).
    const bool note = vk::os::WriteOwnProfileString(L"Update Result", L"*NOTE", OneLineNote(report->Note), resultPath);
    return verdict && note;
  }
  if (tip != nullptr) {
    tip->SetTipTexts(report->Title, report->Note);
    tip->ShowTip();
  }
  return false;
}

}  // namespace vk::app
