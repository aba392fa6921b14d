// The backend-independent part of the dialog framework: the window
// and dialog classes, message tables, data exchange, the application object.
#include "platform/ui/ui.h"

#include <algorithm>
#include <istream>
#include <ostream>

#include "platform/os/os.h"

namespace vk::ui {

// Forwards window operations to whichever backend is current and keeps the dialog logic that does
// not depend on one. Every call passes through Current(), so installing another backend redirects
// existing Window and Dialog objects too, which hold just a handle. Incoming messages take the
// opposite path: the backend calls Dialog::WindowProc, which tries initialisation, the message
// table and the OK/Cancel commands before handing the rest back through DefaultProc. UpdateData
// moves text between members and controls, switching to the dialog's thread when needed. RunApp
// ties these together by pumping messages until the main window is gone.
Backend& DefaultBackend();  // ui_headless.cpp

// ---------------------------------------------------------------------------
// Templates and message boxes.
// ---------------------------------------------------------------------------
const ControlTemplate* DialogTemplate::Find(int id) const {
  // The first control with the id wins when several share it. The result points into Controls, so
  // it stays valid only while that container is unchanged.
  for (const auto& c : Controls) {
    if (c.Id == id) return &c;
  }
  return nullptr;
}

namespace {

// ids and labels run in parallel; only the first count slots are meaningful, and the rest hold 0
// and nullptr.
struct ButtonSet {
  int ids[3];
  const char* labels[3];
  int count;
};

// Within each set the labels start with different capital letters. The terminal responder relies
// on this to pick a button from one letter.
ButtonSet ButtonsOf(UINT type) {
  switch (type & MB_TYPEMASK) {
    case MB_OKCANCEL: return {{IDOK, IDCANCEL, 0}, {"OK", "Cancel", nullptr}, 2};
    case MB_ABORTRETRYIGNORE: return {{IDABORT, IDRETRY, IDIGNORE}, {"Abort", "Retry", "Ignore"}, 3};
    case MB_YESNOCANCEL: return {{IDYES, IDNO, IDCANCEL}, {"Yes", "No", "Cancel"}, 3};
    case MB_YESNO: return {{IDYES, IDNO, 0}, {"Yes", "No", nullptr}, 2};
    case MB_RETRYCANCEL: return {{IDRETRY, IDCANCEL, 0}, {"Retry", "Cancel", nullptr}, 2};
    default: return {{IDOK, 0, 0}, {"OK", nullptr, nullptr}, 1};
  }
}

}  // namespace

int DefaultButton(UINT type) {
  const ButtonSet set = ButtonsOf(type);
  int index = 0;
  switch (type & MB_DEFMASK) {
    case MB_DEFBUTTON2: index = 1; break;
    case MB_DEFBUTTON3: index = 2; break;
    default: break;
  }
  // A default beyond the last button falls back to the first: MB_YESNO with MB_DEFBUTTON3 gives
  // index 2 against a count of 2, so the result is IDYES.
  if (index >= set.count) index = 0;
  return set.ids[index];
}

// The returned responder captures both streams by reference, so they must outlive it.
MessageBoxResponder TerminalMessageBoxResponder(std::istream& in, std::ostream& out) {
  return [&in, &out](const MessageBoxRecord& box) -> int {
    const ButtonSet set = ButtonsOf(box.Type);
    const int def = DefaultButton(box.Type);
    out << "\n+-- " << vk::os::ToUtf8(box.Caption) << " --\n| " << vk::os::ToUtf8(box.Text) << "\n+--";
    for (int i = 0; i < set.count; ++i) {
      out << (set.ids[i] == def ? " [" : "  ") << set.labels[i] << (set.ids[i] == def ? "]" : " ");
    }
    out << (set.count > 1 ? " (first letter, Enter for the default): " : " (Enter): ") << std::flush;
    std::string line;
    // End of input or a failed stream counts as the default answer, so a box cannot wait forever
    // on a closed input.
    if (!std::getline(in, line)) {
      out << "\n";
      return def;
    }
    // Only the first character that is not a space, tab or carriage return decides. For a Yes/No
    // box " no" becomes 'N' and gives IDNO, while "xy" matches no label and gives the default, as
    // an empty line does.
    for (char c : line) {
      if (c == ' ' || c == '\t' || c == '\r') continue;
      const char up = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
      for (int i = 0; i < set.count; ++i) {
        if (set.labels[i][0] == up) return set.ids[i];
      }
      break;
    }
    return def;
  };
}

// ---------------------------------------------------------------------------
// The current backend and the free functions over it.
// ---------------------------------------------------------------------------
namespace {
// Not owned: whoever installs a backend must reset this before destroying it.
std::atomic<Backend*> g_backend{nullptr};
}

Backend& Current() {
  // The pointer is loaded once, so the test and the dereference see the same value even if another
  // thread calls SetBackend in between.
  if (Backend* b = g_backend.load()) return *b;
  return DefaultBackend();
}

void SetBackend(Backend* backend) { g_backend.store(backend); }

Clock& CurrentClock() { return Current().GetClock(); }
void SleepMs(std::uint32_t ms) { CurrentClock().SleepMs(ms); }
BOOL IsWindow(HWND window) { return Current().IsWindow(window); }
LRESULT Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return Current().Send(window, message, wParam, lParam);
}
BOOL Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return Current().Post(window, message, wParam, lParam);
}
HWND FindTopLevelWindow(std::wstring_view title) { return Current().FindTopLevelWindow(title); }
BOOL EndDialog(HWND window, INT_PTR result) { return Current().EndDialog(window, result); }
int ShowMessageBox(HWND owner, std::wstring_view text, std::wstring_view caption, UINT type) {
  // The caption is held in a local string because the backend gets only a view of it, which must
  // stay valid until the box closes.
  const std::wstring cap = caption.empty() ? AppName() : std::wstring(caption);
  return Current().ShowMessageBox(owner, text, cap, type);
}

