// The serial-number record: any bytes read from a device or an image decode
// to a bounded text, and every text the tool builds a record of reads back.
#include <span>

#include "fuzz_support.h"
#include "station/serial_record.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vk::station;
  // The whole input as a record read from flash.
  const std::wstring read = DecodeSerialRecord(std::span<const std::uint8_t>(data, size));
  FUZZ_CHECK(read.size() <= MaxSerialRecordBytes);
  FUZZ_CHECK(read.size() <= (size > 0 ? size - 1 : 0));
  for (wchar_t c : read) FUZZ_CHECK(c != 0 && c != 0xFF && static_cast<std::uint32_t>(c) < 0x100);

  // The input as a text to burn: each character one byte, or four after a 0x01.
  vk::fuzz::Input in(data, size);
  std::wstring text;
  bool byteText = true;
  while (in.Left() > 0) {
    const std::uint8_t b = in.U8();
    if (b == 0x01) {
      text += static_cast<wchar_t>(in.U32() % 0x110100);
      byteText = false;
    } else {
      text += static_cast<wchar_t>(b);
      byteText = byteText && b != 0 && b != 0xFF;
    }
  }
  std::vector<std::uint8_t> record;
  const SerialRecordStatus status = BuildSerialRecord(text, record);
  if (status != SerialRecordStatus::Ok) {
    FUZZ_CHECK(record.empty());
    return 0;
  }
  FUZZ_CHECK(record.size() >= 3 && record.size() == 1u + record[0]);
  FUZZ_CHECK(record[0] % 2 == 0 && record[0] <= MaxSerialRecordBytes);
  FUZZ_CHECK(record[record.size() - 1] == 0 && record[record.size() - 2] == 0);
  FUZZ_CHECK(SerialRecordReadLength(record[0]) == record.size() - 1);
  if (byteText) FUZZ_CHECK(DecodeSerialRecord(record) == text);
  return 0;
}
