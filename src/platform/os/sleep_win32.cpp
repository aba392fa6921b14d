// Millisecond sleeps on Windows. Sleep() alone rounds up to the scheduler tick
// (about 15.6 ms), which would make the 2 ms pause after every 64-byte driver
// piece last ~15 ms and a 512 KB burn several times slower. A high-resolution
// waitable timer (Windows 10 1803 and later) waits the real time without
// changing the system-wide timer resolution; where it is not available the
// timer resolution is raised to 1 ms around a plain Sleep.
#include <windows.h>

#include "platform/os/os.h"
#include "platform/os/thread_exit.h"

#ifndef CREATE_WAITABLE_TIMER_HIGH_RESOLUTION
#define CREATE_WAITABLE_TIMER_HIGH_RESOLUTION 0x00000002
#endif

namespace vk::os {

namespace {

using TimePeriodFn = UINT(WINAPI*)(UINT);

// winmm is loaded on demand so that the layer links no further library.
struct TimePeriod {
  TimePeriodFn begin = nullptr;
  TimePeriodFn end = nullptr;
  TimePeriod() {
    HMODULE winmm = LoadLibraryW(L"winmm.dll");
    if (winmm) {
      begin = reinterpret_cast<TimePeriodFn>(reinterpret_cast<void*>(GetProcAddress(winmm, "timeBeginPeriod")));
      end = reinterpret_cast<TimePeriodFn>(reinterpret_cast<void*>(GetProcAddress(winmm, "timeEndPeriod")));
    }
  }
};

// One timer per thread, created on first use and closed when the thread ends
// (not by a thread_local destructor: see thread_exit.h).
void CloseTimer(void* handle) { CloseHandle(static_cast<HANDLE>(handle)); }

HANDLE ThreadTimer() {
  thread_local HANDLE handle = nullptr;
  thread_local bool tried = false;
  if (!tried) {
    tried = true;
    handle = CreateWaitableTimerExW(nullptr, nullptr, CREATE_WAITABLE_TIMER_HIGH_RESOLUTION, TIMER_ALL_ACCESS);
    if (handle) AtThreadExit(CloseTimer, handle);
  }
  return handle;
}

}  // namespace

void SleepMs(unsigned ms) {
  if (ms == 0) {
    Sleep(0);
    return;
  }
  if (HANDLE t = ThreadTimer()) {
    LARGE_INTEGER due;
    due.QuadPart = -static_cast<LONGLONG>(ms) * 10000;  // relative, 100 ns units
    if (SetWaitableTimer(t, &due, 0, nullptr, nullptr, FALSE) &&
        WaitForSingleObject(t, INFINITE) == WAIT_OBJECT_0) {
      return;
    }
  }
  static const TimePeriod period;
  if (period.begin && period.end) {
    period.begin(1);
    Sleep(ms);
    period.end(1);
  } else {
    Sleep(ms);
  }
}

}  // namespace vk::os
