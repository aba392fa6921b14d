// The headless backend: in-memory windows with the template's controls, one
// message queue per window-owning thread (calls from other threads first,
// then posted messages, then due timers), timers on the given clock, message
// boxes answered by a responder. While it lives it is the current backend and
// the device library's window port (IsWindow, PostMessageW on its handles).
// The native tool's terminal view reads and drives it through this interface.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/ui/ui_backend.h"

namespace vk::ui {

class Dialog;

struct ControlState {
  HWND Handle = nullptr;
  int Id = 0;
  ControlKind Kind = ControlKind::Static;
  std::wstring Text;
  DWORD Style = 0;
  DWORD ExStyle = 0;
  bool Enabled = true;
  bool Visible = true;
  int RangeLow = 0, RangeHigh = 100, Pos = 0;  // progress bars
  int Redraws = 0;
  short X = 0, Y = 0, Cx = 0, Cy = 0;  // dialog units
};

struct WindowState {
  HWND Handle = nullptr;
  HWND Owner = nullptr;
  bool IsDialog = false;
  bool IsMessageBox = false;
  std::wstring Text;  // caption
  bool Visible = false;
  bool Enabled = true;
  bool Minimized = false;
  RECT Rect{};        // screen pixels
  HICON BigIcon = nullptr;
  HICON SmallIcon = nullptr;
  int Paints = 0;     // WM_PAINT deliveries
  int IconPaints = 0; // PaintIcon calls
  std::vector<ControlState> Controls;  // template order
};
class HeadlessUi : public Backend {
 public:
  virtual void SetMessageBoxResponder(MessageBoxResponder responder) = 0;
  virtual std::vector<MessageBoxRecord> MessageBoxes() const = 0;      // every box so far, in order
  virtual std::optional<MessageBoxRecord> OpenMessageBox() const = 0;  // the oldest box still open
  virtual bool AnswerMessageBox(HWND box, int answer) = 0;

  // A snapshot read directly (no message is sent).
  virtual std::optional<WindowState> State(HWND window) const = 0;
  virtual std::optional<ControlState> StateOf(HWND dialog, int id) const = 0;
  // A click on a button (BM_CLICK): a disabled button ignores it.
  virtual bool Click(HWND dialog, int id) = 0;
  virtual std::vector<HWND> TopLevelWindows() const = 0;
  // Called on a window's thread after it handled something that changed what
  // a window shows (the terminal tool redraws then).
  virtual void SetOnChange(std::function<void()> onChange) = 0;
  // Where new dialogs are placed (screen pixels).
  virtual void SetWorkArea(const RECT& area) = 0;
  // A window system that gives no windows (as one without a display): every
  // dialog's creation fails from now on, as DialogBoxParam and CreateDialogParam do.
  virtual void RefuseDialogs(bool refuse) = 0;

  // What a driver outside the windows' threads (a test harness) waits on and
  // counts.
  // Waits until every window-owning thread that runs a loop waits for work,
  // no queue holds anything and no timer is due; handles the calling thread's
  // own queue meanwhile. False when that did not happen within `limitMs` of
  // real time (a hung handler).
  virtual bool WaitIdle(std::uint32_t limitMs) = 0;
  // When each armed timer falls due next, on the backend's clock.
  virtual std::vector<std::uint64_t> TimerDueTimes() const = 0;
  // Messages and calls queued for a window and not yet handled.
  virtual std::size_t Queued(HWND window) const = 0;
  // Waits until the dialog's modal loop waits for work or `finished` is set.
  virtual void WaitForModalLoop(const Dialog& dialog, const std::atomic<bool>& finished) = 0;
  // Wakes every waiter so it looks at its condition again.
  virtual void Wake() = 0;
};

// `install`: become the current backend and the device library's window port.
std::unique_ptr<HeadlessUi> MakeHeadlessUi(Clock& clock, bool install = true);

}  // namespace vk::ui
