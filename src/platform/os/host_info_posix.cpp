/*
 * Reads the host name and local time from the C library and returns them as wide text.
 */
#include <climits>
#include <ctime>
#include <cwchar>

#include <unistd.h>

#include "platform/os/host_info.h"
#include "platform/os/os.h"

namespace vk::os {

std::wstring HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  // The zeroed last byte stays out of reach, so a cut name is still terminated.
  if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return L"unknown";
  return FromUtf8(name);
}

std::wstring LocalTimeIso8601() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  if (!::localtime_r(&now, &local)) return L"";
  wchar_t text[32];
  std::swprintf(text, 32, L"%04d-%02d-%02dT%02d:%02d:%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                local.tm_hour, local.tm_min, local.tm_sec);
  // tm_gmtoff counts seconds: 7200 becomes 120 minutes.
  return text + FormatUtcOffset(local.tm_gmtoff / 60);
}

}  // namespace vk::os
