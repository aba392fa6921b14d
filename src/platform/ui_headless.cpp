// The headless backend of the dialog framework: windows are records in a
// registry named by handles that are never reused; each window-owning thread
// has a queue (calls from other threads, posted messages) and the timers of
// its windows; user code (dialog handlers, responders) always runs without
// the registry lock held.
#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <set>

#include "platform/devapi.h"
#include "platform/ui.h"

namespace vk::ui {

namespace {

// Pixels per dialog unit (horizontal: 4 units per base unit, vertical: 8) for
// the dialog font at 96 DPI, and the frame of a dialog with a caption.
constexpr int kBaseX = 6;
constexpr int kBaseY = 13;
constexpr int kFrame = 3;
constexpr int kCaption = 22;
constexpr UINT kMinTimerMs = 10;  // USER_TIMER_MINIMUM

// A Dialog record has a Dialog object behind it, a Control belongs to a parent record, and a Box
// stands for an open message box.
enum class RecType { Dialog, Control, Box };

// The answer to a call from another thread. It is written and read under the registry lock, and
// the caller sleeps until done is set.
struct Reply {
  bool done = false;
  LRESULT result = 0;
};

struct Item {
  // Chooses between the function in call and the message in msg, w and l.
  bool isCall = false;
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM w = 0;
  LPARAM l = 0;
  const std::function<void()>* call = nullptr;  // lives on the waiting caller's stack
  std::shared_ptr<Reply> reply;                 // null for posted messages
};

// One per thread. Calls in sent are taken before messages in posted, and a loop in SentOnly mode
// leaves posted messages and timers alone.
struct Queue {
  std::deque<Item> sent;
  std::deque<Item> posted;
  int loops = 0;     // loops running on the thread (modal, box, pump, waiting for a reply)
  // True only while the thread sleeps in a loop. A queue with loops above zero that is not waiting
  // is therefore busy with a handler, which Idle and WaitForModalLoop rely on.
  bool waiting = false;
  PumpMode waitMode = PumpMode::All;
  const std::function<bool()>* waitStop = nullptr;  // the waiting loop's end condition (under the lock)
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  UINT period;
  // An absolute time of the backend's clock, in milliseconds.
  std::uint64_t due;
};

struct Rec {
  HWND handle = nullptr;
  RecType type = RecType::Dialog;
  // Null for controls and boxes, and also for a dialog whose object has been deleted while its
  // record remains.
  Dialog* dialog = nullptr;
  const DialogTemplate* tmpl = nullptr;
  HWND parent = nullptr;  // controls
  HWND owner = nullptr;   // dialogs and boxes
  std::thread::id thread;
  int id = 0;
  ControlKind kind = ControlKind::Static;
  std::wstring text;      // caption or control text
  std::wstring body;      // message boxes
  DWORD style = 0, exStyle = 0;
  bool enabled = true, visible = false, minimized = false;
  // The progress bar's range, position and step, with the defaults of the Windows control.
  int lo = 0, hi = 100, pos = 0, step = 10;
  int redraws = 0, paints = 0, iconPaints = 0;
  // In screen pixels for dialogs and boxes, but relative to the parent's client area for controls;
  // GetRect converts the latter.
  RECT rect{};
  // The template's position and size in dialog units, reported by State and not changed by Move.
  short x = 0, y = 0, cx = 0, cy = 0;
  HICON bigIcon = nullptr, smallIcon = nullptr;
  // EndDialog sets ended, and the modal loop's stop condition picks it up together with endCode.
  bool modal = false, ended = false;
  INT_PTR endCode = 0;
  // Handles in template order. The controls have records of their own in the registry, so both
  // must be removed together.
  std::vector<HWND> children;
  std::size_t boxIndex = 0;
  // Kept apart from the answer so that only the first one given counts.
  bool answered = false;
  int answer = 0;
};

// Stops the change callback from being entered again when it sends messages itself.
thread_local bool t_inOnChange = false;

// Backends alive now, so that a thread's end can take its windows with it.
std::mutex g_liveMutex;
// Lock order: g_liveMutex first, then an Impl's own mutex.
std::set<HeadlessUi::Impl*> g_live;
void ThreadEnded(std::thread::id id);

// Lives as long as a thread that owns a queue: a thread that ends without
// destroying its windows loses them, as on Windows, and whoever waits for
// them gets 0 instead of waiting for ever.
struct ThreadGuard {
  // Set by EnsureQueue on the owning thread, so threads that never had a queue skip the cleanup.
  bool armed = false;
  ~ThreadGuard() {
    if (armed) ThreadEnded(std::this_thread::get_id());
  }
};
thread_local ThreadGuard t_guard;

bool IsButtonKind(ControlKind k) { return k == ControlKind::PushButton || k == ControlKind::DefPushButton; }

}  // namespace

struct HeadlessUi::Impl {
  // Lets code that goes through the platform layer's window calls see the headless windows, by
  // forwarding to the backend.
  class Port final : public vk::platform::WindowPort {
   public:
    explicit Port(HeadlessUi& ui) : ui_(ui) {}
    BOOL IsWindow(HWND window) override { return ui_.IsWindow(window); }
    BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
      return ui_.Post(window, message, wParam, lParam);
    }

   private:
    HeadlessUi& ui_;
  };

  Impl(HeadlessUi& s, Clock& c) : self(s), clock(c), port(s) {}

  HeadlessUi& self;
  // Borrowed, so the clock must outlive the backend.
  Clock& clock;
  Port port;
  // Zero means that no listener was registered.
  int clockListener = 0;
  bool installed = false;

  // Guards everything below except the atomic flag. It is not recursive, so methods that lock it
  // must not be called while it is held.
  mutable std::mutex m;
  // One condition for all threads and all reasons to wait. Hence the wakes go to everybody, and
  // each waiter checks its own condition again.
  std::condition_variable cv;
  std::uintptr_t nextHandle = 0x10000;
  // Ordered by handle, and handles only grow, so iteration follows the order of creation.
  std::map<HWND, std::unique_ptr<Rec>> windows;
  std::map<std::thread::id, std::unique_ptr<Queue>> queues;
  std::vector<Timer> timers;
  std::vector<MessageBoxRecord> boxes;
  MessageBoxResponder responder;
  std::function<void()> onChange;
  // Says that something visible changed since the last report. AfterDispatch turns it into one
  // callback, however many changes were made.
  std::atomic<bool> dirty{false};
  RECT workArea{0, 0, 1280, 1024};
  // Dialogs that have passed initialisation and are entering or running their modal loop, for
  // WaitForModalLoop.
  std::set<const Dialog*> modalLoops;

