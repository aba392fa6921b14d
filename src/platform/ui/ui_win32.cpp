// The Win32 backend of the dialog framework: dialogs come from the
// executable's resource script, messages reach Dialog::WindowProc through one
// dialog procedure, and the framework's own message parameters (the colour
// answer of WM_CTLCOLOR*) are translated to and from the real ones here.
#include "platform/ui/ui.h"

#include <commctrl.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>

namespace vk::ui {

namespace {

// What starts a dialog: its object and whether it runs modally.
struct StartInfo {
  // Points to an object owned by the caller. The StartInfo itself sits on the stack of RunModal or
  // CreateModeless, which is enough because WM_INITDIALOG arrives before either Windows call
  // returns.
  Dialog* dialog;
  bool modal;
};

// One message being handled by a dialog on this thread. A handler that asks
// for the default processing (DefaultProc) marks it, and the dialog procedure
// then leaves the message to the system's dialog manager.
struct Frame {
  HWND window;
  UINT message;
  // Set by DefaultProc while WindowProc runs and read by DialogProc after it returns.
  bool defaulted;
  // The message whose handler was interrupted by this one. Nested sends on a thread thus form a
  // chain through the C++ stack, innermost first.
  Frame* outer;
};

// Null while no dialog message is being handled. A window's messages are handled on its own
// thread, so a per-thread chain needs no lock.
thread_local Frame* t_frame = nullptr;

// The slot is filled at WM_INITDIALOG and cleared by DialogDeleted, so the result is null for the
// few messages sent before initialisation and for a window whose object is gone. The slot lies in
// the extra bytes of dialog windows, so pass only such a window.
Dialog* DialogOf(HWND window) {
  return reinterpret_cast<Dialog*>(GetWindowLongPtrW(window, DWLP_USER));
}

// A registered message number cannot collide with the WM_USER or WM_APP numbers of a dialog.
// Invoke and DialogProc must both take it from here, so that they agree on the number.
UINT InvokeMessage() {
  static const UINT message = RegisterWindowMessageW(L"VarnokUiInvoke");
  return message;
}

// Real dialogs from the executable's resource script (templates by id), real
// timers, message boxes and painting. While it lives it is the current
// backend; the device library keeps the real window calls.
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

}  // namespace

struct Win32Ui::Impl {
  HINSTANCE instance = GetModuleHandleW(nullptr);
  // Guards the two window sets and the font cache. It is not recursive and is released before any
  // call that can dispatch messages, because a handler may come straight back into this backend.
  std::mutex m;
  std::set<HWND> modal;
  // Decides whether EndDialog hides or closes a window, and which windows get dialog keyboard
  // handling in ModelessKeys and PumpUntil.
  std::set<HWND> modeless;
  // Owns the fonts until the backend is destroyed. Controls keep using a handle after WM_SETFONT,
  // so an entry must not be deleted earlier.
  std::map<std::pair<std::wstring, int>, HFONT> fonts;

  // Returns a cached font or makes one. The divisor 720 is 72 points per inch times ten: 90 tenths
  // at 96 DPI give 90 * 96 / 720 = 12, hence a height of -12. The minus sign asks for character
  // height instead of cell height.
  HFONT Font(HDC dc, const FontSpec& spec) {
    std::lock_guard lock(m);
    auto key = std::make_pair(spec.Face, spec.TenthsOfPoint);
    auto it = fonts.find(key);
    if (it != fonts.end()) return it->second;
    LOGFONTW lf{};
    // Points to pixels at the screen's resolution, as a point-size font is made.
    lf.lfHeight = -MulDiv(spec.TenthsOfPoint, GetDeviceCaps(dc, LOGPIXELSY), 720);
    lf.lfCharSet = DEFAULT_CHARSET;
    // Cuts a long face name to fit the fixed array and always terminates it.
    lstrcpynW(lf.lfFaceName, spec.Face.c_str(), LF_FACESIZE);
    HFONT font = CreateFontIndirectW(&lf);
    // A failed creation is not stored, so the next request tries again.
    if (font) fonts.emplace(key, font);
    return font;
  }

