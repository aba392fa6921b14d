#include "platform/os/ini_profile.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include "platform/os/ini_encoding.h"
#include "platform/os/os.h"
#include "platform/os/text.h"

namespace vk::ini {

namespace {

// The blanks that the profile parser trims: the C white-space set plus
// Ctrl-Z, which old editors leave at the end of a file.
bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r' ||
         c == 0x1A;
}

std::wstring TrimLeft(const std::wstring& s) {
  std::size_t b = 0;
  while (b < s.size() && IsBlank(s[b])) ++b;
  return s.substr(b);
}

std::wstring Trim(const std::wstring& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

wchar_t Fold(wchar_t c) {
  if (c >= L'A' && c <= L'Z') return static_cast<wchar_t>(c + 32);
  if (c >= 0xC0 && c <= 0xDE && c != 0xD7) return static_cast<wchar_t>(c + 32);
  return c;
}

bool SameName(const std::wstring& a, const std::wstring& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Fold(a[i]) != Fold(b[i])) return false;
  }
  return true;
}

struct ParsedLine {
  enum Kind { kBlank, kHeader, kEntry } kind = kBlank;
  std::wstring name;
  bool hasValue = false;
  std::wstring value;
};

ParsedLine Parse(const std::wstring& text) {
  ParsedLine p;
  std::wstring t = Trim(text);
  if (t.empty()) return p;
  if (t[0] == L'[') {
    std::size_t close = t.find_last_of(L']');
    if (close != std::wstring::npos && close > 0) {
      p.kind = ParsedLine::kHeader;
      p.name = Trim(t.substr(1, close - 1));
      return p;
    }
    // A header without its bracket reads as an ordinary line.
  }
  p.kind = ParsedLine::kEntry;
  std::size_t eq = t.find(L'=');
  if (eq == std::wstring::npos) {
    p.name = t;
    return p;
  }
  std::size_t nameEnd = eq;
  while (nameEnd > 0 && IsBlank(t[nameEnd - 1])) --nameEnd;
  p.name = t.substr(0, nameEnd);
  std::size_t v = eq + 1;
  while (v < t.size() && IsBlank(t[v])) ++v;
  p.hasValue = true;
  p.value = t.substr(v);
  return p;
}

// The range of lines [begin, end) that belongs to a section, and the index of
// its header.
struct SectionRange {
  bool found = false;
  std::size_t header = 0;
  std::size_t begin = 0;
  std::size_t end = 0;
};

// Only the first section of a name counts; a later one of the same name is
// never searched. Lines in front of the first header belong to no section:
// the empty name finds a "[]" header, as on Windows.
SectionRange FindSection(const Document& doc, const std::wstring& section) {
  SectionRange r;
  const std::size_t n = doc.lines.size();
  for (std::size_t i = 0; i < n; ++i) {
    ParsedLine p = Parse(doc.lines[i].text);
    if (p.kind != ParsedLine::kHeader || !SameName(p.name, section)) continue;
    r.found = true;
    r.header = i;
    r.begin = i + 1;
    r.end = n;
    for (std::size_t j = i + 1; j < n; ++j) {
      if (Parse(doc.lines[j].text).kind == ParsedLine::kHeader) {
        r.end = j;
        break;
      }
    }
    return r;
  }
  return r;
}

