// The headless backend's life: creation (as the current backend and the
// device library's window port), the end of a window-owning thread, and the
// process-wide default backend on the real clock.
#include "platform/ui/ui_headless_backend.h"

#include "platform/os/thread_exit.h"

namespace vk::ui::headless {

namespace {

// Backends alive now, so that a thread's end can take its windows with it.
std::mutex g_liveMutex;
std::set<HeadlessBackend::Impl*> g_live;

void ThreadEnded(std::thread::id id) {
  std::lock_guard live(g_liveMutex);
  for (HeadlessBackend::Impl* impl : g_live) {
    std::lock_guard lock(impl->m);
    impl->DropThread(id);
  }
}

// A thread that ends without destroying its windows loses them, as on
// Windows, and whoever waits for them gets 0 instead of waiting for ever.
thread_local bool t_watched = false;

void OnThreadExit(void* id) {
  auto* owner = static_cast<std::thread::id*>(id);
  ThreadEnded(*owner);
  delete owner;
}

}  // namespace

Queue& HeadlessBackend::Impl::EnsureQueue(std::thread::id t) {
  if (!t_watched && t == std::this_thread::get_id()) {
    // The id is taken now: while a thread ends, the threads library may
    // already have let go of its record and answer with a new one.
    t_watched = true;
    os::AtThreadExit(OnThreadExit, new std::thread::id(t));
  }
  auto& q = queues[t];
  if (!q) q = std::make_unique<Queue>();
  return *q;
}

HeadlessBackend::HeadlessBackend(Clock& clock, bool install) : impl_(std::make_unique<Impl>(*this, clock)) {
  {
    std::lock_guard live(g_liveMutex);
    g_live.insert(impl_.get());
  }
  if (!clock.Runs()) {
    Impl* impl = impl_.get();
    impl_->clockListener = clock.AddListener([impl] {
      std::lock_guard lock(impl->m);
      impl->cv.notify_all();
    });
  }
  if (install) {
    impl_->installed = true;
    SetBackend(this);
    vk::platform::SetWindowPort(&impl_->port);
  }
}

HeadlessBackend::~HeadlessBackend() {
  {
    std::lock_guard live(g_liveMutex);
    g_live.erase(impl_.get());
  }
  if (impl_->installed) {
    vk::platform::SetWindowPort(nullptr);
    SetBackend(nullptr);
  }
  if (impl_->clockListener) impl_->clock.RemoveListener(impl_->clockListener);
}

Clock& HeadlessBackend::GetClock() { return impl_->clock; }
BOOL HeadlessBackend::InitCommonControls(DWORD) { return TRUE; }
HICON HeadlessBackend::LoadAppIcon(int resourceId) {
  return resourceId > 0 ? reinterpret_cast<HICON>(static_cast<std::uintptr_t>(0x1CC00000 + resourceId)) : nullptr;
}

}  // namespace vk::ui::headless

namespace vk::ui {

std::unique_ptr<HeadlessUi> MakeHeadlessUi(Clock& clock, bool install) {
  return std::make_unique<headless::HeadlessBackend>(clock, install);
}

// ---------------------------------------------------------------------------
// The process-wide default: headless on the real clock.
// ---------------------------------------------------------------------------
Backend& DefaultBackend() {
  static headless::HeadlessBackend ui(os::SystemClock(), false);
  return ui;
}

}  // namespace vk::ui