// ---------------------------------------------------------------------------
// Window.
// ---------------------------------------------------------------------------
LRESULT Window::Send(UINT message, WPARAM wParam, LPARAM lParam) const {
  return Current().Send(Handle(), message, wParam, lParam);
}
bool Window::Post(UINT message, WPARAM wParam, LPARAM lParam) const {
  return Current().Post(Handle(), message, wParam, lParam) != FALSE;
}
bool Window::SetText(std::wstring_view text) const { return Current().SetText(Handle(), text) != FALSE; }
std::wstring Window::Text() const { return Current().GetText(Handle()); }
bool Window::Enable(bool enable) const { return Current().Enable(Handle(), enable) != FALSE; }
bool Window::IsEnabled() const { return Current().IsEnabled(Handle()); }
bool Window::Show(int command) const { return Current().Show(Handle(), command) != FALSE; }
bool Window::IsVisible() const { return Current().IsVisible(Handle()); }
bool Window::IsMinimized() const { return Current().IsMinimized(Handle()); }
bool Window::Redraw(UINT flags) const { return Current().Redraw(Handle(), flags) != FALSE; }
int Window::ControlId() const { return Current().GetControlId(Handle()); }
Window Window::Item(int id) const { return Window(Current().GetItem(Handle(), id)); }
bool Window::SetTimer(UINT_PTR id, UINT ms) const { return Current().SetTimer(Handle(), id, ms) != 0; }
bool Window::KillTimer(UINT_PTR id) const { return Current().KillTimer(Handle(), id) != FALSE; }
bool Window::GetRect(RECT& rect) const { return Current().GetRect(Handle(), rect) != FALSE; }
bool Window::Move(int x, int y, int width, int height) const {
  return Current().Move(Handle(), x, y, width, height) != FALSE;
}
bool Window::IsOwnerThread() const { return Current().IsOwnerThread(Handle()); }

void ProgressBar::SetRange(int low, int high) const {
  Send(PBM_SETRANGE32, static_cast<WPARAM>(low), static_cast<LPARAM>(high));
}
int ProgressBar::SetPos(int pos) const { return static_cast<int>(Send(PBM_SETPOS, static_cast<WPARAM>(pos), 0)); }
int ProgressBar::Pos() const { return static_cast<int>(Send(PBM_GETPOS, 0, 0)); }

// ---------------------------------------------------------------------------
// Message tables and data exchange.
// ---------------------------------------------------------------------------
bool MessageEntry::Matches(UINT message, WPARAM wParam) const {
  switch (How) {
    case Match::Message: return message == Message;
    case Match::Command:
      // LOWORD yields 0 to 65535, so the table's id is cut to 16 bits as well. An entry with Id -1
      // is compared as 65535 and still matches its control.
      return message == WM_COMMAND && HIWORD(wParam) == Code && static_cast<int>(LOWORD(wParam)) == (Id & 0xFFFF);
    // The whole range of colour messages matches, whatever the entry's Message field says.
    case Match::CtlColor: return message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC;
  }
  return false;
}

void DataExchange::Text(int id, std::wstring& member) {
  const HWND item = Current().GetItem(dialog_.Handle(), id);
  // A missing control leaves the member as it was, in either direction.
  if (!item) return;
  if (SaveAndValidate) {
    member = Current().GetText(item);
  } else {
    Current().SetText(item, member);
  }
}

// Binds in both directions of the exchange, so control objects are already attached after the
// first UpdateData(false) in OnInitDialog.
void DataExchange::Control(int id, Window& control) { control.Attach(Current().GetItem(dialog_.Handle(), id)); }

