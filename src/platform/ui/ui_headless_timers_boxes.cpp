// The headless backend's window timers and message boxes.
#include "platform/ui/ui_headless_backend.h"

namespace vk::ui::headless {

// Keeps timers and message boxes as records that the message loop works from. SetTimer stores a
// due time, and Loop makes the WM_TIMER when that time has come. ShowMessageBox registers a box
// window, asks the responder and then loops until EndDialog marks the box answered, which another
// thread may do. Closing a box erases its window but leaves its record in boxes.
UINT_PTR HeadlessBackend::SetTimer(HWND window, UINT_PTR id, UINT ms) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r || r->thread != std::this_thread::get_id()) return 0;
  const UINT period = std::max(ms, kMinTimerMs);
  const std::uint64_t due = impl_->clock.NowMs() + period;
  // Setting the same id on the same window again restarts that timer with the new period instead
  // of adding a second one.
  auto it = std::find_if(impl_->timers.begin(), impl_->timers.end(),
                         [&](const Timer& t) { return t.hwnd == window && t.id == id; });
  if (it != impl_->timers.end()) {
    it->period = period;
    it->due = due;
  } else {
    impl_->timers.push_back({window, id, period, due});
  }
  impl_->cv.notify_all();
  // 0 means failure, so a timer with id 0 reports 1; it is still stored, and killed, under 0.
  return id ? id : 1;
}

// A WM_TIMER is made only when the loop takes it, so none is left in a queue after the timer is
// removed.
BOOL HeadlessBackend::KillTimer(HWND window, UINT_PTR id) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r || r->thread != std::this_thread::get_id()) return FALSE;
  const auto removed =
      std::erase_if(impl_->timers, [&](const Timer& t) { return t.hwnd == window && t.id == id; });
  return removed ? TRUE : FALSE;
}

std::vector<std::uint64_t> HeadlessBackend::TimerDueTimes() const {
  std::lock_guard lock(impl_->m);
  std::vector<std::uint64_t> due;
  for (const auto& t : impl_->timers) due.push_back(t.due);
  return due;
}

int HeadlessBackend::ShowMessageBox(HWND owner, std::wstring_view text, std::wstring_view caption, UINT type) {
  HWND h;
  MessageBoxRecord record;
  MessageBoxResponder responder;
  std::size_t index;
  {
    std::lock_guard lock(impl_->m);
    auto rec = std::make_unique<Rec>();
    h = impl_->NewHandle();
    rec->handle = h;
    rec->type = RecType::Box;
    rec->owner = impl_->Find(owner) ? owner : nullptr;
    rec->thread = std::this_thread::get_id();
    rec->text = std::wstring(caption);
    rec->body = std::wstring(text);
    rec->style = WS_POPUP | WS_VISIBLE | WS_CAPTION | WS_SYSMENU;
    rec->visible = true;
    record = {h, rec->owner, rec->body, rec->text, type, 0};
    // An index, not a pointer: a box opened during the loop below can make the vector grow and
    // move its elements.
    index = impl_->boxes.size();
    rec->boxIndex = index;
    impl_->boxes.push_back(record);
    impl_->windows.emplace(h, std::move(rec));
    impl_->EnsureQueue(std::this_thread::get_id());
    // Copied so that it runs without the lock and can itself call the backend.
    responder = impl_->responder;
    impl_->dirty = true;
    impl_->cv.notify_all();
  }
  const int immediate = responder ? responder(record) : DefaultButton(type);
  // EndDialog keeps the first answer: a responder that answers IDNO through AnswerMessageBox and
  // then returns IDYES gets IDNO.
  if (immediate != 0) EndDialog(h, immediate);
  // Like a real box: the thread's windows keep their messages flowing meanwhile.
  impl_->Loop(
      PumpMode::All,
      [&] {
        // Loop calls this with the lock already held. A box whose record has gone also ends the
        // wait, and the answer is then 0.
        Rec* r = impl_->Find(h);
        return !r || r->answered;
      },
      nullptr, true);
  int answer = 0;
  {
    std::lock_guard lock(impl_->m);
    if (Rec* r = impl_->Find(h)) answer = r->answer;
    impl_->boxes[index].Answer = answer;
    impl_->windows.erase(h);
    impl_->PurgeDead();
    impl_->dirty = true;
    impl_->cv.notify_all();
  }
  impl_->AfterDispatch();
  return answer;
}

void HeadlessBackend::SetMessageBoxResponder(MessageBoxResponder responder) {
  std::lock_guard lock(impl_->m);
  impl_->responder = std::move(responder);
}

std::vector<MessageBoxRecord> HeadlessBackend::MessageBoxes() const {
  std::lock_guard lock(impl_->m);
  return impl_->boxes;
}

std::optional<MessageBoxRecord> HeadlessBackend::OpenMessageBox() const {
  std::lock_guard lock(impl_->m);
  // Boxes are stored in the order they opened, so of several open ones the earliest is returned.
  for (const auto& b : impl_->boxes) {
    Rec* r = impl_->Find(b.Handle);
    if (r && !r->answered) return b;
  }
  return std::nullopt;
}

bool HeadlessBackend::AnswerMessageBox(HWND box, int answer) {
  {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(box);
    // EndDialog returns TRUE for a box already answered, so that case is turned away here.
    if (!r || r->type != RecType::Box || r->answered) return false;
  }
  return EndDialog(box, answer) != FALSE;
}

}  // namespace vk::ui::headless