  // --- under the lock ---
  Rec* Find(HWND h) const {
    // The pointer is good only while the lock is held. After any unlock the record must be looked
    // up again, because a handler may have destroyed it.
    auto it = windows.find(h);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Queue* QueueOf(std::thread::id t) const {
    auto it = queues.find(t);
    return it == queues.end() ? nullptr : it->second.get();
  }
  Queue& EnsureQueue(std::thread::id t) {
    // A post can create the queue of another thread, but a thread-local guard can be armed only by
    // its own thread.
    if (t == std::this_thread::get_id()) t_guard.armed = true;
    auto& q = queues[t];
    if (!q) q = std::make_unique<Queue>();
    return *q;
  }
  HWND NewHandle() {
    // The step of 4 makes handles look like real ones, and the first is 0x10004. Since none is
    // reused, a stale handle finds nothing rather than a different window.
    nextHandle += 4;
    return reinterpret_cast<HWND>(nextHandle);
  }
  bool ThreadHasWindows(std::thread::id t) const {
    for (const auto& [h, r] : windows) {
      if (r->thread == t) return true;
    }
    return false;
  }
  // The earliest due timer of a thread's windows, if one is due by `now`.
  Timer* DueTimer(std::thread::id t, std::uint64_t now) {
    Timer* best = nullptr;
    for (auto& tm : timers) {
      Rec* r = Find(tm.hwnd);
      if (!r || r->thread != t || tm.due > now) continue;
      // The strict comparison lets the timer that was added first win a tie.
      if (!best || tm.due < best->due) best = &tm;
    }
    return best;
  }
  // Also returns times already past, which the loop turns into a wait of zero.
  std::optional<std::uint64_t> NextDue(std::thread::id t) const {
    std::optional<std::uint64_t> best;
    for (const auto& tm : timers) {
      Rec* r = Find(tm.hwnd);
      if (!r || r->thread != t) continue;
      if (!best || tm.due < *best) best = tm.due;
    }
    return best;
  }
  // Posted messages have no reply and are simply dropped. The lock must be held, and the caller
  // has to wake the waiting sender afterwards.
  static void Complete(Item& item, LRESULT result) {
    if (item.reply) {
      item.reply->done = true;
      item.reply->result = result;
    }
  }
  // Drops what waits for windows that are gone; senders get 0.
  void PurgeDead() {
    for (auto& [t, q] : queues) {
      auto purge = [&](std::deque<Item>& items) {
        for (auto it = items.begin(); it != items.end();) {
          if (!Find(it->hwnd)) {
            Complete(*it, 0);
            it = items.erase(it);
          } else {
            ++it;
          }
        }
      };
      purge(q->sent);
      purge(q->posted);
    }
    // Timers die with their window, so no tick reaches a handle that is gone.
    std::erase_if(timers, [&](const Timer& tm) { return !Find(tm.hwnd); });
    for (auto it = queues.begin(); it != queues.end();) {
      Queue& q = *it->second;
      // A queue goes only when no loop runs on it, nothing is queued and its thread has no
      // windows. A running loop thus keeps its queue even after its last window is destroyed.
      if (q.loops == 0 && q.sent.empty() && q.posted.empty() && !ThreadHasWindows(it->first)) {
        it = queues.erase(it);
      } else {
        ++it;
      }
    }
  }
  // The thread is gone: so are its windows and its queue.
  void DropThread(std::thread::id t) {
    for (auto it = windows.begin(); it != windows.end();) {
      Rec& r = *it->second;
      if (r.thread == t) {
        // The thread cannot run handlers any more, so no WM_DESTROY is sent; the object is only
        // detached from its window.
        if (r.type == RecType::Dialog && r.dialog) r.dialog->Attach(nullptr);
        if (r.dialog) modalLoops.erase(r.dialog);
        it = windows.erase(it);
      } else {
        ++it;
      }
    }
    // Loops of a finished thread will never count themselves down, and a count above zero would
    // keep PurgeDead from removing the queue.
    if (Queue* q = QueueOf(t)) q->loops = 0;
    PurgeDead();
    cv.notify_all();
  }
  // Nothing is left to do when every thread with a loop sleeps in it with nothing queued, due or
  // about to end. For a thread without a loop, pending work counts only if it is the caller, which
  // can run it; nobody would take it on another thread.
  bool Idle(std::thread::id caller) const {
    const std::uint64_t now = clock.NowMs();
    for (const auto& [t, q] : queues) {
      bool due = false;
      for (const auto& tm : timers) {
        Rec* r = Find(tm.hwnd);
        if (r && r->thread == t && tm.due <= now) due = true;
      }
      const bool anything = !q->sent.empty() || !q->posted.empty() || due;
      if (q->waiting) {
        // A thread that waits for a worker or for a reply is in the middle of
        // handling something; one whose loop is about to end is not idle either.
        if (q->waitMode == PumpMode::SentOnly || anything) return false;
        // Runs the loop's stop condition on this thread under the lock, which is why such
        // conditions look only at the registry and must not lock.
        if (q->waitStop && (*q->waitStop)()) return false;
      } else if (q->loops > 0) {
        return false;  // handling something
      } else if (t == caller && anything) {
        return false;
      }
    }
    return true;
  }

  // --- without the lock ---
  LRESULT Dispatch(HWND h, UINT msg, WPARAM w, LPARAM l);
  LRESULT ControlProc(HWND h, UINT msg, WPARAM w, LPARAM l);
  void Execute(Item& item);
  LRESULT CrossCall(std::thread::id owner, Item item);
  void Loop(PumpMode mode, const std::function<bool()>& lockedStop, const std::function<bool()>& userStop, bool block);
  void AfterDispatch();
  HWND CreateDialogWindow(Dialog& d, HWND owner, bool modal);
  BOOL DestroyImpl(HWND h);
  BOOL ShowImpl(HWND h, int cmd);
};

// ---------------------------------------------------------------------------
// Dispatch and queues.
// ---------------------------------------------------------------------------
LRESULT HeadlessUi::Impl::Dispatch(HWND h, UINT msg, WPARAM w, LPARAM l) {
  // The type and the object are copied out and the lock is released before any handler runs, since
  // the handler may call the backend again or destroy this very window.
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
      // Closing a message box counts as choosing Cancel.
      if (msg == WM_CLOSE) self.EndDialog(h, IDCANCEL);
      return 0;
  }
  return 0;
}

