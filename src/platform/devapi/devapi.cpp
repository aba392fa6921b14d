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

std::wstring PortPathFromLocationPath(const std::wstring& locationPath) {
  // The number inside "TAG(" ... ")" at `at`, or -1.
  auto number = [&](std::size_t at) -> long {
    long n = 0;
    std::size_t i = at;
    while (i < locationPath.size() && locationPath[i] >= L'0' && locationPath[i] <= L'9' && n < 100000) {
      n = n * 10 + (locationPath[i++] - L'0');
    }
    return i > at && i < locationPath.size() && locationPath[i] == L')' ? n : -1;
  };
  const std::wstring root = L"#USBROOT(";
  const std::size_t r = locationPath.find(root);
  if (r == std::wstring::npos) return L"";
  const long bus = number(r + root.size());
  if (bus < 0) return L"";
  std::wstring out = std::to_wstring(bus + 1) + L"-";
  bool any = false;
  const std::wstring port = L"#USB(";
  for (std::size_t at = locationPath.find(port, r); at != std::wstring::npos; at = locationPath.find(port, at + 1)) {
    const long p = number(at + port.size());
    if (p < 0) return L"";
    out += (any ? L"." : L"") + std::to_wstring(p);
    any = true;
  }
  return any ? out : L"";
}

}  // namespace vk::platform
