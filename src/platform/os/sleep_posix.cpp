/*
 * Blocks the calling thread for at least the given milliseconds.
 */
#include <chrono>
#include <thread>

#include "platform/os/os.h"

namespace vk::os {

void SleepMs(unsigned ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace vk::os
