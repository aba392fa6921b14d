// The dialog framework: an application object, dialogs built from template
// data, message tables, window timers, posting and sending with the Windows
// cross-thread rules, data exchange between member strings and controls,
// control colours and message boxes.
//
// The framework classes (App, Window, Dialog, DataExchange, the message table)
// are the same for every backend; a Backend carries out the window operations.
// Backends: headless (every build: in-memory windows with one real message
// queue per window-owning thread, timers on an injectable clock, message boxes
// answered by a responder) and, on Windows, real windows from the resource
// script. Windows are named by handles; every operation on a handle whose
// window is gone fails the way the Windows call does (IsWindow false, 0/FALSE).
//
// Names that Windows defines as macros (SendMessage, PostMessage, MessageBox,
// SetWindowText, LoadIcon) are deliberately not used as member names here.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/wintypes.h"

namespace vk::ui {

// ---------------------------------------------------------------------------
// Clock: the time base of window timers and of the tool's waits.
// ---------------------------------------------------------------------------
class Clock {
 public:
  virtual ~Clock() = default;
  // Milliseconds since an arbitrary start.
  virtual std::uint64_t NowMs() = 0;
  // Waits about `ms` milliseconds of this clock's time on the calling thread.
  virtual void SleepMs(std::uint32_t ms) = 0;
  // True when NowMs moves by itself (real time); false when only Advance moves it.
  virtual bool Runs() const = 0;
  // Called after every change of the time that does not happen by itself.
  // Returns an id for RemoveListener.
  virtual int AddListener(std::function<void()> listener) { (void)listener; return 0; }
  virtual void RemoveListener(int id) { (void)id; }
};

class RealClock final : public Clock {
 public:
  std::uint64_t NowMs() override;
  void SleepMs(std::uint32_t ms) override;
  bool Runs() const override { return true; }
};

// Time moves only when told. SleepMs either moves the time itself (the
// default, so a worker's long waits finish at once) or waits until others
// have moved it far enough. A dialog thread that sleeps in a handler needs the
// default: HeadlessUi::RunUntilIdle waits for handlers to return.
class ManualClock final : public Clock {
 public:
  enum class SleepMode { Advances, WaitsForAdvance };
  explicit ManualClock(SleepMode mode = SleepMode::Advances, std::uint64_t startMs = 0);
  std::uint64_t NowMs() override { return now_.load(); }
  void SleepMs(std::uint32_t ms) override;
  bool Runs() const override { return false; }
  int AddListener(std::function<void()> listener) override;
  void RemoveListener(int id) override;
  // Moves the time forward by `ms` (or to `ms`, never backward).
  void Advance(std::uint64_t ms);
  void AdvanceTo(std::uint64_t ms);

 private:
  void Notify();
  const SleepMode mode_;
  std::atomic<std::uint64_t> now_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int nextListener_ = 1;
  std::vector<std::pair<int, std::function<void()>>> listeners_;
};

// ---------------------------------------------------------------------------
// Template data: a dialog and its controls as the resource script lays them out.
// Styles are the complete style words a resource compiler produces
// (WS_CHILD | WS_VISIBLE and the statement's defaults included).
// ---------------------------------------------------------------------------
enum class ControlKind { PushButton, DefPushButton, GroupBox, Static, ProgressBar };

// The framework's identifier of controls that nothing addresses (IDC_STATIC).
inline constexpr int StaticId = -1;

struct ControlTemplate {
  int Id;
  ControlKind Kind;
  std::wstring_view WindowClass;  // "Button", "Static", "msctls_progress32"
  std::wstring_view Text;
  DWORD Style;
  DWORD ExStyle;
  short X, Y, Cx, Cy;  // dialog units
};

struct DialogTemplate {
  int Id;  // the resource id
  std::wstring_view Caption;
  std::wstring_view FontFace;
  int FontPoints;
  DWORD Style;
  DWORD ExStyle;
  short X, Y, Cx, Cy;  // dialog units
  LANGID Language;
  std::span<const ControlTemplate> Controls;

