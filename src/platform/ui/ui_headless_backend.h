// The headless backend's private parts, shared by its source files: the
// window records, the per-thread queues and timers, and the state behind one
// lock. Windows are records in a registry named by handles that are never
// reused; user code (dialog handlers, responders) always runs without the
// registry lock held.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/devapi/devapi.h"
#include "platform/ui/ui_dialog.h"
#include "platform/ui/ui_headless.h"

namespace vk::ui::headless {

// Pixels per dialog unit (horizontal: 4 units per base unit, vertical: 8) for
// the dialog font at 96 DPI, and the frame of a dialog with a caption.
inline constexpr int kBaseX = 6;
inline constexpr int kBaseY = 13;
inline constexpr int kFrame = 3;
inline constexpr int kCaption = 22;
inline constexpr UINT kMinTimerMs = 10;  // USER_TIMER_MINIMUM

enum class RecType { Dialog, Control, Box };

struct Reply {
  bool done = false;
  LRESULT result = 0;
};

struct Item {
  bool isCall = false;
  HWND hwnd = nullptr;
  UINT msg = 0;
  WPARAM w = 0;
  LPARAM l = 0;
  const std::function<void()>* call = nullptr;  // lives on the waiting caller's stack
  std::shared_ptr<Reply> reply;                 // null for posted messages
};

struct Queue {
  std::deque<Item> sent;
  std::deque<Item> posted;
  int loops = 0;     // loops running on the thread (modal, box, pump, waiting for a reply)
  bool waiting = false;
  PumpMode waitMode = PumpMode::All;
  const std::function<bool()>* waitStop = nullptr;  // the waiting loop's end condition (under the lock)
};

struct Timer {
  HWND hwnd;
  UINT_PTR id;
  UINT period;
  std::uint64_t due;
};

struct Rec {
  HWND handle = nullptr;
  RecType type = RecType::Dialog;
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
  int lo = 0, hi = 100, pos = 0, step = 10;
  int redraws = 0, paints = 0, iconPaints = 0;
  RECT rect{};
  short x = 0, y = 0, cx = 0, cy = 0;
  HICON bigIcon = nullptr, smallIcon = nullptr;
  bool modal = false, ended = false;
  INT_PTR endCode = 0;
  std::vector<HWND> children;
  std::size_t boxIndex = 0;
  bool answered = false;
  int answer = 0;
};

inline bool IsButtonKind(ControlKind k) { return k == ControlKind::PushButton || k == ControlKind::DefPushButton; }

// The backend's class; its parts live in ui_headless*.cpp.
class HeadlessBackend final : public HeadlessUi {
 public:
  HeadlessBackend(Clock& clock, bool install);
  ~HeadlessBackend() override;
  HeadlessBackend(const HeadlessBackend&) = delete;
  HeadlessBackend& operator=(const HeadlessBackend&) = delete;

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

  // --- HeadlessUi ---
  void SetMessageBoxResponder(MessageBoxResponder responder) override;
  std::vector<MessageBoxRecord> MessageBoxes() const override;
  std::optional<MessageBoxRecord> OpenMessageBox() const override;
  bool AnswerMessageBox(HWND box, int answer) override;
  std::optional<WindowState> State(HWND window) const override;
  std::optional<ControlState> StateOf(HWND dialog, int id) const override;
  bool Click(HWND dialog, int id) override;
  std::vector<HWND> TopLevelWindows() const override;
  void SetOnChange(std::function<void()> onChange) override;
  void SetWorkArea(const RECT& area) override;
  void RefuseDialogs(bool refuse) override;
  bool WaitIdle(std::uint32_t limitMs) override;
  std::vector<std::uint64_t> TimerDueTimes() const override;
  std::size_t Queued(HWND window) const override;
  void WaitForModalLoop(const Dialog& dialog, const std::atomic<bool>& finished) override;
  void Wake() override;

  struct Impl;

 private:
  bool DialogsRefused() const;
  std::unique_ptr<Impl> impl_;
};

struct HeadlessBackend::Impl {
  class Port final : public vk::platform::WindowPort {
   public:
    explicit Port(HeadlessBackend& ui) : ui_(ui) {}
    BOOL IsWindow(HWND window) override { return ui_.IsWindow(window); }
    BOOL PostMessageW(HWND window, UINT message, WPARAM wParam, LPARAM lParam) override {
      return ui_.Post(window, message, wParam, lParam);
    }

   private:
    HeadlessBackend& ui_;
  };

  Impl(HeadlessBackend& s, Clock& c) : self(s), clock(c), port(s) {}

  HeadlessBackend& self;
  Clock& clock;
  Port port;
  int clockListener = 0;
  bool installed = false;

  mutable std::mutex m;
  std::condition_variable cv;
  std::uintptr_t nextHandle = 0x10000;
  std::map<HWND, std::unique_ptr<Rec>> windows;
  std::map<std::thread::id, std::unique_ptr<Queue>> queues;
  std::vector<Timer> timers;
  std::vector<MessageBoxRecord> boxes;
  MessageBoxResponder responder;
  std::function<void()> onChange;
  std::atomic<bool> dirty{false};
  RECT workArea{0, 0, 1280, 1024};
  bool refuseDialogs = false;
  std::set<const Dialog*> modalLoops;

  // --- under the lock ---
  Rec* Find(HWND h) const {
    auto it = windows.find(h);
    return it == windows.end() ? nullptr : it->second.get();
  }
  Queue* QueueOf(std::thread::id t) const {
    auto it = queues.find(t);
    return it == queues.end() ? nullptr : it->second.get();
  }
  // Creates the thread's queue; the calling thread's goes when the thread ends.
  Queue& EnsureQueue(std::thread::id t);
  HWND NewHandle() {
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
      if (!best || tm.due < best->due) best = &tm;
    }
    return best;
  }
  std::optional<std::uint64_t> NextDue(std::thread::id t) const {
    std::optional<std::uint64_t> best;
    for (const auto& tm : timers) {
      Rec* r = Find(tm.hwnd);
      if (!r || r->thread != t) continue;
      if (!best || tm.due < *best) best = tm.due;
    }
    return best;
  }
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
    std::erase_if(timers, [&](const Timer& tm) { return !Find(tm.hwnd); });
    for (auto it = queues.begin(); it != queues.end();) {
      Queue& q = *it->second;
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
        if (r.type == RecType::Dialog && r.dialog) r.dialog->Attach(nullptr);
        if (r.dialog) modalLoops.erase(r.dialog);
        it = windows.erase(it);
      } else {
        ++it;
      }
    }
    if (Queue* q = QueueOf(t)) q->loops = 0;
    PurgeDead();
    cv.notify_all();
  }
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

}  // namespace vk::ui::headless
