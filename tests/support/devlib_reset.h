// Puts the device library's process-wide state back to how a fresh process
// has it, so each test starts unconnected.
#pragma once

namespace vk::devlib {

void ResetLibraryStateForTest();

}  // namespace vk::devlib
