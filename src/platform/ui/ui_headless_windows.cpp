// The headless backend's dialogs: creation from the template, modal and
// modeless runs, ending, showing, destruction and the default handling.
#include "platform/ui/ui_headless_backend.h"

namespace vk::ui::headless {

// Builds the dialog's and its controls' records in one hold of the lock, so no other thread sees a
// half-made dialog. It sends no message: RunModal and CreateModeless dispatch WM_INITDIALOG
// afterwards, because handlers call back into methods that lock m.
HWND HeadlessBackend::Impl::CreateDialogWindow(Dialog& d, HWND owner, bool modal) {
  const DialogTemplate& t = d.Template();
  std::lock_guard lock(m);
  auto rec = std::make_unique<Rec>();
  Rec& r = *rec;
  r.handle = NewHandle();
  r.type = RecType::Dialog;
  r.dialog = &d;
  r.tmpl = &t;
  r.owner = Find(owner) ? owner : nullptr;
  r.thread = std::this_thread::get_id();
  r.text = std::wstring(t.Caption);
  // The record starts hidden whatever the template says. The callers read WS_VISIBLE from the
  // template and go through ShowImpl, which then sees a real change and sends
  // WM_WINDOWPOSCHANGING.
  r.style = t.Style & ~static_cast<DWORD>(WS_VISIBLE);
  r.exStyle = t.ExStyle;
  r.enabled = (t.Style & WS_DISABLED) == 0;
  r.modal = modal;
  r.x = t.X;
  r.y = t.Y;
  r.cx = t.Cx;
  r.cy = t.Cy;
  // Integer maths from dialog units to pixels: 200 by 100 units gives 200*6/4 + 6 = 306 wide and
  // 100*13/8 + 6 + 22 = 190 high, 162.5 being cut to 162.
  const LONG width = t.Cx * kBaseX / 4 + 2 * kFrame;
  const LONG height = t.Cy * kBaseY / 8 + 2 * kFrame + kCaption;
  r.rect = {workArea.left + t.X * kBaseX / 4, workArea.top + t.Y * kBaseY / 8, 0, 0};
  r.rect.right = r.rect.left + width;
  r.rect.bottom = r.rect.top + height;
  for (const ControlTemplate& c : t.Controls) {
    auto crec = std::make_unique<Rec>();
    crec->handle = NewHandle();
    crec->type = RecType::Control;
    crec->parent = r.handle;
    crec->thread = r.thread;
    crec->id = c.Id;
    crec->kind = c.Kind;
    crec->text = std::wstring(c.Text);
    crec->style = c.Style;
    crec->exStyle = c.ExStyle;
    crec->enabled = (c.Style & WS_DISABLED) == 0;
    crec->visible = (c.Style & WS_VISIBLE) != 0;
    crec->x = c.X;
    crec->y = c.Y;
    crec->cx = c.Cx;
    crec->cy = c.Cy;
    // Relative to the dialog, unlike the dialog's own rect. The right edge is converted from the
    // sum, not from a rounded width, so neighbours meet exactly: X=1, Cx=1 ends at 2*6/4 = 3,
    // where a control at X=2 begins.
    crec->rect = {c.X * kBaseX / 4, c.Y * kBaseY / 8, (c.X + c.Cx) * kBaseX / 4, (c.Y + c.Cy) * kBaseY / 8};
    r.children.push_back(crec->handle);
    windows.emplace(crec->handle, std::move(crec));
  }
  const HWND h = r.handle;
  windows.emplace(h, std::move(rec));
  // Also hooks the thread's exit, so these windows are dropped if the thread ends without
  // destroying them.
  EnsureQueue(std::this_thread::get_id());
  d.Attach(h);
  dirty = true;
  return h;
}

// Works only on the window's own thread and refuses controls, which go with their dialog. The
// record is looked up again after the handlers have run, since they may have changed or removed
// it.
BOOL HeadlessBackend::Impl::DestroyImpl(HWND h) {
  // Handles rather than record pointers, because each nested destruction erases records. A handle
  // already gone by its turn just yields FALSE.
  std::vector<HWND> owned;
  {
    std::lock_guard lock(m);
    Rec* r = Find(h);
    if (!r || r->type == RecType::Control || r->thread != std::this_thread::get_id()) return FALSE;
    for (const auto& [oh, orec] : windows) {
      if (orec->owner == h && orec->type == RecType::Dialog && orec->thread == r->thread) owned.push_back(oh);
    }
  }
  // Owned windows go first, as on Windows.
  for (HWND o : owned) DestroyImpl(o);
  // Sent while the records still exist, so the handler can still reach the dialog's controls.
  Dispatch(h, WM_DESTROY, 0, 0);
  {
    std::lock_guard lock(m);
    Rec* r = Find(h);
    if (!r) return TRUE;  // its WM_DESTROY handling destroyed it already
    if (r->dialog) r->dialog->Attach(nullptr);
    for (HWND c : r->children) windows.erase(c);
    modalLoops.erase(r->dialog);
    windows.erase(h);
    // Must follow the erasing: it recognises dead windows by their missing records, and completes
    // calls still queued for them with 0. The notify below then wakes those senders.
    PurgeDead();
    dirty = true;
    cv.notify_all();
  }
  return TRUE;
}

// Returns whether the window was visible before, not whether the call worked. Controls and boxes
// change at once, without a message.
BOOL HeadlessBackend::Impl::ShowImpl(HWND h, int cmd) {
  bool prevVisible;
  RecType type;
  {
    std::lock_guard lock(m);
    Rec* r = Find(h);
    if (!r) return FALSE;
    prevVisible = r->visible;
    type = r->type;
    if (type != RecType::Dialog) {
      r->visible = cmd != SW_HIDE;
      dirty = true;
      return prevVisible ? TRUE : FALSE;
    }
  }
  const bool show = cmd != SW_HIDE;
  const bool minimize = cmd == SW_MINIMIZE || cmd == SW_SHOWMINIMIZED;
  const bool restore = cmd == SW_RESTORE || cmd == SW_SHOWNORMAL;
  if (show != prevVisible) {
    WINDOWPOS wp{h, nullptr, 0, 0, 0, 0,
                 static_cast<UINT>(SWP_NOSIZE | SWP_NOMOVE | SWP_NOZORDER | (show ? SWP_SHOWWINDOW : SWP_HIDEWINDOW))};
    Dispatch(h, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&wp));
    std::lock_guard lock(m);
    Rec* r = Find(h);
    if (!r) return FALSE;
    // The handler received a pointer to wp and may have edited the flags. If it clears
    // SWP_SHOWWINDOW, the window stays hidden.
    if (wp.flags & SWP_SHOWWINDOW) r->visible = true;
    if (wp.flags & SWP_HIDEWINDOW) r->visible = false;
  }
  std::lock_guard lock(m);
  Rec* r = Find(h);
  if (!r) return FALSE;
  if (minimize) r->minimized = true;
  if (restore) r->minimized = false;
  dirty = true;
  return prevVisible ? TRUE : FALSE;
}