// ---------------------------------------------------------------------------
// Dialog.
// ---------------------------------------------------------------------------
Dialog::Dialog(const DialogTemplate& tmpl) : template_(tmpl) {}

// The Window base is still intact here, so the backend can still read the handle.
Dialog::~Dialog() { Current().DialogDeleted(*this); }

INT_PTR Dialog::DoModal(HWND owner) { return Current().RunModal(*this, owner); }

bool Dialog::Create(HWND owner) { return Current().CreateModeless(*this, owner) != nullptr; }

bool Dialog::DestroyWindow() { return Current().DestroyWindow(Handle()) != FALSE; }

void Dialog::EndDialog(INT_PTR result) { Current().EndDialog(Handle(), result); }

bool Dialog::UpdateData(bool saveAndValidate) {
  const HWND h = Handle();
  if (!Current().IsWindow(h)) return false;
  if (!Current().IsOwnerThread(h)) {
    // Members and controls are touched on the dialog's thread only.
    bool ok = false;
    // The nested call finds itself on the owner thread and goes straight to the exchange.
    // Capturing ok by reference works because Invoke waits for the function to finish.
    if (!Current().Invoke(h, [&] { ok = UpdateData(saveAndValidate); })) return false;
    return ok;
  }
  DataExchange dx(*this, saveAndValidate);
  DoDataExchange(dx);
  return true;
}

void Dialog::CenterWindow() { Current().CenterWindow(Handle()); }

int Dialog::ShowMessageBox(std::wstring_view text, std::wstring_view caption, UINT type) {
  return vk::ui::ShowMessageBox(Handle(), text, caption, type);
}

LRESULT Dialog::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  // Handled ahead of the table, so a table entry for WM_INITDIALOG is never reached; override
  // OnInitDialog instead.
  if (message == WM_INITDIALOG) return OnInitDialog();
  for (const auto& entry : Messages()) {
    // The first match ends the dispatch with its result. A table entry for a click on IDOK
    // therefore replaces the OnOK call below.
    if (entry.Matches(message, wParam)) return entry.Call(*this, wParam, lParam);
  }
  if (message == WM_COMMAND && HIWORD(wParam) == BN_CLICKED) {
    if (LOWORD(wParam) == IDOK) {
      OnOK();
      return 0;
    }
    if (LOWORD(wParam) == IDCANCEL) {
      OnCancel();
      return 0;
    }
  }
  return DefaultProc(message, wParam, lParam);
}

LRESULT Dialog::DefaultProc(UINT message, WPARAM wParam, LPARAM lParam) {
  return Current().DefaultProc(*this, message, wParam, lParam);
}

BOOL Dialog::OnInitDialog() {
  // Members need their starting values before the window is created. An override that skips this
  // base call leaves the controls unfilled and unbound.
  UpdateData(false);
  return TRUE;
}

void Dialog::DoDataExchange(DataExchange&) {}

const MessageTable& Dialog::Messages() const {
  // Static because WindowProc iterates over the returned reference; an override must likewise
  // return a table that outlives the call.
  static const MessageTable none;
  return none;
}

void Dialog::OnOK() {
  // The dialog stays open if the controls could not be read.
  if (!UpdateData(true)) return;
  EndDialog(IDOK);
}

// Ends without an exchange, so edits still in the controls do not reach the members.
void Dialog::OnCancel() { EndDialog(IDCANCEL); }

// ---------------------------------------------------------------------------
// Application.
// ---------------------------------------------------------------------------
namespace {
std::atomic<App*> g_app{nullptr};

std::wstring ExecutableBaseName() {
  const std::wstring path = vk::os::ModulePath();
  return path.empty() ? std::wstring() : vk::os::SplitPath(path).BaseName;
}
}  // namespace

App::App() : AppName(ExecutableBaseName()) { g_app.store(this); }

App::~App() {
  App* self = this;
  // Clears the pointer only if it still names this object. If A is created, then B, destroying A
  // leaves B as the instance.
  g_app.compare_exchange_strong(self, nullptr);
}

App* App::Instance() { return g_app.load(); }

int RunApp(App& app) {
  // ExitInstance also runs when initialisation declines, and supplies the exit code.
  if (!app.InitInstance()) return app.ExitInstance();
  // MainWindow is read afresh at each poll, so it may be replaced while the loop runs, but must be
  // null or point to a live Dialog. Hiding the window does not end the loop; destroying it does.
  Current().PumpUntil([&] { return app.MainWindow == nullptr || !app.MainWindow->Exists(); }, PumpMode::All);
  return app.ExitInstance();
}

std::wstring AppName() {
  if (App* app = App::Instance()) return app->AppName;
  return ExecutableBaseName();
}

}  // namespace vk::ui