  const ControlTemplate* Find(int id) const;
};

// ---------------------------------------------------------------------------
// Control colours: what a dialog answers for one control. The backend fills in
// the default answer before the dialog's handler runs; the handler changes
// what it wants. The Win32 backend applies the answer to the real device
// context (text colour, background mode, font, brush); the headless backend
// hands it to whoever asked (a test, the terminal view).
// ---------------------------------------------------------------------------
inline constexpr COLORREF DefaultTextColor = 0x000000;   // window text
inline constexpr COLORREF DefaultFaceColor = 0xF0F0F0;   // dialog face (default brush)

struct FontSpec {
  std::wstring Face;
  int TenthsOfPoint = 0;  // 120 = 12 points
  friend bool operator==(const FontSpec&, const FontSpec&) = default;
};

struct ControlColors {
  UINT Message = WM_CTLCOLORSTATIC;  // WM_CTLCOLORSTATIC or WM_CTLCOLORBTN
  HWND Control = nullptr;
  int ControlId = 0;
  COLORREF TextColor = DefaultTextColor;
  bool Transparent = false;          // background mode TRANSPARENT
  bool CustomBrush = false;          // false: the default brush is returned
  COLORREF BrushColor = DefaultFaceColor;
  std::optional<FontSpec> Font;      // none: the dialog's font

  bool IsStatic() const { return Message == WM_CTLCOLORSTATIC; }
  void SetTextColor(COLORREF c) { TextColor = c; }
  void SetTransparent() { Transparent = true; }
  // Fill the control with this colour (the device-context brush).
  void SetBackground(COLORREF c) { CustomBrush = true; BrushColor = c; }
  void SelectFont(std::wstring face, int tenthsOfPoint) { Font = FontSpec{std::move(face), tenthsOfPoint}; }
};

// ---------------------------------------------------------------------------
// Message boxes.
// ---------------------------------------------------------------------------
struct MessageBoxRecord {
  HWND Handle = nullptr;  // the box's own window (FindTopLevelWindow finds it by caption)
  HWND Owner = nullptr;
  std::wstring Text;
  std::wstring Caption;
  UINT Type = MB_OK;
  int Answer = 0;         // 0 while open
};

// Answers a box as it opens: a button id, or 0 to leave it open until
// AnswerMessageBox or EndDialog on its handle closes it.
using MessageBoxResponder = std::function<int(const MessageBoxRecord&)>;

// The button a box of this type takes as its default (MB_DEFBUTTONn).
int DefaultButton(UINT type);

// A responder for an operator at a terminal: prints the box on `out` and reads
// the choice from `in` (Enter takes the default button; end of input too).
MessageBoxResponder TerminalMessageBoxResponder(std::istream& in, std::ostream& out);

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

// ---------------------------------------------------------------------------
// Window: a handle with the operations on it. Copies name the same window.
// ---------------------------------------------------------------------------
class Window {
 public:
  Window() = default;
  explicit Window(HWND handle) : handle_(handle) {}
  Window(const Window& other) : handle_(other.handle_.load()) {}
  Window& operator=(const Window& other) { handle_.store(other.handle_.load()); return *this; }
  virtual ~Window() = default;

  HWND Handle() const { return handle_.load(); }
  void Attach(HWND handle) { handle_.store(handle); }
  bool Exists() const { return Current().IsWindow(Handle()) != FALSE; }

