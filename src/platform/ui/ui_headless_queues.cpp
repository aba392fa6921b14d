// The headless backend's queues: dispatch to dialogs and controls, calls
// carried over to a window's thread, the message loop, and the waits of
// whoever drives the backend from outside.
#include "platform/ui/ui_headless_backend.h"

#include <chrono>

namespace vk::ui::headless {

// Carries messages and calls to the thread that owns a window. Send and Invoke act at once when
// the caller is that thread; otherwise CrossCall queues an Item and waits for its reply, while
// Post queues and returns. On the owning thread Loop takes the items one by one and gives them to
// Execute, which runs the call or goes through Dispatch. One mutex guards records and queues and
// is released before a handler runs, so a handler can call back into the backend. Waiters share
// one condition variable and recheck their own condition after each wake.
LRESULT HeadlessBackend::Impl::Dispatch(HWND h, UINT msg, WPARAM w, LPARAM l) {
  RecType type;
  Dialog* d = nullptr;
  {
    std::lock_guard lock(m);
    Rec* r = Find(h);
    if (!r) return 0;
    type = r->type;
    d = r->dialog;
  }
  switch (type) {
    case RecType::Dialog:
      if (d) return d->WindowProc(msg, w, l);
      return 0;
    case RecType::Control: return ControlProc(h, msg, w, l);
    case RecType::Box:
      if (msg == WM_CLOSE) self.EndDialog(h, IDCANCEL);
      return 0;
  }
  return 0;
}

namespace {
// Set while this thread is inside the onChange callback, so that messages the callback itself
// sends do not start it again.
thread_local bool t_inOnChange = false;
}  // namespace

void HeadlessBackend::Impl::Execute(Item& item) {
  LRESULT result = 0;
  if (item.isCall) {
    // The window may have been destroyed while the call was queued. The call is then skipped and
    // the result stays 0, which Invoke reports as FALSE.
    bool alive;
    {
      std::lock_guard lock(m);
      alive = Find(item.hwnd) != nullptr;
    }
    if (alive) {
      (*item.call)();
      result = 1;
    }
  } else {
    result = Dispatch(item.hwnd, item.msg, item.w, item.l);
  }
  if (item.reply) {
    // The waiter in CrossCall tests reply->done under this lock, so completing and notifying under
    // it cannot slip between its test and its sleep.
    std::lock_guard lock(m);
    Complete(item, result);
    cv.notify_all();
  }
  // Comes after the reply, so a waiting sender is not held up by the onChange callback.
  AfterDispatch();
}

void HeadlessBackend::Impl::AfterDispatch() {
  // The guard is tested first: a nested call must leave the flag set for a later dispatch to
  // report. The exchange folds several changes into one callback.
  if (t_inOnChange || !dirty.exchange(false)) return;
  std::function<void()> fn;
  {
    std::lock_guard lock(m);
    // Copied so that it runs without the lock, even if SetOnChange replaces it meanwhile.
    fn = onChange;
  }
  if (!fn) return;
  t_inOnChange = true;
  fn();
  t_inOnChange = false;
}

LRESULT HeadlessBackend::Impl::CrossCall(std::thread::id owner, Item item) {
  auto reply = std::make_shared<Reply>();
  item.reply = reply;
  std::unique_lock lock(m);
  Queue* target = QueueOf(owner);
  // The lock was released since the caller looked up the owner, so the window is checked again
  // before anything is queued.
  if (!target || !Find(item.hwnd)) return 0;
  target->sent.push_back(std::move(item));
  cv.notify_all();
  // A thread with windows of its own keeps handling calls made to it while it
  // waits, so two such threads calling each other do not lock up.
  const std::thread::id me = std::this_thread::get_id();
  Queue* mine = QueueOf(me);
  // While this count is above zero, a WaitIdle called from a handler on this thread starts no Loop
  // of its own.
  if (mine) ++mine->loops;
  while (!reply->done) {
    // Looked up afresh after each release of the lock; the earlier pointer may no longer hold.
    mine = QueueOf(me);
    if (mine && !mine->sent.empty()) {
      Item in = std::move(mine->sent.front());
      mine->sent.pop_front();
      lock.unlock();
      Execute(in);
      lock.lock();
      continue;
    }
    if (mine) {
      mine->waiting = true;
      // Posted messages and timers stay where they are during this wait; just the sent queue is
      // served.
      mine->waitMode = PumpMode::SentOnly;
      cv.notify_all();
    }
    cv.wait(lock);
    mine = QueueOf(me);
    if (mine) mine->waiting = false;
  }
  mine = QueueOf(me);
  if (mine) --mine->loops;
  cv.notify_all();
  return reply->result;
}

// lockedStop is called with m held, userStop with it released. With block false the loop returns
// as soon as nothing is ready.
void HeadlessBackend::Impl::Loop(PumpMode mode, const std::function<bool()>& lockedStop,
                            const std::function<bool()>& userStop, bool block) {
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(m);
  ++EnsureQueue(me).loops;
  for (;;) {
    if (lockedStop && lockedStop()) break;
    if (userStop) {
      lock.unlock();
      const bool stop = userStop();
      lock.lock();
      if (stop) break;
    }
    Queue& q = EnsureQueue(me);
    Item item;
    bool have = false;
    // One item per pass: sent first, then posted, then a due timer. The stop conditions are tested
    // before each, so items behind the one that ended the loop stay queued.
    if (!q.sent.empty()) {
      item = std::move(q.sent.front());
      q.sent.pop_front();
      have = true;
    } else if (mode == PumpMode::All && !q.posted.empty()) {
      item = std::move(q.posted.front());
      q.posted.pop_front();
      have = true;
    } else if (mode == PumpMode::All) {
      const std::uint64_t now = clock.NowMs();
      if (Timer* t = DueTimer(me, now)) {
        // As on Windows: the next period counts from when the message is taken.
        t->due = now + t->period;
        item.hwnd = t->hwnd;
        item.msg = WM_TIMER;
        item.w = t->id;
        have = true;
      }
    }
    if (have) {
      lock.unlock();
      Execute(item);
      lock.lock();
      continue;
    }
    if (!block) break;
    q.waiting = true;
    q.waitMode = mode;
    // Points at the caller's function, so it is cleared once the wait is over.
    q.waitStop = lockedStop ? &lockedStop : nullptr;
    cv.notify_all();
    std::optional<std::uint64_t> due;
    // If the clock does not run by itself, no due time limits the wait and a notify has to end it.
    if (mode == PumpMode::All && clock.Runs()) due = NextDue(me);
    if (userStop) {
      // Its condition changes without telling us: look again now and then.
      std::uint64_t waitMs = 10;
      // A timer 4 ms away gives a wait of 4, one 30 ms away gives 10, and one already due gives 0.
      if (due) waitMs = std::min<std::uint64_t>(waitMs, *due > clock.NowMs() ? *due - clock.NowMs() : 0);
      cv.wait_for(lock, std::chrono::milliseconds(waitMs));
    } else if (due) {
      const std::uint64_t now = clock.NowMs();
      cv.wait_for(lock, std::chrono::milliseconds(*due > now ? *due - now : 0));
    } else {
      cv.wait(lock);
    }
    Queue& after = EnsureQueue(me);
    after.waiting = false;
    after.waitStop = nullptr;
  }
  Queue& q = EnsureQueue(me);
  --q.loops;
  q.waiting = false;
  PurgeDead();
  cv.notify_all();
}

LRESULT HeadlessBackend::Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::thread::id owner;
  {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(window);
    if (!r) return 0;
    owner = r->thread;
  }
  if (owner == std::this_thread::get_id()) {
    // Skips the queue, so it overtakes messages already waiting for this thread.
    const LRESULT result = impl_->Dispatch(window, message, wParam, lParam);
    impl_->AfterDispatch();
    return result;
  }
  Item item;
  item.hwnd = window;
  item.msg = message;
  item.w = wParam;
  item.l = lParam;
  return impl_->CrossCall(owner, std::move(item));
}