// Returns -1 before anything is created if the dialog already has a window or dialogs are refused.
// EndDialog only marks the record; the window is destroyed here, once the loop is over.
INT_PTR HeadlessBackend::RunModal(Dialog& dialog, HWND owner) {
  if (dialog.Exists() || DialogsRefused()) return -1;
  const HWND h = impl_->CreateDialogWindow(dialog, owner, true);
  impl_->Dispatch(h, WM_INITDIALOG, 0, 0);
  bool ended;
  {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(h);
    ended = !r || r->ended;
  }
  // A dialog ended during its initialisation is never shown.
  if (!ended && (dialog.Template().Style & WS_VISIBLE)) impl_->ShowImpl(h, SW_SHOW);
  impl_->AfterDispatch();
  INT_PTR code = 0;
  {
    std::lock_guard lock(impl_->m);
    impl_->modalLoops.insert(&dialog);
    impl_->cv.notify_all();
  }
  impl_->Loop(
      PumpMode::All,
      [&] {
        // Runs with m held, so it must not lock. EndDialog(h, 5) makes it store 5 and stop; a
        // window destroyed without EndDialog stops it too, leaving the code 0.
        Rec* r = impl_->Find(h);
        if (r && r->ended) code = r->endCode;
        return !r || r->ended;
      },
      nullptr, true);
  {
    std::lock_guard lock(impl_->m);
    impl_->modalLoops.erase(&dialog);
  }
  impl_->DestroyImpl(h);
  impl_->AfterDispatch();
  return code;
}

HWND HeadlessBackend::CreateModeless(Dialog& dialog, HWND owner) {
  if (dialog.Exists() || DialogsRefused()) return nullptr;
  const HWND h = impl_->CreateDialogWindow(dialog, owner, false);
  impl_->Dispatch(h, WM_INITDIALOG, 0, 0);
  // The WM_INITDIALOG handler may have destroyed the window.
  if (!IsWindow(h)) return nullptr;
  if (dialog.Template().Style & WS_VISIBLE) impl_->ShowImpl(h, SW_SHOW);
  return h;
}

