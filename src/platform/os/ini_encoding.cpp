/*
 * Turns the bytes of an INI file into lines of text and back, so that untouched lines keep their
 * exact bytes. DecodeRaw picks the encoding from a byte order mark, or else from whether the bytes
 * form valid UTF-8, and stores each line beside the bytes it came from. EncodeRaw copies those
 * bytes where the raw entry is still valid and encodes the text anew elsewhere. The two lists are
 * matched by index, so a change to a line must also clear its raw entry's valid flag, and
 * inserting or removing a line must keep both in step.
 */
#include "platform/os/ini_encoding.h"

#include <algorithm>

#include "platform/os/os.h"
#include "platform/os/text.h"

namespace vk::ini {

using os::AppendCodePoint;

namespace {

// --- byte decoding -------------------------------------------------------

bool IsValidUtf8(const std::uint8_t* p, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    char32_t c;
    std::size_t len = vk::os::DecodeUtf8At(p + i, n - i, c);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// One decoded character and the offset of its first byte.
struct Unit {
  char32_t c;
  // Counted from after the byte order mark, so DecodeRaw adds skip to get a place in the file.
  std::size_t at;
};

std::vector<Unit> DecodeUnits(const std::uint8_t* p, std::size_t n, Encoding enc,
                              bool byteChars) {
  std::vector<Unit> units;
  units.reserve(n);
  std::size_t i = 0;
  if (enc == Encoding::kUtf16Le || enc == Encoding::kUtf16Be) {
    auto unitAt = [&](std::size_t k) -> char32_t {
      return enc == Encoding::kUtf16Le ? (p[k] | (p[k + 1] << 8)) : ((p[k] << 8) | p[k + 1]);
    };
    while (i + 1 < n) {
      char32_t c = unitAt(i);
      // A surrogate pair becomes one character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
      // 0x1F600. A surrogate without its partner is kept as it stands.
      if (c >= 0xD800 && c <= 0xDBFF && i + 3 < n) {
        char32_t lo = unitAt(i + 2);
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          units.push_back({0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00), i});
          i += 4;
          continue;
        }
      }
      units.push_back({c, i});
      i += 2;
    }
    return units;  // a stray odd byte at the end carries no character
  }
  while (i < n) {
    if (byteChars) {
      // Each byte becomes the character of the same number, so 0xE9 reads as U+00E9 and can be
      // written back unchanged.
      units.push_back({p[i], i});
      ++i;
      continue;
    }
    char32_t c;
    std::size_t len = vk::os::DecodeUtf8At(p + i, n - i, c);
    if (len == 0) {
      // A malformed byte costs one replacement character, and decoding resumes at the next byte.
      units.push_back({0xFFFD, i});
      ++i;
    } else {
      units.push_back({c, i});
      i += len;
    }
  }
  return units;
}

}  // namespace

RawDocument DecodeRaw(const std::vector<std::uint8_t>& bytes) {
  RawDocument rd;
  Document& doc = rd.doc;
  const std::uint8_t* p = bytes.data();
  std::size_t n = bytes.size();
  std::size_t skip = 0;
  if (n >= 3 && p[0] == 0xEF && p[1] == 0xBB && p[2] == 0xBF) {
    doc.encoding = Encoding::kUtf8Bom;
    skip = 3;
  } else if (n >= 2 && p[0] == 0xFF && p[1] == 0xFE) {
    doc.encoding = Encoding::kUtf16Le;
    skip = 2;
  } else if (n >= 2 && p[0] == 0xFE && p[1] == 0xFF) {
    doc.encoding = Encoding::kUtf16Be;
    skip = 2;
  } else {
    doc.encoding = Encoding::kAnsi;
    // Plain ASCII and an empty file count as valid UTF-8, so byteChars stays false for them.
    doc.byteChars = !IsValidUtf8(p, n);
  }
  std::vector<Unit> units = DecodeUnits(p + skip, n - skip, doc.encoding, doc.byteChars);
  std::size_t end = n;
  if ((doc.encoding == Encoding::kUtf16Le || doc.encoding == Encoding::kUtf16Be) && (n - skip) % 2 == 1) {
    // The odd byte is kept aside and left out of the last line's bytes, or EncodeRaw would write
    // it twice.
    end = n - 1;
    rd.trailing.assign(1, static_cast<char>(p[end]));
  }
  std::size_t u = 0;
  while (u < units.size()) {
    Line line;
    std::size_t startByte = skip + units[u].at;
    while (u < units.size() && units[u].c != U'\r' && units[u].c != U'\n') {
      AppendCodePoint(line.text, units[u].c);
      ++u;
    }
    if (u < units.size()) {
      if (units[u].c == U'\r' && u + 1 < units.size() && units[u + 1].c == U'\n') {
        line.eol = L"\r\n";
        u += 2;
      } else {
        line.eol = units[u].c == U'\r' ? L"\r" : L"\n";
        ++u;
      }
    }
    // A line's bytes run up to the next unit and include its line end. In "a\r\nb" the first line
    // takes bytes 0 to 2 and the second byte 3. A final line end adds no empty line after it.
    std::size_t endByte = u < units.size() ? skip + units[u].at : end;
    RawLine raw;
    raw.bytes.assign(reinterpret_cast<const char*>(p) + startByte, endByte - startByte);
    raw.valid = true;
    doc.lines.push_back(std::move(line));
    rd.raw.push_back(std::move(raw));
  }
  return rd;
}

