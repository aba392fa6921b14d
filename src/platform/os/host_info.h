// Facts about the machine for records that leave it: the host name and the
// time, as UTC or as local time with its offset from UTC.
#pragma once

#include <cstdint>
#include <string>

namespace vk::os {

// The machine's name (Windows: the computer name); "unknown" when it cannot be read.
std::wstring HostName();

// Now, as ISO 8601 local time with the zone's offset: 2026-05-01T14:03:07+02:00.
std::wstring LocalTimeIso8601();

// Now, as ISO 8601 UTC: 2026-05-01T12:03:07Z (what the station's CSV files record).
std::wstring UtcTimeIso8601();
// A time in seconds since 1970-01-01T00:00:00Z in that form.
std::wstring FormatUtcIso8601(std::int64_t secondsSinceEpoch);

// The offset as ISO 8601 writes it: +02:00, -05:30 (minutes east of UTC).
std::wstring FormatUtcOffset(long minutesEast);

}  // namespace vk::os
