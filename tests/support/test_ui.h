// Test driving of the headless dialog framework: a headless backend with the
// waits a test needs (until idle, time moved timer by timer on a manual
// clock), and ModalRun, which runs a dialog modally on a thread of its own.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/ui/ui.h"

namespace vk::ui {

class TestUi {
 public:
  // `install`: become the current backend and the device library's window port.
  explicit TestUi(Clock& clock, bool install = true);
  TestUi(const TestUi&) = delete;
  TestUi& operator=(const TestUi&) = delete;

  HeadlessUi& Backend() const { return *ui_; }
  operator HeadlessUi&() const { return *ui_; }

  // Waits until every window-owning thread that runs a loop waits for work,
  // no queue holds anything and no timer is due; handles the calling thread's
  // own queue meanwhile. False after `limitMs` of real time (a hung handler),
  // so a test fails instead of hanging.
  bool RunUntilIdle(std::uint32_t limitMs = 20000);
  // With a manual clock: moves the time forward by `ms`, stopping at every
  // timer that falls due on the way and running until idle there.
  bool AdvanceTime(std::uint64_t ms);
  // The dialog's colour answer for its control `id` (sent to the dialog's thread).
  std::optional<ControlColors> ColorsOf(HWND dialog, int id);
  // Timers armed now.
  std::size_t ArmedTimers() const;
  // Messages and calls queued for a window and not yet handled.
  std::size_t Pending(HWND window) const;

  // The backend's own, for brevity in tests.
  std::optional<WindowState> State(HWND window) const { return ui_->State(window); }
  std::optional<ControlState> StateOf(HWND dialog, int id) const { return ui_->StateOf(dialog, id); }
  bool Click(HWND dialog, int id) { return ui_->Click(dialog, id); }
  std::vector<HWND> TopLevelWindows() const { return ui_->TopLevelWindows(); }
  BOOL Invoke(HWND window, const std::function<void()>& fn) { return ui_->Invoke(window, fn); }
  BOOL EndDialog(HWND window, INT_PTR result) { return ui_->EndDialog(window, result); }
  void SetMessageBoxResponder(MessageBoxResponder responder) { ui_->SetMessageBoxResponder(std::move(responder)); }
  std::vector<MessageBoxRecord> MessageBoxes() const { return ui_->MessageBoxes(); }
  std::optional<MessageBoxRecord> OpenMessageBox() const { return ui_->OpenMessageBox(); }
  bool AnswerMessageBox(HWND box, int answer) { return ui_->AnswerMessageBox(box, answer); }
  void SetOnChange(std::function<void()> onChange) { ui_->SetOnChange(std::move(onChange)); }
  void SetWorkArea(const RECT& area) { ui_->SetWorkArea(area); }
  void RefuseDialogs(bool refuse) { ui_->RefuseDialogs(refuse); }
  void Wake() { ui_->Wake(); }

 private:
  std::unique_ptr<HeadlessUi> ui_;
};

// Starts the dialog modally on a thread of its own and returns once its
// message loop waits for work (or the dialog has ended).
class ModalRun {
 public:
  ModalRun(TestUi& ui, Dialog& dialog, HWND owner = nullptr);
  ~ModalRun();  // ends a dialog still running with IDABORT, then joins
  ModalRun(const ModalRun&) = delete;
  ModalRun& operator=(const ModalRun&) = delete;
  bool Finished() const { return finished_.load(); }
  INT_PTR Wait();  // joins; the end code

 private:
  HeadlessUi& ui_;
  Dialog& dialog_;
  std::atomic<bool> finished_{false};
  std::atomic<INT_PTR> result_{0};
  std::thread thread_;
};

}  // namespace vk::ui