// Plays the part of the system's control classes: text for every kind, clicks for buttons and the
// PBM messages for progress bars. It runs on the window's thread and holds the lock, except while
// a click is sent to the parent.
LRESULT HeadlessUi::Impl::ControlProc(HWND h, UINT msg, WPARAM w, LPARAM l) {
  std::unique_lock lock(m);
  Rec* r = Find(h);
  if (!r) return 0;
  const bool progress = r->kind == ControlKind::ProgressBar;
  // Accepts a range given the wrong way round by sorting its ends, and takes a wide integer so
  // that sums near the limits do not overflow first.
  auto clampPos = [r](long long p) {
    return static_cast<int>(std::clamp<long long>(p, std::min(r->lo, r->hi), std::max(r->lo, r->hi)));
  };
  switch (msg) {
    case WM_SETTEXT:
      r->text = l ? reinterpret_cast<const wchar_t*>(l) : L"";
      dirty = true;
      return TRUE;
    case WM_GETTEXTLENGTH: return static_cast<LRESULT>(r->text.size());
    case WM_GETTEXT: {
      if (w == 0 || !l) return 0;
      // One place is kept for the terminator: a buffer of 4 and the text "Hello" give n = 3, so
      // "Hel" is stored and 3 returned.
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
      // Sending takes the lock again, and the parent's handler may destroy this control. The
      // needed values are copied beforehand, and the record is not touched afterwards.
      lock.unlock();
      self.Send(parent, WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), reinterpret_cast<LPARAM>(h));
      return 0;
    }
    default: break;
  }
  if (!progress) return 0;
  switch (msg) {
    case PBM_SETRANGE: {
      // The old limits are returned as two 16-bit words, so larger values lose their upper bits in
      // the result but not in the record.
      const LRESULT prev = MAKELPARAM(static_cast<WORD>(r->lo), static_cast<WORD>(r->hi));
      r->lo = LOWORD(static_cast<UINT_PTR>(l));
      r->hi = HIWORD(static_cast<UINT_PTR>(l));
      r->pos = clampPos(r->pos);
      dirty = true;
      return prev;
    }
    case PBM_SETRANGE32: {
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
      // The cast back to int restores a negative step that was passed through the unsigned
      // parameter.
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
      // With a range of 0 to 100, position 95 and step 10, next is 105 and becomes 0 + (105 - 100)
      // = 5.
      long long next = static_cast<long long>(r->pos) + r->step;
      if (next > r->hi) next = r->lo + (next - r->hi);  // a stepping bar wraps round
      r->pos = clampPos(next);
      dirty = true;
      return prev;
    }
    case PBM_GETPOS: return r->pos;
    default: return 0;
  }
}

