#include "station/serial_ledger.h"

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <string_view>

#include "app/csv_append.h"
#include "platform/os/host_info.h"
#include "platform/os/os.h"

namespace vk::station {

namespace {

enum Column {
  TimeColumn,
  SerialColumn,
  PathColumn,
  VersionColumn,
  JobColumn,
  OutcomeColumn,
  // Added later at the end, so that lines written before still read.
  VersionAfterColumn,
  NoteColumn,
  ColumnCount
};
// Lines of the first layout end at the outcome.
constexpr std::size_t FirstColumnCount = OutcomeColumn + 1;

}  // namespace

std::wstring LedgerOutcomeText(LedgerOutcome outcome) {
  switch (outcome) {
    case LedgerOutcome::Pending:
      return L"pending";
    case LedgerOutcome::Written:
      return L"written";
    case LedgerOutcome::NotWritten:
      return L"not written";
    case LedgerOutcome::Unknown:
      return L"unknown";
  }
  return L"unknown";
}

const std::vector<std::wstring>& SerialLedgerHeader() {
  static const std::vector<std::wstring> header = {L"Time",    L"Serial number", L"Device path",
                                                   L"Firmware version", L"Job", L"Outcome",
                                                   L"Firmware version after", L"Note"};
  return header;
}

std::wstring SerialLedgerPath(const std::wstring& iniPath) {
  const vk::os::PathParts parts = vk::os::SplitPath(iniPath);
  return parts.Drive + parts.Dir + SerialLedgerFileName;
}

// Starts with one field, so an empty line gives one empty field. The line a,"b ""c"",d" gives two
// fields: a and b "c",d. A quote left open takes the rest of the line without an error.
std::vector<std::wstring> SplitCsvLine(const std::wstring& line) {
  std::vector<std::wstring> fields(1);
  bool quoted = false;
  for (std::size_t i = 0; i < line.size(); ++i) {
    const wchar_t c = line[i];
    if (quoted) {
      if (c == L'"' && i + 1 < line.size() && line[i + 1] == L'"') {
        fields.back() += L'"';
        ++i;
      } else if (c == L'"') {
        quoted = false;
      } else {
        fields.back() += c;
      }
    } else if (c == L'"') {
      quoted = true;
    } else if (c == L',') {
      fields.emplace_back();
    } else {
      fields.back() += c;
    }
  }
  return fields;
}

namespace {

// ---- reading the ledger ----

constexpr std::size_t MaxFields = ColumnCount;
// Longer than any line this tool writes (a serial number, a device path and
// a version of at most 260 characters each, in UTF-8).
constexpr std::size_t MaxLineBytes = 64 * 1024;
constexpr std::size_t ReadPieceBytes = 1 << 18;
constexpr char TimePattern[] = "0000-00-00T00:00:00Z";  // '0': a digit
constexpr std::size_t TimeChars = sizeof TimePattern - 1;
constexpr std::string_view HeaderNames[ColumnCount] = {"Time", "Serial number", "Device path", "Firmware version",
                                                       "Job", "Outcome", "Firmware version after", "Note"};
constexpr std::string_view JobNames[] = {"firmware", "serial number"};
constexpr std::string_view OutcomeNames[] = {"pending", "written", "not written", "unknown"};
constexpr LedgerOutcome Outcomes[] = {LedgerOutcome::Pending, LedgerOutcome::Written, LedgerOutcome::NotWritten,
                                      LedgerOutcome::Unknown};

// A field's text as it stands in the line: `escaped` when it holds doubled
// quotes, which only its unquoted form resolves.
struct Field {
  const char* Begin = nullptr;
  std::size_t Size = 0;
  bool Escaped = false;
  std::string_view Text() const { return {Begin, Size}; }
};

// How far a field's text is one this column allows.
enum class Fit { Whole, Prefix, Bad };

Fit FitOneOf(std::string_view text, const std::string_view* names, std::size_t count, std::size_t* which = nullptr) {
  for (std::size_t i = 0; i < count; ++i) {
    if (text == names[i]) {
      if (which) *which = i;
      return Fit::Whole;
    }
  }
  for (std::size_t i = 0; i < count; ++i) {
    if (text.size() < names[i].size() && names[i].substr(0, text.size()) == text) return Fit::Prefix;
  }
  return Fit::Bad;
}

static_assert(std::endian::native == std::endian::little, "the word scan takes byte 0 as the lowest");
constexpr std::uint64_t LowBits = 0x7F7F7F7F7F7F7F7Full;
constexpr std::uint64_t HighBits = 0x8080808080808080ull;
constexpr std::uint64_t Repeated(unsigned char c) { return 0x0101010101010101ull * c; }
// The high bit of each byte whose low seven bits are zero (no carry between
// bytes: the high bits of `v` are clear).
constexpr std::uint64_t ZeroLow7(std::uint64_t v) { return ~((v + LowBits) | v) & HighBits; }

// Of 16 bytes: bit k set in Commas when byte k is a comma, in Rare when it
// may be a quote, a NUL or above 0x7F (the byte table tells for sure).
struct BlockMarks {
  unsigned Commas = 0;
  unsigned Rare = 0;
  unsigned Ends = 0;  // line feeds
};
#if defined(__SSE2__)
typedef char Bytes16 __attribute__((vector_size(16)));
BlockMarks MarkBlock(const char* p) {
  Bytes16 x;
  std::memcpy(&x, p, 16);
  const Bytes16 none = {};
  const auto mask = [](Bytes16 v) { return static_cast<unsigned>(__builtin_ia32_pmovmskb128(v)); };
  BlockMarks marks;
  marks.Commas = mask(reinterpret_cast<Bytes16>(x == none + ','));
  marks.Rare = mask(x) | mask(reinterpret_cast<Bytes16>(x == none + '"')) | mask(reinterpret_cast<Bytes16>(x == none));
  marks.Ends = mask(reinterpret_cast<Bytes16>(x == none + '\n'));
  return marks;
}
#else
// Eight bytes a word; the high bit of each marked byte gathered into one bit.
unsigned GatherHighBits(std::uint64_t marks) {
  return static_cast<unsigned>(((marks >> 7) * 0x0102040810204080ull) >> 56);
}
BlockMarks MarkBlock(const char* p) {
  BlockMarks marks;
  for (unsigned half = 0; half < 2; ++half) {
    std::uint64_t word;
    std::memcpy(&word, p + 8 * half, 8);
    const std::uint64_t low = word & LowBits;
    const std::uint64_t comma = ZeroLow7(low ^ Repeated(',')) & ~word & HighBits;
    const std::uint64_t rare = (word & HighBits) | ZeroLow7(low) | ZeroLow7(low ^ Repeated('"'));
    const std::uint64_t end = ZeroLow7(low ^ Repeated('\n')) & ~word & HighBits;
    marks.Commas |= GatherHighBits(comma) << (8 * half);
    marks.Rare |= GatherHighBits(rare) << (8 * half);
    marks.Ends |= GatherHighBits(end) << (8 * half);
  }
  return marks;
}
#endif

// A whole time, as three words: XOR with the pattern leaves zero at each
// separator and 0 to 9 at each digit of a good time.
constexpr std::uint64_t PatternWord(std::size_t at, bool digitMask) {
  std::uint64_t word = 0;
  for (std::size_t k = 0; k < 8 && at + k < TimeChars; ++k) {
    const auto c = static_cast<unsigned char>(TimePattern[at + k]);
    word |= std::uint64_t{digitMask ? (c == '0' ? 0xFFu : 0u) : c} << (8 * k);
  }
  return word;
}
bool IsWholeTime(const char* text) {
  constexpr std::uint64_t Pattern[3] = {PatternWord(0, false), PatternWord(8, false), PatternWord(16, false)};
  constexpr std::uint64_t Digits[3] = {PatternWord(0, true), PatternWord(8, true), PatternWord(16, true)};
  constexpr std::uint64_t HighNibbles = 0xF0F0F0F0F0F0F0F0ull, LowNibbles = 0x0F0F0F0F0F0F0F0Full;
  std::uint64_t word[3] = {};
  std::memcpy(word, text, TimeChars);
  std::uint64_t bad = 0;
  for (std::size_t k = 0; k < 3; ++k) {
    const std::uint64_t v = word[k] ^ Pattern[k];
    // A digit's byte: high nibble clear, low nibble at most 9 (adding 6 stays below 16).
    bad |= (v & ~Digits[k]) | (((v & HighNibbles) | (((v & LowNibbles) + Repeated(6)) & HighNibbles)) & Digits[k]);
  }
  return bad == 0;
}

Fit FitTime(std::string_view text) {
  if (text.size() == TimeChars) return IsWholeTime(text.data()) ? Fit::Whole : Fit::Bad;
  if (text.size() > TimeChars) return Fit::Bad;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char want = TimePattern[i];
    if (want == '0' ? (text[i] < '0' || text[i] > '9') : text[i] != want) return Fit::Bad;
  }
  return text.size() == TimeChars ? Fit::Whole : Fit::Prefix;
}

enum class Utf8 { Valid, Cut, Invalid };

// Strict UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF);
// Cut when only the last character is incomplete.
Utf8 CheckUtf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    const unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t more;
    unsigned char low = 0x80, high = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      more = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      more = 2;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      more = 3;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return Utf8::Invalid;
    }
    for (std::size_t k = 1; k <= more; ++k) {
      if (i + k >= n) return Utf8::Cut;
      const unsigned char b = s[i + k];
      if (k == 1 ? (b < low || b > high) : (b < 0x80 || b > 0xBF)) return Utf8::Invalid;
    }
    i += more + 1;
  }
  return Utf8::Valid;
}