BOOL HeadlessBackend::DestroyWindow(HWND window) { return impl_->DestroyImpl(window); }

// Has no thread check, so another thread may end a dialog; the notify wakes the loop to test its
// condition.
BOOL HeadlessBackend::EndDialog(HWND window, INT_PTR result) {
  std::unique_lock lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r) return FALSE;
  if (r->type == RecType::Box) {
    // The first answer to a box stands; later ones still return TRUE but change nothing.
    if (!r->answered) {
      r->answered = true;
      r->answer = static_cast<int>(result);
    }
  } else if (r->type == RecType::Dialog) {
    r->ended = true;
    r->endCode = result;
    if (!r->modal) {
      // Ending a modeless dialog hides it; it can be shown again.
      r->ended = false;
      r->visible = false;
      impl_->dirty = true;
    }
  } else {
    return FALSE;
  }
  impl_->cv.notify_all();
  return TRUE;
}

LRESULT HeadlessBackend::DefaultProc(Dialog& dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  const HWND h = dialog.Handle();
  switch (message) {
    case WM_CLOSE:
      // The close box is the Cancel command.
      return dialog.WindowProc(WM_COMMAND, MAKEWPARAM(IDCANCEL, BN_CLICKED), 0);
    case WM_SETTEXT:
    case WM_GETTEXT:
    case WM_GETTEXTLENGTH: {
      std::lock_guard lock(impl_->m);
      Rec* r = impl_->Find(h);
      if (!r) return 0;
      if (message == WM_SETTEXT) {
        r->text = lParam ? reinterpret_cast<const wchar_t*>(lParam) : L"";
        impl_->dirty = true;
        return TRUE;
      }
      if (message == WM_GETTEXTLENGTH) return static_cast<LRESULT>(r->text.size());
      // A zero size would wrap around in the subtraction below.
      if (wParam == 0 || !lParam) return 0;
      // wParam counts the terminator: for a six-letter text and wParam 4, three characters and the
      // null are written and 3 is returned.
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(wParam) - 1, r->text.size());
      auto* out = reinterpret_cast<wchar_t*>(lParam);
      std::copy_n(r->text.data(), n, out);
      out[n] = L'\0';
      return static_cast<LRESULT>(n);
    }
    case WM_SETICON: {
      std::lock_guard lock(impl_->m);
      Rec* r = impl_->Find(h);
      if (!r) return 0;
      // Any wParam other than ICON_BIG selects the small icon.
      HICON& slot = wParam == ICON_BIG ? r->bigIcon : r->smallIcon;
      HICON prev = slot;
      slot = reinterpret_cast<HICON>(lParam);
      return reinterpret_cast<LRESULT>(prev);
    }
    default: return 0;
  }
}

// Destroys the window only when called on its own thread. Otherwise the record stays, but loses
// its pointer to the dialog that is going away.
void HeadlessBackend::DialogDeleted(Dialog& dialog) {
  const HWND h = dialog.Handle();
  bool mine = false;
  {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(h);
    mine = r && r->dialog == &dialog && r->thread == std::this_thread::get_id();
  }
  if (mine) impl_->DestroyImpl(h);
  std::lock_guard lock(impl_->m);
  for (auto& [wh, r] : impl_->windows) {
    if (r->dialog == &dialog) r->dialog = nullptr;
  }
  impl_->modalLoops.erase(&dialog);
}

// Includes hidden dialogs and message boxes, in handle order, which is creation order because
// handles count up.
std::vector<HWND> HeadlessBackend::TopLevelWindows() const {
  std::lock_guard lock(impl_->m);
  std::vector<HWND> out;
  for (const auto& [h, r] : impl_->windows) {
    if (r->type != RecType::Control) out.push_back(h);
  }
  return out;
}

void HeadlessBackend::SetOnChange(std::function<void()> onChange) {
  std::lock_guard lock(impl_->m);
  impl_->onChange = std::move(onChange);
}

void HeadlessBackend::SetWorkArea(const RECT& area) {
  std::lock_guard lock(impl_->m);
  impl_->workArea = area;
}

void HeadlessBackend::RefuseDialogs(bool refuse) {
  std::lock_guard lock(impl_->m);
  impl_->refuseDialogs = refuse;
}

// Takes the lock itself, so call it without m held. CreateDialogWindow does not check the flag;
// its callers ask first.
bool HeadlessBackend::DialogsRefused() const {
  std::lock_guard lock(impl_->m);
  return impl_->refuseDialogs;
}

}  // namespace vk::ui::headless
