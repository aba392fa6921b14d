/*
 * Converts the running part of a serial number between text and value and steps it past texts
 * holding forbidden characters. SkipIgnoredChars ties the pieces together: it finds the rightmost
 * forbidden character, takes the text's exact value as a yardstick, parses the text again for its
 * low 32 bits and its letter case, adds one unit at that position and formats the sum as the next
 * candidate. Two readers exist because one clamps or wraps while the other refuses what does not
 * fit, and comparing them exposes lost information. Nothing is kept between calls.
 */
#include "station/serial_arith.h"
#include "platform/os/text.h"

#include <algorithm>
#include <limits>

namespace vk::station {
namespace {

bool IsBase(int base) { return base == 16 || base == 31 || base == 32; }

bool IsLower(wchar_t c) { return c >= L'a' && c <= L'z'; }
bool IsUpper(wchar_t c) { return c >= L'A' && c <= L'Z'; }
bool IsDigit(wchar_t c) { return c >= L'0' && c <= L'9'; }


// wcstol(text, base 16) without its range limit: the magnitude saturates just
// above what a signed 64-bit integer holds, which is far beyond every range
// the callers test against.
std::int64_t ReadHexLikeWcstol(const std::wstring& text, bool& saturated) {
  constexpr std::uint64_t kCap = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  saturated = false;
  std::size_t i = 0;
  while (i < text.size() && vk::os::IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  // The prefix counts only when a hex digit follows it; otherwise the '0'
  // alone is the number, which is 0 either way.
  if (i + 2 < text.size() && text[i] == L'0' && (text[i + 1] == L'x' || text[i + 1] == L'X')) {
    // SerialDigitValue also accepts g to z, so the range test is needed here and in the loop
    // below.
    int d = SerialDigitValue(text[i + 2]);
    if (d >= 0 && d < 16) i += 2;
  }
  std::uint64_t magnitude = 0;
  for (; i < text.size(); ++i) {
    int d = SerialDigitValue(text[i]);
    // Reading stops at the first character that is no hex digit, so "12G4" yields 0x12, which is
    // 18.
    if (d < 0 || d >= 16) break;
    // Tested by division before multiplying, so the product cannot overflow. Once the magnitude
    // sits at the cap, each further digit lands in this branch again and the value stays there.
    if (magnitude > (kCap - static_cast<std::uint64_t>(d)) / 16) {
      magnitude = kCap;
      saturated = true;
    } else {
      magnitude = magnitude * 16 + static_cast<std::uint64_t>(d);
    }
  }
  std::int64_t value = static_cast<std::int64_t>(magnitude);
  // The cap is the largest signed 64-bit value, so negating it still fits.
  return negative ? -value : value;
}

}  // namespace

int SerialDigitValue(wchar_t c) {
  if (IsDigit(c)) return static_cast<int>(c - L'0');
  if (IsLower(c)) return static_cast<int>(c - L'a') + 10;
  if (IsUpper(c)) return static_cast<int>(c - L'A') + 10;
  return -1;
}

CasePatternBits CasePattern(const std::wstring& text) {
  CasePatternBits pattern = 0;
  std::uint32_t flag = 0;
  const std::size_t n = text.size();
  for (std::size_t pos = 0; pos < n; ++pos) {
    wchar_t c = text[n - 1 - pos];
    // A digit clears the flag, so a digit that a later step turns into a letter comes out in lower
    // case.
    if (IsLower(c) || IsDigit(c)) {
      flag = 0;
    } else if (IsUpper(c)) {
      flag = 1;
    }
    pattern |= flag << (pos % 32);
  }
  return pattern;
}

std::int64_t ParseSerialValue(const std::wstring& text, int base, CasePatternBits& pattern) {
  if (text.empty()) return 0;
  if (!IsBase(base)) return 0;
  // OR-ed, not assigned: a caller that wants the case of this text alone must pass a pattern of 0.
  pattern |= CasePattern(text);
  if (base == 16) {
    bool saturated = false;
    std::int64_t v = ReadHexLikeWcstol(text, saturated);
    // "ffffffff" comes back as 2147483647, not as 4294967295 or -1.
    return std::clamp<std::int64_t>(v, std::numeric_limits<std::int32_t>::min(),
                                    std::numeric_limits<std::int32_t>::max());
  }
  // Unsigned arithmetic: long texts wrap around instead of overflowing.
  std::uint64_t sum = 0;
  std::uint64_t weight = 1;
  const std::size_t n = text.size();
  for (std::size_t pos = 0; pos < n; ++pos) {
    int d = SerialDigitValue(text[n - 1 - pos]);
    // A non-digit adds nothing but still takes up its position: "1-2" in base 31 is 2 + 0 + 961 =
    // 963.
    if (d > 0) sum += static_cast<std::uint64_t>(d) * weight;
    weight *= static_cast<std::uint64_t>(base);
  }
  return static_cast<std::int64_t>(sum);
}

std::optional<std::int64_t> ExactSerialValue(const std::wstring& text, int base) {
  if (!IsBase(base)) return std::nullopt;
  if (text.empty()) return 0;
  if (base == 16) {
    bool saturated = false;
    std::int64_t v = ReadHexLikeWcstol(text, saturated);
    if (saturated) return std::nullopt;
    return v;
  }
  constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
  std::int64_t sum = 0;
  std::int64_t weight = 1;
  bool weightOverflow = false;  // B^pos no longer fits; only zeros may follow
  const std::size_t n = text.size();
  for (std::size_t pos = 0; pos < n; ++pos) {
    int d = SerialDigitValue(text[n - 1 - pos]);
    if (d > 0) {
      // Equivalent to sum + d * weight > kMax, arranged so that the test itself cannot overflow.
      if (weightOverflow || weight > (kMax - sum) / d) return std::nullopt;
      sum += d * weight;
    }
    if (!weightOverflow) {
      // In base 32 the weight 32^12 = 2^60 still fits and the next does not, so from position 13
      // on a nonzero digit makes the result nullopt.
      if (weight > kMax / base) {
        weightOverflow = true;
      } else {
        weight *= base;
      }
    }
  }
  return sum;
}

std::wstring FormatSerialValue(std::int32_t value, int base, CasePatternBits pattern) {
  if (base == 16) {
    std::uint32_t u = static_cast<std::uint32_t>(value);
    std::wstring digits;
    // Runs at least once so that 0 gives "0". The value is taken as unsigned, so -1 gives
    // "ffffffff".
    do {
      std::uint32_t d = u % 16;
      digits.push_back(d <= 9 ? static_cast<wchar_t>(L'0' + d) : static_cast<wchar_t>(L'a' + d - 10));
      u /= 16;
    } while (u != 0);
    std::reverse(digits.begin(), digits.end());
    return digits;
  }
  if (!IsBase(base) || value <= 0) return {};
  std::wstring digits;
  std::size_t pos = 0;
  for (std::int32_t v = value; v != 0; v /= base, ++pos) {
    int d = v % base;
    if (d <= 9) {
      digits.push_back(static_cast<wchar_t>(L'0' + d));
    } else {
      // The bit belongs to the position, not to the letter: 1000 in base 32 is 31 x 32 + 8,
      // written "V8" when bit 1 is set and "v8" otherwise.
      bool upper = ((pattern >> (pos % 32)) & 1u) != 0;
      digits.push_back(static_cast<wchar_t>((upper ? L'A' : L'a') + d - 10));
    }
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

std::optional<std::size_t> FindIgnoredChar(const std::wstring& text, const std::wstring& ignore) {
  if (text.empty() || ignore.empty()) return std::nullopt;
  const std::size_t n = text.size();
  for (std::size_t pos = 0; pos < n; ++pos) {
    if (ignore.find(text[n - 1 - pos]) != std::wstring::npos) return pos;
  }
  return std::nullopt;
}

int MaxSkipSteps(int base) {
  constexpr int kMaxDigitPositions = 8;
  // One step to bring an arbitrary text into canonical form, then at most
  // 2 x B steps per position.
  return 1 + kMaxDigitPositions * 2 * base;
}

std::optional<std::wstring> SkipIgnoredChars(const std::wstring& text, const std::wstring& ignore,
                                             int base) {
  std::wstring current = text;
  const int maxSteps = MaxSkipSteps(base);
  for (int step = 0;; ++step) {
    std::optional<std::size_t> pos = FindIgnoredChar(current, ignore);
    // A text without forbidden characters is returned untouched, leading zeros included, and
    // whatever the base.
    if (!pos) return current;
    if (step >= maxSteps || !IsBase(base)) return std::nullopt;

    // The value the current text really stands for; the step must go past it.
    std::optional<std::int64_t> before = ExactSerialValue(current, base);
    if (!before) return std::nullopt;

    // Starts at 0 in each round, so the case comes only from the text being replaced.
    CasePatternBits pattern = 0;
    std::uint32_t low = static_cast<std::uint32_t>(ParseSerialValue(current, base, pattern));
    std::uint32_t power = 1;
    for (std::size_t i = 0; i < *pos; ++i) power *= static_cast<std::uint32_t>(base);
    // With "I" ignored in base 32, "I5" is 581; adding 32 for position 1 gives 613, which is "J5".
    // The addition is unsigned so that a carry out of 32 bits wraps instead of overflowing.
    std::int32_t next = static_cast<std::int32_t>(low + power);

    // What the next text will stand for: base 16 writes the unsigned 32 bits,
    // base 31/32 only positive values (others format empty).
    std::int64_t after = base == 16 ? static_cast<std::int64_t>(static_cast<std::uint32_t>(next))
                                    : static_cast<std::int64_t>(next);
    // Base 16 with "f" ignored: "ffffffff" stands for 4294967295 but parses clamped, so the next
    // value would be 2147483648, a step backwards.
    if (after <= *before) return std::nullopt;

    // Formatting drops leading zeros, so the result can be shorter than the input.
    current = FormatSerialValue(next, base, pattern);
  }
}

std::wstring PadWithZeros(const std::wstring& text, int count) {
  // Without this guard a negative count would convert to an enormous length.
  if (count <= 0) return text;
  return std::wstring(static_cast<std::size_t>(count), L'0') + text;
}

}  // namespace vk::station