// Runs one queued item on the thread that owns the window and answers its sender, if one waits.
void HeadlessUi::Impl::Execute(Item& item) {
  LRESULT result = 0;
  if (item.isCall) {
    bool alive;
    {
      std::lock_guard lock(m);
      // The window may have gone between queuing and now. The function is then skipped, and the
      // result 0 makes Invoke report FALSE.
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
    std::lock_guard lock(m);
    // The answer is given before the change callback runs, so a slow callback does not hold up the
    // sender.
    Complete(item, result);
    cv.notify_all();
  }
  AfterDispatch();
}

void HeadlessUi::Impl::AfterDispatch() {
  // The flag is cleared before the callback, so changes made during it are kept for the next
  // report. Inside the callback the flag is left untouched.
  if (t_inOnChange || !dirty.exchange(false)) return;
  std::function<void()> fn;
  {
    std::lock_guard lock(m);
    // Copied under the lock and called without it, so SetOnChange may replace the callback
    // meanwhile.
    fn = onChange;
  }
  if (!fn) return;
  t_inOnChange = true;
  fn();
  t_inOnChange = false;
}

// Queues the item for the owner's thread and sleeps until it is answered. The answer is 0 if the
// window disappears first, because PurgeDead completes the items of dead windows.
LRESULT HeadlessUi::Impl::CrossCall(std::thread::id owner, Item item) {
  auto reply = std::make_shared<Reply>();
  item.reply = reply;
  std::unique_lock lock(m);
  Queue* target = QueueOf(owner);
  // Checked again under this lock, as the window may have been destroyed since the caller looked
  // up its thread.
  if (!target || !Find(item.hwnd)) return 0;
  target->sent.push_back(std::move(item));
  cv.notify_all();
  // A thread with windows of its own keeps handling calls made to it while it
  // waits, so two such threads calling each other do not lock up.
  const std::thread::id me = std::this_thread::get_id();
  Queue* mine = QueueOf(me);
  // Counts as a loop, so that PurgeDead does not remove this thread's queue during the wait.
  if (mine) ++mine->loops;
  while (!reply->done) {
    // Looked up afresh each round, because the lock was released while waiting or executing.
    mine = QueueOf(me);
    if (mine && !mine->sent.empty()) {
      Item in = std::move(mine->sent.front());
      // Taken off the queue before it runs, so a loop started by its handler cannot run it a
      // second time.
      mine->sent.pop_front();
      lock.unlock();
      Execute(in);
      lock.lock();
      continue;
    }
    if (mine) {
      mine->waiting = true;
      // Posted messages and timers stay queued during a cross-thread call. This mode also tells
      // Idle that the thread is in the middle of something.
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

void HeadlessUi::Impl::Loop(PumpMode mode, const std::function<bool()>& lockedStop,
                            const std::function<bool()>& userStop, bool block) {
  // The one loop behind modal dialogs, message boxes and pumping. Each round tests the stop
  // conditions, runs at most one item without the lock and sleeps only if there was none.
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(m);
  ++EnsureQueue(me).loops;
  for (;;) {
    if (lockedStop && lockedStop()) break;
    if (userStop) {
      lock.unlock();
      // This condition is the caller's own code and may use the backend, so it runs unlocked. The
      // other one reads the registry and runs with the lock held.
      const bool stop = userStop();
      lock.lock();
      if (stop) break;
    }
    Queue& q = EnsureQueue(me);
    Item item;
    bool have = false;
    // The order of the branches is the priority: calls from other threads, then posted messages,
    // then timers, so a timer fires only when the queue is empty.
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
      // Missed ticks are not made up: with a period of 100 and a due time of 500, a tick taken at
      // 730 gives one message and the next due time 830.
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
    // RunUntilIdle uses this to handle what is there and return.
    if (!block) break;
    // Published under the lock just before sleeping, then announced, so that threads in
    // RunUntilIdle or WaitForModalLoop can see that this one has settled.
    q.waiting = true;
    q.waitMode = mode;
    q.waitStop = lockedStop ? &lockedStop : nullptr;
    cv.notify_all();
    std::optional<std::uint64_t> due;
    // With a clock that is moved by hand, waiting real time would not bring a timer nearer. The
    // clock's listener wakes the loop instead.
    if (mode == PumpMode::All && clock.Runs()) due = NextDue(me);
    if (userStop) {
      // Its condition changes without telling us: look again now and then.
      std::uint64_t waitMs = 10;
      // A timer due in 4 ms shortens the wait to 4, and one already overdue makes it 0.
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
    // The pointer leads to the caller's object, so it must not stay set once this loop stops
    // waiting.
    after.waitStop = nullptr;
  }
  Queue& q = EnsureQueue(me);
  --q.loops;
  q.waiting = false;
  // Runs after the count goes down, so this thread's queue can be dropped if the loop was its last
  // use.
  PurgeDead();
  cv.notify_all();
}

// ---------------------------------------------------------------------------
// Windows.
// ---------------------------------------------------------------------------
HWND HeadlessUi::Impl::CreateDialogWindow(Dialog& d, HWND owner, bool modal) {
  // Builds the records for the dialog and its controls under one lock, so other threads see either
  // no dialog or a complete one. WM_INITDIALOG is left to the caller, who must send it unlocked.
  const DialogTemplate& t = d.Template();
  std::lock_guard lock(m);
  auto rec = std::make_unique<Rec>();
  Rec& r = *rec;
  r.handle = NewHandle();
  r.type = RecType::Dialog;
  r.dialog = &d;
  r.tmpl = &t;
  // An owner that does not exist is treated as none.
  r.owner = Find(owner) ? owner : nullptr;
  r.thread = std::this_thread::get_id();
  r.text = std::wstring(t.Caption);
  // The dialog starts hidden whatever its template says. The caller shows it after WM_INITDIALOG,
  // so the handler can prepare it first.
  r.style = t.Style & ~WS_VISIBLE;
  r.exStyle = t.ExStyle;
  r.enabled = (t.Style & WS_DISABLED) == 0;
  r.modal = modal;
  r.x = t.X;
  r.y = t.Y;
  r.cx = t.Cx;
  r.cy = t.Cy;
  // A template of 200 by 100 units gives 200 * 6 / 4 + 6 = 306 pixels across and 100 * 13 / 8 + 6
  // + 22 = 190 down, with integer division.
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
    // Both edges are converted from their own unit position instead of adding a rounded width, so
    // controls that touch in the template also touch in pixels.
    crec->rect = {c.X * kBaseX / 4, c.Y * kBaseY / 8, (c.X + c.Cx) * kBaseX / 4, (c.Y + c.Cy) * kBaseY / 8};
    r.children.push_back(crec->handle);
    windows.emplace(crec->handle, std::move(crec));
  }
  const HWND h = r.handle;
  windows.emplace(h, std::move(rec));
  EnsureQueue(std::this_thread::get_id());
  // The object learns its handle only once the records exist, so a lookup with that handle
  // succeeds.
  d.Attach(h);
  dirty = true;
  return h;
}

// Destroys a dialog or box together with what it owns. It refuses controls, unknown handles and
// windows of other threads.
BOOL HeadlessUi::Impl::DestroyImpl(HWND h) {
  std::vector<HWND> owned;
  {
    std::lock_guard lock(m);
    Rec* r = Find(h);
    if (!r || r->type == RecType::Control || r->thread != std::this_thread::get_id()) return FALSE;
    for (const auto& [oh, orec] : windows) {
      // Collected first and destroyed after the lock is released, because each destruction runs
      // handlers and changes the map being walked.
      if (orec->owner == h && orec->type == RecType::Dialog && orec->thread == r->thread) owned.push_back(oh);
    }
  }
  // Owned windows go first, as on Windows.
  for (HWND o : owned) DestroyImpl(o);
  // The record still exists at this point, so the handler can read its window and controls for the
  // last time.
  Dispatch(h, WM_DESTROY, 0, 0);
  {
    std::lock_guard lock(m);
    Rec* r = Find(h);
    if (!r) return TRUE;  // its WM_DESTROY handling destroyed it already
    if (r->dialog) r->dialog->Attach(nullptr);
    for (HWND c : r->children) windows.erase(c);
    modalLoops.erase(r->dialog);
    windows.erase(h);
    // Answers senders still waiting for this window or its controls with 0 and removes their
    // timers.
    PurgeDead();
    dirty = true;
    cv.notify_all();
  }
  return TRUE;
}

// Returns whether the window was visible before, as ShowWindow does, and not whether the call
// worked.
BOOL HeadlessUi::Impl::ShowImpl(HWND h, int cmd) {
  bool prevVisible;
  RecType type;
  {
    std::lock_guard lock(m);
    Rec* r = Find(h);
    if (!r) return FALSE;
    prevVisible = r->visible;
    type = r->type;
    // Controls and boxes have no handler to ask, so only the flag changes.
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
    // The handler may edit the flags. A dialog that clears SWP_SHOWWINDOW stays hidden, because
    // only the flags left afterwards are applied.
    Dispatch(h, WM_WINDOWPOSCHANGING, 0, reinterpret_cast<LPARAM>(&wp));
    std::lock_guard lock(m);
    // Looked up again, since the handler may have destroyed the window.
    Rec* r = Find(h);
    if (!r) return FALSE;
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

// ---------------------------------------------------------------------------
// HeadlessUi.
// ---------------------------------------------------------------------------
namespace {
void ThreadEnded(std::thread::id id) {
  // Holding this lock throughout keeps a backend's destructor from getting past its own removal
  // while its state is in use here.
  std::lock_guard live(g_liveMutex);
  for (HeadlessUi::Impl* impl : g_live) {
    std::lock_guard lock(impl->m);
    impl->DropThread(id);
  }
}
}  // namespace

HeadlessUi::HeadlessUi(Clock& clock, bool install) : impl_(std::make_unique<Impl>(*this, clock)) {
  {
    std::lock_guard live(g_liveMutex);
    g_live.insert(impl_.get());
  }
  // A manual clock jumps without waking anybody, so its changes are passed on to the sleeping
  // loops, which then look at their timers again.
  if (!clock.Runs()) {
    Impl* impl = impl_.get();
    impl_->clockListener = clock.AddListener([impl] {
      // Taking the lock means that the wake cannot fall between a loop's look at the clock and its
      // sleep, where it would be lost.
      std::lock_guard lock(impl->m);
      impl->cv.notify_all();
    });
  }
  // Without installation the object works on its own and does not replace the current backend.
  if (install) {
    impl_->installed = true;
    SetBackend(this);
    vk::platform::SetWindowPort(&impl_->port);
  }
}

HeadlessUi::~HeadlessUi() {
  {
    std::lock_guard live(g_liveMutex);
    // Removed first, so a thread ending from now on no longer touches this object.
    g_live.erase(impl_.get());
  }
  if (impl_->installed) {
    vk::platform::SetWindowPort(nullptr);
    SetBackend(nullptr);
  }
  // The listener holds a plain pointer to the state, so it must be gone before the state is freed.
  if (impl_->clockListener) impl_->clock.RemoveListener(impl_->clockListener);
}

Clock& HeadlessUi::GetClock() { return impl_->clock; }
BOOL HeadlessUi::InitCommonControls(DWORD) { return TRUE; }
HICON HeadlessUi::LoadAppIcon(int resourceId) {
  // A made-up value that differs for each id, so that icons can be compared; it must never be used
  // as a pointer. Id 1 gives 0x1CC00001.
  return resourceId > 0 ? reinterpret_cast<HICON>(static_cast<std::uintptr_t>(0x1CC00000 + resourceId)) : nullptr;
}

// Creates, initialises and shows the dialog, loops until it is ended or destroyed, and then
// destroys it. The result is the code given to EndDialog, 0 if the window disappeared without one,
// or -1 if the dialog already has a window.
INT_PTR HeadlessUi::RunModal(Dialog& dialog, HWND owner) {
  if (dialog.Exists()) return -1;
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
    // Set after initialisation and before the loop. WaitForModalLoop also waits for the queue to
    // sleep, so the short gap between the two does no harm.
    impl_->modalLoops.insert(&dialog);
    impl_->cv.notify_all();
  }
  impl_->Loop(
      PumpMode::All,
      [&] {
        Rec* r = impl_->Find(h);
        // Copied inside the stop condition, under the same lock that shows the ended flag, so it
        // does not depend on the record living on.
        if (r && r->ended) code = r->endCode;
        return !r || r->ended;
      },
      nullptr, true);
  {
    std::lock_guard lock(impl_->m);
    impl_->modalLoops.erase(&dialog);
  }
  // Does nothing but return FALSE if a handler has destroyed the window already.
  impl_->DestroyImpl(h);
  impl_->AfterDispatch();
  return code;
}

HWND HeadlessUi::CreateModeless(Dialog& dialog, HWND owner) {
  if (dialog.Exists()) return nullptr;
  const HWND h = impl_->CreateDialogWindow(dialog, owner, false);
  impl_->Dispatch(h, WM_INITDIALOG, 0, 0);
  // The handler of WM_INITDIALOG may have destroyed the window, and a dead handle must not be
  // returned.
  if (!IsWindow(h)) return nullptr;
  if (dialog.Template().Style & WS_VISIBLE) impl_->ShowImpl(h, SW_SHOW);
  return h;
}

BOOL HeadlessUi::DestroyWindow(HWND window) { return impl_->DestroyImpl(window); }

// Only records the outcome and wakes the loops; the thread that runs the dialog or box does the
// rest. It can therefore be called from any thread.
BOOL HeadlessUi::EndDialog(HWND window, INT_PTR result) {
  std::unique_lock lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r) return FALSE;
  if (r->type == RecType::Box) {
    // The first answer stands, and later ones are accepted without effect.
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

// Stands in for what the system does with messages a dialog does not handle itself: closing, its
// own text and its icons. Everything else gives 0.
LRESULT HeadlessUi::DefaultProc(Dialog& dialog, UINT message, WPARAM wParam, LPARAM lParam) {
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
      // The same copying rule as for controls: the count includes the terminator, and nothing is
      // written when there is no room for it.
      if (wParam == 0 || !lParam) return 0;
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
      // Any value other than ICON_BIG selects the small icon. The previous one is returned, and
      // the backend does not free it.
      HICON& slot = wParam == ICON_BIG ? r->bigIcon : r->smallIcon;
      HICON prev = slot;
      slot = reinterpret_cast<HICON>(lParam);
      return reinterpret_cast<LRESULT>(prev);
    }
    default: return 0;
  }
}

BOOL HeadlessUi::IsWindow(HWND window) {
  if (!window) return FALSE;
  std::lock_guard lock(impl_->m);
  return impl_->Find(window) ? TRUE : FALSE;
}

// Runs the handler directly on the window's own thread and otherwise waits for that thread to do
// it. Both return only after the message has been handled.
LRESULT HeadlessUi::Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::thread::id owner;
  {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(window);
    if (!r) return 0;
    // Only the thread id is taken from the record, as the record may go once the lock is released.
    owner = r->thread;
  }
  if (owner == std::this_thread::get_id()) {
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

BOOL HeadlessUi::Post(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r) return FALSE;
  Item item;
  item.hwnd = window;
  item.msg = message;
  item.w = wParam;
  item.l = lParam;
  // The owner may have no queue at the moment, so one is made for it. The message waits there
  // until that thread runs a loop.
  impl_->EnsureQueue(r->thread).posted.push_back(std::move(item));
  impl_->cv.notify_all();
  return TRUE;
}

// Returns TRUE only if the function ran. For another thread its address is queued instead of a
// copy, which works because CrossCall does not return before the item is done or dropped.
BOOL HeadlessUi::Invoke(HWND window, const std::function<void()>& fn) {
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
  item.call = &fn;
  return impl_->CrossCall(owner, std::move(item)) != 0 ? TRUE : FALSE;
}

// Called as a Dialog object goes away. On the window's own thread the window is destroyed with it;
// on another thread only the pointer is cleared, and Dispatch then answers its messages with 0.
void HeadlessUi::DialogDeleted(Dialog& dialog) {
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

HWND HeadlessUi::GetItem(HWND dialog, int id) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(dialog);
  if (!r) return nullptr;
  for (HWND c : r->children) {
    Rec* cr = impl_->Find(c);
    if (cr && cr->id == id) return c;
  }
  return nullptr;
}

int HeadlessUi::GetControlId(HWND window) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  return r && r->type == RecType::Control ? r->id : 0;
}

HWND HeadlessUi::GetParentWindow(HWND window) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r) return nullptr;
  // As with GetParent, a control yields its dialog, while a dialog or box yields its owner.
  return r->type == RecType::Control ? r->parent : r->owner;
}

bool HeadlessUi::IsOwnerThread(HWND window) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  return r && r->thread == std::this_thread::get_id();
}