  LRESULT Send(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
  bool Post(UINT message, WPARAM wParam = 0, LPARAM lParam = 0) const;
  bool SetText(std::wstring_view text) const;
  std::wstring Text() const;
  bool Enable(bool enable) const;  // previous state disabled
  bool IsEnabled() const;
  bool Show(int command) const;    // previously visible
  bool IsVisible() const;
  bool IsMinimized() const;
  bool Redraw(UINT flags = RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW) const;
  int ControlId() const;
  Window Item(int id) const;
  bool SetTimer(UINT_PTR id, UINT ms) const;
  bool KillTimer(UINT_PTR id) const;
  bool GetRect(RECT& rect) const;
  bool Move(int x, int y, int width, int height) const;
  // True on the thread that owns the window (its messages run there).
  bool IsOwnerThread() const;

 private:
  std::atomic<HWND> handle_{nullptr};
};

class ProgressBar : public Window {
 public:
  using Window::Window;
  void SetRange(int low, int high) const;  // PBM_SETRANGE32
  int SetPos(int pos) const;               // previous position
  int Pos() const;
};

// ---------------------------------------------------------------------------
// Message tables: entries in table order, the first that matches handles the
// message. Build them with the On* helpers below.
// ---------------------------------------------------------------------------
struct MessageEntry {
  enum class Match { Message, Command, CtlColor };
  Match How = Match::Message;
  UINT Message = 0;
  WORD Code = 0;   // notification code (commands)
  int Id = 0;      // control id (commands)
  std::function<LRESULT(Dialog&, WPARAM, LPARAM)> Call;

  bool Matches(UINT message, WPARAM wParam) const;
};
using MessageTable = std::vector<MessageEntry>;

template <class T>
MessageEntry OnMessage(UINT message, LRESULT (T::*handler)(WPARAM, LPARAM)) {
  return {MessageEntry::Match::Message, message, 0, 0,
          [handler](Dialog& d, WPARAM w, LPARAM l) { return (static_cast<T&>(d).*handler)(w, l); }};
}
template <class T>
MessageEntry OnMessage(UINT message, void (T::*handler)()) {
  return {MessageEntry::Match::Message, message, 0, 0, [handler](Dialog& d, WPARAM, LPARAM) -> LRESULT {
            (static_cast<T&>(d).*handler)();
            return 0;
          }};
}
// WM_COMMAND with this notification code from this control.
template <class T>
MessageEntry OnCommand(WORD code, int id, void (T::*handler)()) {
  return {MessageEntry::Match::Command, WM_COMMAND, code, id, [handler](Dialog& d, WPARAM, LPARAM) -> LRESULT {
            (static_cast<T&>(d).*handler)();
            return 0;
          }};
}
template <class T>
MessageEntry OnClicked(int id, void (T::*handler)()) {
  return OnCommand(BN_CLICKED, id, handler);
}
// WM_TIMER: the handler gets the timer id.
template <class T>
MessageEntry OnTimer(void (T::*handler)(UINT_PTR)) {
  return {MessageEntry::Match::Message, WM_TIMER, 0, 0, [handler](Dialog& d, WPARAM w, LPARAM) -> LRESULT {
            (static_cast<T&>(d).*handler)(static_cast<UINT_PTR>(w));
            return 0;
          }};
}
// Every WM_CTLCOLOR* message; the handler gets the default answer to change.
template <class T>
MessageEntry OnCtlColor(void (T::*handler)(ControlColors&)) {
  return {MessageEntry::Match::CtlColor, WM_CTLCOLORSTATIC, 0, 0, [handler](Dialog& d, WPARAM w, LPARAM) -> LRESULT {
            (static_cast<T&>(d).*handler)(*reinterpret_cast<ControlColors*>(w));
            return 1;
          }};
}
// WM_WINDOWPOSCHANGING: the handler may change the position record (for
// example clear SWP_SHOWWINDOW to keep the window hidden).
template <class T>
MessageEntry OnWindowPosChanging(void (T::*handler)(WINDOWPOS&)) {
  return {MessageEntry::Match::Message, WM_WINDOWPOSCHANGING, 0, 0, [handler](Dialog& d, WPARAM, LPARAM l) -> LRESULT {
            (static_cast<T&>(d).*handler)(*reinterpret_cast<WINDOWPOS*>(l));
            return 0;
          }};
}

// ---------------------------------------------------------------------------
// Data exchange between member strings and controls.
// ---------------------------------------------------------------------------
class DataExchange {
 public:
  DataExchange(Dialog& dialog, bool saveAndValidate) : dialog_(dialog), SaveAndValidate(saveAndValidate) {}
  // Member <-> control text: towards the control unless SaveAndValidate.
  void Text(int id, std::wstring& member);
  // Binds a control object to the control with this id.
  void Control(int id, Window& control);

