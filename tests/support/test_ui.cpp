/*
 * Waits on the headless backend so that a test sees settled state. AdvanceTime alternates clock
 * moves with idle waits; ModalRun runs its dialog on a second thread and shares the end code and
 * finished flag through atomics.
 */
#include "support/test_ui.h"

#include "support/manual_clock.h"

namespace vk::ui {

TestUi::TestUi(Clock& clock, bool install) : ui_(MakeHeadlessUi(clock, install)) {}

bool TestUi::RunUntilIdle(std::uint32_t limitMs) { return ui_->WaitIdle(limitMs); }

bool TestUi::AdvanceTime(std::uint64_t ms) {
  Clock& clock = ui_->GetClock();
  auto* manual = dynamic_cast<ManualClock*>(&clock);
  if (!manual) {
    clock.SleepMs(static_cast<std::uint32_t>(ms));
    return RunUntilIdle();
  }
  const std::uint64_t target = manual->NowMs() + ms;
  if (!RunUntilIdle()) return false;
  for (;;) {
    // Due times are read afresh each round, so timers armed by handlers count too. From 100 with
    // ms 50, timers at 120 and 140 give stops at 120, 140 and 150.
    std::optional<std::uint64_t> next;
    const std::uint64_t now = manual->NowMs();
    for (const std::uint64_t due : ui_->TimerDueTimes()) {
      if (due > now && due <= target && (!next || due < *next)) next = due;
    }
    if (!next) break;
    manual->AdvanceTo(*next);
    if (!RunUntilIdle()) return false;
  }
  manual->AdvanceTo(target);
  return RunUntilIdle();
}

std::optional<ControlColors> TestUi::ColorsOf(HWND dialog, int id) {
  const HWND item = ui_->GetItem(dialog, id);
  if (!item) return std::nullopt;
  return ui_->QueryControlColors(item);
}

std::size_t TestUi::ArmedTimers() const { return ui_->TimerDueTimes().size(); }

std::size_t TestUi::Pending(HWND window) const { return ui_->Queued(window); }

ModalRun::ModalRun(TestUi& ui, Dialog& dialog, HWND owner) : ui_(ui.Backend()), dialog_(dialog) {
  thread_ = std::thread([this, owner] {
    result_.store(dialog_.DoModal(owner));
    // Set after the result, so whoever sees true can read the end code.
    finished_.store(true);
    ui_.Wake();
  });
  ui_.WaitForModalLoop(dialog_, finished_);
}

ModalRun::~ModalRun() {
  if (!finished_.load()) {
    // Teardown of a test that left the dialog running: answer its open boxes
    // and end it.
    while (auto box = ui_.OpenMessageBox()) {
      if (!ui_.AnswerMessageBox(box->Handle, IDCANCEL)) break;
    }
    ui_.EndDialog(dialog_.Handle(), IDABORT);
  }
  // The thread uses this object's members, so it must end before they go; Wait may have joined it
  // already.
  if (thread_.joinable()) thread_.join();
}

INT_PTR ModalRun::Wait() {
  if (thread_.joinable()) thread_.join();
  return result_.load();
}

}  // namespace vk::ui