// Byte classes of the scan of one line.
enum : unsigned char { PlainByte = 0, CommaByte = 1, QuoteByte = 2, HighByte = 4, NulByte = 8 };

struct ByteClasses {
  unsigned char Of[256] = {};
  constexpr ByteClasses() {
    Of[static_cast<unsigned char>(',')] = CommaByte;
    Of[static_cast<unsigned char>('"')] = QuoteByte;
    Of[0] = NulByte;
    for (int b = 0x80; b < 0x100; ++b) Of[b] = HighByte;
  }
};
constexpr ByteClasses Classes;

// Reads the ledger line by line and keeps what it says about one serial
// number; stops at the first line this tool cannot have written.
class LedgerScan {
 public:
  explicit LedgerScan(const std::wstring& serial) : serial_(vk::os::ToUtf8(serial)) {}

  bool Feed(const char* data, std::size_t size) {
    std::size_t i = 0;
    if (!carry_.empty()) {
      const void* end = std::memchr(data, '\n', size);
      const std::size_t take = end ? static_cast<std::size_t>(static_cast<const char*>(end) - data) : size;
      if (carry_.size() + take > MaxLineBytes) return TooLong();
      carry_.append(data, take);
      if (!end) return true;
      const bool ok = CarriedLine();
      carry_.clear();
      if (!ok) return false;
      i = take + 1;
    }
    while (i < size) {
      std::size_t fast = 0;
      if (line_ != 0 && PlainLine(data + i, size - i, fast)) {
        if (damaged_) return false;
        i += fast + 1;
        continue;
      }
      const void* end = std::memchr(data + i, '\n', size - i);
      if (!end) {
        if (size - i > MaxLineBytes) return TooLong();
        carry_.assign(data + i, size - i);
        break;
      }
      const std::size_t length = static_cast<std::size_t>(static_cast<const char*>(end) - (data + i));
      if (length > MaxLineBytes) return TooLong();
      if (!Line(data + i, length, size - i)) return false;
      i += length + 1;
    }
    return true;
  }

