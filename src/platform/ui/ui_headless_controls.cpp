// The headless backend's per-window operations: what controls do with their
// messages, texts, states, geometry and the snapshots read without a message.
#include "platform/ui/ui_headless_backend.h"

namespace vk::ui::headless {

// Takes the lock itself, so callers must not hold m. A window that is already gone answers 0. Text
// and click messages are handled for every kind of control in the first switch; the second switch
// is reached by progress bars alone.
LRESULT HeadlessBackend::Impl::ControlProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  std::unique_lock lock(m);
  Rec* r = Find(h);
  if (!r) return 0;
  const bool progress = r->kind == ControlKind::ProgressBar;
  // Takes a long long so that a sum of two ints can be clamped without overflowing first.
  // std::clamp needs its lower bound first, and a range may be set backwards, hence min and max:
  // with lo 100 and hi 0, a position of 150 becomes 100.
  auto clampPos = [r](long long p) {
    return static_cast<int>(std::clamp<long long>(p, std::min(r->lo, r->hi), std::max(r->lo, r->hi)));
  };
  switch (msg) {
    case WM_SETTEXT:
      // The text is copied into the record, so the sender's buffer need only live until the
      // message is handled. A null pointer clears the text.
      r->text = l ? reinterpret_cast<const wchar_t*>(l) : L"";
      dirty = true;
      return TRUE;
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(r->text.size());
    case WM_GETTEXT: {
      if (w == 0 || !l) return 0;
      // One place is kept for the terminator: with w = 4 and the text "Hello", three characters
      // and the null are written and 3 is returned. The check for w == 0 above keeps the
      // subtraction from wrapping round.
      const std::size_t n = std::min<std::size_t>(static_cast<std::size_t>(w) - 1, r->text.size());
      auto* out = reinterpret_cast<wchar_t*>(l);
      std::copy_n(r->text.data(), n, out);
      out[n] = L'\0';
      return static_cast<LRESULT>(n);
    }
    case BM_CLICK: {
      if (!IsButtonKind(r->kind) || !r->enabled) return 0;
      const HWND parent = r->parent;
      const int id = r->id;
      // The dialog's handler runs inside Send and may call back into the backend, and m is not
      // recursive. Parent and id are copied beforehand because the handler may destroy the window,
      // so r must not be used from here on.
      lock.unlock();
      self.Send(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(h));
      return 0;
    }
    default: break;
  }
  if (!progress) return 0;
  switch (msg) {
    case PBM_SETRANGE: {
      const LRESULT prev = MAKELPARAM(static_cast<WORD>(r->lo), static_cast<WORD>(r->hi));
      // Both limits arrive as unsigned 16-bit halves of l: 0x00640000 sets the range 0 to 100. The
      // position is then pulled into the new range.
      r->lo = LOWORD(static_cast<UINT_PTR>(l));
      r->hi = HIWORD(static_cast<UINT_PTR>(l));
      r->pos = clampPos(r->pos);
      dirty = true;
      return prev;
    }
    case PBM_SETRANGE32: {
      // The old limits are packed as 16 bits each, so a larger one comes back truncated: 70000 is
      // reported as 4464. PBM_GETRANGE returns a limit in full.
      const LRESULT prev = MAKELPARAM(static_cast<WORD>(r->lo), static_cast<WORD>(r->hi));
      r->lo = static_cast<int>(w);
      r->hi = static_cast<int>(l);
      r->pos = clampPos(r->pos);
      dirty = true;
      return prev;
    }
    case PBM_GETRANGE: return w ? r->lo : r->hi;
    case PBM_SETPOS: {
      const int prev = r->pos;
      r->pos = clampPos(static_cast<int>(w));
      dirty = true;
      return prev;
    }
    case PBM_DELTAPOS: {
      const int prev = r->pos;
      // The cast to int lets a negative delta move the bar back, and the sum is widened before it
      // is clamped. In the range 0 to 100, 95 plus 10 stops at 100.
      r->pos = clampPos(static_cast<long long>(r->pos) + static_cast<int>(w));
      dirty = true;
      return prev;
    }
    case PBM_SETSTEP: {
      const int prev = r->step;
      r->step = static_cast<int>(w);
      return prev;
    }
    case PBM_STEPIT: {
      const int prev = r->pos;
      long long next = static_cast<long long>(r->pos) + r->step;
      // In the range 0 to 100, a step of 10 from 95 gives 105 and lands on 5, while landing
      // exactly on 100 stays there. A negative step does not wrap; the clamp below holds it at the
      // low end.
      if (next > r->hi) next = r->lo + (next - r->hi);  // a stepping bar wraps round
      r->pos = clampPos(next);
      dirty = true;
      return prev;
    }
    case PBM_GETPOS: return r->pos;
    default: return 0;
  }
}

BOOL HeadlessBackend::IsWindow(HWND window) {
  if (!window) return FALSE;
  std::lock_guard lock(impl_->m);
  return impl_->Find(window) ? TRUE : FALSE;
}

