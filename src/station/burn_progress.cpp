#include "station/burn_progress.h"

#include <algorithm>

#include "station/burn_tool_dlg.h"

namespace vk::station {

const char* PhaseName(BurnPhase phase) {
  switch (phase) {
    case BurnPhase::Idle: return "waiting";
    case BurnPhase::BootSwitch: return "boot switch";
    case BurnPhase::Driver: return "driver";
    case BurnPhase::Erase: return "erase";
    case BurnPhase::Write: return "write";
    case BurnPhase::Verify: return "verify";
    case BurnPhase::Counter: return "counter";
    case BurnPhase::Serial: return "serial number";
    case BurnPhase::Done: return "done";
  }
  return "";
}

// With a range of 0 to 1002, that is 500 bytes twice plus the counter's two units, 0 is erase, 1
// to 500 write, 501 to 999 verify, 1000 and 1001 counter, and 1002 done.
BurnPhase FirmwarePhase(int pos, int low, int high) {
  const long long span = static_cast<long long>(high) - low;
  const long long at = static_cast<long long>(pos) - low;
  if (span <= 0) return BurnPhase::Erase;
  if (at <= 0) return BurnPhase::Erase;  // the range is erased before the first byte counts
  if (at >= span) return BurnPhase::Done;
  if (2 * at < span) return BurnPhase::Write;
  if (at + 2 < span) return BurnPhase::Verify;
  return BurnPhase::Counter;
}

// Rounds down, so 100 appears only at the very end: 999 of 1002 gives 99. An empty range gives 0
// and avoids a division by zero.
int StationSnapshot::Percent() const {
  const long long span = static_cast<long long>(ProgressHigh) - ProgressLow;
  if (span <= 0) return 0;
  const long long at = std::clamp<long long>(static_cast<long long>(ProgressPos) - ProgressLow, 0, span);
  return static_cast<int>(at * 100 / span);
}

// The order matters when several flags are set: a pending boot switch hides a driver recovery, and
// both hide the job.
BurnPhase StationSnapshot::Phase() const {
  if (BootSwitchPending) return BurnPhase::BootSwitch;
  if (RecoveryRunning) return BurnPhase::Driver;
  if (JobRunning) {
    if (!FirmwareJob) return BurnPhase::Serial;
    return FirmwarePhase(ProgressPos, ProgressLow, ProgressHigh);
  }
  return BurnPhase::Idle;
}

HWND MainDialogWindow(vk::ui::HeadlessUi& ui) {
  for (HWND h : ui.TopLevelWindows()) {
    const auto state = ui.State(h);
    if (state && state->IsDialog && IsDialogCaption(state->Text) && ui.StateOf(h, IdBurn)) return h;
  }
  return nullptr;
}

std::optional<StationSnapshot> SnapshotStation(vk::ui::HeadlessUi& ui) {
  const HWND window = MainDialogWindow(ui);
  if (!window) return std::nullopt;
  std::optional<StationSnapshot> snapshot;
  // The lambda writes to locals by reference, so this depends on the call having finished before
  // the function returns.
  ui.Invoke(window, [&] {
    // On the dialog's thread, which also set the application's main window.
    vk::ui::App* app = vk::ui::App::Instance();
    auto* dialog = dynamic_cast<CRTQ508_Burn_ToolDlg*>(app ? app->MainWindow : nullptr);
    // The window was looked up on another thread, so the main window is checked again here; if it
    // is not the same one, the snapshot stays empty.
    if (!dialog || dialog->Handle() != window) return;
    StationSnapshot s;
    s.BootSwitchPending = dialog->BootSwitchPending.load() == 1;
    s.RecoveryRunning = dialog->RecoveryRunning.load() == 1;
    s.JobRunning = dialog->JobRunning();
    s.Workers = dialog->ActiveWorkers();
    s.FirmwareJob = dialog->Config().FWBurn;
    s.Connected = dialog->Connected.load() == 1;
    // TRUE asks the progress bar for its low limit, FALSE for the high one.
    s.ProgressLow = static_cast<int>(dialog->ProgressBar.Send(PBM_GETRANGE, TRUE, 0));
    s.ProgressHigh = static_cast<int>(dialog->ProgressBar.Send(PBM_GETRANGE, FALSE, 0));
    s.ProgressPos = dialog->ProgressBar.Pos();
    s.Status = dialog->Item(IdStatus).Text();
    s.BannerShown = dialog->ResultBanner.IsVisible();
    s.Pass = dialog->BannerPass.load() == 1;
    snapshot = s;
  });
  return snapshot;
}

// ---- PhaseJournal ----

void PhaseJournal::Begin() {
  std::lock_guard lock(mutex_);
  ++burn_;
  steps_.clear();
}

void PhaseJournal::Reached(BurnPhase phase, int percent) {
  std::lock_guard lock(mutex_);
  if (burn_ == 0) return;
  if (!steps_.empty() && static_cast<int>(phase) <= static_cast<int>(steps_.back().Phase)) return;
  // A later phase implies the write and the verify before it: a quick one can pass between two looks.
  const auto after = [](BurnPhase a, BurnPhase b) { return static_cast<int>(a) > static_cast<int>(b); };
  if (!steps_.empty() && after(phase, BurnPhase::Write) && after(BurnPhase::Write, steps_.back().Phase)) {
    steps_.push_back({BurnPhase::Write, steps_.back().Percent});
  }
  if (!steps_.empty() && after(phase, BurnPhase::Verify) && after(BurnPhase::Verify, steps_.back().Phase)) {
    steps_.push_back({BurnPhase::Verify, std::max(50, steps_.back().Percent)});
  }
  steps_.push_back({phase, std::clamp(percent, 0, 100)});
}

std::uint64_t PhaseJournal::Steps(std::vector<PhaseStep>& steps) const {
  std::lock_guard lock(mutex_);
  steps = steps_;
  return burn_;
}

PhaseJournal& BurnPhaseJournal() {
  static PhaseJournal journal;
  return journal;
}

// ---- ProgressLine ----

ProgressLine::ProgressLine(vk::ui::HeadlessUi& ui, bool terminal, Writer write, std::chrono::milliseconds period)
    : ui_(ui), terminal_(terminal), write_(std::move(write)) {
  // Only burns from now on: an earlier one in this process has been shown, or was nobody's.
  std::vector<PhaseStep> steps;
  earlierBurn_ = burn_ = journal_->Steps(steps);
  if (period.count() <= 0) return;
  thread_ = std::thread([this, period] {
    std::unique_lock lock(mutex_);
    while (!stop_) {
      lock.unlock();
      Poll();
      lock.lock();
      wake_.wait_for(lock, period, [this] { return stop_; });
    }
  });
}

// The worker uses this object, and destroying a std::thread that is still joinable would end the
// program, so it must be joined first.
ProgressLine::~ProgressLine() { Stop(); }

void ProgressLine::Stop() {
  {
    std::lock_guard lock(mutex_);
    if (stop_) return;
    stop_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  // The last phases of a quick end (the counter byte, 100 %) come after the last poll.
  ShowJournal(std::nullopt);
  if (open_) write_("\n");
  open_ = false;
}

void ProgressLine::Poll() {
  if (const auto snapshot = SnapshotStation(ui_)) Show(*snapshot);
}

void ProgressLine::Show(const StationSnapshot& snapshot) {
  const BurnPhase phase = snapshot.Phase();
  if (phase == BurnPhase::Idle) {
    ShowJournal(std::nullopt);  // a burn may have ended between two polls
    return;
  }
  if (snapshot.JobRunning && snapshot.FirmwareJob && ShowJournal(snapshot.Percent())) return;
  Write(phase, snapshot.Percent());
}

bool ProgressLine::ShowJournal(std::optional<int> livePercent) {
  std::vector<PhaseStep> steps;
  const std::uint64_t burn = journal_->Steps(steps);
  if (burn == earlierBurn_) return false;
  if (burn != burn_) {
    burn_ = burn;
    stepsShown_ = 0;
  }
  stepsShown_ = std::min(stepsShown_, steps.size());
  for (; stepsShown_ < steps.size(); ++stepsShown_) Write(steps[stepsShown_].Phase, steps[stepsShown_].Percent);
  if (livePercent && !steps.empty() && steps.back().Phase != BurnPhase::Done) {
    Write(steps.back().Phase, std::max(*livePercent, steps.back().Percent));
  }
  return !steps.empty();
}

void ProgressLine::Write(BurnPhase phase, int percent) {
  const std::string text = "varnok-burn: " + std::to_string(percent) + "% " + PhaseName(phase);
  if (terminal_) {
    if (text == lastText_) return;
    write_("\r" + text + "\x1b[K");
    open_ = true;
  } else {
    const int step = percent / 10;
    if (phase == lastPhase_ && step == lastStep_) return;
    write_(text + "\n");
    lastStep_ = step;
  }
  lastPhase_ = phase;
  lastText_ = text;
}

}  // namespace vk::station