  // The last line, when the file does not end with a line end.
  void Finish() {
    if (!carry_.empty() && !damaged_) CarriedLine();
    carry_.clear();
  }

  bool Damaged() const { return damaged_; }
  const LedgerDamage& Damage() const { return damage_; }

  LedgerState State() const {
    if (written_) return LedgerState::Written;
    if (unknown_ || pending_) return LedgerState::Unknown;
    return LedgerState::Free;
  }

 private:
  bool Fail(const std::wstring& reason) {
    damaged_ = true;
    damage_.Line = line_;
    damage_.Reason = reason;
    return false;
  }
  bool TooLong() {
    ++line_;
    return Fail(L"it is longer than any line of the ledger");
  }

  // Splits a line that holds quotes: a quoted field runs to its closing quote
  // (doubled quotes inside) and must end there; `cut` when the line ends inside one.
  bool SplitQuoted(const char* s, std::size_t n, bool& cut) {
    count_ = 0;
    std::size_t i = 0;
    for (;;) {
      if (count_ == MaxFields + 1) return Fail(L"it has more than " + std::to_wstring(MaxFields) + L" fields");
      Field& f = fields_[count_++];
      f = {};
      if (i < n && s[i] == '"') {
        f.Begin = s + ++i;
        for (;;) {
          const void* q = std::memchr(s + i, '"', n - i);
          if (!q) {
            f.Size = n - static_cast<std::size_t>(f.Begin - s);
            cut = true;
            return true;
          }
          const std::size_t at = static_cast<std::size_t>(static_cast<const char*>(q) - s);
          if (at + 1 < n && s[at + 1] == '"') {
            f.Escaped = true;
            i = at + 2;
            continue;
          }
          f.Size = at - static_cast<std::size_t>(f.Begin - s);
          i = at + 1;
          break;
        }
        if (i == n) return true;
        if (s[i] != ',') return Fail(L"a quoted field goes on after its closing quote");
        ++i;
        continue;
      }
      const void* comma = std::memchr(s + i, ',', n - i);
      const std::size_t end = comma ? static_cast<std::size_t>(static_cast<const char*>(comma) - s) : n;
      if (std::memchr(s + i, '"', end - i)) return Fail(L"a quote stands inside a field that is not quoted");
      f.Begin = s + i;
      f.Size = end - i;
      if (!comma) return true;
      i = end + 1;
    }
  }

