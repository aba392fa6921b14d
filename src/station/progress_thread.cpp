// The progress thread: moves the progress bar from the library's progress
// counter while the job thread (burn or dump) runs.
#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

#include "platform/os/os.h"
#include "station/burn_progress.h"
#include "station/burn_tool_dlg.h"

namespace vk::station {

namespace {
// A bar moves no faster than a screen refreshes: polling every millisecond
// cost the tool more than half of its CPU while burning.
constexpr std::uint32_t PollMs = 10;
}  // namespace

unsigned CRTQ508_Burn_ToolDlg::ProgressThread(CRTQ508_Burn_ToolDlg* dialog) {
  const ThreadHandle job = dialog->CurrentJobThread();
  const bool burn = job && job->Name() == "BurnJobThread";
  // A burn's range is what the library will count for this image (a bank
  // update counts its bank, not the file); anything else counts every byte
  // of the file twice: once written, once read back.
  std::int64_t expected = 2 * static_cast<std::int64_t>(std::max<std::int32_t>(dialog->BinFileSize.load(), 0));
  std::int64_t whole = expected;
  if (burn) {
    std::vector<std::uint8_t> image;
    if (vk::os::ReadFileBytes(dialog->Config().BinPath, image) && !image.empty()) {
      expected = ExpectedBurnBytes(image);
      whole = ExtendedBurnBytes(image);
    }
  }
  int high = static_cast<int>(std::min<std::int64_t>(expected, std::numeric_limits<int>::max()));
  dialog->ProgressBar.SetRange(0, high);
  if (!job) return 0;

  // Every phase the burn passes, for views that look less often than this thread.
  PhaseJournal& journal = BurnPhaseJournal();
  const auto percent = [&high](std::int64_t pos) {
    return high <= 0 ? 0 : static_cast<int>(std::clamp<std::int64_t>(pos, 0, high) * 100 / high);
  };
  if (burn) {
    journal.Begin();
    journal.Reached(BurnPhase::Erase, 0);
  }

  // A burn job clears the counter as it starts; other jobs have it cleared by
  // the first poll.
  bool first = !burn;
  int shown = -1;
  while (!job->WaitFor(PollMs)) {
    const std::uint32_t count = vk::devlib::rmGetProgress(first ? 1 : 0);
    first = false;
    const int pos = static_cast<int>(std::min<std::uint32_t>(count, std::numeric_limits<int>::max()));
    if (burn) {
      // Phase ends for the production log: the few reads before the burn stay
      // below PreBurnReadBytes, then the range is written and read back.
      if (count > PreBurnReadBytes) dialog->Timeline.EraseEnded();
      if (2 * static_cast<std::int64_t>(pos) >= high) dialog->Timeline.WriteEnded();
      if (pos >= high) dialog->Timeline.VerifyEnded();
    }
    if (whole > high && pos > static_cast<std::int64_t>(high) + BurnCountSlack) {
      // The device had no bank layout: the whole image is being written.
      high = static_cast<int>(std::min<std::int64_t>(whole, std::numeric_limits<int>::max()));
      dialog->ProgressBar.SetRange(0, high);
      journal.KeepThrough(BurnPhase::Write);
    }
    if (burn) {
      BurnPhase phase = count <= PreBurnReadBytes ? BurnPhase::Erase : FirmwarePhase(std::min(pos, high), 0, high);
      // Only a bank update ends with its counter byte; the end itself waits for the verdict.
      if (phase == BurnPhase::Counter && !(whole > high)) phase = BurnPhase::Verify;
      if (phase != BurnPhase::Done) journal.Reached(phase, percent(pos));
    }
    if (pos != shown) {
      dialog->ProgressBar.SetPos(std::min(pos, high));
      shown = pos;
    }
    // A count at the end of the range may still grow into the whole image.
    if (pos >= high && !(burn && whole > high)) break;
  }
  // A verified burn has moved everything it had to: the bar ends full.
  if (burn) {
    job->WaitFor(UINT32_MAX);
    // A quick job may end before a poll saw the count pass the bank's range.
    const std::uint32_t count = vk::devlib::rmGetProgress(0);
    if (whole > high && static_cast<std::int64_t>(count) > static_cast<std::int64_t>(high) + BurnCountSlack) {
      high = static_cast<int>(std::min<std::int64_t>(whole, std::numeric_limits<int>::max()));
      dialog->ProgressBar.SetRange(0, high);
    }
    if (dialog->BannerPass.load() == 1) {
      // A PASS has verified everything, the counter byte of a bank update last.
      journal.Reached(BurnPhase::Verify, 50);
      if (whole > high) journal.Reached(BurnPhase::Counter, percent(std::int64_t{high} - 2));
      journal.Reached(BurnPhase::Done, 100);
      dialog->ProgressBar.SetPos(high);
    }
  }
  return 0;
}

}  // namespace vk::station
