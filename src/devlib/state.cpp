// The library's process-wide state, its lock, debug output and pauses.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cwchar>
#include <mutex>

#include "devlib/devlib_internal.h"
#include "platform/os/clock.h"
#include "platform/os/os.h"

namespace vk::devlib {

HANDLE DriverHandle = INVALID_HANDLE_VALUE;
std::int32_t DriverReady = 0;
std::int32_t DriverTransport = 0;
std::int32_t WinUsbTransport = 0;
std::atomic<std::int32_t> g_bMonitor{0};
WCHAR DriverDevicePath[DevicePathChars] = {};
WinUsbDeviceRecord WinUsbDevice;
std::uint16_t TargetVid = 0;
std::uint16_t TargetPid = 0;
HWND NotifyWindow = nullptr;
NotifyCallback NotifyCallbackFn = nullptr;
UINT ConnectMessage = 0;
UINT DisconnectMessage = 0;
HDEVNOTIFY NotifyHandle = nullptr;
std::atomic<std::uint32_t> ProgressCount{0};
std::atomic<std::uint64_t> MovedTotal{0};

void CountMoved(std::uint32_t n) {
  ProgressCount.fetch_add(n);
  MovedTotal.fetch_add(n);
}
std::int32_t System64Bit = 0;
std::wstring DriverFilePath;

std::atomic<std::uint64_t> ConnectionGeneration{1};

std::shared_mutex& StateLock() {
  static std::shared_mutex lock;
  return lock;
}

namespace {
std::mutex& Turnstile() {
  static std::mutex turnstile;
  return turnstile;
}
}  // namespace

// Passing the turnstile first makes new readers queue behind a waiting writer, so a steady stream
// of requests can't starve it. A thread must not nest these locks: a writer queued in between
// would deadlock with it.
SharedStateLock::SharedStateLock() {
  { std::lock_guard pass(Turnstile()); }
  lock_ = std::shared_lock(StateLock());
}

ExclusiveStateLock::ExclusiveStateLock() : turnstile_(Turnstile()), lock_(StateLock()) {}

namespace {
thread_local int t_operationDepth = 0;
thread_local std::uint64_t t_operationGeneration = 0;

std::mutex g_hookLock;
std::function<void(const std::wstring&)> g_debugSink;
std::atomic<vk::os::Clock*> g_clock{nullptr};
}  // namespace

// Only the outermost scope on a thread takes the snapshot, so nested calls stay tied to the
// connection the whole operation began with.
OperationScope::OperationScope() {
  if (t_operationDepth++ == 0) t_operationGeneration = ConnectionGeneration.load();
}

OperationScope::~OperationScope() { --t_operationDepth; }

// Outside any scope there is no snapshot to compare, so the answer is true.
bool ConnectionStillCurrent() {
  return t_operationDepth == 0 || t_operationGeneration == ConnectionGeneration.load();
}

void Debug(const std::wstring& line) {
  std::function<void(const std::wstring&)> sink;
  {
    // The sink is copied and then called without the lock, so it may itself call Debug or
    // SetDebugSink.
    std::lock_guard lock(g_hookLock);
    sink = g_debugSink;
  }
  if (sink) {
    sink(line);
  } else {
    vk::os::DebugOutput(line);
  }
}

std::wstring Format(const wchar_t* format, ...) {
  wchar_t buf[512];
  va_list args;
  va_start(args, format);
  // Text that doesn't fit in 512 characters with its terminator gives a negative result, hence an
  // empty string rather than a cut one.
  int n = std::vswprintf(buf, sizeof buf / sizeof buf[0], format, args);
  va_end(args);
  return n < 0 ? std::wstring() : std::wstring(buf, static_cast<std::size_t>(n));
}

std::wstring PointerText(const void* p) {
  static const wchar_t digits[] = L"0123456789ABCDEF";
  auto v = reinterpret_cast<std::uintptr_t>(p);
  std::wstring text(sizeof(void*) * 2, L'0');
  // Fills from the right and keeps leading zeros: 0x1A2B becomes 0000000000001A2B with 8-byte
  // pointers.
  for (std::size_t i = text.size(); i-- > 0; v >>= 4) text[i] = digits[v & 0xF];
  return text;
}

void SetDebugSink(std::function<void(const std::wstring&)> sink) {
  std::lock_guard lock(g_hookLock);
  g_debugSink = std::move(sink);
}

void rmSetClock(vk::os::Clock* clock) { g_clock.store(clock); }

void Pause(std::uint32_t ms) {
  vk::os::Clock* clock = g_clock.load();
  (clock ? *clock : vk::os::SystemClock()).SleepMs(ms);
}

int rmIsMonitoring() { return g_bMonitor.load(); }

}  // namespace vk::devlib
