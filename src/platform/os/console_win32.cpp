// The console on Windows. The tool is a window program: it has standard
// handles only when its starter redirected them; otherwise text goes to the
// console of the process that started it, when there is one.
#include <windows.h>

#include <condition_variable>
#include <mutex>

#include "platform/os/console.h"

namespace vk::console {

namespace {

DWORD HandleId(Stream stream) {
  switch (stream) {
    case Stream::In: return STD_INPUT_HANDLE;
    case Stream::Out: return STD_OUTPUT_HANDLE;
    case Stream::Err: return STD_ERROR_HANDLE;
  }
  return STD_OUTPUT_HANDLE;
}

// The file type check also turns down handle values that do not refer to an open file.
bool Usable(HANDLE h) { return h != nullptr && h != INVALID_HANDLE_VALUE && GetFileType(h) != FILE_TYPE_UNKNOWN; }

HANDLE OutputHandle(Stream stream) {
  HANDLE h = GetStdHandle(HandleId(stream));
  if (Usable(h)) return h;
  static std::once_flag attach;
  static HANDLE console = INVALID_HANDLE_VALUE;
  // The attach is tried once per process. Output and error text share the resulting handle, and a
  // failure is remembered too.
  std::call_once(attach, [] {
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
      console = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                            nullptr);
    }
  });
  return console;
}

}  // namespace

bool IsTerminal(Stream stream) {
  // Looks only at the standard handle, so Write can reach the parent's console while this returns
  // false.
  HANDLE h = GetStdHandle(HandleId(stream));
  DWORD mode = 0;
  return Usable(h) && GetConsoleMode(h, &mode) != FALSE;
}

bool Write(Stream stream, std::string_view text) {
  HANDLE h = OutputHandle(stream);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return false;
  // Goes out in chunks of at most 65536 bytes: 150000 bytes take writes of 65536, 65536 and 18928
  // if each is accepted whole. A write that takes nothing counts as failure, or the loop would
  // never end.
  while (!text.empty()) {
    DWORD written = 0;
    const DWORD chunk = static_cast<DWORD>(text.size() > 0x10000 ? 0x10000 : text.size());
    if (!WriteFile(h, text.data(), chunk, &written, nullptr) || written == 0) return false;
    text.remove_prefix(written);
  }
  return true;
}

void ReserveStandardOutput() {}

struct KeyInput::Impl {
  std::mutex m;
  std::condition_variable cv;
  bool closed = false;
};

KeyInput::KeyInput(bool) : impl_(new Impl) {}
KeyInput::~KeyInput() { delete impl_; }
bool KeyInput::Raw() const { return false; }

void KeyInput::Close() {
  std::lock_guard lock(impl_->m);
  // Set under the mutex so that Next cannot miss the notification between testing the flag and
  // going to sleep. It is not reset, so later calls to Next return at once.
  impl_->closed = true;
  impl_->cv.notify_all();
}

Key KeyInput::Next() {
  std::unique_lock lock(impl_->m);
  impl_->cv.wait(lock, [this] { return impl_->closed; });
  return {KeyKind::Closed};
}

}  // namespace vk::console