  static INT_PTR CALLBACK DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
};

namespace {
// Windows calls the dialog procedure and the message hook without any object of ours, so they
// reach the backend's state through this pointer. It is null outside the backend's lifetime, and
// its users test for that.
Win32Ui::Impl* g_impl = nullptr;

// Fills in the system colours before the handler is asked, so a handler that changes nothing still
// leaves a usable answer.
void FillDefaultColors(ControlColors& colors, UINT message, HWND control) {
  colors.Message = message;
  colors.Control = control;
  colors.ControlId = GetDlgCtrlID(control);
  colors.TextColor = GetSysColor(COLOR_WINDOWTEXT);
  colors.BrushColor = GetSysColor(COLOR_3DFACE);
}
}  // namespace

// Finds the Dialog object of the window and passes the message to its WindowProc. TRUE means
// handled, with the result in DWLP_MSGRESULT; FALSE leaves the message to the dialog manager. The
// colour messages, WM_INITDIALOG and WM_QUERYDRAGICON are exceptions whose value is returned
// directly.
INT_PTR CALLBACK Win32Ui::Impl::DialogProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  Dialog* dialog = nullptr;
  if (message == WM_INITDIALOG) {
    auto* start = reinterpret_cast<StartInfo*>(lParam);
    dialog = start->dialog;
    // Must come before the handler runs, because messages sent to the window during its
    // initialisation look the object up here.
    SetWindowLongPtrW(window, DWLP_USER, reinterpret_cast<LONG_PTR>(dialog));
    dialog->Attach(window);
    if (g_impl) {
      std::lock_guard lock(g_impl->m);
      (start->modal ? g_impl->modal : g_impl->modeless).insert(window);
    }
    // The parameter carried our StartInfo, which is of no use to the handler and dies with the
    // starting call.
    lParam = 0;
  } else {
    dialog = DialogOf(window);
  }
  // The last message a window gets. It is handled before the null test below because the object
  // may already be gone, and Windows reuses handle values: a stale entry would make an unrelated
  // window look like a modeless dialog.
  if (message == WM_NCDESTROY && g_impl) {
    std::lock_guard lock(g_impl->m);
    g_impl->modal.erase(window);
    g_impl->modeless.erase(window);
  }
  // Happens before WM_INITDIALOG and after DialogDeleted; the system's default handling is then
  // enough.
  if (!dialog) return FALSE;

  if (message == InvokeMessage()) {
    (*reinterpret_cast<const std::function<void()>*>(lParam))();
    // The function object lives on the stack of the thread blocked in Invoke, so it is valid
    // exactly until this message is answered.
    SetWindowLongPtrW(window, DWLP_MSGRESULT, 1);
    return TRUE;
  }

  Frame frame{window, message, false, t_frame};
  t_frame = &frame;
  // Takes the frame off the chain on every way out, including the early returns below and an
  // exception. Otherwise t_frame would point into a dead stack frame.
  struct Restore {
    Frame& f;
    ~Restore() { t_frame = f.outer; }
  } restore{frame};