BOOL HeadlessUi::SetText(HWND window, std::wstring_view text) {
  // Goes through WM_SETTEXT, so a dialog can react to its new caption. The copy provides the
  // terminator and lives until Send returns.
  const std::wstring copy(text);
  return Send(window, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(copy.c_str())) ? TRUE : FALSE;
}

std::wstring HeadlessUi::GetText(HWND window) {
  std::wstring text;
  // Length and text are read in a single call on the owner's thread, so no other message can
  // change the text in between. If the window is gone, the text stays empty.
  Invoke(window, [&] {
    const auto n = static_cast<std::size_t>(impl_->Dispatch(window, WM_GETTEXTLENGTH, 0, 0));
    std::wstring buf(n + 1, L'\0');
    const auto got = static_cast<std::size_t>(
        impl_->Dispatch(window, WM_GETTEXT, static_cast<WPARAM>(buf.size()), reinterpret_cast<LPARAM>(buf.data())));
    // A dialog answers these messages itself and may report more than the buffer holds, so the
    // result is capped.
    buf.resize(std::min(got, n));
    text = std::move(buf);
  });
  return text;
}

// Returns TRUE if the window was disabled before, following EnableWindow, so FALSE does not mean
// failure.
BOOL HeadlessUi::Enable(HWND window, bool enable) {
  bool wasDisabled = false;
  const BOOL ok = Invoke(window, [&] {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(window);
    if (!r) return;
    wasDisabled = !r->enabled;
    if (r->enabled != enable) impl_->dirty = true;
    r->enabled = enable;
  });
  return ok && wasDisabled ? TRUE : FALSE;
}

