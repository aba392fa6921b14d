/*
 * Splits minutes into sign, hours and minutes: -330 gives -05:30 and 120 gives +02:00.
 */
#include <cstdio>
#include <cstdlib>

#include "platform/os/host_info.h"

namespace vk::os {

std::wstring FormatUtcOffset(long minutesEast) {
  const long magnitude = std::labs(minutesEast);
  wchar_t text[16];
  std::swprintf(text, 16, L"%lc%02ld:%02ld", minutesEast < 0 ? L'-' : L'+', magnitude / 60, magnitude % 60);
  return text;
}

}  // namespace vk::os
