#include "platform/devapi/setupapi_replies.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "platform/os/os.h"

namespace vk::platform {

DWORD ReplyInterfaceDetail(const std::string& path, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                           PDWORD requiredSize, const SP_DEVINFO_DATA* devInfo) {
  // The size field must hold the fixed part of this build's record: 6 in a
  // 32-bit process, 8 in a 64-bit one.
  if (detail && detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return ERROR_INVALID_USER_BUFFER;
  if (!detail && detailSize != 0) return ERROR_INVALID_USER_BUFFER;
  if (devInfo && devInfo->cbSize != sizeof(SP_DEVINFO_DATA)) return ERROR_INVALID_USER_BUFFER;
  const std::wstring wide = os::FromUtf8(path);
  const DWORD needed =
      static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (wide.size() + 1) * sizeof(WCHAR));
  if (requiredSize) *requiredSize = needed;
  if (!detail || detailSize < needed) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(detail->DevicePath, wide.c_str(), (wide.size() + 1) * sizeof(WCHAR));
  return ERROR_SUCCESS;
}

DWORD ReplyInstanceId(const std::string& id, PWSTR buffer, DWORD bufferChars, PDWORD requiredChars) {
  if (!buffer && bufferChars != 0) return ERROR_INVALID_USER_BUFFER;
  const std::wstring wide = os::FromUtf8(id);
  const DWORD needed = static_cast<DWORD>(wide.size() + 1);
  if (requiredChars) *requiredChars = needed;
  if (bufferChars < needed) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, wide.c_str(), needed * sizeof(WCHAR));
  return ERROR_SUCCESS;
}

DWORD ReplyRegistryStrings(const std::vector<std::string>& strings, DWORD type, PDWORD regType, BYTE* buffer,
                           DWORD bufferSize, PDWORD requiredSize) {
  if (!buffer && bufferSize != 0) return ERROR_INVALID_PARAMETER;
  std::wstring value;
  for (const auto& s : strings) {
    value += os::FromUtf8(s);
    value.push_back(L'\0');
  }
  if (type == REG_MULTI_SZ) value.push_back(L'\0');
  const DWORD needed = static_cast<DWORD>(value.size() * sizeof(WCHAR));
  if (requiredSize) *requiredSize = needed;
  if (regType) *regType = type;
  if (bufferSize < needed) return ERROR_INSUFFICIENT_BUFFER;
  std::memcpy(buffer, value.data(), needed);
  return ERROR_SUCCESS;
}

DWORD ReplyInstallParams(const KeptInstallParams& kept, PSP_DEVINSTALL_PARAMS_W params) {
  std::memset(static_cast<void*>(params), 0, sizeof *params);
  params->cbSize = sizeof *params;
  params->Flags = kept.flags;
  params->FlagsEx = kept.flagsEx;
  const std::size_t chars = std::min<std::size_t>(kept.driverPath.size(), MAX_PATH - 1);
  for (std::size_t k = 0; k < chars; ++k) params->DriverPath[k] = kept.driverPath[k];
  return ERROR_SUCCESS;
}

DWORD KeepInstallParams(const SP_DEVINSTALL_PARAMS_W& params, KeptInstallParams& kept) {
  std::size_t chars = 0;
  while (chars < MAX_PATH && params.DriverPath[chars] != 0) ++chars;
  if (chars == MAX_PATH) return ERROR_INVALID_PARAMETER;
  kept.flags = params.Flags;
  kept.flagsEx = params.FlagsEx;
  kept.driverPath.assign(params.DriverPath, params.DriverPath + chars);
  return ERROR_SUCCESS;
}

}  // namespace vk::platform
