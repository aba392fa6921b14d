#include "station/serial_arith.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vk::station {
namespace {

TEST(CasePattern, FlagsFollowTheNearestLetterOrDigitToTheRight) {
  struct Case {
    const wchar_t* text;
    CasePatternBits pattern;
  };
  const Case cases[] = {
      {L"00Z9", 2},
      {L"Ab-3", 8},
      {L"x-Z", 3},  // the '-' takes the case of the Z
      {L"", 0},
      {L"-", 0},  // nothing to the right: the flag starts at 0
      {L"ABC", 7},
      // Position 32 shares bit 0 with position 0: its flag is OR-ed in.
      {L"A00000000000000000000000000000000", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(CasePattern(c.text), c.pattern);
  }
}

TEST(ParseSerialValue, ReadsEachBase) {
  struct Case {
    const wchar_t* text;
    int base;
    std::int64_t value;
    CasePatternBits pattern;
  };
  const Case cases[] = {
      {L"1v", 32, 63, 0},
      {L"1V", 32, 63, 1},
      {L"zz", 31, 1120, 0},  // digits above the base are read
      {L"1w", 32, 64, 0},    // 'w' reads as 32
      {L"1-", 32, 32, 0},    // a non-digit adds 0 but keeps its position
      {L"0x1F", 16, 31, 1},
      {L" -10", 16, -16, 0},
      {L"ffffffff", 16, 0x7FFFFFFF, 0},  // clamped
      {L"-ffffffff", 16, -0x80000000LL, 0},
      {L"7fffffff", 16, 0x7FFFFFFF, 0},
      {L"12g4", 16, 0x12, 0},  // stops at the first non-hex character
      {L"zz", 16, 0, 0},
      {L"0x", 16, 0, 0},
      {L"0xg", 16, 0, 0},
      {L"10", 8, 0, 0},  // not a serial base
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << " " << testing::PrintToString(std::wstring(c.text)));
    CasePatternBits pattern = 0;
    EXPECT_EQ(ParseSerialValue(c.text, c.base, pattern), c.value);
    EXPECT_EQ(pattern, c.pattern);
  }
}

TEST(ParseSerialValue, EmptyTextLeavesThePatternAsTheCallerHadIt) {
  CasePatternBits pattern = 0x55;
  EXPECT_EQ(ParseSerialValue(L"", 32, pattern), 0);
  EXPECT_EQ(pattern, 0x55u);
  EXPECT_EQ(ParseSerialValue(L"", 16, pattern), 0);
  EXPECT_EQ(pattern, 0x55u);
}

TEST(ParseSerialValue, LongBase32TextWrapsInSixtyFourBits) {
  // 1 followed by 13 zeros is 32^13 = 2^65, which is 0 modulo 2^64.
  CasePatternBits pattern = 0;
  EXPECT_EQ(ParseSerialValue(L"10000000000000", 32, pattern), 0);
  EXPECT_EQ(ExactSerialValue(L"10000000000000", 32), std::nullopt);
}

TEST(ExactSerialValue, TellsWhenTheReadingLosesTheNumber) {
  struct Case {
    const wchar_t* text;
    int base;
    std::optional<std::int64_t> value;
  };
  const Case cases[] = {
      {L"80000000", 16, 0x80000000LL},  // ParseSerialValue clamps this one
      {L"ffffffff", 16, 0xFFFFFFFFLL},
      {L" -10", 16, -16},
      {L"0x1F", 16, 31},
      {L"7fffffffffffffff", 16, 0x7FFFFFFFFFFFFFFFLL},
      {L"80000000000000000", 16, std::nullopt},
      {L"2000000", 32, 0x80000000LL},  // 2 x 32^6
      {L"000000000000000000001v", 32, 63},  // leading zeros beyond 64 bits are harmless
      {L"", 32, 0},
      {L"1", 10, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << " " << testing::PrintToString(std::wstring(c.text)));
    EXPECT_EQ(ExactSerialValue(c.text, c.base), c.value);
  }
}

TEST(FormatSerialValue, WritesEachBase) {
  struct Case {
    std::int32_t value;
    int base;
    CasePatternBits pattern;
    const wchar_t* text;
  };
  const Case cases[] = {
      {63, 32, 0, L"1v"},
      {63, 32, 1, L"1V"},
      {0, 32, 0, L""},
      {-5, 31, 0, L""},
      {0, 16, 0, L"0"},
      {-1, 16, 0, L"ffffffff"},
      {0x7FFFFFFF, 16, 0xFFFFFFFF, L"7fffffff"},  // base 16 ignores the pattern
      {static_cast<std::int32_t>(0x80000000u), 16, 0, L"80000000"},
      {1130, 32, 2, L"13a"},  // bit 0 is clear, so the letter at position 0 is lower case
      {1130, 32, 1, L"13A"},
      {30, 31, 0, L"u"},
      {31, 31, 0, L"10"},
      {10, 10, 0, L""},  // not a serial base
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.value << " base " << c.base << " pattern " << c.pattern);
    EXPECT_EQ(FormatSerialValue(c.value, c.base, c.pattern), c.text);
  }
}