bool HeadlessUi::IsEnabled(HWND window) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  return r && r->enabled;
}

BOOL HeadlessUi::Show(HWND window, int command) {
  BOOL result = FALSE;
  Invoke(window, [&] { result = impl_->ShowImpl(window, command); });
  return result;
}

bool HeadlessUi::IsVisible(HWND window) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r || !r->visible) return false;
  // A control that is itself visible still does not show while its dialog is hidden.
  if (r->type == RecType::Control) {
    Rec* p = impl_->Find(r->parent);
    return p && p->visible;
  }
  return true;
}

bool HeadlessUi::IsMinimized(HWND window) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  return r && r->minimized;
}

BOOL HeadlessUi::Redraw(HWND window, UINT flags) {
  bool paint = false;
  {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(window);
    if (!r) return FALSE;
    ++r->redraws;
    impl_->dirty = true;
    if ((flags & RDW_UPDATENOW) && r->type == RecType::Dialog && r->visible) {
      ++r->paints;
      // The message is sent only after the lock is released. Hidden dialogs, controls and requests
      // without RDW_UPDATENOW merely count as redraws.
      paint = true;
    }
  }
  if (paint) Send(window, WM_PAINT, 0, 0);
  return TRUE;
}

BOOL HeadlessUi::GetRect(HWND window, RECT& rect) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r) return FALSE;
  rect = r->rect;
  if (r->type == RecType::Control) {
    if (Rec* p = impl_->Find(r->parent)) {
      // Moves client coordinates to the screen past the frame and caption: a dialog at (100, 50)
      // and a control at (12, 16) give (100 + 3 + 12, 50 + 3 + 22 + 16) = (115, 91).
      const LONG dx = p->rect.left + kFrame;
      const LONG dy = p->rect.top + kFrame + kCaption;
      rect = {rect.left + dx, rect.top + dy, rect.right + dx, rect.bottom + dy};
    }
  }
  return TRUE;
}

BOOL HeadlessUi::Move(HWND window, int x, int y, int width, int height) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r) return FALSE;
  // A control's position is relative to its parent's client area, in the same terms as its stored
  // rectangle, so nothing is converted.
  r->rect = {x, y, x + width, y + height};
  impl_->dirty = true;
  return TRUE;
}

BOOL HeadlessUi::CenterWindow(HWND window) {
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
  // Keeps the window inside the work area. With an owner from 1100 to 1280 and a width of 306, the
  // centre gives 1037 and the limit 1280 - 306 = 974 wins. The outer max favours the left edge
  // when the window is wider than the area.
  left = std::max(area.left, std::min(left, area.right - w));
  top = std::max(area.top, std::min(top, area.bottom - h));
  r->rect = {left, top, left + w, top + h};
  impl_->dirty = true;
  return TRUE;
}

BOOL HeadlessUi::PaintIcon(HWND window, HICON icon) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r || !icon) return FALSE;
  ++r->iconPaints;
  return TRUE;
}

HWND HeadlessUi::FindTopLevelWindow(std::wstring_view title) {
  std::lock_guard lock(impl_->m);
  for (const auto& [h, r] : impl_->windows) {
    // Hidden windows match too, and among equal titles the oldest window is found.
    if (r->type != RecType::Control && r->text == title) return h;
  }
  return nullptr;
}

