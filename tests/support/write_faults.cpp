/*
 * The constructor stores one fault plan in mutex-guarded globals, then installs Allow as the write
 * hook; Allow returns how many bytes of each write may go down, until the destructor removes it.
 */
#include "support/write_faults.h"

#include <mutex>

#include "platform/os/write_failure.h"

namespace vk::os::test {

namespace {

std::mutex g_mutex;
std::wstring g_fileName;
std::size_t g_writesLeft = 0;
std::size_t g_bytesLeft = 0;
std::size_t g_refused = 0;
std::wstring g_after;
bool g_armed = true;

std::size_t Allow(const std::wstring& path, std::size_t size) {
  std::lock_guard lock(g_mutex);
  if (!g_armed) {
    // This write still passes whole; the limits count from the next one.
    if (path.find(g_after) != std::wstring::npos) g_armed = true;
    return size;
  }
  if (!g_fileName.empty() && path.find(g_fileName) == std::wstring::npos) return size;
  if (g_writesLeft > 0) {
    --g_writesLeft;
    return size;
  }
  // With 10 bytes left, a write of 4 passes and leaves 6; then one of 8 gets 6 and counts as
  // refused.
  if (size <= g_bytesLeft) {
    g_bytesLeft -= size;
    return size;
  }
  const std::size_t allowed = g_bytesLeft;
  g_bytesLeft = 0;
  ++g_refused;
  return allowed;
}

}  // namespace

InjectedDiskFull::InjectedDiskFull(std::wstring fileName, std::size_t writesLeft, std::size_t bytesLeft,
                                   std::wstring after) {
  {
    std::lock_guard lock(g_mutex);
    g_after = std::move(after);
    g_armed = g_after.empty();
    g_fileName = std::move(fileName);
    g_writesLeft = writesLeft;
    g_bytesLeft = bytesLeft;
    g_refused = 0;
  }
  SetWriteFaultHook(&Allow);
}

InjectedDiskFull::~InjectedDiskFull() { SetWriteFaultHook(nullptr); }

std::size_t InjectedDiskFull::Refused() const {
  std::lock_guard lock(g_mutex);
  return g_refused;
}

}  // namespace vk::os::test