 private:
  Dialog& dialog_;

 public:
  const bool SaveAndValidate;
};

// ---------------------------------------------------------------------------
// Dialog: a window built from a template. Message handling runs on the thread
// that created the window (the dialog's thread): WindowProc first, then the
// message table, then the framework's default handling.
//
// Messages with framework-defined parameters:
//   WM_CTLCOLOR*          wParam: ControlColors* (filled with the default answer), lParam: the control
//   WM_WINDOWPOSCHANGING  lParam: WINDOWPOS*
//   WM_COMMAND            wParam: MAKEWPARAM(id, code), lParam: the control
//   WM_TIMER              wParam: the timer id
// Default handling: WM_CLOSE becomes the Cancel command; IDOK/IDCANCEL call
// OnOK/OnCancel, which end the dialog (a modeless one is hidden).
// ---------------------------------------------------------------------------
class Dialog : public Window {
 public:
  explicit Dialog(const DialogTemplate& tmpl);
  ~Dialog() override;
  Dialog(const Dialog&) = delete;
  Dialog& operator=(const Dialog&) = delete;

  const DialogTemplate& Template() const { return template_; }

  // Runs the dialog modally on the calling thread; returns the end code.
  INT_PTR DoModal(HWND owner = nullptr);
  // Creates the dialog modeless (shown only when its template is visible).
  bool Create(HWND owner);
  // Destroys the window (its thread only).
  bool DestroyWindow();
  void EndDialog(INT_PTR result);
  // Data exchange: controls -> members when saveAndValidate, else members ->
  // controls. Carried out on the dialog's thread.
  bool UpdateData(bool saveAndValidate = true);
  void CenterWindow();
  // A message box owned by this dialog.
  int ShowMessageBox(std::wstring_view text, std::wstring_view caption = {}, UINT type = MB_OK);

  // Entry of every message for this dialog (the backend calls it on the
  // dialog's thread). Override to hook messages; pass the rest to Dialog::WindowProc.
  virtual LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam);
  // The framework's processing for a message the table does not handle.
  LRESULT DefaultProc(UINT message, WPARAM wParam, LPARAM lParam);

 protected:
  // Base: copies the members into the controls and returns TRUE.
  virtual BOOL OnInitDialog();
  virtual void DoDataExchange(DataExchange& dx);
  virtual const MessageTable& Messages() const;
  virtual void OnOK();
  virtual void OnCancel();

 private:
  const DialogTemplate& template_;
};

// ---------------------------------------------------------------------------
// Application object.
// ---------------------------------------------------------------------------
class App {
 public:
  App();
  virtual ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Returns FALSE to end the process without a message loop.
  virtual BOOL InitInstance() { return TRUE; }
  virtual int ExitInstance() { return 0; }

  Dialog* MainWindow = nullptr;
  // The caption of message boxes that give none: the executable's base name.
  std::wstring AppName;

  static App* Instance();
};

// The program entry's part: instance initialisation, then (when it returns
// TRUE) the calling thread's message loop while the main window lives, then
// ExitInstance. Returns the process exit code.
int RunApp(App& app);
// The application's name for message box captions (App::AppName, or the
// executable's base name without an App).
std::wstring AppName();

// ---------------------------------------------------------------------------
// The headless backend: in-memory windows with the template's controls, one
// message queue per window-owning thread (calls from other threads first,
// then posted messages, then due timers), timers on the given clock, message
// boxes answered by a responder. While it lives it is the current backend and
// the device library's window port (IsWindow, PostMessageW on its handles).
// ---------------------------------------------------------------------------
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

class HeadlessUi final : public Backend {
 public:
  // `install`: become the current backend and the device library's window port.
  explicit HeadlessUi(Clock& clock, bool install = true);
  ~HeadlessUi() override;
  HeadlessUi(const HeadlessUi&) = delete;
  HeadlessUi& operator=(const HeadlessUi&) = delete;

