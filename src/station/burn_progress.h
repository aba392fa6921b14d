// Progress of a burn as the operator sees it: which phase a position of the
// bar falls in (its range is what the device library planned to move), the
// phases a burn went through, and a snapshot of the station's state that a
// view outside the dialog (the hidden-mode progress line, the terminal view)
// can poll from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/ui/ui.h"

namespace vk::station {

enum class BurnPhase { Idle, BootSwitch, Driver, Erase, Write, Verify, Counter, Serial, Done };
const char* PhaseName(BurnPhase phase);

// The phase of a firmware burn from the bar's position in its range.
BurnPhase FirmwarePhase(int pos, int low, int high);

// The phases a firmware burn went through, in order, with the percentage at
// which each began; kept by the progress thread, which sees every position
// of the bar, so that a view polling less often (the hidden-mode progress
// line) still shows each phase, also one over between two of its polls, and
// after the dialog has gone. Process-wide, as the library's progress counter.
struct PhaseStep {
  BurnPhase Phase = BurnPhase::Idle;
  int Percent = 0;
};
class PhaseJournal {
 public:
  // A new burn: the steps so far are dropped.
  void Begin();
  // A phase reached; one that does not come after the last is ignored.
  void Reached(BurnPhase phase, int percent);
  // The burn's number (0: none yet) and its steps.
  std::uint64_t Steps(std::vector<PhaseStep>& steps) const;

 private:
  mutable std::mutex mutex_;
  std::uint64_t burn_ = 0;
  std::vector<PhaseStep> steps_;
};
PhaseJournal& BurnPhaseJournal();

// What the station shows and does right now.
struct StationSnapshot {
  bool BootSwitchPending = false;
  bool RecoveryRunning = false;
  bool JobRunning = false;     // burn, serial-number, dump or erase thread
  int Workers = 0;             // worker threads that have not ended
  bool FirmwareJob = false;    // FWBurn on: the progress bar follows the burn
  bool Connected = false;
  int ProgressLow = 0, ProgressHigh = 100, ProgressPos = 0;
  std::wstring Status;         // "Connect Status" text
  bool BannerShown = false;
  bool Pass = false;

  // Busy: quitting now would cut a boot switch, recovery or job short.
  bool Busy() const { return BootSwitchPending || RecoveryRunning || JobRunning || Workers > 0; }
  int Percent() const;
  BurnPhase Phase() const;
};

// The main dialog's window while it runs, else null.
HWND MainDialogWindow(vk::ui::HeadlessUi& ui);

// Takes the snapshot on the dialog's thread. None when the main dialog is
// not running (before it starts, after it ended).
std::optional<StationSnapshot> SnapshotStation(vk::ui::HeadlessUi& ui);

// The progress line of hidden mode on the standard error: percent and phase
// ("boot switch", "driver", "erase", "write", "verify", "counter" for a bank
// update, and "100% done" after a PASS). On a terminal one line rewritten in
// place; otherwise a line whenever the phase changes or the percentage passes
// a multiple of ten. Stop writes what the journal holds that is not shown yet.
class ProgressLine {
 public:
  using Writer = std::function<void(std::string_view)>;
  ProgressLine(vk::ui::HeadlessUi& ui, bool terminal, Writer write,
               std::chrono::milliseconds period = std::chrono::milliseconds(200));
  ~ProgressLine();
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;

  // Ends the polling (and the rewritten line).
  void Stop();
  // One look at the station: writes what changed (the polling thread calls it).
  void Poll();
  // Writes the text of a snapshot (tests call it directly); the burn's phases
  // come from `journal` (by default the process-wide one).
  void Show(const StationSnapshot& snapshot);
  // Tests: another journal than the process-wide one (before the first Show).
  void UseJournal(const PhaseJournal& journal) {
    journal_ = &journal;
    std::vector<PhaseStep> steps;
    earlierBurn_ = burn_ = journal.Steps(steps);
  }

 private:
  vk::ui::HeadlessUi& ui_;
  const bool terminal_;
  Writer write_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  bool open_ = false;  // a rewritten line is on the terminal
  BurnPhase lastPhase_ = BurnPhase::Idle;
  int lastStep_ = -1;
  std::string lastText_;
  const PhaseJournal* journal_ = &BurnPhaseJournal();
  std::uint64_t earlierBurn_ = 0;  // the journal's burn before this line: not shown
  std::uint64_t burn_ = 0;         // the journal's burn shown last
  std::size_t stepsShown_ = 0;     // how many of its steps are shown
  void Write(BurnPhase phase, int percent);
  // Shows the journal's steps not shown yet; false when it holds no new burn.
  bool ShowJournal(std::optional<int> livePercent);
  std::thread thread_;
};

}  // namespace vk::station
