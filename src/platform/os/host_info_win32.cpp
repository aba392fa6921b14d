#include <windows.h>

#include <cwchar>

#include "platform/os/host_info.h"

namespace vk::os {

std::wstring HostName() {
  wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
  DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
  if (!GetComputerNameW(name, &size) || size == 0) return L"unknown";
  return std::wstring(name, size);
}

std::wstring LocalTimeIso8601() {
  SYSTEMTIME local{};
  GetLocalTime(&local);
  TIME_ZONE_INFORMATION zone{};
  const DWORD mode = GetTimeZoneInformation(&zone);
  // Bias is minutes west of UTC; the daylight or standard part applies as the zone says.
  long bias = zone.Bias;
  if (mode == TIME_ZONE_ID_DAYLIGHT) bias += zone.DaylightBias;
  else if (mode == TIME_ZONE_ID_STANDARD) bias += zone.StandardBias;
  wchar_t text[32];
  std::swprintf(text, 32, L"%04u-%02u-%02uT%02u:%02u:%02u", local.wYear, local.wMonth, local.wDay, local.wHour,
                local.wMinute, local.wSecond);
  return text + FormatUtcOffset(-bias);
}

}  // namespace vk::os
