// The Windows numbers that the device's and driver's world is made of: the
// error codes the tool relies on and the bench answers with, the device
// interface classes, the Service Control Manager values of the driver's
// service and the share bits of its opens. Header-only and free of Windows
// headers, so the bench (which models Windows) and the tool share one copy.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace vk::wire {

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
inline constexpr std::uint32_t kCallNotImplemented = 120;
inline constexpr std::uint32_t kSemTimeout = 121;
inline constexpr std::uint32_t kInsufficientBuffer = 122;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kBadPathname = 161;
inline constexpr std::uint32_t kBadExeFormat = 193;
inline constexpr std::uint32_t kNoMoreItems = 259;
inline constexpr std::uint32_t kNoAccess = 998;
inline constexpr std::uint32_t kInvalidFlags = 1004;
inline constexpr std::uint32_t kInvalidServiceControl = 1052;
inline constexpr std::uint32_t kServiceAlreadyRunning = 1056;
inline constexpr std::uint32_t kServiceDoesNotExist = 1060;
inline constexpr std::uint32_t kServiceNotActive = 1062;
inline constexpr std::uint32_t kServiceMarkedForDelete = 1072;
inline constexpr std::uint32_t kServiceExists = 1073;
inline constexpr std::uint32_t kDeviceNotConnected = 1167;
inline constexpr std::uint32_t kRpcServerUnavailable = 1722;
inline constexpr std::uint32_t kInvalidUserBuffer = 1784;
inline constexpr std::uint32_t kNoSuchDevInst = 0xE000020B;
}  // namespace winerr

// A GUID by its parts, as Windows lays it out.
struct Guid {
  std::uint32_t data1;
  std::uint16_t data2;
  std::uint16_t data3;
  std::uint8_t data4[8];
};

// The registry's brace form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", upper case.
inline constexpr std::array<char, 38> GuidText(const Guid& g) {
  constexpr char kHex[] = "0123456789ABCDEF";
  std::array<char, 38> t{};
  std::size_t n = 0;
  auto put = [&](std::uint64_t v, int digits) {
    for (int i = digits - 1; i >= 0; --i) t[n++] = kHex[(v >> (4 * i)) & 0xF];
  };
  t[n++] = '{';
  put(g.data1, 8);
  t[n++] = '-';
  put(g.data2, 4);
  t[n++] = '-';
  put(g.data3, 4);
  t[n++] = '-';
  put(g.data4[0], 2);
  put(g.data4[1], 2);
  t[n++] = '-';
  for (int i = 2; i < 8; ++i) put(g.data4[i], 2);
  t[n++] = '}';
  return t;
}

inline constexpr bool SameText(const std::array<char, 38>& a, std::string_view b) {
  return std::string_view(a.data(), a.size()) == b;
}

// Device interface classes: the one WinUSB devices register under, the generic
// USB device class and the audio class.
inline constexpr Guid kWinUsbInterfaceClass =
    {0x8FE6D4D7, 0x49DD, 0x41E7, {0x94, 0x86, 0x49, 0xAF, 0xC6, 0xBF, 0xE4, 0x70}};
inline constexpr Guid kUsbDeviceInterfaceClass =
    {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
inline constexpr Guid kAudioInterfaceClass =
    {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};
// The setup class of USB devices, reported in each device's info record.
inline constexpr Guid kUsbSetupClass = {0x36FC9E60, 0xC465, 0x11CF, {0x80, 0x56, 0x44, 0x45, 0x53, 0x54, 0x00, 0x00}};

// The same classes in the registry's brace form, as the bench keeps them.
inline constexpr const char* kWinUsbClassGuid = "{8FE6D4D7-49DD-41E7-9486-49AFC6BFE470}";
inline constexpr const char* kUsbDeviceClassGuid = "{A5DCBF10-6530-11D2-901F-00C04FB951ED}";
inline constexpr const char* kAudioClassGuid = "{6994AD04-93EF-11D0-A3CC-00A0C9223196}";
static_assert(SameText(GuidText(kWinUsbInterfaceClass), kWinUsbClassGuid));
static_assert(SameText(GuidText(kUsbDeviceInterfaceClass), kUsbDeviceClassGuid));
static_assert(SameText(GuidText(kAudioInterfaceClass), kAudioClassGuid));

// Service Control Manager values the driver's service uses.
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

}  // namespace vk::wire
