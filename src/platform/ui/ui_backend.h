// The backend seam of the dialog framework: the window operations that each
// backend carries out, and the current backend.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/ui/ui_clock.h"
#include "platform/ui/ui_types.h"
#include "platform/ui/ui_wintypes.h"

namespace vk::ui {

// ---------------------------------------------------------------------------
// Backend: the window operations. All may be called from any thread unless
// noted; a call on a window that another thread owns is carried out on that
// thread (Send and the control operations wait for it; Post queues).
// ---------------------------------------------------------------------------
class Dialog;

// What PumpUntil handles while it waits.
enum class PumpMode {
  SentOnly,  // only calls from other threads (Send, control operations): safe while waiting for a worker
  All,       // everything, timers included, like a message loop
};

class Backend {
 public:
  virtual ~Backend() = default;

  virtual Clock& GetClock() = 0;
  virtual BOOL InitCommonControls(DWORD classes) = 0;
  virtual HICON LoadAppIcon(int resourceId) = 0;

  // Dialogs. RunModal and CreateModeless run on the calling thread, which
  // becomes the dialog's thread.
  virtual INT_PTR RunModal(Dialog& dialog, HWND owner) = 0;
  virtual HWND CreateModeless(Dialog& dialog, HWND owner) = 0;
  virtual BOOL DestroyWindow(HWND window) = 0;  // owner thread only
  virtual BOOL EndDialog(HWND window, INT_PTR result) = 0;
  // The processing a dialog gets for what its own handling leaves.
  virtual LRESULT DefaultProc(Dialog& dialog, UINT message, WPARAM wParam, LPARAM lParam) = 0;

  // Windows by handle.
  virtual BOOL IsWindow(HWND window) = 0;
  virtual LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
  virtual BOOL Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) = 0;
  virtual HWND GetItem(HWND dialog, int id) = 0;
  virtual int GetControlId(HWND window) = 0;
  virtual HWND GetParentWindow(HWND window) = 0;
  virtual bool IsOwnerThread(HWND window) = 0;
  virtual BOOL SetText(HWND window, std::wstring_view text) = 0;
  virtual std::wstring GetText(HWND window) = 0;
  virtual BOOL Enable(HWND window, bool enable) = 0;  // previous state disabled, like EnableWindow
  virtual bool IsEnabled(HWND window) = 0;
  virtual BOOL Show(HWND window, int command) = 0;    // previously visible, like ShowWindow
  virtual bool IsVisible(HWND window) = 0;
  virtual bool IsMinimized(HWND window) = 0;
  virtual BOOL Redraw(HWND window, UINT flags) = 0;
  virtual BOOL GetRect(HWND window, RECT& rect) = 0;  // screen pixels
  virtual BOOL Move(HWND window, int x, int y, int width, int height) = 0;
  virtual BOOL CenterWindow(HWND window) = 0;
  virtual BOOL PaintIcon(HWND window, HICON icon) = 0;  // the minimized window's icon, centred
  virtual HWND FindTopLevelWindow(std::wstring_view title) = 0;

  // Window timers: SetTimer/KillTimer semantics (periodic until killed; a
  // handler that kills its timer first makes it one-shot; setting an armed id
  // restarts it; periods under 10 ms become 10 ms). The window's own thread
  // only, as on Windows: elsewhere they fail (0/FALSE).
  virtual UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT ms) = 0;
  virtual BOOL KillTimer(HWND window, UINT_PTR id) = 0;

  // The answer of a dialog for one control's colours (sends WM_CTLCOLOR*).
  virtual std::optional<ControlColors> QueryControlColors(HWND control) = 0;

  // Message boxes: modal to the calling thread (its windows keep their messages
  // flowing while the box is open).
  virtual int ShowMessageBox(HWND owner, std::wstring_view text, std::wstring_view caption, UINT type) = 0;

  // Handles messages of the calling thread's windows until done() is true
  // (done is polled; it may read anything).
  virtual void PumpUntil(const std::function<bool()>& done, PumpMode mode) = 0;

  // Runs fn on the window's thread and waits for it (at once when called
  // there). FALSE, without running fn, when the window is or becomes gone.
  virtual BOOL Invoke(HWND window, const std::function<void()>& fn) = 0;
  // A dialog object is being deleted: no message reaches it any more.
  virtual void DialogDeleted(Dialog& dialog) = 0;
};

// The current backend. The headless backend installs itself while it lives;
// without one, a process-wide headless backend on the real clock is created on
// first use.
Backend& Current();
void SetBackend(Backend* backend);  // nullptr: back to the default

// Convenience over Current().
Clock& CurrentClock();
void SleepMs(std::uint32_t ms);  // the current clock's sleep
BOOL IsWindow(HWND window);
LRESULT Send(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
BOOL Post(HWND window, UINT message, WPARAM wParam = 0, LPARAM lParam = 0);
HWND FindTopLevelWindow(std::wstring_view title);
BOOL EndDialog(HWND window, INT_PTR result);
// A box owned by `owner`; an empty caption takes the application's name.
int ShowMessageBox(HWND owner, std::wstring_view text, std::wstring_view caption = {}, UINT type = MB_OK);

#if defined(_WIN32)
// The Win32 backend: real dialogs from the executable's resource script
// (templates by id), real timers, message boxes and painting. While it lives
// it is the current backend; the device library keeps the real window calls.
std::unique_ptr<Backend> MakeWin32Ui();
#endif

}  // namespace vk::ui
