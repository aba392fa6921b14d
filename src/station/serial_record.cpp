/*
 * Translates serial texts to flash record bytes and back, and judges what a record area holds
 * after a write. Building works on UTF-16 units, while decoding takes single bytes and drops 0x00
 * and 0xFF, so only characters up to U+00FE come back as they were. The functions share no state.
 */
#include "station/serial_record.h"

#include <algorithm>

namespace vk::station {
namespace {

// The text as UTF-16 code units; false when a character has no UTF-16 form.
// wchar_t is 2 bytes on Windows (already UTF-16) and 4 bytes elsewhere.
bool ToUtf16Units(const std::wstring& text, std::vector<std::uint16_t>& units) {
  units.clear();
  for (wchar_t wc : text) {
    auto c = static_cast<std::uint32_t>(wc);
    if (c <= 0xFFFF) {
      units.push_back(static_cast<std::uint16_t>(c));
    } else if (c <= 0x10FFFF) {
      // A character above 0xFFFF becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600, which
      // gives 0xD83D and 0xDE00. It therefore counts as two units against the length limit.
      c -= 0x10000;
      units.push_back(static_cast<std::uint16_t>(0xD800 + (c >> 10)));
      units.push_back(static_cast<std::uint16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

SerialRecordStatus BuildSerialRecord(const std::wstring& text, std::vector<std::uint8_t>& record) {
  record.clear();
  std::vector<std::uint16_t> units;
  if (!ToUtf16Units(text, units)) return SerialRecordStatus::InvalidCharacter;
  if (units.size() > MaxSerialTextUnits) return SerialRecordStatus::TextTooLong;
  // "AB" gives 2 x (2 + 1) = 6 and the bytes 06 41 00 42 00 00 00. The limit checked above keeps
  // the length at 128 or less, so it fits its byte.
  const std::size_t length = 2 * (units.size() + 1);
  record.reserve(1 + length);
  record.push_back(static_cast<std::uint8_t>(length));
  for (std::uint16_t u : units) {
    record.push_back(static_cast<std::uint8_t>(u & 0xFF));
    record.push_back(static_cast<std::uint8_t>(u >> 8));
  }
  record.push_back(0);
  record.push_back(0);
  return SerialRecordStatus::Ok;
}

std::wstring SerialRecordStatusText(SerialRecordStatus status) {
  switch (status) {
    case SerialRecordStatus::Ok:
      return L"ok";
    case SerialRecordStatus::TextTooLong:
      return L"serial number longer than 63 characters";
    case SerialRecordStatus::InvalidCharacter:
      return L"serial number holds a character that cannot be encoded";
  }
  return L"unknown";
}

std::size_t SerialRecordReadLength(std::uint8_t lengthByte) {
  if (lengthByte == 0x00 || lengthByte == 0xFF) return 0;
  return std::min<std::size_t>(lengthByte, MaxSerialRecordBytes);
}

std::wstring DecodeSerialRecord(std::span<const std::uint8_t> record) {
  if (record.empty()) return {};
  // The empty span was turned away above, so the subtraction cannot wrap. A length byte larger
  // than the data is cut to what is there.
  std::size_t n = std::min(SerialRecordReadLength(record[0]), record.size() - 1);
  std::wstring text;
  for (std::uint8_t b : record.subspan(1, n)) {
    if (b != 0x00 && b != 0xFF) text.push_back(static_cast<wchar_t>(b));
  }
  return text;
}

RecordAreaState ClassifyRecordArea(std::span<const std::uint8_t> area, std::span<const std::uint8_t> record) {
  // Tested first and over the record's length only, so bytes after the record do not matter here.
  if (area.size() >= record.size() && std::equal(record.begin(), record.end(), area.begin())) {
    return RecordAreaState::Held;
  }
  if (std::all_of(area.begin(), area.end(), [](std::uint8_t b) { return b == 0xFF; })) return RecordAreaState::Erased;
  for (std::size_t i = 0; i < area.size(); ++i) {
    // Programming only clears bits: a byte on its way to the record's value
    // keeps every bit that value has set.
    const std::uint8_t target = i < record.size() ? record[i] : 0xFF;
    if ((area[i] & target) != target) return RecordAreaState::Foreign;
  }
  return RecordAreaState::Partial;
}

}  // namespace vk::station