  // Every WM_CTLCOLOR* carries the colour answer in the framework's form.
  if (message >= WM_CTLCOLORMSGBOX && message <= WM_CTLCOLORSTATIC) {
    const HWND control = reinterpret_cast<HWND>(lParam);
    const HDC dc = reinterpret_cast<HDC>(wParam);
    ControlColors colors;
    FillDefaultColors(colors, message, control);
    // The handler gets the record in place of the device context. Its return value is ignored,
    // since the answer is what it wrote into the record.
    dialog->WindowProc(message, reinterpret_cast<WPARAM>(&colors), lParam);
    SetTextColor(dc, colors.TextColor);
    if (colors.Transparent) {
      // Leaves the area behind the letters to the brush returned below; the other branch fills it
      // with BrushColor.
      SetBkMode(dc, TRANSPARENT);
    } else {
      SetBkColor(dc, colors.BrushColor);
    }
    if (colors.Font && g_impl) {
      if (HFONT font = g_impl->Font(dc, *colors.Font)) {
        SelectObject(dc, font);
        // Some static controls select their own font after asking for colours;
        // giving the control the font as well makes the choice hold everywhere.
        if (control && reinterpret_cast<HFONT>(SendMessageW(control, WM_GETFONT, 0, 0)) != font) {
          // Done only when the font differs. Invalidating makes the control ask for its colours
          // again, so without the test it would repaint without end.
          SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
          InvalidateRect(control, nullptr, TRUE);
        }
      }
    }
    if (colors.CustomBrush) {
      // The stock DC brush takes its colour from the device context, so there is no brush to
      // create, cache or delete.
      SetDCBrushColor(dc, colors.BrushColor);
      return reinterpret_cast<INT_PTR>(GetStockObject(DC_BRUSH));
    }
    return reinterpret_cast<INT_PTR>(GetSysColorBrush(COLOR_3DFACE));
  }

  const LRESULT result = dialog->WindowProc(message, wParam, lParam);
  // For WM_INITDIALOG the value tells the dialog manager whether to set the initial focus itself,
  // so it must not go through DWLP_MSGRESULT.
  if (message == WM_INITDIALOG || message == WM_QUERYDRAGICON) return static_cast<INT_PTR>(result);
  if (frame.defaulted) return FALSE;
  // Stored only after WindowProc has returned, because nested messages to the same window write to
  // the same slot.
  SetWindowLongPtrW(window, DWLP_MSGRESULT, result);
  return TRUE;
}

// The state pointer is set before the backend is announced, so a dialog started through
// SetBackend's registration finds it.
Win32Ui::Win32Ui() : impl_(std::make_unique<Impl>()) {
  g_impl = impl_.get();
  SetBackend(this);
}

// Undoes the constructor in reverse. Dialogs must be closed by now, as their controls may still
// draw with the fonts deleted here.
Win32Ui::~Win32Ui() {
  SetBackend(nullptr);
  g_impl = nullptr;
  for (auto& f : impl_->fonts) DeleteObject(f.second);
}

Clock& Win32Ui::GetClock() { return os::SystemClock(); }

BOOL Win32Ui::InitCommonControls(DWORD classes) {
  INITCOMMONCONTROLSEX icc{sizeof(icc), classes};
  return InitCommonControlsEx(&icc);
}

HICON Win32Ui::LoadAppIcon(int resourceId) {
  return LoadIconW(impl_->instance, MAKEINTRESOURCEW(resourceId));
}

namespace {
// The modal loop hands its messages to this filter first: keys for a modeless
// dialog of ours (the tip) get that dialog's keyboard handling (Esc, Enter, Tab),
// which the modal loop gives only to its own dialog.
LRESULT CALLBACK ModelessKeys(int code, WPARAM wParam, LPARAM lParam) {
  if (code == MSGF_DIALOGBOX && g_impl && lParam) {
    MSG* msg = reinterpret_cast<MSG*>(lParam);
    // Focus is usually on a control, while the set holds dialogs, so the message's window is
    // traced up to its top-level window.
    const HWND root = msg->hwnd ? GetAncestor(msg->hwnd, GA_ROOT) : nullptr;
    bool modeless = false;
    if (root) {
      std::lock_guard lock(g_impl->m);
      modeless = g_impl->modeless.count(root) != 0;
    }
    // The lock is already released, since IsDialogMessageW dispatches to handlers. TRUE tells the
    // modal loop that the message has been dealt with.
    if (modeless && IsDialogMessageW(root, msg)) return TRUE;
  }
  return CallNextHookEx(nullptr, code, wParam, lParam);
}
}  // namespace