TEST(FindIgnoredChar, FindsTheRightmostForbiddenCharacter) {
  struct Case {
    const wchar_t* text;
    const wchar_t* ignore;
    std::optional<std::size_t> pos;
  };
  const Case cases[] = {
      {L"1b", L"b", 0},
      {L"1b", L"B", std::nullopt},  // case-sensitive
      {L"b10", L"b", 2},
      {L"bab", L"ab", 0},
      {L"", L"b", std::nullopt},
      {L"1b", L"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(c.text)) << " / "
                                    << testing::PrintToString(std::wstring(c.ignore)));
    EXPECT_EQ(FindIgnoredChar(c.text, c.ignore), c.pos);
  }
}

TEST(SkipIgnoredChars, StepsPastForbiddenTexts) {
  struct Case {
    const wchar_t* text;
    const wchar_t* ignore;
    int base;
    std::optional<std::wstring> result;
  };
  const Case cases[] = {
      {L"1b", L"b", 16, L"1c"},
      {L"bb", L"b", 16, L"cc"},  // bb -> bc -> cc
      {L"1b", L"B", 16, L"1b"},  // nothing found: unchanged
      {L"f0", L"f0", 16, L"111"},
      {L"1b", L"", 16, L"1b"},
      {L"a", L"a", 32, L"b"},
      {L"A", L"A", 32, L"B"},      // the case pattern of the replaced text is kept
      {L"Av", L"v", 32, L"B0"},    // the carry keeps the upper case of the A
      {L"9", L"9", 32, L"a"},      // a digit position gives lower case letters
      {L"u", L"u", 31, L"10"},
      // Crossing into the top half of base 16 is a real step up.
      {L"7fffffff", L"f", 16, L"80000000"},
      // A text above 7fffffff reads back clamped: 80000000 would come again.
      {L"80000000", L"0", 16, std::nullopt},
      {L"ffffffff", L"f", 16, std::nullopt},
      // Every digit of the base forbidden: the bound ends the search.
      {L"1", L"0123456789abcdef", 16, std::nullopt},
      {L"1", L"0123456789abcdefghijklmnopqrstu", 31, std::nullopt},
      // The step would leave the positive 32-bit range and format empty.
      {L"1vvvvvv", L"v", 32, std::nullopt},
      // A base-32 text above the 32-bit range: its low bits are no step up.
      {L"4000001", L"1", 32, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << " " << testing::PrintToString(std::wstring(c.text))
                                    << " / " << testing::PrintToString(std::wstring(c.ignore)));
    EXPECT_EQ(SkipIgnoredChars(c.text, c.ignore, c.base), c.result);
  }
}

TEST(SkipIgnoredChars, TheBoundLeavesEveryReachableTextReachable) {
  // Only 'f' allowed: each position runs through all its digits in turn.
  EXPECT_EQ(SkipIgnoredChars(L"100", L"0123456789abcde", 16), std::wstring(L"fff"));
  EXPECT_EQ(SkipIgnoredChars(L"1000000", L"0123456789abcde", 16), std::wstring(L"fffffff"));
  // Only 'v' allowed in base 32, six positions: the largest such search.
  EXPECT_EQ(SkipIgnoredChars(L"1", L"0123456789abcdefghijklmnopqrstu", 32),
            std::wstring(L"v"));
  EXPECT_EQ(SkipIgnoredChars(L"100000", L"0123456789abcdefghijklmnopqrstu", 32),
            std::wstring(L"vvvvvv"));
  // The eighth hex position would have to pass 8fffffff, which reads back clamped.
  EXPECT_EQ(SkipIgnoredChars(L"10000000", L"0123456789abcde", 16), std::nullopt);
}

TEST(PadWithZeros, PutsZerosInFront) {
  struct Case {
    const wchar_t* text;
    int count;
    const wchar_t* result;
  };
  const Case cases[] = {
      {L"7", 3, L"0007"},
      {L"7", 0, L"7"},
      {L"7", -1, L"7"},
      {L"", 2, L"00"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << testing::PrintToString(std::wstring(c.text)) << " " << c.count);
    EXPECT_EQ(PadWithZeros(c.text, c.count), c.result);
  }
}

}  // namespace
}  // namespace vk::station
