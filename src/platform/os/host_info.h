// Facts about the machine for records that leave it: the host name and the
// local time with its offset from UTC.
#pragma once

#include <string>

namespace vk::os {

// The machine's name (Windows: the computer name); "unknown" when it cannot be read.
std::wstring HostName();

// Now, as ISO 8601 local time with the zone's offset: 2026-05-01T14:03:07+02:00.
std::wstring LocalTimeIso8601();

// The offset as ISO 8601 writes it: +02:00, -05:30 (minutes east of UTC).
std::wstring FormatUtcOffset(long minutesEast);

}  // namespace vk::os
