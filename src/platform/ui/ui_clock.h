// The time base of window timers: the OS layer's one clock.
#pragma once

#include "platform/os/clock.h"

namespace vk::ui {

using Clock = vk::os::Clock;
using RealClock = vk::os::RealClock;

}  // namespace vk::ui
