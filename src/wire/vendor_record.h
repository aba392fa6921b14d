// The record that carries one USB vendor request to the vendor command
// driver (control code 0x222148), in both layouts the driver accepts.
//
// Self-contained on purpose: the device library and the bench's driver model
// both include it, so it depends on nothing but the standard library, and
// every field is encoded byte by byte (little-endian), never by the width of
// a native type.
//
// 32-bit layout (16 bytes) - what a 32-bit process sends:
//   off size field
//    0   2   kind       always 3
//    2   1   request    USB vendor request number
//    3   1   direction  1 = host to device, 0 = device to host
//    4   2   index      the request's wIndex (index before value, unlike a setup packet)
//    6   2   value      the request's wValue
//    8   4   length     bytes in the data stage
//   12   4   buffer     32-bit address of the data buffer in the calling process
//
// 64-bit layout (24 bytes) - what a 64-bit process sends:
//   bytes 0..11 exactly as above,
//   12   4   reserved   must be 0 (keeps the address 8-byte aligned)
//   16   8   buffer     64-bit address of the data buffer in the calling process
//
// The driver tells the two apart by the input length alone (16 or 24); any
// other length is refused. A 64-bit record with a non-zero reserved field is
// refused too, so a garbled record never reaches the device.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace vk::wire {

// Control codes of the vendor command driver (all METHOD_BUFFERED, FILE_ANY_ACCESS).
inline constexpr std::uint32_t kIoctlOpenDevice = 0x152008;     // in: UTF-16LE "\??\..." path + NUL
inline constexpr std::uint32_t kIoctlReleaseDevice = 0x15200C;  // no buffers
inline constexpr std::uint32_t kIoctlVendorRequest = 0x222148;  // in: VendorRequest record
inline constexpr std::uint32_t kIoctlBusyQuery = 0x222014;      // out: 1 byte, non-zero = busy

// The USB vendor requests the device answers, the same numbers on both
// transports (odd: host to device, even: device to host).
enum VendorRequestNumber : std::uint8_t {
  kRequestRegisterWrite = 1,
  kRequestRegisterRead = 2,
  kRequestFlashWrite = 3,
  kRequestFlashRead = 4,
  kRequestErase = 5,
  kRequestEraseStatus = 6,
};
inline constexpr std::uint8_t kFirstVendorRequest = kRequestRegisterWrite;
inline constexpr std::uint8_t kLastVendorRequest = kRequestEraseStatus;

// bmRequestType of a WinUSB setup packet: vendor, recipient "other".
inline constexpr std::uint8_t kRequestTypeVendorOut = 0x43;  // host to device
inline constexpr std::uint8_t kRequestTypeVendorIn = 0xC3;   // device to host

// The low byte of wIndex of the erase request.
inline constexpr std::uint8_t kEraseChip = 1;
inline constexpr std::uint8_t kEraseSector = 2;

// The boot-mode register and what a write of it asks the device to do.
inline constexpr std::uint16_t kBootModeRegister = 0x1C5;
inline constexpr std::uint8_t kBootToRomCode = 7;   // restart in ROM-code mode
inline constexpr std::uint8_t kBootToFirmware = 1;  // restart from flash

inline constexpr std::uint16_t kVendorRequestKind = 3;
inline constexpr std::size_t kVendorRequest32Size = 16;
inline constexpr std::size_t kVendorRequest64Size = 24;

// Where the fields sit (see the table above); the record ends with the buffer
// address, so the sizes follow from these.
inline constexpr std::size_t kRecordLengthOffset = 8;
inline constexpr std::size_t kRecordBuffer32Offset = 12;
inline constexpr std::size_t kRecordReserved64Offset = 12;
inline constexpr std::size_t kRecordBuffer64Offset = 16;
static_assert(kRecordLengthOffset + 4 == kRecordBuffer32Offset);
static_assert(kRecordBuffer32Offset + 4 == kVendorRequest32Size, "32-bit record: 16 bytes, address last");
static_assert(kRecordReserved64Offset + 4 == kRecordBuffer64Offset && kRecordBuffer64Offset % 8 == 0,
              "64-bit record: the address 8-byte aligned");
static_assert(kRecordBuffer64Offset + 8 == kVendorRequest64Size, "64-bit record: 24 bytes, address last");

// The decoded record; the buffer address widened to 64 bits for both layouts.
struct VendorRequest {
  std::uint16_t kind = kVendorRequestKind;
  std::uint8_t request = 0;
  std::uint8_t direction = 0;  // 1 = host to device
  std::uint16_t index = 0;
  std::uint16_t value = 0;
  std::uint32_t length = 0;
  std::uint64_t buffer = 0;
};

namespace detail {
inline void PutLe(std::uint8_t* p, std::uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
inline std::uint64_t GetLe(const std::uint8_t* p, int bytes) {
  std::uint64_t v = 0;
  for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
inline void PutCommon(std::uint8_t* p, const VendorRequest& r) {
  PutLe(p + 0, r.kind, 2);
  p[2] = r.request;
  p[3] = r.direction;
  PutLe(p + 4, r.index, 2);
  PutLe(p + 6, r.value, 2);
  PutLe(p + kRecordLengthOffset, r.length, 4);
}
}  // namespace detail

// The 16-byte record; the address must fit 32 bits (it does in a 32-bit process).
inline std::array<std::uint8_t, kVendorRequest32Size> EncodeVendorRequest32(const VendorRequest& r) {
  std::array<std::uint8_t, kVendorRequest32Size> b{};
  detail::PutCommon(b.data(), r);
  detail::PutLe(b.data() + kRecordBuffer32Offset, r.buffer & 0xFFFFFFFFu, 4);
  return b;
}

inline std::array<std::uint8_t, kVendorRequest64Size> EncodeVendorRequest64(const VendorRequest& r) {
  std::array<std::uint8_t, kVendorRequest64Size> b{};
  detail::PutCommon(b.data(), r);
  detail::PutLe(b.data() + kRecordBuffer64Offset, r.buffer, 8);
  return b;
}

// The layout of this build's pointer width: what this process must send.
inline constexpr std::size_t kNativeVendorRequestSize =
    sizeof(void*) == 8 ? kVendorRequest64Size : kVendorRequest32Size;
static_assert(sizeof(void*) == 4 || sizeof(void*) == 8, "the driver takes 32-bit or 64-bit addresses only");

// Decodes either layout, chosen by the size; nothing for any other size, a
// kind other than 3 or a 64-bit record whose reserved field is not 0.
inline std::optional<VendorRequest> DecodeVendorRequest(std::span<const std::uint8_t> in) {
  if (in.size() != kVendorRequest32Size && in.size() != kVendorRequest64Size) return std::nullopt;
  const std::uint8_t* p = in.data();
  VendorRequest r;
  r.kind = static_cast<std::uint16_t>(detail::GetLe(p, 2));
  r.request = p[2];
  r.direction = p[3];
  r.index = static_cast<std::uint16_t>(detail::GetLe(p + 4, 2));
  r.value = static_cast<std::uint16_t>(detail::GetLe(p + 6, 2));
  r.length = static_cast<std::uint32_t>(detail::GetLe(p + kRecordLengthOffset, 4));
  if (in.size() == kVendorRequest32Size) {
    r.buffer = detail::GetLe(p + kRecordBuffer32Offset, 4);
  } else {
    if (detail::GetLe(p + kRecordReserved64Offset, 4) != 0) return std::nullopt;
    r.buffer = detail::GetLe(p + kRecordBuffer64Offset, 8);
  }
  if (r.kind != kVendorRequestKind) return std::nullopt;
  return r;
}

}  // namespace vk::wire
