// The running part of the serial number: the arithmetic in every base, and
// AdvanceStartNumber on any INI text. A written "StartNumber" is the one
// reported, stands for a greater number when RollingCode is positive (no
// serial number twice) and its number part holds no ignored digit.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <string>

#include "fuzz_support.h"
#include "platform/os/os.h"
#include "station/advance_start_number.h"
#include "station/serial_arith.h"

namespace {

using namespace vk::station;

constexpr std::int64_t kInt32Max = std::numeric_limits<std::int32_t>::max();

// The number a base-10 text stands for as the C library reads it.
std::optional<std::int64_t> Decimal(const std::wstring& t) {
  std::size_t i = 0;
  while (i < t.size() && (t[i] == L' ' || (t[i] >= L'\t' && t[i] <= L'\r'))) ++i;
  bool negative = false;
  if (i < t.size() && (t[i] == L'+' || t[i] == L'-')) negative = t[i++] == L'-';
  std::int64_t v = 0;
  for (; i < t.size() && t[i] >= L'0' && t[i] <= L'9'; ++i) {
    v = v * 10 + (t[i] - L'0');
    if (v > (std::int64_t{1} << 40)) return std::nullopt;
  }
  return negative ? -v : v;
}

void CheckArithmetic(const std::wstring& text, const std::wstring& ignore, int base, std::int32_t value,
                     CasePatternBits pattern) {
  CasePatternBits p = 0;
  const std::int64_t parsed = ParseSerialValue(text, base, p);
  const auto exact = ExactSerialValue(text, base);
  if (exact && *exact >= 0 && *exact <= kInt32Max) {
    FUZZ_CHECK(static_cast<std::int32_t>(static_cast<std::uint32_t>(parsed)) == *exact);
  }
  // Every value the tool writes reads back as itself.
  if (value > 0 || (base == 16 && value == 0)) {
    const std::wstring formatted = FormatSerialValue(value, base, pattern);
    FUZZ_CHECK(!formatted.empty());
    FUZZ_CHECK(ExactSerialValue(formatted, base) == std::optional<std::int64_t>(value));
    CasePatternBits q = 0;
    FUZZ_CHECK(static_cast<std::int32_t>(static_cast<std::uint32_t>(ParseSerialValue(formatted, base, q))) == value);
  }
  const auto skipped = SkipIgnoredChars(text, ignore, base);
  if (skipped) {
    FUZZ_CHECK(ignore.empty() || skipped->find_first_of(ignore) == std::wstring::npos);
    const auto after = ExactSerialValue(*skipped, base);
    if (*skipped != text && exact && after) FUZZ_CHECK(*after > *exact);
  }
}

const std::wstring& ScratchIni() {
  static const std::wstring path = [] {
    const char* tmp = std::getenv("TMPDIR");
    const std::string p =
        std::string(tmp && *tmp ? tmp : "/tmp") + "/vk-fuzz-serial-" + std::to_string(getpid()) + ".ini";
    return std::wstring(p.begin(), p.end());
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vk::fuzz::Input in(data, size);
  const std::uint8_t flags = in.U8();
  const int bases[] = {16, 31, 32};
  const int base = bases[(flags >> 1) % 3];
  const std::wstring ignore = in.Text(4);
  const std::wstring text = in.Text(14);
  const std::int32_t value = static_cast<std::int32_t>(in.U32());
  const CasePatternBits pattern = in.U32();
  CheckArithmetic(text, ignore, base, value, pattern);

  // The rest is the INI file.
  const std::vector<std::uint8_t> ini = in.Rest();
  const std::wstring& path = ScratchIni();
  const std::string narrow(path.begin(), path.end());
  if (std::FILE* f = std::fopen(narrow.c_str(), "wb")) {
    if (!ini.empty()) std::fwrite(ini.data(), 1, ini.size(), f);
    std::fclose(f);
  }
  StartNumberSettings s;
  s.SerialNumberBurn = true;
  s.HexUppercase = (flags & 1) != 0;
  s.HexCharIgnore = ignore;
  s.IniPath = path;
  std::wstring before;
  vk::os::GetProfileString(L"QXUPDATE_MAIN", L"StartNumber", L"", before, path);
  const AdvanceResult r = AdvanceStartNumber(s);
  FUZZ_CHECK(r.Status == AdvanceStatus::Off || r.Read.StartNumber == before);
  if (r.Status == AdvanceStatus::Written) {
    std::wstring now;
    vk::os::GetProfileString(L"QXUPDATE_MAIN", L"StartNumber", L"", now, path);
    FUZZ_CHECK(now == r.NewStartNumber);
    if (r.Read.HexConvert == 10) {
      const auto was = Decimal(before);
      const auto is = Decimal(now);
      FUZZ_CHECK(was && is && *is == *was + r.Read.RollingCode);
    } else {
      const int b = r.Read.HexConvert == 32 ? 32 : r.Read.HexConvert == 31 ? 31 : 16;
      const auto was = ExactSerialValue(before, b);
      const auto is = ExactSerialValue(now, b);
      FUZZ_CHECK(was && is);
      if (r.Read.RollingCode > 0) FUZZ_CHECK(*is > *was);
      // The skip tests the text before the '0' padding and the case change
      // (both come after it): past the padding, no ignored digit or sign.
      const std::wstring core = now.substr(std::min(now.find_first_not_of(L'0'), now.size()));
      for (wchar_t c : core) {
        const bool letter = (c >= L'a' && c <= L'z') || (c >= L'A' && c <= L'Z');
        if (!letter) FUZZ_CHECK(ignore.find(c) == std::wstring::npos);
      }
    }
  } else {
    FUZZ_CHECK(r.Status == AdvanceStatus::Failed && !r.Reason.empty());
    std::wstring now;
    vk::os::GetProfileString(L"QXUPDATE_MAIN", L"StartNumber", L"", now, path);
    FUZZ_CHECK(now == before);
  }
  std::remove(narrow.c_str());
  return 0;
}