  // --- Backend ---
  Clock& GetClock() override;
  BOOL InitCommonControls(DWORD classes) override;
  HICON LoadAppIcon(int resourceId) override;
  INT_PTR RunModal(Dialog& dialog, HWND owner) override;
  HWND CreateModeless(Dialog& dialog, HWND owner) override;
  BOOL DestroyWindow(HWND window) override;
  BOOL EndDialog(HWND window, INT_PTR result) override;
  LRESULT DefaultProc(Dialog& dialog, UINT message, WPARAM wParam, LPARAM lParam) override;
  BOOL IsWindow(HWND window) override;
  LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
  BOOL Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
  HWND GetItem(HWND dialog, int id) override;
  int GetControlId(HWND window) override;
  HWND GetParentWindow(HWND window) override;
  bool IsOwnerThread(HWND window) override;
  BOOL SetText(HWND window, std::wstring_view text) override;
  std::wstring GetText(HWND window) override;
  BOOL Enable(HWND window, bool enable) override;
  bool IsEnabled(HWND window) override;
  BOOL Show(HWND window, int command) override;
  bool IsVisible(HWND window) override;
  bool IsMinimized(HWND window) override;
  BOOL Redraw(HWND window, UINT flags) override;
  BOOL GetRect(HWND window, RECT& rect) override;
  BOOL Move(HWND window, int x, int y, int width, int height) override;
  BOOL CenterWindow(HWND window) override;
  BOOL Invoke(HWND window, const std::function<void()>& fn) override;
  void DialogDeleted(Dialog& dialog) override;
  BOOL PaintIcon(HWND window, HICON icon) override;
  HWND FindTopLevelWindow(std::wstring_view title) override;
  UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT ms) override;
  BOOL KillTimer(HWND window, UINT_PTR id) override;
  std::optional<ControlColors> QueryControlColors(HWND control) override;
  int ShowMessageBox(HWND owner, std::wstring_view text, std::wstring_view caption, UINT type) override;
  void PumpUntil(const std::function<bool()>& done, PumpMode mode) override;

  // --- For tests and the terminal tool ---
  // Waits until every window-owning thread that runs a loop waits for work,
  // no queue holds anything and no timer is due; handles the calling thread's
  // own queue meanwhile. False when that did not happen within `limitMs` of
  // real time (a hung handler), so a test fails instead of hanging.
  bool RunUntilIdle(std::uint32_t limitMs = 20000);
  // With a manual clock: moves the time forward by `ms`, stopping at every
  // timer that falls due on the way and running until idle there.
  bool AdvanceTime(std::uint64_t ms);

  void SetMessageBoxResponder(MessageBoxResponder responder);
  std::vector<MessageBoxRecord> MessageBoxes() const;       // every box so far, in order
  std::optional<MessageBoxRecord> OpenMessageBox() const;   // the oldest box still open
  bool AnswerMessageBox(HWND box, int answer);

