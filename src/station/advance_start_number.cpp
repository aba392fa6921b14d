#include "station/advance_start_number.h"

#include <functional>
#include <limits>
#include <optional>
#include <vector>

#include "app/burn_config.h"
#include "platform/os/os.h"
#include "platform/os/text.h"
#include "station/serial_arith.h"

namespace vk::station {
namespace {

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
    if (magnitude > kInt32Max + 1) return std::nullopt;
  }
  std::int64_t value = negative ? -magnitude : magnitude;
  if (value < kInt32Min || value > kInt32Max) return std::nullopt;
  return value;
}

std::wstring ToCase(std::wstring text, bool upper) {
  for (auto& c : text) {
    if (upper && c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
    if (!upper && c >= L'A' && c <= L'Z') c = static_cast<wchar_t>(c - L'A' + L'a');
  }
  return text;
}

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

void ReadStartNumberSettings(StartNumberSettings& settings) {
  const std::wstring& ini = settings.IniPath;
  settings.HexConvert = static_cast<std::int32_t>(os::GetProfileInt(vk::app::SectionName.data(), L"HexConvert", 10, ini));
  settings.RollingCode = static_cast<std::int32_t>(os::GetProfileInt(vk::app::SectionName.data(), L"RollingCode", 0, ini));
  std::wstring s;
  os::GetProfileString(vk::app::SectionName.data(), L"StartNumber", L"", s, ini);
  settings.StartNumber = s;
}

AdvanceResult NextStartNumber(const StartNumberSettings& settings) {
  const std::wstring& s = settings.StartNumber;
  const std::int64_t rolling = settings.RollingCode;
  std::wstring t;
  if (settings.HexConvert == 10) {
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
    const int base = settings.HexConvert == 32 ? 32 : settings.HexConvert == 31 ? 31 : 16;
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

bool StartNumberCanBeStored(const std::wstring& iniPath, std::wstring& reason) {
  std::wstring value;
  os::GetProfileString(vk::app::SectionName.data(), L"StartNumber", L"", value, iniPath);
  std::vector<std::uint8_t> before, probed;
  if (!os::ReadFileBytes(iniPath, before)) {
    reason = L"the INI file \"" + iniPath + L"\" cannot be read";
    return false;
  }
  // A probe that reads back as the same value, so that even a crash right
  // after this write leaves the number as it was: trailing blanks, or for the
  // empty value a pair of quotes (both are dropped on reading). A second
  // probe for a file that held the first already.
  const std::vector<std::wstring> probes =
      value.empty() ? std::vector<std::wstring>{L"\"\"", L"\"\" "} : std::vector<std::wstring>{value + L" ", value + L"  "};
  bool changed = false;
  for (const std::wstring& probe : probes) {
    if (!os::WriteProfileString(vk::app::SectionName.data(), L"StartNumber", probe, iniPath) ||
        !os::ReadFileBytes(iniPath, probed)) {
      break;
    }
    if (probed != before) {
      changed = true;
      break;
    }
  }
  if (!changed) {
    reason = os::DescribeFailedWrite(L"the INI file \"" + iniPath + L"\"");
    return false;
  }
  // The file's own bytes back, exactly: a write of the value alone could
  // leave the probe's blank (the writer skips a value equal to the one there).
  std::vector<std::uint8_t> back;
  if (!os::ReplaceFileContent(iniPath, before, os::LinkPolicy::Follow) || !os::ReadFileBytes(iniPath, back) || back != before) {
    reason = L"\"StartNumber\" could not be written back into the INI file \"" + iniPath + L"\"";
    return false;
  }
  return true;
}

namespace {

// Writes the new number; on failure the result says why, in words.
AdvanceResult WriteStartNumber(const StartNumberSettings& settings, const AdvanceResult& r) {
  if (!os::WriteProfileString(vk::app::SectionName.data(), L"StartNumber", r.NewStartNumber, settings.IniPath)) {
    return Fail(AdvanceFailure::WriteFailed,
                os::DescribeFailedWrite(L"the INI file \"" + settings.IniPath + L"\"") + L" with StartNumber \"" +
                    r.NewStartNumber + L"\"",
                settings.StartNumber);
  }
  return r;
}

}  // namespace

AdvanceResult AdvanceStartNumber(StartNumberSettings& settings) {
  if (!settings.SerialNumberBurn) return {};
  ReadStartNumberSettings(settings);
  AdvanceResult r = NextStartNumber(settings);
  if (r.Status != AdvanceStatus::Written) return r;
  return WriteStartNumber(settings, r);
}

AdvanceResult AdvanceStartNumberPast(StartNumberSettings& settings,
                                     const std::function<bool(const std::wstring&)>& taken) {
  if (!settings.SerialNumberBurn) return {};
  ReadStartNumberSettings(settings);
  AdvanceResult r;
  r.Status = AdvanceStatus::Written;
  StartNumberSettings step = settings;
  for (int i = 0; i < MaxTakenSteps && taken(step.StartNumber); ++i) {
    const AdvanceResult next = NextStartNumber(step);
    if (next.Status != AdvanceStatus::Written) return next;
    // With "RollingCode" 0 the number never moves: the next job is refused.
    if (next.NewStartNumber == step.StartNumber) break;
    step.StartNumber = next.NewStartNumber;
  }
  r.NewStartNumber = step.StartNumber;
  if (step.StartNumber == settings.StartNumber) return r;  // nothing to write: the bytes stay
  return WriteStartNumber(settings, r);
}

}  // namespace vk::station