// Arms or re-arms a timer. Only the window's own thread may do so, and very short periods are
// raised to the minimum.
UINT_PTR HeadlessUi::SetTimer(HWND window, UINT_PTR id, UINT ms) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r || r->thread != std::this_thread::get_id()) return 0;
  const UINT period = std::max(ms, kMinTimerMs);
  const std::uint64_t due = impl_->clock.NowMs() + period;
  auto it = std::find_if(impl_->timers.begin(), impl_->timers.end(),
                         [&](const Timer& t) { return t.hwnd == window && t.id == id; });
  // Setting an existing id again replaces its period and starts it afresh, so a window has at most
  // one timer per id.
  if (it != impl_->timers.end()) {
    it->period = period;
    it->due = due;
  } else {
    impl_->timers.push_back({window, id, period, due});
  }
  impl_->cv.notify_all();
  return id ? id : 1;
}

BOOL HeadlessUi::KillTimer(HWND window, UINT_PTR id) {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(window);
  if (!r || r->thread != std::this_thread::get_id()) return FALSE;
  const auto removed =
      std::erase_if(impl_->timers, [&](const Timer& t) { return t.hwnd == window && t.id == id; });
  return removed ? TRUE : FALSE;
}

std::optional<ControlColors> HeadlessUi::QueryControlColors(HWND control) {
  ControlColors colors;
  HWND parent;
  {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(control);
    // A progress bar does not ask its dialog for colours, so it has no answer to report.
    if (!r || r->type != RecType::Control || r->kind == ControlKind::ProgressBar) return std::nullopt;
    parent = r->parent;
    colors.Message = IsButtonKind(r->kind) ? WM_CTLCOLORBTN : WM_CTLCOLORSTATIC;
    colors.Control = control;
    colors.ControlId = r->id;
  }
  const bool ok = Invoke(parent, [&] {
    // The record stays on this stack while the dialog's thread fills it in, and Invoke returns
    // only when that is done. Values the handler leaves alone keep the record's own defaults.
    impl_->Dispatch(parent, colors.Message, reinterpret_cast<WPARAM>(&colors), reinterpret_cast<LPARAM>(control));
  });
  if (!ok) return std::nullopt;
  return colors;
}

// Registers the box, asks the responder for an answer and loops until there is one. The log entry
// remains after the box has gone.
int HeadlessUi::ShowMessageBox(HWND owner, std::wstring_view text, std::wstring_view caption, UINT type) {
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
    // The log only grows, so this index stays right even if other boxes open before this one is
    // answered.
    index = impl_->boxes.size();
    rec->boxIndex = index;
    impl_->boxes.push_back(record);
    impl_->windows.emplace(h, std::move(rec));
    impl_->EnsureQueue(std::this_thread::get_id());
    responder = impl_->responder;
    impl_->dirty = true;
    impl_->cv.notify_all();
  }
  // The responder runs unlocked and may use the backend. If it returns 0, the box stays open until
  // AnswerMessageBox or a close message; with no responder the default button is chosen at once.
  const int immediate = responder ? responder(record) : DefaultButton(type);
  if (immediate != 0) EndDialog(h, immediate);
  // Like a real box: the thread's windows keep their messages flowing meanwhile.
  impl_->Loop(
      PumpMode::All,
      [&] {
        Rec* r = impl_->Find(h);
        return !r || r->answered;
      },
      nullptr, true);
  int answer = 0;
  {
    std::lock_guard lock(impl_->m);
    if (Rec* r = impl_->Find(h)) answer = r->answer;
    impl_->boxes[index].Answer = answer;
    // Removed directly instead of through DestroyImpl, since a box has neither a handler for
    // WM_DESTROY nor controls.
    impl_->windows.erase(h);
    impl_->PurgeDead();
    impl_->dirty = true;
    impl_->cv.notify_all();
  }
  impl_->AfterDispatch();
  return answer;
}

void HeadlessUi::PumpUntil(const std::function<bool()>& done, PumpMode mode) {
  impl_->Loop(mode, nullptr, done, true);
}

// Handles the caller's own pending work and waits for the other threads to settle. It returns
// false if they have not done so by the deadline, which counts real time even when the backend's
// clock is manual.
bool HeadlessUi::RunUntilIdle(std::uint32_t limitMs) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  const std::thread::id me = std::this_thread::get_id();
  std::unique_lock lock(impl_->m);
  for (;;) {
    Queue* mine = impl_->QueueOf(me);
    // Only a caller that is not already inside a loop runs its items here.
    if (mine && mine->loops == 0 &&
        (!mine->sent.empty() || !mine->posted.empty() || impl_->DueTimer(me, impl_->clock.NowMs()))) {
      lock.unlock();
      impl_->Loop(PumpMode::All, nullptr, nullptr, false);
      lock.lock();
      continue;
    }
    if (impl_->Idle(me)) return true;
    if (impl_->cv.wait_until(lock, deadline) == std::cv_status::timeout) return impl_->Idle(me);
  }
}

// Moves a manual clock from one due timer to the next, so that each tick is handled at its own
// time. With a timer every 100 ms, advancing by 250 from 0 stops at 100 and 200 and ends at 250.
// With any other clock it simply sleeps.
bool HeadlessUi::AdvanceTime(std::uint64_t ms) {
  auto* manual = dynamic_cast<ManualClock*>(&impl_->clock);
  if (!manual) {
    impl_->clock.SleepMs(static_cast<std::uint32_t>(ms));
    return RunUntilIdle();
  }
  const std::uint64_t target = manual->NowMs() + ms;
  // Work that is already pending must finish at the old time, as it may still set or stop timers.
  if (!RunUntilIdle()) return false;
  for (;;) {
    std::optional<std::uint64_t> next;
    {
      std::lock_guard lock(impl_->m);
      const std::uint64_t now = impl_->clock.NowMs();
      for (const auto& t : impl_->timers) {
        // Searched anew in each round because handlers change the timers. Only times after now
        // count, so every round moves the clock forward.
        if (t.due > now && t.due <= target && (!next || t.due < *next)) next = t.due;
      }
    }
    if (!next) break;
    manual->AdvanceTo(*next);
    if (!RunUntilIdle()) return false;
  }
  manual->AdvanceTo(target);
  return RunUntilIdle();
}

void HeadlessUi::SetMessageBoxResponder(MessageBoxResponder responder) {
  std::lock_guard lock(impl_->m);
  impl_->responder = std::move(responder);
}

