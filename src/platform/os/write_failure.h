// How the OS layer's file writers keep the reason of a failed write for
// DescribeFailedWrite, and the seam through which tests make a write run out
// of disk space. Private to platform/os (and the test support library).
#pragma once

#include <cstddef>
#include <string>

namespace vk::os {

enum class WriteFailureKind { None, DiskFull, ReadOnly, AccessDenied, NotAFile, Other };

// Noted by each writer for the calling thread; `systemCode` is errno
// (POSIX) or the Win32 error code.
void NoteWriteFailure(WriteFailureKind kind, int systemCode);
void NoteWriteFailureFromSystem(int systemCode);
void ClearWriteFailure();

// Test seam: when set, every write of a file writer asks it first how many of
// `size` bytes may still reach `path`; fewer than `size` makes the write stop
// there with the disk full. Only the test support library sets it.
using WriteFaultHook = std::size_t (*)(const std::wstring& path, std::size_t size);
void SetWriteFaultHook(WriteFaultHook hook);
// How many of `size` bytes may be written to `path` (all without a hook).
std::size_t WritableBytes(const std::wstring& path, std::size_t size);

}  // namespace vk::os
