// The progress thread: moves the progress bar while the job thread (burn or
// dump) runs. A burn's bar follows what the device library planned to move
// for it; a dump's follows the library's byte counter.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "platform/os/os.h"
#include "station/burn_progress.h"
#include "station/burn_tool_dlg.h"

namespace vk::station {

namespace {

// A bar moves no faster than a screen refreshes: polling every millisecond
// cost the tool more than half of its CPU while burning.
constexpr std::uint32_t PollMs = 10;

int BarValue(std::int64_t n) { return static_cast<int>(std::clamp<std::int64_t>(n, 0, std::numeric_limits<int>::max())); }

// The phase of a burn from what it has moved of its plan; the end itself waits for the verdict.
BurnPhase PlannedPhase(const vk::devlib::BurnProgress& p) {
  if (p.Moved == 0) return BurnPhase::Erase;  // the range is erased before its first byte counts
  if (p.Moved < p.Length) return BurnPhase::Write;
  if (p.Moved < 2 * std::uint64_t{p.Length}) return BurnPhase::Verify;
  return p.BankUpdate ? BurnPhase::Counter : BurnPhase::Verify;
}

// A dump: every byte of the file twice, once written, once read back.
void FollowDump(CRTQ508_Burn_ToolDlg& dialog, const ThreadHandle& job) {
  const int high = BarValue(2 * static_cast<std::int64_t>(dialog.BinFileSize.load()));
  dialog.ProgressBar.SetRange(0, high);
  if (!job) return;
  bool first = true;  // the first poll clears the counter
  int shown = -1;
  while (!job->WaitFor(PollMs)) {
    const int pos = BarValue(vk::devlib::rmGetProgress(first ? 1 : 0));
    first = false;
    if (pos != shown) {
      dialog.ProgressBar.SetPos(std::min(pos, high));
      shown = pos;
    }
    if (pos >= high) break;
  }
}

void FollowBurn(CRTQ508_Burn_ToolDlg& dialog, const ThreadHandle& job) {
  // Until the library has planned the burn, the range is what a burn of the
  // whole image would move; the position stays 0 meanwhile.
  const std::shared_ptr<const BinImage> image = dialog.RequestImage();
  int high = BarValue(image ? 2 * static_cast<std::int64_t>(image->Bytes.size()) : 0);
  dialog.ProgressBar.SetRange(0, high);
  if (!job) return;

  // Every phase the burn passes, for views that look less often than this thread.
  PhaseJournal& journal = BurnPhaseJournal();
  journal.Begin();
  journal.Reached(BurnPhase::Erase, 0);
  const auto percent = [&high](std::int64_t pos) {
    return high <= 0 ? 0 : static_cast<int>(std::clamp<std::int64_t>(pos, 0, high) * 100 / high);
  };

  vk::devlib::BurnProgress p;
  // This job's burn, once the library has planned it.
  const auto look = [&] { return dialog.JobBurnProgress(p); };
  bool planned = false;
  int shown = -1;
  const auto follow = [&] {
    if (!planned) {
      planned = true;
      high = BarValue(p.Planned);
      dialog.ProgressBar.SetRange(0, high);
    }
    dialog.Timeline.Follow(p);
    journal.Reached(PlannedPhase(p), percent(p.Moved));
    const int pos = BarValue(p.Moved);
    if (pos != shown) {
      dialog.ProgressBar.SetPos(pos);
      shown = pos;
    }
  };
  while (!job->WaitFor(PollMs)) {
    if (!look()) continue;
    follow();
    if (p.Ended) break;
  }
  job->WaitFor(UINT32_MAX);
  // A quick job may have ended between two looks.
  if (look()) follow();
  if (dialog.BannerPass.load() == 1) {
    // A PASS has verified everything, the counter byte of a bank update last.
    journal.Reached(BurnPhase::Verify, 50);
    if (planned && p.BankUpdate) journal.Reached(BurnPhase::Counter, percent(std::int64_t{high} - 2));
    journal.Reached(BurnPhase::Done, 100);
    dialog.ProgressBar.SetPos(high);
  }
}

}  // namespace

unsigned CRTQ508_Burn_ToolDlg::ProgressThread(CRTQ508_Burn_ToolDlg* dialog) {
  const ThreadHandle job = dialog->CurrentJobThread();
  if (job && job->Name() == "BurnJobThread") {
    FollowBurn(*dialog, job);
  } else {
    FollowDump(*dialog, job);
  }
  return 0;
}

}  // namespace vk::station