// Runs no handler, even on the window's own thread. Only the values are stored, so whatever lParam
// points to must last until the message is handled.
BOOL HeadlessBackend::Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r) return FALSE;
  Item item;
  item.hwnd = window;
  item.msg = message;
  item.w = wParam;
  item.l = lParam;
  impl_->EnsureQueue(r->thread).posted.push_back(std::move(item));
  impl_->cv.notify_all();
  return TRUE;
}

BOOL HeadlessBackend::Invoke(HWND window, const std::function<void()>& fn) {
  std::thread::id owner;
  {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(window);
    if (!r) return FALSE;
    owner = r->thread;
  }
  if (owner == std::this_thread::get_id()) {
    fn();
    impl_->AfterDispatch();
    return TRUE;
  }
  Item item;
  item.isCall = true;
  item.hwnd = window;
  // The address is enough, because CrossCall holds this thread until the reply is done.
  item.call = &fn;
  return impl_->CrossCall(owner, std::move(item)) != 0 ? TRUE : FALSE;
}

void HeadlessBackend::PumpUntil(const std::function<bool()>& done, PumpMode mode) {
  impl_->Loop(mode, nullptr, done, true);
}

bool HeadlessBackend::WaitIdle(std::uint32_t limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(impl_->m);
  for (;;) {
    Queue* mine = impl_->QueueOf(me);
    // Work waiting for this very thread has to be handled here, since nobody else would do it and
    // the wait could not succeed.
    if (mine && mine->loops == 0 &&
        (!mine->sent.empty() || !mine->posted.empty() || impl_->DueTimer(me, impl_->clock.NowMs()))) {
      lock.unlock();
      impl_->Loop(PumpMode::All, nullptr, nullptr, false);
      lock.lock();
      continue;
    }
    if (impl_->Idle(me)) return true;
    // The state may have changed right at the deadline, so a last look decides.
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout) return impl_->Idle(me);
  }
}

std::size_t HeadlessBackend::Queued(HWND window) const {
  std::lock_guard lock(impl_->m);
  std::size_t n = 0;
  for (const auto& [t, q] : impl_->queues) {
    for (const auto& item : q->sent) n += item.hwnd == window;
    for (const auto& item : q->posted) n += item.hwnd == window;
  }
  return n;
}

// For conditions that change outside the lock, such as the finished flag of WaitForModalLoop,
// whose wait has no time limit.
void HeadlessBackend::Wake() {
  std::lock_guard lock(impl_->m);
  impl_->cv.notify_all();
}

void HeadlessBackend::WaitForModalLoop(const Dialog& dialog, const std::atomic<bool>& finished) {
  std::unique_lock lock(impl_->m);
  impl_->cv.wait(lock, [&] {
    if (finished.load()) return true;
    if (!impl_->modalLoops.count(&dialog)) return false;
    const HWND h = dialog.Handle();
    Rec* r = impl_->Find(h);
    if (!r) return true;
    Queue* q = impl_->QueueOf(r->thread);
    // Being registered is not enough: the thread must also have run out of work and gone to sleep
    // in a wait.
    return q && q->waiting;
  });
}

}  // namespace vk::ui::headless
