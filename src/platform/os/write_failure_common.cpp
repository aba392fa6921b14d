#include <atomic>
#include <system_error>

#include "platform/os/os.h"
#include "platform/os/write_failure.h"

namespace vk::os {

namespace {

// Plain values: a thread's reason needs no destructor at the thread's end.
thread_local WriteFailureKind t_kind = WriteFailureKind::None;
thread_local int t_code = 0;

std::atomic<WriteFaultHook> g_hook{nullptr};

}  // namespace

void NoteWriteFailure(WriteFailureKind kind, int systemCode) {
  t_kind = kind;
  t_code = systemCode;
}

void ClearWriteFailure() { NoteWriteFailure(WriteFailureKind::None, 0); }

void SetWriteFaultHook(WriteFaultHook hook) { g_hook.store(hook); }

std::size_t WritableBytes(const std::wstring& path, std::size_t size) {
  const WriteFaultHook hook = g_hook.load();
  if (hook == nullptr) return size;
  const std::size_t allowed = hook(path, size);
  return allowed < size ? allowed : size;
}

bool LastWriteFailedDiskFull() { return t_kind == WriteFailureKind::DiskFull; }

std::wstring DescribeFailedWrite(const std::wstring& file) {
  std::wstring why;
  switch (t_kind) {
    case WriteFailureKind::DiskFull: why = L"the disk is full"; break;
    case WriteFailureKind::ReadOnly: why = L"the disk or the file is read-only"; break;
    case WriteFailureKind::AccessDenied: why = L"access is denied"; break;
    case WriteFailureKind::NotAFile: why = L"a folder or another non-file has that name"; break;
    case WriteFailureKind::Other:
      why = L"the system refused the write (" + FromUtf8(std::system_category().message(t_code)) + L", code " +
            std::to_wstring(t_code) + L")";
      break;
    case WriteFailureKind::None: return file + L" could not be written";
  }
  return why + L": " + file + L" could not be written";
}

}  // namespace vk::os
