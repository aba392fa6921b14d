/*
 * Builds ISO 8601 text by integer arithmetic. UtcTimeIso8601 cuts the system clock to whole
 * seconds and passes the count to FormatUtcIso8601, while FormatUtcOffset writes the suffix for
 * local times.
 */
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "platform/os/host_info.h"

namespace vk::os {

std::wstring FormatUtcOffset(long minutesEast) {
  const long magnitude = std::labs(minutesEast);
  wchar_t text[16];
  // The sign is written apart from the magnitude, so -30 gives -00:30.
  std::swprintf(text, 16, L"%lc%02ld:%02ld", minutesEast < 0 ? L'-' : L'+', magnitude / 60, magnitude % 60);
  return text;
}

// The civil date from the day count: no time-zone data is needed for UTC.
std::wstring FormatUtcIso8601(std::int64_t seconds) {
  std::int64_t days = seconds / 86400;
  std::int64_t rest = seconds % 86400;
  // Division rounds toward zero: -1 becomes day -1 with 86399 seconds left, 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  // Counts days from 0000-03-01, which puts the leap day last in its year. January and February
  // therefore belong to the previous year until `year` adds 1.
  const std::int64_t z = days + 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  wchar_t text[48];
  std::swprintf(text, 48, L"%04lld-%02lld-%02lldT%02lld:%02lld:%02lldZ", static_cast<long long>(year),
                static_cast<long long>(month), static_cast<long long>(day), static_cast<long long>(rest / 3600),
                static_cast<long long>(rest / 60 % 60), static_cast<long long>(rest % 60));
  return text;
}

std::wstring UtcTimeIso8601() {
  const auto now = std::chrono::system_clock::now();
  return FormatUtcIso8601(std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count());
}

}  // namespace vk::os
