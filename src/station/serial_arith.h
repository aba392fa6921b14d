// Arithmetic on the running part of a serial number, written as text in
// base 16, 31 or 32. Pure functions: no state, no device, no files.
//
// Positions in a text are counted from the right: the last character has
// position 0.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

namespace vk::station {

// Bit (i mod 32) is set when the character at position i is upper case; see
// CasePattern() for how characters other than letters are counted.
using CasePatternBits = std::uint32_t;

// The case pattern of a text, built from the right with a running flag that
// starts at 0: a lower-case letter or a digit sets it to 0, an upper-case
// letter to 1, any other character keeps it. The flag after each character is
// OR-ed into bit (position mod 32).
CasePatternBits CasePattern(const std::wstring& text);

// Digit value of a character: '0'-'9' are 0-9, letters 10-35 in either case,
// anything else -1.
int SerialDigitValue(wchar_t c);

// Reads a text as a value in base B (16, 31 or 32; any other base yields 0).
// Base 16 follows wcstol with base 16 and clamps to the signed 32-bit range;
// base 31 and 32 sum digit x B^position in 64-bit wrap-around arithmetic, a
// non-digit counting as 0 and digits of B or more accepted. For a non-empty
// text the case pattern is OR-ed into `pattern`; for an empty text the value
// is 0 and `pattern` is left as it was. Callers use the low 32 bits.
std::int64_t ParseSerialValue(const std::wstring& text, int base, CasePatternBits& pattern);

// The number a text really stands for in base B, without the clamping or the
// 64-bit wrap-around of ParseSerialValue; nullopt when it does not fit in a
// signed 64-bit integer or the base is not 16, 31 or 32. Used to tell whether
// ParseSerialValue has lost information.
std::optional<std::int64_t> ExactSerialValue(const std::wstring& text, int base);

// Writes a value in base B. Base 16: the low 32 bits as unsigned lower-case
// hex without leading zeros ("0" for 0). Base 31/32: empty for 0 or a negative
// value, otherwise the digits with letters in upper case where the pattern bit
// of their position is set. Other bases: empty.
std::wstring FormatSerialValue(std::int32_t value, int base, CasePatternBits pattern);

// Position of the rightmost character of `text` that occurs in `ignore`
// (case-sensitive); nullopt when there is none or either text is empty.
std::optional<std::size_t> FindIgnoredChar(const std::wstring& text, const std::wstring& ignore);

// The most steps SkipIgnoredChars takes in base B before it gives up. After
// the first step the text is in canonical form, and from then on the rightmost
// forbidden position never moves right (the digits to its right are kept).
// At one position the digit runs through all B values within 2 x B steps (a
// letter's case can fall from upper to lower once, never back), so more steps
// there mean every digit is forbidden at that position. A 32-bit value has at
// most 8 digit positions in these bases.
int MaxSkipSteps(int base);

// Steps the text's value past every text that holds a character of `ignore`:
// while a forbidden character is found at position p, add B^p (raising that
// digit by one with carry) and format again, keeping the case pattern of the
// text being replaced. Returns the first acceptable text, or nullopt when none
// can be reached: the value the next text stands for would not be greater
// than the value of the text it replaces (wrap-around, a base-16 text above
// 7fffffff that reads back clamped, a base-31/32 value that would format
// empty), or MaxSkipSteps(B) steps have passed.
std::optional<std::wstring> SkipIgnoredChars(const std::wstring& text, const std::wstring& ignore,
                                             int base);

// `count` '0' characters followed by the text; the text itself when count <= 0.
std::wstring PadWithZeros(const std::wstring& text, int count);

}  // namespace vk::station