  // The common line in one pass: its line end and commas found block by
  // block, no byte of another kind in it. False, with nothing done, for any
  // other line (or one whose end is not in reach): Line then reads it.
  bool PlainLine(const char* s, std::size_t readable, std::size_t& length) {
    std::size_t commas = 0;
    std::size_t at[MaxFields + 1];
    const std::size_t reach = readable < MaxLineBytes ? readable : MaxLineBytes;
    for (std::size_t i = 0; i + 16 <= reach; i += 16) {
      const BlockMarks marks = MarkBlock(s + i);
      const unsigned before = marks.Ends == 0 ? 0xFFFF : (marks.Ends & (0u - marks.Ends)) - 1;
      if ((marks.Rare & before) != 0) return false;
      for (unsigned m = marks.Commas & before; m != 0; m &= m - 1) {
        if (commas > MaxFields) return false;
        at[commas++] = i + static_cast<std::size_t>(std::countr_zero(m));
      }
      if (marks.Ends == 0) continue;
      length = i + static_cast<std::size_t>(std::countr_zero(marks.Ends));
      std::size_t n = length;
      while (n > 0 && s[n - 1] == '\r') --n;
      ++line_;
      count_ = commas + 1;
      std::size_t from = 0;
      for (std::size_t k = 0; k < count_; ++k) {
        const std::size_t to = k < commas ? at[k] : n;
        fields_[k] = {s + from, to - from, false};
        from = to + 1;
      }
      if (count_ > MaxFields) {
        Fail(L"it has " + std::to_wstring(count_) + L" fields, where a ledger line has " +
             std::to_wstring(FirstColumnCount) + L" to " + std::to_wstring(MaxFields));
        return true;
      }
      Entry(false);  // the header (line 1) always goes through Line
      return true;
    }
    return false;
  }

  // A line put together from two pieces, with room to read a block past its end.
  bool CarriedLine() {
    const std::size_t n = carry_.size();
    carry_.append(16, '\0');
    return Line(carry_.data(), n, carry_.size());
  }