std::vector<MessageBoxRecord> HeadlessUi::MessageBoxes() const {
  std::lock_guard lock(impl_->m);
  return impl_->boxes;
}

std::optional<MessageBoxRecord> HeadlessUi::OpenMessageBox() const {
  std::lock_guard lock(impl_->m);
  for (const auto& b : impl_->boxes) {
    // The log also lists closed boxes, but their handles are never reused and so are no longer
    // found. The first match is the oldest box still open.
    Rec* r = impl_->Find(b.Handle);
    if (r && !r->answered) return b;
  }
  return std::nullopt;
}

bool HeadlessUi::AnswerMessageBox(HWND box, int answer) {
  {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(box);
    if (!r || r->type != RecType::Box || r->answered) return false;
  }
  // The lock has been released by now, as EndDialog takes it itself.
  return EndDialog(box, answer) != FALSE;
}

namespace {
// Copies the values, so the caller can look at them without the lock while the window changes or
// goes.
ControlState ToControlState(const Rec& r) {
  ControlState s;
  s.Handle = r.handle;
  s.Id = r.id;
  s.Kind = r.kind;
  s.Text = r.text;
  s.Style = r.style;
  s.ExStyle = r.exStyle;
  s.Enabled = r.enabled;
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

std::optional<WindowState> HeadlessUi::State(HWND window) const {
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

std::optional<ControlState> HeadlessUi::StateOf(HWND dialog, int id) const {
  std::lock_guard lock(impl_->m);
  Rec* r = impl_->Find(dialog);
  if (!r) return std::nullopt;
  for (HWND c : r->children) {
    Rec* cr = impl_->Find(c);
    if (cr && cr->id == id) return ToControlState(*cr);
  }
  return std::nullopt;
}

std::optional<ControlColors> HeadlessUi::ColorsOf(HWND dialog, int id) {
  const HWND item = GetItem(dialog, id);
  if (!item) return std::nullopt;
  return QueryControlColors(item);
}

bool HeadlessUi::Click(HWND dialog, int id) {
  const HWND item = GetItem(dialog, id);
  {
    std::lock_guard lock(impl_->m);
    Rec* r = impl_->Find(item);
    if (!r || !IsButtonKind(r->kind) || !r->enabled) return false;
  }
  // Returns after the parent's command handler has finished, on whichever thread it runs. Starting
  // a modal dialog in that handler therefore blocks the click until it ends.
  Send(item, BM_CLICK, 0, 0);
  return true;
}

std::vector<HWND> HeadlessUi::TopLevelWindows() const {
  std::lock_guard lock(impl_->m);
  std::vector<HWND> out;
  for (const auto& [h, r] : impl_->windows) {
    if (r->type != RecType::Control) out.push_back(h);
  }
  return out;
}

void HeadlessUi::SetOnChange(std::function<void()> onChange) {
  std::lock_guard lock(impl_->m);
  impl_->onChange = std::move(onChange);
}

void HeadlessUi::SetWorkArea(const RECT& area) {
  std::lock_guard lock(impl_->m);
  // Used for dialogs created or centred from now on; existing windows stay where they are.
  impl_->workArea = area;
}

std::size_t HeadlessUi::ArmedTimers() const {
  std::lock_guard lock(impl_->m);
  return impl_->timers.size();
}

std::size_t HeadlessUi::Pending(HWND window) const {
  std::lock_guard lock(impl_->m);
  std::size_t n = 0;
  for (const auto& [t, q] : impl_->queues) {
    // Counts only what is still queued; an item being handled has already been taken off.
    for (const auto& item : q->sent) n += item.hwnd == window;
    for (const auto& item : q->posted) n += item.hwnd == window;
  }
  return n;
}

void HeadlessUi::Wake() {
  // Locking before the wake closes the gap between a waiter's test and its sleep, which matters
  // because ModalRun sets its flag without the lock.
  std::lock_guard lock(impl_->m);
  impl_->cv.notify_all();
}

// Returns when the dialog's thread has entered its modal loop and sleeps there, or when the run
// has already finished. A dialog ended during WM_INITDIALOG never settles, so without the flag the
// wait would not end.
void HeadlessUi::WaitForModalLoop(const Dialog& dialog, const std::atomic<bool>& finished) {
  std::unique_lock lock(impl_->m);
  impl_->cv.wait(lock, [&] {
    if (finished.load()) return true;
    if (!impl_->modalLoops.count(&dialog)) return false;
    const HWND h = dialog.Handle();
    Rec* r = impl_->Find(h);
    if (!r) return true;
    Queue* q = impl_->QueueOf(r->thread);
    return q && q->waiting;
  });
}

// ---------------------------------------------------------------------------
// ModalRun.
// ---------------------------------------------------------------------------
ModalRun::ModalRun(HeadlessUi& ui, Dialog& dialog, HWND owner) : ui_(ui), dialog_(dialog) {
  thread_ = std::thread([this, owner] {
    // The result is stored before the flag, and the wake comes last, so whoever sees the flag can
    // read the result.
    result_.store(dialog_.DoModal(owner));
    finished_.store(true);
    ui_.Wake();
  });
  // After this the dialog is initialised and settled, or already over, so the creator can work
  // with it at once.
  ui_.WaitForModalLoop(dialog_, finished_);
}

ModalRun::~ModalRun() {
  if (!finished_.load()) {
    // Teardown of a test that left the dialog running: answer its open boxes
    // and end it.
    while (auto box = ui_.OpenMessageBox()) {
      // Stops if the box was answered by someone else in the meantime.
      if (!ui_.AnswerMessageBox(box->Handle, IDCANCEL)) break;
    }
    ui_.EndDialog(dialog_.Handle(), IDABORT);
  }
  // Required even after a normal end: destroying a joinable std::thread terminates the program,
  // and the thread uses this object's members.
  if (thread_.joinable()) thread_.join();
}

INT_PTR ModalRun::Wait() {
  // The first call joins; later calls just return the stored result.
  if (thread_.joinable()) thread_.join();
  return result_.load();
}

// ---------------------------------------------------------------------------
// The process-wide default: headless on the real clock.
// ---------------------------------------------------------------------------
Backend& DefaultBackend() {
  // Declared before the backend that refers to it, so it is also destroyed after it.
  static RealClock clock;
  static HeadlessUi ui(clock, false);
  return ui;
}

}  // namespace vk::ui
