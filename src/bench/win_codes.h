// The Windows numbers the bench answers with. The bench models what Windows
// does, so it speaks Windows error codes itself; it includes no Windows header.
#pragma once

#include <cstdint>

namespace vk::bench {

namespace winerr {
inline constexpr std::uint32_t kSuccess = 0;
inline constexpr std::uint32_t kInvalidFunction = 1;
inline constexpr std::uint32_t kFileNotFound = 2;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kInvalidHandle = 6;
inline constexpr std::uint32_t kInvalidData = 13;
inline constexpr std::uint32_t kNotReady = 21;
inline constexpr std::uint32_t kBadCommand = 22;
inline constexpr std::uint32_t kGenFailure = 31;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kInvalidParameter = 87;
inline constexpr std::uint32_t kSemTimeout = 121;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kBadPathname = 161;
inline constexpr std::uint32_t kBadExeFormat = 193;
inline constexpr std::uint32_t kNoMoreItems = 259;
inline constexpr std::uint32_t kNoAccess = 998;
inline constexpr std::uint32_t kInvalidServiceControl = 1052;
inline constexpr std::uint32_t kServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kServiceExists = 1073;
inline constexpr std::uint32_t kDeviceNotConnected = 1167;
inline constexpr std::uint32_t kInvalidUserBuffer = 1784;
}  // namespace winerr

// Device interface classes, in the registry's brace form.
inline constexpr const char* kWinUsbClassGuid = "{8FE6D4D7-49DD-41E7-9486-49AFC6BFE470}";
inline constexpr const char* kUsbDeviceClassGuid = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
inline constexpr const char* kAudioClassGuid = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";

// Service Control Manager values the model knows.
inline constexpr std::uint32_t kServiceKernelDriver = 1;
inline constexpr std::uint32_t kServiceBootStart = 0;
inline constexpr std::uint32_t kServiceSystemStart = 1;
inline constexpr std::uint32_t kServiceAutoStart = 2;
inline constexpr std::uint32_t kServiceDemandStart = 3;
inline constexpr std::uint32_t kServiceDisabled = 4;
inline constexpr std::uint32_t kServiceErrorNormal = 1;

// CreateFile share bits.
inline constexpr std::uint32_t kFileShareRead = 1;
inline constexpr std::uint32_t kFileShareWrite = 2;

}  // namespace vk::bench