  // One line of `n` bytes without its LF; `readable` bytes from `s` on may
  // be read (a block past the line's end is read whole when there is room).
  bool Line(const char* s, std::size_t n, std::size_t readable) {
    ++line_;
    if (line_ == 1 && n >= 3 && std::memcmp(s, "\xEF\xBB\xBF", 3) == 0) {
      s += 3;
      n -= 3;
      readable -= 3;
    }
    // CR of the line end (more than one where a cut line was ended after
    // its CR), and the zeros a power loss can leave in place of a line.
    bool cut = false;
    while (n > 0 && (s[n - 1] == '\r' || s[n - 1] == '\0')) {
      if (s[n - 1] == '\0') cut = true;
      --n;
    }
    unsigned char seen = 0;
    std::size_t commas = 0;
    std::size_t at[MaxFields + 1];
    // Sixteen bytes at a time: the commas found exactly, any other byte of
    // interest (rare) looked up in the byte table.
    const auto scan = [&](const char* block, std::size_t from, unsigned inLine) {
      const BlockMarks marks = MarkBlock(block);
      for (unsigned m = marks.Commas & inLine; m != 0 && commas <= MaxFields; m &= m - 1) {
        at[commas++] = from + static_cast<std::size_t>(std::countr_zero(m));
      }
      for (unsigned m = marks.Rare & inLine; m != 0; m &= m - 1) {
        seen |= Classes.Of[static_cast<unsigned char>(block[std::countr_zero(m)])];
      }
    };
    std::size_t i = 0;
    for (; i + 16 <= n; i += 16) scan(s + i, i, 0xFFFF);
    if (i < n) {
      // The bytes past the line are read but left out.
      const unsigned inLine = (1u << (n - i)) - 1;
      if (readable - i >= 16) {
        scan(s + i, i, inLine);
      } else {
        char rest[16] = {};
        std::memcpy(rest, s + i, n - i);
        scan(rest, i, inLine);
      }
    }
    if (seen & NulByte) return Fail(L"it holds a NUL byte");
    if (seen & HighByte) {
      const Utf8 text = CheckUtf8(reinterpret_cast<const unsigned char*>(s), n);
      if (text == Utf8::Invalid) return Fail(L"it is not UTF-8 text");
      if (text == Utf8::Cut) cut = true;
    }
    if (seen & QuoteByte) {
      if (!SplitQuoted(s, n, cut)) return false;
    } else {
      if (commas > MaxFields) {
        return Fail(L"it has " + std::to_wstring(commas + 1) + L" fields, where a ledger line has " +
                    std::to_wstring(FirstColumnCount) + L" to " + std::to_wstring(MaxFields));
      }
      count_ = commas + 1;
      std::size_t from = 0;
      for (std::size_t k = 0; k < count_; ++k) {
        const std::size_t to = k < commas ? at[k] : n;
        fields_[k] = {s + from, to - from, false};
        from = to + 1;
      }
    }
    if (count_ > MaxFields) {
      return Fail(L"it has more than " + std::to_wstring(MaxFields) + L" fields, where a ledger line has " +
                  std::to_wstring(FirstColumnCount) + L" to " + std::to_wstring(MaxFields));
    }
    return line_ == 1 ? Header() : Entry(cut);
  }

  // The header, or a header cut short when the file was begun.
  bool Header() {
    for (std::size_t k = 0; k < count_ && k < ColumnCount; ++k) {
      const std::string_view name = HeaderNames[k];
      const std::string_view text = fields_[k].Text();
      if (text == name && !fields_[k].Escaped) continue;
      const bool last = k + 1 == count_;
      if (last && text.size() < name.size() && name.substr(0, text.size()) == text) return true;
      return Fail(L"it is not the ledger's header (Time,Serial number,Device path,Firmware version,Job,Outcome,"
                  L"Firmware version after,Note)");
    }
    return true;
  }

  bool Entry(bool cut) {
    // A line cut short is a prefix of a whole one: every field before its
    // last is whole, its last may be cut anywhere.
    const std::size_t columns = FirstColumnCount;
    const std::size_t checked = count_ < columns ? count_ : columns;
    bool torn = count_ < columns || (cut && count_ <= columns);
    std::size_t outcome = 0;
    for (std::size_t k = 0; k < checked; ++k) {
      const Field& f = fields_[k];
      Fit fit = Fit::Whole;
      const wchar_t* reason = L"";
      if (k == TimeColumn) {
        fit = f.Escaped ? Fit::Bad : FitTime(f.Text());
        reason = L"its time is not a UTC time such as 2024-05-01T12:34:56Z";
      } else if (k == JobColumn) {
        fit = f.Escaped ? Fit::Bad : FitOneOf(f.Text(), JobNames, std::size(JobNames));
        reason = L"its job is neither \"firmware\" nor \"serial number\"";
      } else if (k == OutcomeColumn) {
        fit = f.Escaped ? Fit::Bad : FitOneOf(f.Text(), OutcomeNames, std::size(OutcomeNames), &outcome);
        reason = L"its outcome is none of \"pending\", \"written\", \"not written\", \"unknown\"";
      }
      const bool last = k + 1 == count_;
      if (fit == Fit::Bad || (fit == Fit::Prefix && !last)) return Fail(reason);
      if (fit == Fit::Prefix) torn = true;
    }
    if (count_ <= SerialColumn + 1) return true;  // no whole serial number
    if (!SameSerialText(fields_[SerialColumn])) return true;
    // A device that got the number keeps it, and a number that may be on one
    // stays refused: later lines never free it. Only the line that completes
    // a pending one decides whether that job left the number free.
    if (torn) {
      unknown_ = true;
      return true;
    }
    switch (Outcomes[outcome]) {
      case LedgerOutcome::Written:
        written_ = true;
        break;
      case LedgerOutcome::Pending:
        pending_ = true;
        return true;
      case LedgerOutcome::Unknown:
        unknown_ = true;
        break;
      case LedgerOutcome::NotWritten:
        break;
    }
    pending_ = false;
    return true;
  }