  // A snapshot read directly (no message is sent).
  std::optional<WindowState> State(HWND window) const;
  std::optional<ControlState> StateOf(HWND dialog, int id) const;
  // The dialog's colour answer for its control `id` (sent to the dialog's thread).
  std::optional<ControlColors> ColorsOf(HWND dialog, int id);
  // A click on a button (BM_CLICK): a disabled button ignores it.
  bool Click(HWND dialog, int id);
  std::vector<HWND> TopLevelWindows() const;
  // Called on a window's thread after it handled something that changed what
  // a window shows (the terminal tool redraws then).
  void SetOnChange(std::function<void()> onChange);
  void SetWorkArea(const RECT& area);
  // Timers armed now.
  std::size_t ArmedTimers() const;
  // Messages and calls queued for a window and not yet handled.
  std::size_t Pending(HWND window) const;
  // Wakes every waiter so it looks at its condition again.
  void Wake();
  // Waits until the dialog's modal loop waits for work or `finished` is set.
  void WaitForModalLoop(const Dialog& dialog, const std::atomic<bool>& finished);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

#if defined(_WIN32)
// The Win32 backend: real dialogs from the executable's resource script
// (templates by id), real timers, message boxes and painting. While it lives
// it is the current backend; the device library keeps the real window calls.
class Win32Ui final : public Backend {
 public:
  Win32Ui();
  ~Win32Ui() override;
  Win32Ui(const Win32Ui&) = delete;
  Win32Ui& operator=(const Win32Ui&) = delete;

  Clock& GetClock() override;
  BOOL InitCommonControls(DWORD classes) override;
  HICON LoadAppIcon(int resourceId) override;
  INT_PTR RunModal(Dialog& dialog, HWND owner) override;
  HWND CreateModeless(Dialog& dialog, HWND owner) override;
  BOOL DestroyWindow(HWND window) override;
  BOOL EndDialog(HWND window, INT_PTR result) override;
  LRESULT DefaultProc(Dialog& dialog, UINT message, WPARAM wParam, LPARAM lParam) override;
  BOOL IsWindow(HWND window) override;
  LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
  BOOL Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override;
  HWND GetItem(HWND dialog, int id) override;
  int GetControlId(HWND window) override;
  HWND GetParentWindow(HWND window) override;
  bool IsOwnerThread(HWND window) override;
  BOOL SetText(HWND window, std::wstring_view text) override;
  std::wstring GetText(HWND window) override;
  BOOL Enable(HWND window, bool enable) override;
  bool IsEnabled(HWND window) override;
  BOOL Show(HWND window, int command) override;
  bool IsVisible(HWND window) override;
  bool IsMinimized(HWND window) override;
  BOOL Redraw(HWND window, UINT flags) override;
  BOOL GetRect(HWND window, RECT& rect) override;
  BOOL Move(HWND window, int x, int y, int width, int height) override;
  BOOL CenterWindow(HWND window) override;
  BOOL PaintIcon(HWND window, HICON icon) override;
  HWND FindTopLevelWindow(std::wstring_view title) override;
  UINT_PTR SetTimer(HWND window, UINT_PTR id, UINT ms) override;
  BOOL KillTimer(HWND window, UINT_PTR id) override;
  std::optional<ControlColors> QueryControlColors(HWND control) override;
  int ShowMessageBox(HWND owner, std::wstring_view text, std::wstring_view caption, UINT type) override;
  void PumpUntil(const std::function<bool()>& done, PumpMode mode) override;
  BOOL Invoke(HWND window, const std::function<void()>& fn) override;
  void DialogDeleted(Dialog& dialog) override;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};
#endif

// Runs a dialog modally on a thread of its own, for tests: starts it and
// returns once its message loop waits for work (or the dialog has ended).
class ModalRun {
 public:
  ModalRun(HeadlessUi& ui, Dialog& dialog, HWND owner = nullptr);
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

// The terminal view of a headless window: caption, the visible controls row
// by row with their texts, colours from the dialog's own answers (ANSI escape
// sequences, or tags such as <red>...</red> when ansi is false), progress bars
// as bars, buttons in brackets. UTF-8.
std::string RenderText(HeadlessUi& ui, HWND window, bool ansi);
// The name the terminal view gives a colour ("red", "green", ...; "#RRGGBB" otherwise).
std::string ColorName(COLORREF color);
// What brings a terminal from showing `before` (lines from the top left) to
// showing `after`: each changed line is rewritten in place and the lines
// beyond the new end are cleared; the cursor ends below the last line.
// Empty when nothing changed.
std::string RenderFrameUpdate(const std::vector<std::string>& before, const std::vector<std::string>& after);

}  // namespace vk::ui
