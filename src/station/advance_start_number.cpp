#include "station/advance_start_number.h"

#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "app/burn_config.h"
#include "app/settings_store.h"
#include "platform/os/os.h"
#include "platform/os/text.h"
#include "station/serial_arith.h"

namespace vk::station {
namespace {

// Held as 64-bit values so that adding two 32-bit numbers, or one to the limit, cannot overflow
// before the comparison.
constexpr std::int64_t kInt32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();


// The C library's text-to-integer rule (leading white space, an optional
// sign, digits up to the first other character, 0 when there are none),
// without the clamp: nullopt when the number leaves the signed 32-bit range,
// where the library would clamp it.
std::optional<std::int64_t> ReadDecimal(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && vk::os::IsCSpace(text[i])) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    negative = text[i] == L'-';
    ++i;
  }
  std::int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= L'0' && text[i] <= L'9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - L'0');
    // Allows 2147483648, one above the positive limit, because "-2147483648" is valid; without the
    // sign it is turned down by the range test below. Stopping here also keeps a long run of
    // digits from overflowing the 64-bit value.
    if (magnitude > kInt32Max + 1) return std::nullopt;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value < kInt32Min || value > kInt32Max) return std::nullopt;
  return value;
}

// Changes only the letters A to Z, independent of the locale; digits, signs and other characters
// stay as they are.
std::wstring ToCase(std::wstring text, bool upper) {
  for (auto& c : text) {
    if (upper && c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    if (!upper && c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

// Builds the failed result and sends the debug line in one place. NewStartNumber stays empty, and
// `s` is the old number, quoted only for the message.
AdvanceResult Fail(AdvanceFailure failure, const std::wstring& reason, const std::wstring& s) {
  AdvanceResult r;
  r.Status = AdvanceStatus::Failed;
  r.Failure = failure;
  r.Reason = reason;
  os::DebugOutput(L"AdvanceStartNumber: " + reason + L"; \"StartNumber\" stays \"" + s +
                  L"\" in the INI file\n");
  return r;
}

}  // namespace

AdvanceResult NextStartNumber(const StartNumberSettings& settings, const vk::app::StartNumberValues& values) {
  const std::wstring& s = values.StartNumber;
  const std::int64_t rolling = values.RollingCode;
  std::wstring t;
  if (values.HexConvert == 10) {
    std::optional<std::int64_t> value = ReadDecimal(s);
    if (!value) {
      return Fail(AdvanceFailure::StartNumberOutOfRange,
                  L"decimal StartNumber \"" + s + L"\" is outside the signed 32-bit range", s);
    }
    std::int64_t sum = *value + rolling;
    if (sum < kInt32Min || sum > kInt32Max) {
      return Fail(AdvanceFailure::ResultOutOfRange,
                  L"decimal StartNumber \"" + s + L"\" plus RollingCode " +
                      std::to_wstring(rolling) + L" leaves the signed 32-bit range",
                  s);
    }
    t = std::to_wstring(sum);
  } else {
    const int base = values.HexConvert == 32 ? 32 : values.HexConvert == 31 ? 31 : 16;
    const std::wstring baseText = std::to_wstring(base);
    std::optional<std::int64_t> exact = ExactSerialValue(s, base);
    if (!exact || *exact < kInt32Min || *exact > kInt32Max) {
      return Fail(AdvanceFailure::StartNumberOutOfRange,
                  L"base-" + baseText + L" StartNumber \"" + s +
                      L"\" is outside the signed 32-bit range and cannot be advanced",
                  s);
    }
    CasePatternBits pattern = 0;
    const std::int64_t value =
        static_cast<std::int32_t>(static_cast<std::uint32_t>(ParseSerialValue(s, base, pattern)));
    const std::int64_t sum = value + rolling;
    // 0 formats as the empty text in base 31 and 32; the zeros put in front
    // below make it read back as 0, so only a negative sum wraps.
    const std::int64_t high = base == 16 ? std::int64_t{0xFFFFFFFF} : kInt32Max;
    if (sum < 0 || sum > high) {
      return Fail(AdvanceFailure::ResultOutOfRange,
                  L"base-" + baseText + L" StartNumber \"" + s + L"\" plus RollingCode " +
                      std::to_wstring(rolling) + L" cannot be written in base " + baseText +
                      L" without wrapping",
                  s);
    }
    t = FormatSerialValue(static_cast<std::int32_t>(static_cast<std::uint32_t>(sum)), base, pattern);
    if (!settings.HexCharIgnore.empty()) {
      std::optional<std::wstring> skipped = SkipIgnoredChars(t, settings.HexCharIgnore, base);
      if (!skipped) {
        return Fail(AdvanceFailure::NoAcceptableText,
                    L"no base-" + baseText + L" StartNumber after \"" + t +
                        L"\" is free of the characters \"" + settings.HexCharIgnore + L"\"",
                    s);
      }
      t = *skipped;
    }
  }

  if (t.size() < s.size()) {
    const int count = static_cast<int>(s.size() - t.size());
    // Zeros go after a minus sign, so that the text reads back as the same number.
    if (!t.empty() && t[0] == L'-') {
      t = L"-" + PadWithZeros(t.substr(1), count);
    } else {
      t = PadWithZeros(t, count);
    }
  }
  AdvanceResult r;
  r.Status = AdvanceStatus::Written;
  r.NewStartNumber = ToCase(t, settings.HexUppercase);
  return r;
}

namespace {

// Writes the new number; on failure the result says why, in words.
AdvanceResult WriteStartNumber(const vk::app::SettingsStore& store, AdvanceResult r) {
  std::wstring reason;
  if (!store.WriteStartNumber(r.NewStartNumber, reason)) {
    AdvanceResult failed =
        Fail(AdvanceFailure::WriteFailed, reason + L" with StartNumber \"" + r.NewStartNumber + L"\"", r.Read.StartNumber);
    failed.Read = r.Read;
    return failed;
  }
  return r;
}

}  // namespace

AdvanceResult AdvanceStartNumber(const StartNumberSettings& settings) {
  if (!settings.SerialNumberBurn) return {};
  const vk::app::SettingsStore store(settings.IniPath);
  const vk::app::StartNumberValues read = store.ReadStartNumber();
  AdvanceResult r = NextStartNumber(settings, read);
  r.Read = read;
  if (r.Status != AdvanceStatus::Written) return r;
  return WriteStartNumber(store, r);
}

AdvanceResult AdvanceStartNumberPast(const StartNumberSettings& settings,
                                     const std::function<bool(const std::wstring&)>& taken) {
  if (!settings.SerialNumberBurn) return {};
  const vk::app::SettingsStore store(settings.IniPath);
  AdvanceResult r;
  r.Read = store.ReadStartNumber();
  r.Status = AdvanceStatus::Written;
  vk::app::StartNumberValues step = r.Read;
  for (int i = 0; i < MaxTakenSteps && taken(step.StartNumber); ++i) {
    AdvanceResult next = NextStartNumber(settings, step);
    next.Read = r.Read;
    if (next.Status != AdvanceStatus::Written) return next;
    // With "RollingCode" 0 the number never moves: the next job is refused.
    if (next.NewStartNumber == step.StartNumber) break;
    step.StartNumber = next.NewStartNumber;
  }
  r.NewStartNumber = step.StartNumber;
  if (step.StartNumber == r.Read.StartNumber) return r;  // nothing to write: the bytes stay
  return WriteStartNumber(store, r);
}

}  // namespace vk::station
