// The framework classes that the application and its dialogs are written
// against, the same for every backend: windows by handle, message tables,
// data exchange, dialogs and the application object.
//
// Names that Windows defines as macros (SendMessage, PostMessage, MessageBox,
// SetWindowText, LoadIcon) are deliberately not used as member names here.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/ui/ui_backend.h"

namespace vk::ui {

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

}  // namespace vk::ui
