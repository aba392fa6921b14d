// The INI engine on any bytes: decoding and encoding give the same document
// back, and a key written into any file reads back as written while every
// other byte of the file stays (unless the write turns a byte file into UTF-8:
// then every line is written as UTF-8 and every value still reads back).
#include <unistd.h>

#include <cstdio>
#include <string>

#include "fuzz_support.h"
#include "platform/os/ini_profile.h"

namespace {

bool IsBlank(wchar_t c) {
  return c == L' ' || c == L'\t' || c == L'\n' || c == L'\v' || c == L'\f' || c == L'\r' || c == 0x1A;
}

std::wstring Trim(const std::wstring& s) {
  std::size_t b = 0, e = s.size();
  while (b < e && IsBlank(s[b])) ++b;
  while (e > b && IsBlank(s[e - 1])) --e;
  return s.substr(b, e - b);
}

bool SameLines(const vk::ini::Document& a, const vk::ini::Document& b) {
  if (a.lines.size() != b.lines.size()) return false;
  for (std::size_t i = 0; i < a.lines.size(); ++i) {
    if (a.lines[i].text != b.lines[i].text || a.lines[i].eol != b.lines[i].eol) return false;
  }
  return true;
}

bool SameDocument(const vk::ini::Document& a, const vk::ini::Document& b) {
  return a.encoding == b.encoding && a.byteChars == b.byteChars && SameLines(a, b);
}

std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::vector<std::uint8_t> v;
  if (std::FILE* f = std::fopen(path.c_str(), "rb")) {
    std::uint8_t buf[4096];
    std::size_t k;
    while ((k = std::fread(buf, 1, sizeof buf, f)) > 0) v.insert(v.end(), buf, buf + k);
    std::fclose(f);
  }
  return v;
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::FILE* f = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(f != nullptr);
  if (!bytes.empty()) std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

const std::string& ScratchFile() {
  static const std::string path = [] {
    const char* tmp = std::getenv("TMPDIR");
    return std::string(tmp && *tmp ? tmp : "/tmp") + "/vk-fuzz-ini-" + std::to_string(getpid()) + ".ini";
  }();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vk;
  fuzz::Input in(data, size);
  const std::wstring section = in.Text(16);
  const std::wstring key = in.Text(16);
  const std::wstring value = in.Text(24);
  const std::vector<std::uint8_t> bytes = in.Rest();

  // The document survives its own encoding.
  const ini::Document doc = ini::Decode(bytes);
  FUZZ_CHECK(SameDocument(ini::Decode(ini::Encode(doc)), doc));

  // The value as the profile functions give it back.
  std::wstring expected;
  ini::CopyValue(Trim(value), expected, 1024);
  // A file of bytes that are not UTF-8 takes characters up to 0xFF only.
  bool representable = !(doc.encoding == ini::Encoding::kAnsi && doc.byteChars);
  if (!representable) {
    representable = true;
    for (wchar_t c : section + key + value) representable = representable && static_cast<std::uint32_t>(c) <= 0xFF;
  }

  const std::string& path = ScratchFile();
  WriteFile(path, bytes);
  const std::wstring file = std::wstring(path.begin(), path.end());
  if (ini::WriteString(section, key, value, file)) {
    std::wstring got;
    ini::GetString(section, key, L"(none)", got, file, 1024);
    if (representable) FUZZ_CHECK(got == expected);
    // In memory the same: the key reads back, trimmed.
    ini::Document changed = doc;
    ini::Set(changed, section, key, value);
    std::wstring looked;
    FUZZ_CHECK(ini::Lookup(changed, section, key, looked));
    FUZZ_CHECK(looked == Trim(value));
    // Only the key's own line changed (or lines were added): the bytes before
    // and after it are the file's own. Checked where a line end is one byte.
    const std::vector<std::uint8_t> after = ReadFile(path);
    const ini::Document reread = ini::Decode(after);
    if (doc.encoding == ini::Encoding::kAnsi && doc.byteChars && !reread.byteChars) {
      // Rewritten as UTF-8 throughout: every line reads back as it was.
      if (representable) FUZZ_CHECK(SameLines(reread, changed));
    } else if (doc.encoding == ini::Encoding::kAnsi || doc.encoding == ini::Encoding::kUtf8Bom) {
      std::size_t head = 0;
      while (head < bytes.size() && head < after.size() && bytes[head] == after[head]) ++head;
      std::size_t tail = 0;
      while (tail < bytes.size() - head && tail < after.size() - head &&
             bytes[bytes.size() - 1 - tail] == after[after.size() - 1 - tail]) {
        ++tail;
      }
      for (std::size_t i = head; i < bytes.size() - tail; ++i) FUZZ_CHECK(bytes[i] != '\n' && bytes[i] != '\r');
    }
  }
  std::remove(path.c_str());
  return 0;
}