HWND HeadlessBackend::GetItem(HWND dialog, int id) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(dialog);
  if (!r) return nullptr;
  // With duplicate ids the first child in the list wins, as in StateOf.
  for (HWND c : r->children) {
    Rec* cr = impl_->Find(c);
    if (cr && cr->id == id) return c;
  }
  return nullptr;
}

int HeadlessBackend::GetControlId(HWND window) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  return r && r->type == RecType::Control ? r->id : 0;
}

HWND HeadlessBackend::GetParentWindow(HWND window) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r) return nullptr;
  return r->type == RecType::Control ? r->parent : r->owner;
}

bool HeadlessBackend::IsOwnerThread(HWND window) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  return r && r->thread == std::this_thread::get_id();
}

BOOL HeadlessBackend::SetText(HWND window, std::wstring_view text) {
  // A string_view need not end in a null, but WM_SETTEXT carries a bare pointer. The copy provides
  // the terminator and outlives the Send.
  const std::wstring copy(text);
  return Send(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(copy.c_str())) ? TRUE : FALSE;
}

std::wstring HeadlessBackend::GetText(HWND window) {
  std::wstring text;
  // Asking for the length and fetching the text happen in one call on the window, not in two
  // separate sends. If the call does not run, the result stays empty.
  Invoke(window, [&] {
    const auto n = static_cast<std::size_t>(impl_->Dispatch(window, WM_GETTEXTLENGTH, 0, 0));
    std::wstring buf(n + 1, L'\0');
    const auto got = static_cast<std::size_t>(
        impl_->Dispatch(window, WM_GETTEXT, static_cast<WPARAM>(buf.size()), reinterpret_cast<LPARAM>(buf.data())));
    // Cuts off the terminator's place, and also copes with a handler that returns fewer or more
    // characters than it announced.
    buf.resize(std::min(got, n));
    text = std::move(buf);
  });
  return text;
}

BOOL HeadlessBackend::Enable(HWND window, bool enable) {
  bool wasDisabled = false;
  const BOOL ok = Invoke(window, [&] {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(window);
    if (!r) return;
    wasDisabled = !r->enabled;
    if (r->enabled != enable) impl_->dirty = true;
    r->enabled = enable;
  });
  // Returns whether the window was disabled before, not whether the call worked: FALSE also means
  // it was already enabled.
  return ok && wasDisabled ? TRUE : FALSE;
}

bool HeadlessBackend::IsEnabled(HWND window) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  return r && r->enabled;
}

BOOL HeadlessBackend::Show(HWND window, int command) {
  BOOL result = FALSE;
  Invoke(window, [&] { result = impl_->ShowImpl(window, command); });
  return result;
}

bool HeadlessBackend::IsVisible(HWND window) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r || !r->visible) return false;
  // A control counts as visible only while its dialog is too; its own flag is left alone when the
  // dialog is hidden.
  if (r->type == RecType::Control) {
    Rec* p = impl_->Find(r->parent);
    return p && p->visible;
  }
  return true;
}

bool HeadlessBackend::IsMinimized(HWND window) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  return r && r->minimized;
}

BOOL HeadlessBackend::Redraw(HWND window, UINT flags) {
  bool paint = false;
  {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(window);
    if (!r) return FALSE;
    ++r->redraws;
    impl_->dirty = true;
    if ((flags & RDW_UPDATENOW) && r->type == RecType::Dialog && r->visible) {
      ++r->paints;
      paint = true;
    }
  }
  // Sent after the lock's scope has closed, since the dialog's paint handler may call back into
  // the backend.
  if (paint) Send(window, WM_PAINT, 0, 0);
  return TRUE;
}

BOOL HeadlessBackend::GetRect(HWND window, RECT& rect) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r) return FALSE;
  rect = r->rect;
  // A control's rect is stored relative to the dialog's client area and turned into screen pixels
  // here. For a dialog at (100, 50), a control stored at (10, 10) is reported at (113, 85).
  if (r->type == RecType::Control) {
    if (Rec* p = impl_->Find(r->parent)) {
      const LONG dx = p->rect.left + kFrame;
      const LONG dy = p->rect.top + kFrame + kCaption;
      rect = {rect.left + dx, rect.top + dy, rect.right + dx, rect.bottom + dy};
    }
  }
  return TRUE;
}

BOOL HeadlessBackend::Move(HWND window, int x, int y, int width, int height) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r) return FALSE;
  // Stored as given, so a control's x and y are client coordinates of its dialog, unlike the
  // screen pixels GetRect returns.
  r->rect = {x, y, x + width, y + height};
  impl_->dirty = true;
  return TRUE;
}