  // Letters compared without regard to case (ASCII only, as FoldCase).
  bool SameSerialText(const Field& f) {
    std::string_view text = f.Text();
    if (f.Escaped) {
      unescaped_.clear();
      for (std::size_t i = 0; i < text.size(); ++i) {
        unescaped_ += text[i];
        if (text[i] == '"') ++i;
      }
      text = unescaped_;
    }
    if (text.size() != serial_.size()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
      char a = text[i], b = serial_[i];
      if (a >= 'a' && a <= 'z') a = static_cast<char>(a - 'a' + 'A');
      if (b >= 'a' && b <= 'z') b = static_cast<char>(b - 'a' + 'A');
      if (a != b) return false;
    }
    return true;
  }

  std::string serial_;
  std::string carry_;
  std::string unescaped_;
  Field fields_[MaxFields + 1];
  std::size_t count_ = 0;
  std::size_t line_ = 0;
  bool written_ = false, unknown_ = false, pending_ = false;
  bool damaged_ = false;
  LedgerDamage damage_;
};

}  // namespace

LedgerState LookUpSerial(const std::wstring& ledgerPath, const std::wstring& serial, LedgerDamage* damage) {
  LedgerDamage local;
  LedgerDamage& out = damage ? *damage : local;
  out = {};
  LedgerScan scan(serial);
  vk::os::OwnFileFacts facts;
  const vk::os::PieceRead read = vk::os::ReadOwnFile(
      ledgerPath, ReadPieceBytes, [&](const char* data, std::size_t size) { return scan.Feed(data, size); }, facts);
  const auto wholeFile = [&](const wchar_t* reason) {
    out.Line = 0;
    out.Reason = reason;
    return LedgerState::Damaged;
  };
  switch (facts.Kind) {
    case vk::os::OwnFileKind::Missing:
      // Nothing at the path: nothing handed out yet.
      return read == vk::os::PieceRead::Failed ? LedgerState::Unreadable : LedgerState::Free;
    case vk::os::OwnFileKind::Link:
      return wholeFile(L"is a symbolic link, not the file itself");
    case vk::os::OwnFileKind::Folder:
      return wholeFile(L"is a folder, not a file");
    case vk::os::OwnFileKind::Other:
      return wholeFile(L"is not a regular file (a pipe, a socket or a device)");
    case vk::os::OwnFileKind::Regular:
      break;
  }
  if (read == vk::os::PieceRead::Failed) return LedgerState::Unreadable;
  // Its lines would also be appended to the file under its other name.
  if (facts.Names > 1) return wholeFile(L"has more than one name (a hard link to another file)");
  if (read == vk::os::PieceRead::Ok) scan.Finish();
  if (scan.Damaged()) {
    out = scan.Damage();
    return LedgerState::Damaged;
  }
  return scan.State();
}

bool AppendLedgerEntry(const std::wstring& ledgerPath, const LedgerEntry& entry, std::wstring& error) {
  std::vector<std::wstring> row(ColumnCount);
  row[TimeColumn] = vk::os::UtcTimeIso8601();
  row[SerialColumn] = entry.Serial;
  row[PathColumn] = entry.DevicePath;
  row[VersionColumn] = entry.FirmwareVersion;
  row[JobColumn] = entry.Job;
  row[OutcomeColumn] = LedgerOutcomeText(entry.Outcome);
  row[VersionAfterColumn] = entry.FirmwareVersionAfter;
  row[NoteColumn] = entry.Note;
  return vk::app::AppendCsvRow(ledgerPath, SerialLedgerHeader(), row, error);
}

}  // namespace vk::station