// Set, keeping the raw-byte shadow in step with the lines.
bool SetRaw(RawDocument& rd, const std::wstring& section, const std::wstring& key,
            const std::wstring& value) {
  Document& doc = rd.doc;
  rd.raw.resize(doc.lines.size());
  const std::wstring sec = Trim(section);
  const std::wstring name = Trim(key);
  const std::wstring val = TrimLeft(value);
  // New lines carry the names as given, less their leading blanks.
  const std::wstring header = L"[" + TrimLeft(section) + L"]";
  const std::wstring entry = TrimLeft(key) + L"=" + val;

  // New lines end the way the file's lines do (CRLF in a file that has none yet).
  std::wstring eol = L"\r\n";
  for (const Line& l : doc.lines) {
    if (!l.eol.empty()) {
      eol = l.eol;
      break;
    }
  }
  auto insertLine = [&](std::size_t at, std::wstring text) {
    // The line in front must end before the new one starts.
    if (at > 0 && doc.lines[at - 1].eol.empty()) {
      doc.lines[at - 1].eol = eol;
      // Its own bytes stay as they were; only the line end is added.
      EncodeText(eol, doc.encoding, doc.byteChars, rd.raw[at - 1].bytes);
    }
    doc.lines.insert(doc.lines.begin() + static_cast<std::ptrdiff_t>(at), Line{std::move(text), eol});
    rd.raw.insert(rd.raw.begin() + static_cast<std::ptrdiff_t>(at), RawLine{});
  };

  SectionRange r = FindSection(doc, sec);
  if (!r.found) {
    std::size_t at = doc.lines.size();
    insertLine(at, header);
    insertLine(at + 1, entry);
    return true;
  }
  std::size_t lastUsed = r.header;
  for (std::size_t i = r.begin; i < r.end; ++i) {
    ParsedLine p = Parse(doc.lines[i].text);
    if (p.kind == ParsedLine::kBlank) continue;
    lastUsed = i;
    if (p.kind != ParsedLine::kEntry || !SameName(p.name, name)) continue;
    if (p.hasValue && p.value == val) return false;
    doc.lines[i].text = p.name + L"=" + val;
    rd.raw[i].valid = false;
    return true;
  }
  insertLine(lastUsed + 1, entry);
  return true;
}

// --- files ---------------------------------------------------------------

std::mutex& FileLock() {
  static std::mutex m;
  return m;
}

std::FILE* OpenFile(const std::wstring& path, bool write) {
#ifdef _WIN32
  return _wfopen(path.c_str(), write ? L"wb" : L"rb");
#else
  // Files are opened by name, the result file just after it was deleted: a
  // link planted in between must not redirect a write (no symbolic link, no
  // second name of another file), and a pipe must not hang a read.
  const int flags = write ? O_WRONLY | O_CREAT | O_NOFOLLOW : O_RDONLY;
  const int fd = ::open(os::ToUtf8(path).c_str(), flags | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return nullptr;
  struct stat st {};
  const bool fits = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (!write || st.st_nlink == 1);
  if (!fits || (write && ::ftruncate(fd, 0) != 0)) {
    ::close(fd);
    errno = EPERM;
    return nullptr;
  }
  std::FILE* f = ::fdopen(fd, write ? "wb" : "rb");
  if (!f) ::close(fd);
  return f;
#endif
}

enum class ReadResult { kOk, kMissing, kError };

ReadResult ReadAll(const std::wstring& path, std::vector<std::uint8_t>& bytes) {
  bytes.clear();
  errno = 0;
  std::FILE* f = OpenFile(path, false);
  if (!f) return errno == ENOENT ? ReadResult::kMissing : ReadResult::kError;
  std::uint8_t buf[8192];
  std::size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + got);
  bool ok = !std::ferror(f);
  std::fclose(f);
  return ok ? ReadResult::kOk : ReadResult::kError;
}

bool HasLineBreak(const std::wstring& s) {
  return s.find_first_of(L"\r\n") != std::wstring::npos;
}

}  // namespace

Document Decode(const std::vector<std::uint8_t>& bytes) { return DecodeRaw(bytes).doc; }

std::vector<std::uint8_t> Encode(const Document& doc) {
  RawDocument rd;
  rd.doc = doc;
  return EncodeRaw(rd);
}

bool Lookup(const Document& doc, const std::wstring& section, const std::wstring& key,
            std::wstring& value) {
  SectionRange r = FindSection(doc, Trim(section));
  if (!r.found) return false;
  const std::wstring name = Trim(key);
  for (std::size_t i = r.begin; i < r.end; ++i) {
    ParsedLine p = Parse(doc.lines[i].text);
    if (p.kind != ParsedLine::kEntry || !SameName(p.name, name)) continue;
    // The first line of the name decides, even when it carries no value.
    if (!p.hasValue) return false;
    value = p.value;
    return true;
  }
  return false;
}

std::uint32_t CopyValue(const std::wstring& value, std::wstring& out, std::size_t bufferChars) {
  out.clear();
  if (bufferChars == 0) return 0;
  std::wstring v = value;
  bool quoted = false;
  if (v.size() > 1 && (v[0] == L'"' || v[0] == L'\'') && v.back() == v[0]) {
    quoted = true;
    v.erase(0, 1);
  }
  out = v.substr(0, std::min(v.size(), bufferChars - 1));
  // The closing quote goes only when the buffer could hold the whole value;
  // the Windows functions cut one more character at the exact limit.
  if (quoted && bufferChars >= v.size() && !out.empty()) out.pop_back();
  return static_cast<std::uint32_t>(out.size());
}