INT_PTR Win32Ui::RunModal(Dialog& dialog, HWND owner) {
  StartInfo start{&dialog, true};
  // Lasts as long as this modal loop, and a nested modal dialog adds its own. If it cannot be
  // installed, the dialog still runs, only without the modeless keys.
  HHOOK hook = SetWindowsHookExW(WH_MSGFILTER, &ModelessKeys, nullptr, GetCurrentThreadId());
  struct Unhook {
    HHOOK h;
    ~Unhook() {
      if (h) UnhookWindowsHookEx(h);
    }
  } unhook{hook};
  return DialogBoxParamW(impl_->instance, MAKEINTRESOURCEW(dialog.Template().Id), owner, &Impl::DialogProc,
                         reinterpret_cast<LPARAM>(&start));
}

HWND Win32Ui::CreateModeless(Dialog& dialog, HWND owner) {
  StartInfo start{&dialog, false};
  return CreateDialogParamW(impl_->instance, MAKEINTRESOURCEW(dialog.Template().Id), owner, &Impl::DialogProc,
                            reinterpret_cast<LPARAM>(&start));
}

BOOL Win32Ui::DestroyWindow(HWND window) { return ::DestroyWindow(window); }

BOOL Win32Ui::EndDialog(HWND window, INT_PTR result) {
  bool modeless = false;
  {
    std::lock_guard lock(impl_->m);
    // Copied out so that the lock is free when ShowWindow below sends its messages.
    modeless = impl_->modeless.count(window) != 0;
  }
  // Ending a modeless dialog hides it; it can be shown again.
  if (modeless) {
    ::ShowWindow(window, SW_HIDE);
    return TRUE;
  }
  return ::EndDialog(window, result);
}

// Only marks the innermost frame for this window and message; the default processing happens
// later, when DialogProc returns FALSE. A handler therefore gets 0 here and cannot see the
// default's result. If a WM_COMMAND handler is interrupted by another message, the inner frame
// does not match and the walk goes on outward.
LRESULT Win32Ui::DefaultProc(Dialog& dialog, UINT message, WPARAM, LPARAM) {
  for (Frame* f = t_frame; f; f = f->outer) {
    if (f->window == dialog.Handle() && f->message == message) {
      f->defaulted = true;
      break;
    }
  }
  return 0;
}

BOOL Win32Ui::IsWindow(HWND window) { return window && ::IsWindow(window); }

LRESULT Win32Ui::Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return SendMessageW(window, message, wParam, lParam);
}

BOOL Win32Ui::Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  return PostMessageW(window, message, wParam, lParam);
}

HWND Win32Ui::GetItem(HWND dialog, int id) { return dialog ? GetDlgItem(dialog, id) : nullptr; }

int Win32Ui::GetControlId(HWND window) { return window ? GetDlgCtrlID(window) : 0; }

HWND Win32Ui::GetParentWindow(HWND window) { return window ? GetParent(window) : nullptr; }

bool Win32Ui::IsOwnerThread(HWND window) {
  // An invalid handle yields thread id 0, which matches no running thread.
  return window && GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId();
}

BOOL Win32Ui::SetText(HWND window, std::wstring_view text) {
  if (!window) return FALSE;
  // A string_view need not end in a zero, so a terminated copy is passed.
  return SetWindowTextW(window, std::wstring(text).c_str());
}

std::wstring Win32Ui::GetText(HWND window) {
  if (!window) return {};
  const int length = GetWindowTextLengthW(window);
  if (length <= 0) return {};
  // The reported length can exceed the real one, so the buffer is sized by it plus the terminator
  // and then cut to what was copied. For "abc" that is 4 characters, cut to 3.
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  const int got = GetWindowTextW(window, text.data(), length + 1);
  text.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
  return text;
}

BOOL Win32Ui::Enable(HWND window, bool enable) {
  if (!window) return FALSE;
  // Read before disabling, when the focus is still there. GetFocus knows only the calling thread's
  // focus, hence the thread test.
  const bool hadFocus = !enable && IsOwnerThread(window) && GetFocus() == window;
  const BOOL wasDisabled = EnableWindow(window, enable);
  // A disabled control loses the focus to nobody, and then the dialog's keys
  // (Esc, Enter) go nowhere: the dialog takes it instead.
  if (hadFocus && GetFocus() == nullptr) {
    if (HWND parent = GetParent(window)) SetFocus(parent);
  }
  return wasDisabled;
}

