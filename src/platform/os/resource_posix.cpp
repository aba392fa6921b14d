#include "platform/os/os.h"

namespace vk::os {

// A native executable carries no resource section; its embedded programs are registered.
bool FindModuleResource(const std::wstring&, int, ResourceBytes&) { return false; }

}  // namespace vk::os
