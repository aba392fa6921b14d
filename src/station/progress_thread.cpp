// The progress thread: moves the progress bar from the library's progress
// counter while the job thread (burn or dump) runs.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "station/burn_tool_dlg.h"

namespace vk::station {

unsigned CRTQ508_Burn_ToolDlg::ProgressThread(CRTQ508_Burn_ToolDlg* dialog) {
  const ThreadHandle job = dialog->CurrentJobThread();
  // Every byte counts twice: once written, once read back.
  const std::int64_t twice = 2 * static_cast<std::int64_t>(std::max<std::int32_t>(dialog->BinFileSize.load(), 0));
  const int high = static_cast<int>(std::min<std::int64_t>(twice, std::numeric_limits<int>::max()));
  dialog->ProgressBar.SetRange(0, high);
  if (!job) return 0;

  bool first = true;
  int shown = -1;
  while (!job->WaitFor(1)) {
    // The first poll clears the counter: what earlier reads counted is dropped.
    const std::uint32_t count = vk::devlib::rmGetProgress(first ? 1 : 0);
    first = false;
    const int pos = static_cast<int>(std::min<std::uint32_t>(count, std::numeric_limits<int>::max()));
    if (pos != shown) {
      dialog->ProgressBar.SetPos(pos);
      shown = pos;
    }
    if (pos >= high) break;
  }
  return 0;
}

}  // namespace vk::station