bool Win32Ui::IsEnabled(HWND window) { return window && IsWindowEnabled(window); }

BOOL Win32Ui::Show(HWND window, int command) { return window ? ShowWindow(window, command) : FALSE; }

bool Win32Ui::IsVisible(HWND window) { return window && IsWindowVisible(window); }

bool Win32Ui::IsMinimized(HWND window) { return window && IsIconic(window); }

BOOL Win32Ui::Redraw(HWND window, UINT flags) {
  return window ? RedrawWindow(window, nullptr, nullptr, flags) : FALSE;
}

BOOL Win32Ui::GetRect(HWND window, RECT& rect) { return window ? GetWindowRect(window, &rect) : FALSE; }

BOOL Win32Ui::Move(HWND window, int x, int y, int width, int height) {
  return window ? MoveWindow(window, x, y, width, height, TRUE) : FALSE;
}

BOOL Win32Ui::CenterWindow(HWND window) {
  RECT rect{};
  if (!window || !GetWindowRect(window, &rect)) return FALSE;
  RECT area{};
  const HWND owner = GetWindow(window, GW_OWNER);
  // A hidden or minimized owner gives no useful position on screen, so the work area is used
  // instead.
  if (!(owner && IsWindowVisible(owner) && !IsIconic(owner) && GetWindowRect(owner, &area))) {
    SystemParametersInfoW(SPI_GETWORKAREA, 0, &area, 0);
  }
  const int w = rect.right - rect.left;
  const int h = rect.bottom - rect.top;
  // With an area from 0 to 1280 and a window 400 wide, x is (1280 - 400) / 2 = 440.
  const int x = area.left + ((area.right - area.left) - w) / 2;
  const int y = area.top + ((area.bottom - area.top) - h) / 2;
  return SetWindowPos(window, nullptr, x, y, 0, 0, SWP_NOSIZE | SWP_NOZORDER | SWP_NOACTIVATE);
}

BOOL Win32Ui::PaintIcon(HWND window, HICON icon) {
  if (!window) return FALSE;
  PAINTSTRUCT ps;
  // BeginPaint also marks the window as painted; without it WM_PAINT would keep coming. Each
  // success needs the EndPaint below.
  HDC dc = BeginPaint(window, &ps);
  if (!dc) return FALSE;
  SendMessageW(window, WM_ICONERASEBKGND, reinterpret_cast<WPARAM>(dc), 0);
  RECT client{};
  GetClientRect(window, &client);
  const int cx = GetSystemMetrics(SM_CXICON);
  const int cy = GetSystemMetrics(SM_CYICON);
  // Adding one rounds an odd gap up: a client width of 101 and an icon of 32 give (69 + 1) / 2 =
  // 35.
  const int x = (client.right - client.left - cx + 1) / 2;
  const int y = (client.bottom - client.top - cy + 1) / 2;
  DrawIcon(dc, x, y, icon);
  EndPaint(window, &ps);
  return TRUE;
}

HWND Win32Ui::FindTopLevelWindow(std::wstring_view title) {
  return FindWindowW(nullptr, std::wstring(title).c_str());
}

UINT_PTR Win32Ui::SetTimer(HWND window, UINT_PTR id, UINT ms) {
  // Timers belong to the window's own thread, as the framework promises.
  if (!IsOwnerThread(window)) return 0;
  // Without a callback the ticks arrive as WM_TIMER messages in the dialog's WindowProc.
  return ::SetTimer(window, id, ms, nullptr);
}

BOOL Win32Ui::KillTimer(HWND window, UINT_PTR id) {
  if (!IsOwnerThread(window)) return FALSE;
  return ::KillTimer(window, id);
}

