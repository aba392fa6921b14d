/*
 * Builds a table of INI cases, each with the file's starting bytes, one operation and the expected
 * answer, and runs a single case against whichever backend the caller passes. Small helpers fill
 * in the usual section, key and default, and With then changes single fields of a finished case.
 * RunCase puts the starting file into the folder, performs the operation, takes the file's bytes
 * and only then does the read-backs. It judges nothing: the caller compares the returned Outcome
 * with the table or with another backend's Outcome, using Printable to make byte differences
 * readable.
 */
#include "profile_cases.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <system_error>

#include "platform/os/os.h"

namespace vk::profile_test {

using namespace std::string_literals;

namespace {

const std::wstring kMain = L"Main";
const std::wstring kKey = L"Key";
const std::wstring kDef = L"dflt";

std::string Repeat(char c, std::size_t n) { return std::string(n, c); }

// ASCII text as UTF-16 LE with its byte-order mark.
std::string Utf16Le(const std::string& ascii) {
  // FF FE marks little-endian order, so the low byte comes first and a zero byte follows: "["
  // becomes 5B 00. The zero high byte is right for ASCII input only.
  std::string out = "\xFF\xFE";
  for (char ch : ascii) {
    out += ch;
    out += '\0';
  }
  return out;
}

// Fields not set here keep the defaults of ProfileCase, among them a buffer of 260 characters and
// an empty "after", which the differential test takes as no check of the file's bytes.
ProfileCase Make(const char* name, std::optional<std::string> initial, Op op) {
  ProfileCase c;
  c.name = name;
  c.initial = std::move(initial);
  c.op = op;
  return c;
}

// The result counts characters without the terminator. Cases that expect the default therefore
// give 4, the length of "dflt".
ProfileCase ReadString(const char* name, std::optional<std::string> initial, std::uint32_t result,
                       std::wstring text) {
  ProfileCase c = Make(name, std::move(initial), Op::kString);
  c.section = kMain;
  c.key = kKey;
  c.arg = kDef;
  c.result = result;
  c.text = std::move(text);
  return c;
}

// The value goes into the file exactly as given, directly after "Key=". The default of 7 is a
// number that no parsed value in the table yields, so 7 means the default was used and 0 means
// text without leading digits was read.
ProfileCase ReadInt(const char* name, std::string value, std::uint32_t result, int def = 7) {
  ProfileCase c = Make(name, "[Main]\r\nKey=" + value + "\r\n", Op::kInt);
  c.section = kMain;
  c.key = kKey;
  c.intDefault = def;
  c.result = result;
  return c;
}

// Pass nullopt for "after" where the exact bytes may differ between backends, and give read-backs
// instead, so that the case still checks the values.
ProfileCase Write(const char* name, std::optional<std::string> initial, std::wstring value,
                  std::optional<std::string> after, std::vector<ReadBack> readBack = {}) {
  ProfileCase c = Make(name, std::move(initial), Op::kWrite);
  c.section = kMain;
  c.key = kKey;
  c.arg = std::move(value);
  c.result = 1;
  c.after = std::move(after);
  c.readBack = std::move(readBack);
  return c;
}

// Takes the case by value and returns the changed copy. The change runs after the helper has
// filled the case, so it overrides the helper's section, key or default.
template <typename F>
ProfileCase With(ProfileCase c, F change) {
  change(c);
  return c;
}

std::vector<ProfileCase> BuildCases() {
  std::vector<ProfileCase> t;
  // --- text values -------------------------------------------------------
  t.push_back(ReadString("blanks around = and the value are trimmed",
                         "[Main]\r\n  Key \t=  some value \t \r\n", 10, L"some value"));
  t.push_back(ReadString("surrounding double quotes are removed", "[Main]\r\nKey=\"a b\"\r\n", 3,
                         L"a b"));
  t.push_back(ReadString("surrounding single quotes are removed", "[Main]\r\nKey='a b'\r\n", 3,
                         L"a b"));
  t.push_back(ReadString("quotes that do not match stay", "[Main]\r\nKey=\"a b'\r\n", 5,
                         L"\"a b'"));
  t.push_back(ReadString("blanks inside the quotes stay", "[Main]\r\nKey=\" a \"\r\n", 3,
                         L" a "));
  t.push_back(ReadString("a lone quote stays", "[Main]\r\nKey=\"\r\n", 1, L"\""));
  t.push_back(ReadString("a ; line is skipped, a ; after = belongs to the value",
                         "[Main]\r\n;Key=c\r\nKey=v ;c\r\n", 4, L"v ;c"));
  t.push_back(ReadString("the first of two equal keys wins", "[Main]\r\nKey=1\r\nKEY=2\r\n", 1,
                         L"1"));
  t.push_back(ReadString("the first of two equal sections wins",
                         "[Main]\r\nKey=1\r\n[main]\r\nKey=2\r\n", 1, L"1"));
  // The search ends where the first [Main] ends, at [Other]. Key=3 in the second [Main] is not
  // reached and the default comes back.
  t.push_back(ReadString("a later section of the same name is never searched",
                         "[Main]\r\nA=1\r\n[Other]\r\nB=2\r\n[Main]\r\nKey=3\r\n", 4, kDef));
  t.push_back(ReadString("key names match without regard to case", "[Main]\r\nkEY=v\r\n", 1,
                         L"v"));
  t.push_back(ReadString("section names match without regard to case", "[mAIN]\r\nKey=v\r\n",
                         1, L"v"));
  t.push_back(ReadString("blanks around and inside the header brackets",
                         "  [ Main ]  \r\nKey=v\r\n", 1, L"v"));
  t.push_back(ReadString("LF line ends", "[Main]\nA=1\nKey=v\n", 1, L"v"));
  t.push_back(ReadString("CR line ends", "[Main]\rA=1\rKey=v\r", 1, L"v"));
  t.push_back(ReadString("no line end after the last line", "[Main]\r\nKey=v", 1, L"v"));
  // The default buffer of 260 characters includes the terminator, which leaves 259 for text. This
  // value just fits.
  t.push_back(ReadString("a value of exactly 259 characters",
                         "[Main]\r\nKey=" + Repeat('x', 259) + "\r\n", 259,
                         std::wstring(259, L'x')));
  // The 260 x run one past the limit, so a correct cut leaves only x and a y in the answer would
  // show text taken from the wrong place.
  t.push_back(ReadString("a value of 300 characters is cut to 259",
                         "[Main]\r\nKey=" + Repeat('x', 260) + Repeat('y', 40) + "\r\n", 259,
                         std::wstring(259, L'x')));
  // With its quotes the value is 261 characters long, two over the limit. The expected answer is
  // 258 x, one fewer than the same text gives without quotes.
  t.push_back(ReadString("a quoted value of 259 characters loses one more at the limit",
                         "[Main]\r\nKey=\"" + Repeat('x', 259) + "\"\r\n", 258,
                         std::wstring(258, L'x')));
  t.push_back(ReadString("an empty value gives 0 characters, not the default",
                         "[Main]\r\nKey=\r\n", 0, L""));
  t.push_back(ReadString("a blank value gives 0 characters", "[Main]\r\nKey=  \t \r\n", 0,
                         L""));
  t.push_back(ReadString("a key line without = gives the default", "[Main]\r\nKey\r\n", 4,
                         kDef));
  // The bare "Key" line counts as the first match, so the search stops there although it has no
  // value to give.
  t.push_back(ReadString("a key line without = hides a later Key=",
                         "[Main]\r\nKey\r\nKey=v\r\n", 4, kDef));
  t.push_back(ReadString("lines before the first section belong to no named section",
                         "Key=v\r\n[Main]\r\nA=1\r\n", 4, kDef));
  t.push_back(With(ReadString("the empty section name finds the [] section",
                              "\r\nkey=val_no_section\r\n[]\r\nkey=val_e_section\r\n"
                              "[s]\r\n=val_no_key\r\n[t]\r\n",
                              13, L"val_e_section"),
                   [](ProfileCase& c) {
                     c.section = L"";
                     c.key = L"key";
                     c.arg = L"";
                     c.wineResult = 14;
                     c.wineText = L"val_no_section";
                     c.note = "Wine reads the lines before the first header instead";
                   }));
  t.push_back(With(ReadString("the empty key name finds a line that starts with =",
                              "[s]\r\n=val_no_key\r\n[t]\r\n", 10, L"val_no_key"),
                   [](ProfileCase& c) {
                     c.section = L"s";
                     c.key = L"";
                   }));
  t.push_back(ReadString("a UTF-8 byte-order mark is skipped", "\xEF\xBB\xBF[Main]\r\nKey=v\r\n",
                         1, L"v"));
  // The value is five bytes in the file but three characters, and the result counts characters.
  t.push_back(ReadString("after a UTF-8 byte-order mark the text is UTF-8",
                         "\xEF\xBB\xBF[Main]\r\nKey=\xC3\xA9t\xC3\xA9\r\n", 3,
                         L"\u00e9t\u00e9"));
  t.push_back(ReadString("a UTF-16 file with its byte-order mark",
                         Utf16Le("[Main]\r\nKey=v\r\n"), 1, L"v"));
  t.push_back(ReadString("Ctrl-Z and tabs are trimmed like blanks",
                         "[Main]\r\nKey=\tv\x1A\r\n", 1, L"v"));
  t.push_back(ReadString("missing file gives the default", std::nullopt, 4, kDef));
  t.push_back(ReadString("missing section gives the default", "[Other]\r\nKey=v\r\n", 4, kDef));
  t.push_back(ReadString("missing key gives the default", "[Main]\r\nKeys=v\r\n", 4, kDef));
  // "  d  " comes back as "  d", hence 3. The section exists but is empty, so the default is what
  // gets trimmed.
  t.push_back(With(ReadString("the default loses trailing blanks, keeps leading ones",
                              "[Main]\r\n", 3, L"  d"),
                   [](ProfileCase& c) { c.arg = L"  d  "; }));
  t.push_back(With(ReadString("the default loses its quotes", std::nullopt, 1, L"d"),
                   [](ProfileCase& c) { c.arg = L"\"d\""; }));
  t.push_back(With(ReadString("a buffer of 4 holds 3 characters", "[Main]\r\nKey=abcdef\r\n", 3,
                              L"abc"),
                   [](ProfileCase& c) { c.bufferChars = 4; }));
  // The single place is taken by the terminator, so no text fits and the count is 0.
  t.push_back(With(ReadString("a buffer of 1 holds nothing", "[Main]\r\nKey=abcdef\r\n", 0, L""),
                   [](ProfileCase& c) { c.bufferChars = 1; }));

  // --- integers ------------------------------------------------------------
  t.push_back(ReadInt("leading blanks and trailing text: \" 12abc\"", " 12abc", 12));
  // The 32 bits of -5 read as unsigned are 4294967296 - 5 = 4294967291.
  t.push_back(ReadInt("a negative number comes back as UINT: -5", "-5", 4294967291u));
  t.push_back(ReadInt("blanks around a negative number", "   -7   ", 4294967289u));
  t.push_back(ReadInt("0x prefix reads hexadecimal", "0x10", 16));
  // Reading stops at the X, so only the leading 0 counts.
  t.push_back(ReadInt("an upper-case 0X is no prefix", "0X10", 0));
  // The result is the value modulo 2^32: 99999999999 - 23 * 4294967296 = 1215752191.
  t.push_back(ReadInt("overflow wraps: 99999999999", "99999999999", 1215752191u));
  t.push_back(ReadInt("overflow wraps: 4294967297", "4294967297", 1));
  t.push_back(ReadInt("digits up to the first other character: 1.9", "1.9", 1));
  // The key has a value, only not a numeric one, so the answer is 0 and not the default of 7. An
  // empty value, further down, does give the default.
  t.push_back(ReadInt("no digits gives 0", "abc", 0));
  t.push_back(ReadInt("quotes are removed before the number is read", "\"55\"", 55));
  t.push_back(ReadInt("an empty value gives the default", "", 7));
  {
    // ReadInt would write an empty "Key=" line, so the starting file is replaced by one without
    // the key. The default -3 comes back as 4294967296 - 3 = 4294967293.
    ProfileCase c = ReadInt("missing key gives the default, as UINT", "", 4294967293u, -3);
    c.initial = "[Main]\r\nOther=5\r\n";
    t.push_back(c);
  }

  // --- writes --------------------------------------------------------------
  t.push_back(With(Write("writing creates the file and the section", std::nullopt, L"00aF",
                         "[Main]\r\nStartNumber=00aF\r\n"),
                   [](ProfileCase& c) { c.key = L"StartNumber"; }));
  t.push_back(Write("a missing section is added at the end", "[Other]\r\nA=1\r\n", L"v",
                    "[Other]\r\nA=1\r\n[Main]\r\nKey=v\r\n"));
  // The unfinished last line must get a line end first, or the new header would become part of the
  // value of A.
  t.push_back(Write("a missing section after a last line without line end", "[Other]\r\nA=1",
                    L"v", "[Other]\r\nA=1\r\n[Main]\r\nKey=v\r\n"));
  // No exact bytes are given here. The read-backs check that the new key is found and that A in
  // [Other] keeps its value.
  t.push_back(Write("a missing section after blank lines", "[Other]\r\nA=1\r\n\r\n\r\n", L"v",
                    std::nullopt, {{L"Main", L"Key", L"v"}, {L"Other", L"A", L"1"}}));
  // The comment line still belongs to [Main], so the key goes after it and directly before the
  // next header.
  t.push_back(Write("a new key goes to the end of its section",
                    "[Main]\r\nA=1\r\n;note\r\n[Other]\r\nB=2\r\n", L"v",
                    "[Main]\r\nA=1\r\n;note\r\nKey=v\r\n[Other]\r\nB=2\r\n"));
  t.push_back(Write("a value is replaced in place", "[Main]\r\nKey=old\r\nZ=2\r\n", L"new",
                    "[Main]\r\nKey=new\r\nZ=2\r\n"));
  t.push_back(Write("the file's spelling of section and key stays", "[MAIN]\r\nKEY=old\r\n",
                    L"new", "[MAIN]\r\nKEY=new\r\n"));
  t.push_back(Write("replacing a value written with blanks around =",
                    "[Main]\r\n  Key  =  old  \r\n;c\r\n", L"new", std::nullopt,
                    {{L"Main", L"Key", L"new"}}));
  t.push_back(Write("replacing a value in an LF file", "[Main]\nKey=old\nZ=2\n", L"new",
                    std::nullopt, {{L"Main", L"Key", L"new"}, {L"Main", L"Z", L"2"}}));
  // The blanks around = make this visible: a line written anew would read "Key=v".
  t.push_back(Write("writing the same value leaves the file as it was",
                    "[Main]\r\nKey = v\r\n", L"v", "[Main]\r\nKey = v\r\n"));
  t.push_back(Write("a key line without = gets its value", "[Main]\r\nKey\r\n", L"v",
                    "[Main]\r\nKey=v\r\n"));
  // The first [Main] has no Key, yet the write must not change the one in the second. Reads search
  // only the first section, so a value stored in the second would not be found.
  t.push_back(Write("with two equal sections the write goes into the first",
                    "[Main]\r\nA=1\r\n[Main]\r\nKey=2\r\n", L"v",
                    "[Main]\r\nA=1\r\nKey=v\r\n[Main]\r\nKey=2\r\n"));
  t.push_back(Write("a UTF-8 byte-order mark is kept", "\xEF\xBB\xBF[Main]\r\nKey=old\r\n",
                    L"new", "\xEF\xBB\xBF[Main]\r\nKey=new\r\n"));
  t.push_back(Write("a UTF-16 file stays UTF-16", Utf16Le("[Main]\r\nA=1\r\n"), L"v",
                    Utf16Le("[Main]\r\nA=1\r\nKey=v\r\n")));
  // E9 followed by a line end is not valid UTF-8, while C3 A9 is. Having both in one file shows
  // that untouched lines are not converted to another encoding.
  t.push_back(Write("other lines keep their bytes, non-ASCII ones too",
                    "[Main]\r\nA=\xE9\r\nB=\xC3\xA9\r\nKey=old\r\n", L"new",
                    "[Main]\r\nA=\xE9\r\nB=\xC3\xA9\r\nKey=new\r\n"));
  t.push_back(Write("an empty value is written as Key=", std::nullopt, L"", "[Main]\r\nKey=\r\n",
                    {{L"Main", L"Key", L""}}));
  // The s suffix keeps the NUL bytes; a string built from a plain literal would end at the first
  // one. The starting text has no line end, so the write adds one before the new header.
  t.push_back(With(Write("bytes in front of the first section are kept",
                         "Data \0 before \0 first \0 section"s, L"string1",
                         "Data \0 before \0 first \0 section\r\n[section1]\r\nkey1=string1\r\n"s),
                   [](ProfileCase& c) {
                     c.section = L"section1";
                     c.key = L"key1";
                     c.wineAfter = "Data \r\n[section1]\r\nkey1=string1\r\n";
                     c.note = "Wine rewrites the file from what it parsed and drops the bytes "
                              "after the first NUL of the line";
                   }));
  return t;
}

// Keeps folder names apart when two folders in one process get the same clock stamp.
std::atomic<unsigned> gFolderCount{0};

}  // namespace

// The table is built on the first call and stays unchanged until the program ends, so references
// into it and indexes remain valid.
const std::vector<ProfileCase>& ProfileCases() {
  static const std::vector<ProfileCase> cases = BuildCases();
  return cases;
}

TempFolder::TempFolder() {
  auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
  path_ = std::filesystem::temp_directory_path() /
          ("vk_profile_" + std::to_string(stamp) + "_" + std::to_string(gFolderCount++));
  std::filesystem::create_directories(path_);
}

TempFolder::~TempFolder() {
  // The error_code form reports a failed removal instead of throwing. An exception leaving a
  // destructor would end the test program.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Needs a folder without a "case.ini" of its own, because a case without starting bytes writes
// none and expects the file to be missing. The file stays in the folder afterwards, and the
// differential test reads it again there.
Outcome RunCase(const ProfileCase& c, const Backend& backend, const TempFolder& folder) {
  const std::wstring file = folder.File(L"case.ini");
  if (c.initial) {
    os::WriteFileBytes(file, std::vector<std::uint8_t>(c.initial->begin(), c.initial->end()));
  }
  Outcome out;
  switch (c.op) {
    case Op::kString:
      out.result = backend.getString(c.section, c.key, c.arg, out.text, file, c.bufferChars);
      break;
    case Op::kInt:
      out.result = backend.getInt(c.section, c.key, c.intDefault, file);
      break;
    case Op::kWrite:
      // Turns success into 1, the result the Write helper puts into the table.
      out.result = backend.write(c.section, c.key, c.arg, file) ? 1 : 0;
      break;
  }
  std::vector<std::uint8_t> bytes;
  // Taken before the read-backs, so it shows what the operation itself left behind. If the file
  // cannot be read, "after" stays nullopt.
  if (os::ReadFileBytes(file, bytes)) out.after = std::string(bytes.begin(), bytes.end());
  for (const ReadBack& r : c.readBack) {
    std::wstring text;
    backend.getString(r.section, r.key, L"<none>", text, file, 260);
    out.readBack.push_back(text);
  }
  return out;
}

std::string Printable(const std::optional<std::string>& bytes) {
  // A missing file and an empty one must look different: the empty one prints as a pair of quotes.
  if (!bytes) return "<no file>";
  std::string s = "\"";
  for (const char raw : *bytes) {
    // Where char is signed, byte E9 would be negative and print as FFFFFFE9. The cast keeps it in
    // 0 to 255.
    const auto ch = static_cast<unsigned char>(raw);
    if (ch == '\r') s += "\\r";
    else if (ch == '\n') s += "\\n";
    else if (ch == '"' || ch == '\\') { s += '\\'; s += static_cast<char>(ch); }
    else if (ch < 0x20 || ch >= 0x7F) {
      // An escape such as \xE9 takes four characters and the terminator, so eight bytes are
      // enough.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", ch);
      s += buf;
    } else {
      s += static_cast<char>(ch);
    }
  }
  return s + "\"";
}

}  // namespace vk::profile_test