std::wstring TrimDefault(const std::wstring& def) {
  if (def.empty()) return def;
  std::size_t last = def.size() - 1;
  while (last > 0 && def[last] == L' ') --last;
  return def.substr(0, last + 1);
}

std::uint32_t ParseInt(const std::wstring& text) {
  std::size_t i = 0;
  while (i < text.size() && text[i] <= L' ') ++i;
  bool minus = false;
  if (i < text.size() && (text[i] == L'+' || text[i] == L'-')) {
    minus = text[i] == L'-';
    ++i;
  }
  // Prefixes as the Windows string-to-integer routine takes them (lower case only).
  std::uint32_t base = 10;
  if (i + 1 < text.size() && text[i] == L'0') {
    wchar_t p = text[i + 1];
    if (p == L'x') base = 16;
    else if (p == L'o') base = 8;
    else if (p == L'b') base = 2;
    if (base != 10) i += 2;
  }
  std::uint32_t total = 0;
  for (; i < text.size(); ++i) {
    wchar_t c = text[i];
    std::uint32_t digit;
    if (c >= L'0' && c <= L'9') digit = static_cast<std::uint32_t>(c - L'0');
    else if (c >= L'a' && c <= L'z') digit = static_cast<std::uint32_t>(c - L'a') + 10;
    else if (c >= L'A' && c <= L'Z') digit = static_cast<std::uint32_t>(c - L'A') + 10;
    else break;
    if (digit >= base) break;
    total = total * base + digit;  // wraps past 32 bits, as the original does
  }
  return minus ? 0u - total : total;
}

bool Set(Document& doc, const std::wstring& section, const std::wstring& key,
         const std::wstring& value) {
  RawDocument rd;
  rd.doc = std::move(doc);
  bool changed = SetRaw(rd, section, key, value);
  doc = std::move(rd.doc);
  return changed;
}

std::uint32_t GetString(const std::wstring& section, const std::wstring& key,
                        const std::wstring& def, std::wstring& out, const std::wstring& file,
                        std::size_t bufferChars) {
  std::vector<std::uint8_t> bytes;
  {
    std::lock_guard<std::mutex> lock(FileLock());
    if (ReadAll(file, bytes) != ReadResult::kOk) bytes.clear();
  }
  Document doc = Decode(bytes);
  std::wstring value;
  if (!Lookup(doc, section, key, value)) value = TrimDefault(def);
  return CopyValue(value, out, bufferChars);
}

std::uint32_t GetInt(const std::wstring& section, const std::wstring& key, int def,
                     const std::wstring& file) {
  // The integer is read through a small buffer, as the Windows function does.
  std::wstring text;
  if (GetString(section, key, L"", text, file, 30) == 0) return static_cast<std::uint32_t>(def);
  return ParseInt(text);
}

bool WriteStringWith(const std::wstring& section, const std::wstring& key,
                     const std::wstring& value, const std::wstring& file, os::LinkPolicy links) {
  // Refuse names and values that would write lines reading back as something
  // else: a line break anywhere, an "=" in the key, a key that looks like a
  // header.
  if (HasLineBreak(section) || HasLineBreak(key) || HasLineBreak(value)) return false;
  ParsedLine asHeader = Parse(L"[" + section + L"]");
  if (!Trim(section).empty() &&
      (asHeader.kind != ParsedLine::kHeader || !SameName(asHeader.name, Trim(section)))) {
    return false;
  }
  ParsedLine asEntry = Parse(key + L"=" + value);
  if (asEntry.kind != ParsedLine::kEntry || !SameName(asEntry.name, Trim(key))) return false;
  std::lock_guard<std::mutex> lock(FileLock());
  std::vector<std::uint8_t> bytes;
  ReadResult rr = ReadAll(file, bytes);
  if (rr == ReadResult::kError) return false;
  RawDocument rd = DecodeRaw(bytes);
  if (!SetRaw(rd, section, key, value)) return true;
  // Never truncated in place: a crash leaves the old file or the new one.
  return os::ReplaceFileContent(file, EncodeRaw(rd), links);
}

bool WriteString(const std::wstring& section, const std::wstring& key,
                 const std::wstring& value, const std::wstring& file) {
  return WriteStringWith(section, key, value, file, os::LinkPolicy::Follow);
}

}  // namespace vk::ini