// Asks the dialog as painting would, but with no device context involved. Invoke runs the lambda
// on the parent's thread and waits, so the captured references stay valid. No value comes back if
// there is no parent or no Dialog object behind it.
std::optional<ControlColors> Win32Ui::QueryControlColors(HWND control) {
  const HWND parent = control ? GetParent(control) : nullptr;
  if (!parent) return std::nullopt;
  std::optional<ControlColors> answer;
  wchar_t cls[32] = {};
  GetClassNameW(control, cls, 32);
  const UINT message = lstrcmpiW(cls, L"Static") == 0 ? WM_CTLCOLORSTATIC : WM_CTLCOLORBTN;
  Invoke(parent, [&] {
    Dialog* dialog = DialogOf(parent);
    if (!dialog) return;
    ControlColors colors;
    FillDefaultColors(colors, message, control);
    // WindowProc is called directly here, so the frame that DialogProc would have made is pushed
    // by hand. A DefaultProc call in the handler then marks this frame and not one further out.
    Frame frame{parent, message, false, t_frame};
    t_frame = &frame;
    dialog->WindowProc(message, reinterpret_cast<WPARAM>(&colors), reinterpret_cast<LPARAM>(control));
    t_frame = frame.outer;
    answer = colors;
  });
  return answer;
}

int Win32Ui::ShowMessageBox(HWND owner, std::wstring_view text, std::wstring_view caption, UINT type) {
  return MessageBoxW(owner, std::wstring(text).c_str(), std::wstring(caption).c_str(), type);
}

// Tests the condition at least about every 10 ms while nothing arrives. In the full mode it is
// tested again only when the queue is empty.
void Win32Ui::PumpUntil(const std::function<bool()>& done, PumpMode mode) {
  MSG msg;
  while (!done()) {
    if (mode == PumpMode::SentOnly) {
      // Only calls from other threads: they run inside PeekMessage.
      MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_SENDMESSAGE, 0);
      // PM_NOREMOVE leaves posted messages queued for the normal loop.
      PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
      continue;
    }
    // MWMO_INPUTAVAILABLE also wakes for input that an earlier peek has already seen; without it
    // such input would wait for the timeout.
    MsgWaitForMultipleObjectsEx(0, nullptr, 10, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        // Posts the quit message again, so that the loop outside this one ends too.
        PostQuitMessage(static_cast<int>(msg.wParam));
        return;
      }
      HWND root = msg.hwnd ? GetAncestor(msg.hwnd, GA_ROOT) : nullptr;
      bool isDialog = false;
      if (root) {
        std::lock_guard lock(impl_->m);
        isDialog = impl_->modeless.count(root) != 0;
      }
      if (isDialog && IsDialogMessageW(root, &msg)) continue;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }
}

// On the window's own thread the function runs directly. Otherwise it is sent to the top-level
// window, because only the dialog procedure understands the message and a control would ignore it.
BOOL Win32Ui::Invoke(HWND window, const std::function<void()>& fn) {
  if (!IsWindow(window)) return FALSE;
  if (IsOwnerThread(window)) {
    fn();
    return TRUE;
  }
  const HWND root = GetAncestor(window, GA_ROOT);
  // Set by the call itself, so TRUE means that the function really ran.
  bool ran = false;
  const std::function<void()> call = [&] {
    fn();
    ran = true;
  };
  // The window's thread runs it; a window that is gone answers nothing.
  SendMessageW(root ? root : window, InvokeMessage(), 0, reinterpret_cast<LPARAM>(&call));
  return ran ? TRUE : FALSE;
}

void Win32Ui::DialogDeleted(Dialog& dialog) {
  const HWND h = dialog.Handle();
  // The window may outlive the object; with the slot cleared DialogProc leaves its messages to the
  // system. Comparing the stored pointer protects another dialog that now has the same handle
  // value.
  if (h && ::IsWindow(h) && DialogOf(h) == &dialog) SetWindowLongPtrW(h, DWLP_USER, 0);
}

std::unique_ptr<Backend> MakeWin32Ui() { return std::make_unique<Win32Ui>(); }

}  // namespace vk::ui
