// SetupAPI's two-call size handshakes, answered the way Windows answers them,
// for the backends of the device API table that build their own device sets
// (the bench's and libusb's). Each returns ERROR_SUCCESS, or the error the real
// call leaves for GetLastError; the caller has checked its set and node.
#pragma once

#include <string>
#include <vector>

#include "platform/wintypes.h"

namespace vk::platform {

// SetupDiGetDeviceInterfaceDetailW for an interface at `path` (UTF-8): the size
// fields checked, the needed size told, the path copied when it fits. Fills no
// SP_DEVINFO_DATA (only checks its size field).
DWORD ReplyInterfaceDetail(const std::string& path, PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD detailSize,
                           PDWORD requiredSize, const SP_DEVINFO_DATA* devInfo);
// SetupDiGetDeviceInstanceIdW for the instance ID `id` (UTF-8), in characters.
DWORD ReplyInstanceId(const std::string& id, PWSTR buffer, DWORD bufferChars, PDWORD requiredChars);
// SetupDiGetDeviceRegistryPropertyW for a value of `type`, in bytes: each
// string with its terminator, and for REG_MULTI_SZ the closing empty string.
DWORD ReplyRegistryStrings(const std::vector<std::string>& strings, DWORD type, PDWORD regType, BYTE* buffer,
                           DWORD bufferSize, PDWORD requiredSize);

// What a backend keeps of one node's install parameters.
struct KeptInstallParams {
  DWORD flags = 0, flagsEx = 0;
  std::wstring driverPath;
};
// SetupDiGetDeviceInstallParamsW: the kept parameters into `params` (its size field checked).
DWORD ReplyInstallParams(const KeptInstallParams& kept, PSP_DEVINSTALL_PARAMS_W params);
// SetupDiSetDeviceInstallParamsW: `params` kept; a DriverPath without its terminator is refused.
DWORD KeepInstallParams(const SP_DEVINSTALL_PARAMS_W& params, KeptInstallParams& kept);

}  // namespace vk::platform
