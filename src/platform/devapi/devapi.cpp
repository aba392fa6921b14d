#include "platform/devapi/devapi.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>

namespace vk::platform {

namespace {
std::atomic<DeviceApi*> g_api{nullptr};
std::atomic<WindowPort*> g_windows{nullptr};

#ifndef _WIN32
// Without a window system no handle is a window, as IsWindow says of a stale handle.
class NoWindows final : public WindowPort {
 public:
  BOOL IsWindow(HWND) override { return FALSE; }
  BOOL PostMessageW(HWND, UINT, WPARAM, LPARAM) override { return FALSE; }
};
#endif
}  // namespace

DeviceApi& Api() {
  if (DeviceApi* api = g_api.load()) return *api;
#ifdef _WIN32
  return RealDeviceApi();
#else
  // A wiring fault, not a run-time condition: every entry point chooses.
  std::fputs("no device API chosen: the program's entry point must call SetApi first\n", stderr);
  std::abort();
#endif
}

void SetApi(DeviceApi* api) { g_api.store(api); }

WindowPort& Windows() {
  if (WindowPort* port = g_windows.load()) return *port;
#ifdef _WIN32
  return RealWindowPort();
#else
  static NoWindows none;
  return none;
#endif
}

void SetWindowPort(WindowPort* port) { g_windows.store(port); }

}  // namespace vk::platform