// --- byte encoding -------------------------------------------------------

void EncodeText(const std::wstring& text, Encoding enc, bool byteChars, std::string& out) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t c = static_cast<char32_t>(text[i]);
    // Where wchar_t has 16 bits, a pair in the text is joined first; encoding its halves
    // separately would not give valid UTF-8.
    if (sizeof(wchar_t) == 2 && c >= 0xD800 && c <= 0xDBFF && i + 1 < text.size()) {
      char32_t lo = static_cast<char32_t>(text[i + 1]);
      if (lo >= 0xDC00 && lo <= 0xDFFF) {
        c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
        ++i;
      }
    }
    if (enc == Encoding::kUtf16Le || enc == Encoding::kUtf16Be) {
      auto put = [&](char32_t unit) {
        char hi = static_cast<char>((unit >> 8) & 0xFF), lo = static_cast<char>(unit & 0xFF);
        if (enc == Encoding::kUtf16Le) { out += lo; out += hi; }
        else { out += hi; out += lo; }
      };
      // Splits what DecodeUnits joined: 0x1F600 - 0x10000 = 0xF600, giving D83D and DE00.
      if (c >= 0x10000) {
        c -= 0x10000;
        put(0xD800 + (c >> 10));
        put(0xDC00 + (c & 0x3FF));
      } else {
        put(c);
      }
      continue;
    }
    if (enc == Encoding::kAnsi && byteChars) {
      // Characters above 0xFF have no single byte here and are lost as '?'.
      out += c <= 0xFF ? static_cast<char>(c) : '?';
      continue;
    }
    std::wstring one;
    AppendCodePoint(one, c);
    out += os::ToUtf8(one);
  }
}

std::vector<std::uint8_t> EncodeRaw(const RawDocument& rd) {
  const Document& doc = rd.doc;
  std::string out;
  switch (doc.encoding) {
    case Encoding::kUtf8Bom: out = "\xEF\xBB\xBF"; break;
    case Encoding::kUtf16Le: out = "\xFF\xFE"; break;
    case Encoding::kUtf16Be: out = "\xFE\xFF"; break;
    case Encoding::kAnsi: break;
  }
  for (std::size_t i = 0; i < doc.lines.size(); ++i) {
    if (i < rd.raw.size() && rd.raw[i].valid) {
      out += rd.raw[i].bytes;
    } else {
      EncodeText(doc.lines[i].text + doc.lines[i].eol, doc.encoding, doc.byteChars, out);
    }
  }
  out += rd.trailing;
  // A file of bytes that are not UTF-8 whose new bytes happen to form UTF-8
  // would read back differently: every non-ASCII character would change,
  // the value just written included. Such a file is written as UTF-8
  // throughout, so every line reads back as it was read or written.
  if (doc.encoding == Encoding::kAnsi && doc.byteChars &&
      std::any_of(out.begin(), out.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }) &&
      IsValidUtf8(reinterpret_cast<const std::uint8_t*>(out.data()), out.size())) {
    // Built from the text of every line, since the raw bytes are still in the one-byte form. No
    // trailing byte is added, as DecodeRaw sets one just for UTF-16.
    out.clear();
    for (const Line& line : doc.lines) EncodeText(line.text + line.eol, Encoding::kAnsi, false, out);
  }
  return std::vector<std::uint8_t>(out.begin(), out.end());
}

}  // namespace vk::ini
