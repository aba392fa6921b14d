// The serial-number record as it lies in the device's flash and in the
// firmware image: one length byte L = 2 x (n + 1), then the n characters of
// the serial text in UTF-16LE and a 2-byte NUL.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace vk::station {

// Flash address (and image offset) of the record's length byte.
inline constexpr std::uint32_t SerialRecordAddress = 0x673;
// The most bytes after the length byte that a record may hold.
inline constexpr std::size_t MaxSerialRecordBytes = 128;
// The bytes a record may occupy: its length byte and at most 128 after it.
inline constexpr std::size_t SerialRecordAreaBytes = 1 + MaxSerialRecordBytes;
// The most UTF-16 code units a serial text may hold: 2 x (63 + 1) = 128.
inline constexpr std::size_t MaxSerialTextUnits = MaxSerialRecordBytes / 2 - 1;

enum class SerialRecordStatus {
  Ok,
  // The text needs more than MaxSerialTextUnits UTF-16 code units.
  TextTooLong,
  // The text holds a character that UTF-16 cannot encode.
  InvalidCharacter,
};

// Builds the record of a serial text: length byte first, 1 + L bytes in all.
// On any status other than Ok, `record` is left empty and nothing may be
// written to the device or the image.
SerialRecordStatus BuildSerialRecord(const std::wstring& text, std::vector<std::uint8_t>& record);

// Short English text for a status, for messages and debug lines.
std::wstring SerialRecordStatusText(SerialRecordStatus status);

// How many bytes after a length byte a reader takes: 0 for 0x00 and 0xFF
// (no record), otherwise the length, at most MaxSerialRecordBytes.
std::size_t SerialRecordReadLength(std::uint8_t lengthByte);

// Reads a record back as text, as the device's serial number is shown: the
// bytes after the length byte (at most SerialRecordReadLength of it, and at
// most what `record` holds) become one character each, skipping 0x00 and
// 0xFF. An empty span or a length byte of 0x00 or 0xFF gives the empty text.
std::wstring DecodeSerialRecord(std::span<const std::uint8_t> record);

// What a record area read from a device holds, measured against `record`.
enum class RecordAreaState {
  Held,     // starts with exactly `record`
  Erased,   // every byte 0xFF
  Partial,  // what an unfinished write of `record` could leave: each byte
            // holds the record's zero bits or more, and nothing past it is written
  Foreign,  // anything else: not `record`, nor a part of it
};
RecordAreaState ClassifyRecordArea(std::span<const std::uint8_t> area, std::span<const std::uint8_t> record);

}  // namespace vk::station
