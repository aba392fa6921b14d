/*
 * Pins the byte layout that BuildSerialRecord writes and the looser way DecodeSerialRecord reads
 * it back. A record is one length byte, UTF-16LE text and a two-byte NUL; the length counts the
 * text and the NUL but not itself. Decoding goes byte by byte up to that length and drops 0x00 and
 * 0xFF, so text with characters above 0xFF does not come back unchanged. A refused text leaves the
 * caller's vector empty.
 */
#include "station/serial_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vk::station {
namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(SerialRecord, BuildsLengthByteUtf16LeTextAndNul) {
  Bytes record;
  ASSERT_EQ(BuildSerialRecord(L"ABC-0007", record), SerialRecordStatus::Ok);
  // 0x12 is 18: eight characters of two bytes plus the two NUL bytes. The vector holds 19, as the
  // length byte is not counted.
  const Bytes expected = {0x12, 'A', 0, 'B', 0, 'C', 0, '-', 0, '0', 0,
                          '0',  0,   '0', 0, '7', 0, 0,   0};
  EXPECT_EQ(record, expected);
  EXPECT_EQ(DecodeSerialRecord(record), L"ABC-0007");
}

TEST(SerialRecord, EncodesCharactersAboveOneByteExplicitly) {
  Bytes record;
  ASSERT_EQ(BuildSerialRecord(L"\u00e9\u4e2d", record), SerialRecordStatus::Ok);
  EXPECT_EQ(record, (Bytes{6, 0xE9, 0x00, 0x2D, 0x4E, 0, 0}));
  // Read back one character per byte, zeros dropped: what the device shows.
  EXPECT_EQ(DecodeSerialRecord(record), std::wstring(L"\u00e9\u002d\u004e"));
}

TEST(SerialRecord, CharacterBeyondTheBasicPlaneTakesASurrogatePair) {
  std::wstring text;
  // The string is two units where wchar_t has 16 bits and one where it has 32; both must build the
  // same bytes.
  if constexpr (sizeof(wchar_t) == 2) {
    text = {static_cast<wchar_t>(0xD83D), static_cast<wchar_t>(0xDE00)};
  } else {
    text = {static_cast<wchar_t>(0x1F600)};
  }
  Bytes record;
  ASSERT_EQ(BuildSerialRecord(text, record), SerialRecordStatus::Ok);
  // 0x1F600 less 0x10000 is 0xF600: its upper bits 0x3D give D83D and its low ten bits 0x200 give
  // DE00, each stored low byte first.
  EXPECT_EQ(record, (Bytes{6, 0x3D, 0xD8, 0x00, 0xDE, 0, 0}));

  if constexpr (sizeof(wchar_t) == 4) {
    // No UTF-16 form: refused, nothing built.
    EXPECT_EQ(BuildSerialRecord(std::wstring(1, static_cast<wchar_t>(0x110000)), record),
              SerialRecordStatus::InvalidCharacter);
    EXPECT_TRUE(record.empty());
  }
}

TEST(SerialRecord, SixtyThreeCharactersFitSixtyFourAreRefused) {
  Bytes record;
  ASSERT_EQ(BuildSerialRecord(std::wstring(63, L'S'), record), SerialRecordStatus::Ok);
  ASSERT_EQ(record.size(), 1u + 128u);
  EXPECT_EQ(record[0], 128);
  EXPECT_EQ(DecodeSerialRecord(record), std::wstring(63, L'S'));

  // Old bytes go in first, so the empty check proves that a refusal clears the vector.
  record = {1, 2, 3};
  EXPECT_EQ(BuildSerialRecord(std::wstring(64, L'S'), record), SerialRecordStatus::TextTooLong);
  EXPECT_TRUE(record.empty());
  // 259 characters would need 520 bytes, 0x208, which cut to one byte would pass for a length of
  // 8.
  EXPECT_EQ(BuildSerialRecord(std::wstring(259, L'S'), record), SerialRecordStatus::TextTooLong);
  EXPECT_TRUE(record.empty());
  EXPECT_THAT(SerialRecordStatusText(SerialRecordStatus::TextTooLong), testing::HasSubstr(L"63"));
}

TEST(SerialRecord, EmptyTextIsJustTheNul) {
  Bytes record;
  ASSERT_EQ(BuildSerialRecord(L"", record), SerialRecordStatus::Ok);
  EXPECT_EQ(record, (Bytes{2, 0, 0}));
}

TEST(SerialRecord, DecodingFollowsTheLengthByte) {
  struct Case {
    const char* name;
    Bytes record;
    std::wstring text;
  };
  const Case cases[] = {
      {"erased flash", {0xFF, 'A', 0, 0, 0}, L""},
      {"zero length byte", {0x00, 'A', 0, 0, 0}, L""},
      {"nothing read", {}, L""},
      {"0x00 and 0xFF inside are dropped", {6, 'A', 0xFF, 0, 'B', 0, 0}, L"AB"},
      {"bytes after the length are not read", {2, 'A', 0, 'B', 0}, L"A"},
      {"shorter buffer than the length", {10, 'A', 0, 'B'}, L"AB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(DecodeSerialRecord(c.record), c.text);
  }
}

TEST(SerialRecord, LengthByteAboveTheRecordSizeIsBounded) {
  EXPECT_EQ(SerialRecordReadLength(0x00), 0u);
  EXPECT_EQ(SerialRecordReadLength(0xFF), 0u);
  EXPECT_EQ(SerialRecordReadLength(0x12), 0x12u);
  EXPECT_EQ(SerialRecordReadLength(128), 128u);
  EXPECT_EQ(SerialRecordReadLength(0xFE), 128u);

  // 0xFE bytes follow in flash; only the first 128 belong to the record.
  Bytes record(1 + 0xFE, 'x');
  record[0] = 0xFE;
  // Index 129 is the first byte past the length byte and its 128 data bytes, so a 'y' in the
  // result would mean reading one too far.
  record[129] = 'y';
  EXPECT_EQ(DecodeSerialRecord(record), std::wstring(128, L'x'));
}

}  // namespace
}  // namespace vk::station
