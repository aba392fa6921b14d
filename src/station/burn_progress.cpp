#include "station/burn_progress.h"

#include <algorithm>
#include <limits>

#include "station/burn_tool_dlg.h"

namespace vk::station {

namespace {

// The image layout as the library plans a bank update with it.
constexpr std::size_t FatOffset = 0x800;
constexpr std::size_t FatBytes = 59;
constexpr std::uint32_t CounterOffset = 0xFF0;

std::uint32_t Be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

std::uint8_t Counter(std::span<const std::uint8_t> image, std::uint32_t start, std::uint32_t size) {
  if (start == 0 || size == 0) return 0;
  const std::uint64_t at = std::uint64_t{start} + CounterOffset;
  return at < image.size() ? image[static_cast<std::size_t>(at)] : 0;
}

// The bank an image brings (its newer counter, with 0xFE followed by 1); 0 for none.
int ImageBank(std::uint8_t c1, std::uint8_t c2) {
  if (c1 > c2 && !(c1 == 0xFE && c2 == 1)) return 1;
  if (c1 == 0xFE && c2 == 1) return 2;
  if (c2 > c1 && !(c2 == 0xFE && c1 == 1)) return 2;
  if (c2 == 0xFE && c1 == 1) return 1;
  return 0;
}

std::uint32_t Twice(std::uint64_t bytes) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(2 * bytes, std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

std::uint32_t ExtendedBurnBytes(std::span<const std::uint8_t> image) { return Twice(image.size()); }

std::uint32_t ExpectedBurnBytes(std::span<const std::uint8_t> image) {
  if (image.size() < FatOffset + FatBytes) return ExtendedBurnBytes(image);
  const std::uint8_t* fat = image.data() + FatOffset;
  static constexpr std::uint8_t Magic[] = {'f', 'a', 't', '@', 'Q', 'X'};
  if (!std::equal(std::begin(Magic), std::end(Magic), fat)) return ExtendedBurnBytes(image);
  const std::uint32_t start1 = Be32(fat + 11), size1 = Be32(fat + 15);
  const std::uint32_t start2 = Be32(fat + 19), size2 = Be32(fat + 23);
  const int bank = ImageBank(Counter(image, start1, size1), Counter(image, start2, size2));
  if (bank == 0) return ExtendedBurnBytes(image);
  const std::uint32_t length = bank == 1 ? size1 : size2;
  // The bank written and read back, then its counter byte written and read back.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{Twice(length)} + 2,
                                                            std::numeric_limits<std::int32_t>::max()));
}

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

int StationSnapshot::Percent() const {
  const long long span = static_cast<long long>(ProgressHigh) - ProgressLow;
  if (span <= 0) return 0;
  const long long at = std::clamp<long long>(static_cast<long long>(ProgressPos) - ProgressLow, 0, span);
  return static_cast<int>(at * 100 / span);
}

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
  ui.Invoke(window, [&] {
    // On the dialog's thread, which also set the application's main window.
    vk::ui::App* app = vk::ui::App::Instance();
    auto* dialog = dynamic_cast<CRTQ508_Burn_ToolDlg*>(app ? app->MainWindow : nullptr);
    if (!dialog || dialog->Handle() != window) return;
    StationSnapshot s;
    s.BootSwitchPending = dialog->BootSwitchPending.load() == 1;
    s.RecoveryRunning = dialog->RecoveryRunning.load() == 1;
    s.JobRunning = dialog->JobRunning();
    s.Workers = dialog->ActiveWorkers();
    s.FirmwareJob = dialog->Config().FWBurn;
    s.Connected = dialog->Connected.load() == 1;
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

void PhaseJournal::KeepThrough(BurnPhase phase) {
  std::lock_guard lock(mutex_);
  while (!steps_.empty() && static_cast<int>(steps_.back().Phase) > static_cast<int>(phase)) steps_.pop_back();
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