BOOL HeadlessBackend::CenterWindow(HWND window) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r || r->type == RecType::Control) return FALSE;
  const LONG w = r->rect.right - r->rect.left;
  const LONG h = r->rect.bottom - r->rect.top;
  const RECT& area = impl_->workArea;
  RECT over = area;
  // Over the owner when it is on screen, else over the work area.
  if (Rec* o = impl_->Find(r->owner); o && o->visible && !o->minimized) over = o->rect;
  LONG left = (over.left + over.right) / 2 - w / 2;
  LONG top = (over.top + over.bottom) / 2 - h / 2;
  // The max comes last, so a window larger than the work area keeps its left and top edges inside
  // it. With the default area, a window 300 wide centred over an owner spanning 1200 to 1280 would
  // start at 1090 and is moved back to 980.
  left = std::max(area.left, std::min(left, area.right - w));
  top = std::max(area.top, std::min(top, area.bottom - h));
  r->rect = {left, top, left + w, top + h};
  impl_->dirty = true;
  return TRUE;
}

BOOL HeadlessBackend::PaintIcon(HWND window, HICON icon) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r || !icon) return FALSE;
  ++r->iconPaints;
  return TRUE;
}

HWND HeadlessBackend::FindTopLevelWindow(std::wstring_view title) {
  std::lock_guard lock(impl_->m);
  for (const auto& [h, r] : impl_->windows) {
    // Handles grow and the map is ordered by them, so the oldest window with this exact title is
    // found. Message boxes and hidden windows count as well.
    if (r->type != RecType::Control && r->text == title) return h;
  }
  return nullptr;
}

std::optional<ControlColors> HeadlessBackend::QueryControlColors(HWND control) {
  ControlColors colors;
  HWND parent;
  {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(control);
    if (!r || r->type != RecType::Control || r->kind == ControlKind::ProgressBar) return std::nullopt;
    parent = r->parent;
    colors.Message = IsButtonKind(r->kind) ? WM_CTLCOLORBTN : WM_CTLCOLORSTATIC;
    colors.Control = control;
    colors.ControlId = r->id;
  }
  // The address of colors travels in wParam, so whatever handles the message can write to it. That
  // works because Invoke returns only after the function has run, while colors is still on this
  // stack.
  const bool ok = Invoke(parent, [&] {
    impl_->Dispatch(parent, colors.Message, reinterpret_cast<WPARAM>(&colors), reinterpret_cast<LPARAM>(control));
  });
  if (!ok) return std::nullopt;
  return colors;
}

namespace {
ControlState ToControlState(const Rec& r) {
  ControlState s;
  s.Handle = r.handle;
  s.Id = r.id;
  s.Kind = r.kind;
  s.Text = r.text;
  s.Style = r.style;
  s.ExStyle = r.exStyle;
  s.Enabled = r.enabled;
  // The control's own flag, which can be true while its dialog is hidden; IsVisible combines the
  // two.
  s.Visible = r.visible;
  s.RangeLow = r.lo;
  s.RangeHigh = r.hi;
  s.Pos = r.pos;
  s.Redraws = r.redraws;
  s.X = r.x;
  s.Y = r.y;
  s.Cx = r.cx;
  s.Cy = r.cy;
  return s;
}
}  // namespace

std::optional<WindowState> HeadlessBackend::State(HWND window) const {
  // One lock covers the window and its controls, so the snapshot is consistent. Code holding m
  // must not call this.
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r || r->type == RecType::Control) return std::nullopt;
  WindowState s;
  s.Handle = r->handle;
  s.Owner = r->owner;
  s.IsDialog = r->type == RecType::Dialog;
  s.IsMessageBox = r->type == RecType::Box;
  s.Text = r->text;
  s.Visible = r->visible;
  s.Enabled = r->enabled;
  s.Minimized = r->minimized;
  s.Rect = r->rect;
  s.BigIcon = r->bigIcon;
  s.SmallIcon = r->smallIcon;
  s.Paints = r->paints;
  s.IconPaints = r->iconPaints;
  for (HWND c : r->children) {
    if (Rec* cr = impl_->Find(c)) s.Controls.push_back(ToControlState(*cr));
  }
  return s;
}

std::optional<ControlState> HeadlessBackend::StateOf(HWND dialog, int id) const {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(dialog);
  if (!r) return std::nullopt;
  for (HWND c : r->children) {
    Rec* cr = impl_->Find(c);
    if (cr && cr->id == id) return ToControlState(*cr);
  }
  return std::nullopt;
}

bool HeadlessBackend::Click(HWND dialog, int id) {
  // GetItem locks m itself, so it has to come before the block below. An unknown id gives null,
  // which Find does not know, and the click is refused.
  const HWND item = GetItem(dialog, id);
  {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(item);
    if (!r || !IsButtonKind(r->kind) || !r->enabled) return false;
  }
  // ControlProc checks the button again, because it may be disabled or destroyed once the lock is
  // released. True therefore means the click was sent, not that a command followed.
  Send(item, BM_CLICK, 0, 0);
  return true;
}

}  // namespace vk::ui::headless
