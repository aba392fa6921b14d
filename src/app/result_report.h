// The outcome of one job: recorded in the result file in hidden mode, shown
// in the tip window otherwise.
#pragma once

#include <optional>
#include <string>

namespace vk::app {

// The tip window as the report needs it.
class TipSink {
 public:
  virtual ~TipSink() = default;
  virtual void SetTipTexts(const std::wstring& title, const std::wstring& note) = 0;
  virtual void ShowTip() = 0;
};

struct BurnReport {
  bool Pass = false;
  std::wstring Title;
  std::wstring Note;
};

// The detail text that means "nothing to add".
inline constexpr std::wstring_view NoDetail = L"NULL";

// The verdict, title and note for a result code 0..8 and a detail text;
// nothing for any other code.
std::optional<BurnReport> DescribeBurnResult(int code, const std::wstring& detail);

// The note as the result file holds it: each run of line breaks inside it
// becomes one blank, line breaks at its start and end are dropped.
std::wstring OneLineNote(const std::wstring& note);

// Writes section "Update Result" (keys "*RESULT", then "*NOTE") into
// resultPath when hidden, else hands title and note to the tip window when
// there is one. Codes outside 0..8 write and show nothing. True when the
// result file now holds the verdict and the note; a file that cannot take
// both is not left behind, and `problem` (when given) says why.
bool ReportBurnResult(int code, const std::wstring& detail, bool hiddenDlg,
                      const std::wstring& resultPath, TipSink* tip, std::wstring* problem = nullptr);

}  // namespace vk::app
