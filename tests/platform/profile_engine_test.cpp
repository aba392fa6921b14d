// Behaviour of the portable INI engine beyond the shared table: what it
// keeps when it writes, how it decodes text without a byte-order mark, and
// the input it refuses.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/os/ini_profile.h"
#include "platform/os/os.h"
#include "profile_cases.h"

namespace vk::ini {
namespace {

using profile_test::Printable;
using profile_test::TempFolder;

void Put(const std::wstring& file, const std::string& bytes) {
  ASSERT_TRUE(os::WriteFileBytes(file, std::vector<std::uint8_t>(bytes.begin(), bytes.end())));
}

std::string Bytes(const std::wstring& file) {
  std::vector<std::uint8_t> b;
  if (!os::ReadFileBytes(file, b)) return "<no file>";
  return std::string(b.begin(), b.end());
}

std::wstring Read(const std::wstring& file, const std::wstring& section, const std::wstring& key) {
  std::wstring out;
  GetString(section, key, L"<none>", out, file, 260);
  return out;
}

TEST(IniEngineWrite, KeepsEveryUntouchedByteAndTheFilesLineEnds) {
  TempFolder dir;
  const std::wstring file = dir.File(L"a.ini");
  Put(file, "; settings\n[Main]\n  A = 1\n\n[Other]\nB=2\n");
  ASSERT_TRUE(WriteString(L"Main", L"Key", L"v", file));
  // The new key follows the section's last line, before its blank line, with LF.
  EXPECT_EQ(Bytes(file), "; settings\n[Main]\n  A = 1\nKey=v\n\n[Other]\nB=2\n");
  ASSERT_TRUE(WriteString(L"Other", L"B", L"3", file));
  EXPECT_EQ(Bytes(file), "; settings\n[Main]\n  A = 1\nKey=v\n\n[Other]\nB=3\n");
}

TEST(IniEngineWrite, RefusesTextThatWouldReadBackAsOtherLines) {
  TempFolder dir;
  const std::wstring file = dir.File(L"a.ini");
  const std::string before = "[Main]\r\nKey=1\r\n";
  Put(file, before);
  struct Bad {
    const wchar_t* section;
    const wchar_t* key;
    const wchar_t* value;
  };
  const Bad bad[] = {
      {L"Main", L"Key", L"2\r\nVendorId=FFFF"},  // value that would add a key
      {L"Main", L"Key", L"2\n[Other]"},          // value that would add a section
      {L"Main", L"Key=X", L"2"},                 // key that would read back as "Key"
      {L"Main", L"[Other]", L"2"},               // key that would read as a header
      {L"Ma\nin", L"Key", L"2"},                 // section split over two lines
  };
  for (const Bad& b : bad) {
    EXPECT_FALSE(WriteString(b.section, b.key, b.value, file)) << os::ToUtf8(b.key);
  }
  EXPECT_EQ(Bytes(file), before);
}

TEST(IniEngineWrite, FailsWhenTheFolderIsMissing) {
  TempFolder dir;
  const std::wstring file = dir.File(L"no-such-folder/a.ini");
  EXPECT_FALSE(WriteString(L"Main", L"Key", L"v", file));
  EXPECT_EQ(Read(file, L"Main", L"Key"), L"<none>");
}

TEST(IniEngineWrite, NewLinesFollowTheLastLineWithoutItsLineEnd) {
  TempFolder dir;
  const std::wstring file = dir.File(L"a.ini");
  Put(file, "[Main]\nA=1");
  ASSERT_TRUE(WriteString(L"Main", L"Key", L"v", file));
  EXPECT_EQ(Bytes(file), "[Main]\nA=1\nKey=v\n");
}

// Without a byte-order mark the bytes are UTF-8 when they can be, else one
// byte per character; Windows would read both with the ANSI code page.
TEST(IniEngineText, DecodesUtf8AndFallsBackToOneBytePerCharacter) {
  TempFolder dir;
  const std::wstring utf8 = dir.File(L"u.ini"), latin = dir.File(L"l.ini");
  Put(utf8, "[Main]\r\nKey=fw\\\xC3\xA9t\xC3\xA9.bin\r\n");
  Put(latin, "[Main]\r\nKey=fw\\\xE9t\xE9.bin\r\n");
  EXPECT_EQ(Read(utf8, L"Main", L"Key"), L"fw\\\u00e9t\u00e9.bin");
  EXPECT_EQ(Read(latin, L"Main", L"Key"), L"fw\\\u00e9t\u00e9.bin");
}

TEST(IniEngineText, WritesNonAsciiInTheFilesOwnEncoding) {
  TempFolder dir;
  const std::wstring fresh = dir.File(L"new.ini"), latin = dir.File(L"l.ini");
  ASSERT_TRUE(WriteString(L"Main", L"Key", L"\u00e9", fresh));
  EXPECT_EQ(Printable(Bytes(fresh)), Printable(std::string("[Main]\r\nKey=\xC3\xA9\r\n")));
  Put(latin, "[Main]\r\nA=\xE9\r\n");
  ASSERT_TRUE(WriteString(L"Main", L"Key", L"\u00e9", latin));
  EXPECT_EQ(Printable(Bytes(latin)), Printable(std::string("[Main]\r\nA=\xE9\r\nKey=\xE9\r\n")));
  EXPECT_EQ(Read(latin, L"Main", L"Key"), L"\u00e9");
}

// A byte file (not UTF-8) whose only bytes that are not UTF-8 are on the
// line being written: left as bytes, the file would read back as UTF-8 and
// every non-ASCII character in it would change, the new value included.
TEST(IniEngineText, AWriteThatWouldTurnAByteFileIntoUtf8KeepsEveryValue) {
  struct Row {
    const char* name;
    std::wstring value;
  };
  const Row rows[] = {
      {"empty value", L""},
      {"two Latin-1 characters that as bytes form one UTF-8 character", L"\u00cb\u00a6"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempFolder dir;
    const std::wstring file = dir.File(L"b.ini");
    Put(file, "[A]\nK=1\xF4\xA1\nName=\xC3\xA9\n");
    ASSERT_EQ(Read(file, L"A", L"Name"), L"\u00c3\u00a9");  // two characters in a byte file
    ASSERT_TRUE(WriteString(L"a", L"K", row.value, file));
    EXPECT_EQ(Read(file, L"A", L"K"), row.value);
    EXPECT_EQ(Read(file, L"A", L"Name"), L"\u00c3\u00a9");
  }
}

TEST(IniEngineText, RoundTripsUtf16BigEndian) {
  TempFolder dir;
  const std::wstring file = dir.File(L"be.ini");
  static const char kBefore[] = "\xFE\xFF\0[\0M\0]\0\r\0\n";
  static const char kAfter[] = "\xFE\xFF\0[\0M\0]\0\r\0\n\0K\0=\0v\0\r\0\n";
  Put(file, std::string(kBefore, sizeof kBefore - 1));
  ASSERT_TRUE(WriteString(L"M", L"K", L"v", file));
  EXPECT_EQ(Printable(Bytes(file)),
            Printable(std::string(kAfter, sizeof kAfter - 1)));
  EXPECT_EQ(Read(file, L"M", L"K"), L"v");
}

// A UTF-16 file of odd length: the stray last byte stays last, so added
// lines keep their alignment and read back.
TEST(IniEngineText, AStrayOddByteOfUtf16StaysBehindAddedLines) {
  TempFolder dir;
  const std::wstring file = dir.File(L"odd.ini");
  static const char kBefore[] = "\xFF\xFE[\0M\0]\0\r\0\n\0A\0=\0\x31\0\x7F";
  static const char kAfter[] = "\xFF\xFE[\0M\0]\0\r\0\n\0A\0=\0\x31\0\r\0\n\0K\0=\0v\0\r\0\n\0\x7F";
  Put(file, std::string(kBefore, sizeof kBefore - 1));
  ASSERT_TRUE(WriteString(L"M", L"K", L"v", file));
  EXPECT_EQ(Printable(Bytes(file)), Printable(std::string(kAfter, sizeof kAfter - 1)));
  EXPECT_EQ(Read(file, L"M", L"K"), L"v");
  EXPECT_EQ(Read(file, L"M", L"A"), L"1");
}

// Random files built from awkward lines: a write changes the one value it
// names and no other answer the file gives.
TEST(IniEngineProperty, AWriteChangesOnlyItsOwnKey) {
  const char* pieces[] = {"[Main]", "[ main ]", "[Other]", "[broken", "[]", "Key=1", " key = 2 ",
                          "A=3",    ";Key=c",   "",        "Key",     "=x", "B=\"q\"", "\x1A"};
  const char* eols[] = {"\r\n", "\n", "\r", ""};
  const std::wstring sections[] = {L"Main", L"Other", L"New", L""};
  const std::wstring keys[] = {L"Key", L"A", L"B", L"New", L""};
  std::mt19937 rng(12345);
  for (int round = 0; round < 400; ++round) {
    std::string bytes;
    int lines = static_cast<int>(rng() % 9);
    for (int i = 0; i < lines; ++i) {
      bytes += pieces[rng() % std::size(pieces)];
      bytes += eols[rng() % std::size(eols)];
    }
    Document doc = Decode(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    ASSERT_EQ(Encode(doc), std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    const std::wstring& sec = sections[rng() % std::size(sections)];
    const std::wstring& key = keys[rng() % std::size(keys)];

    std::vector<std::pair<bool, std::wstring>> before;
    for (const auto& s : sections) {
      for (const auto& k : keys) {
        std::wstring v;
        bool found = Lookup(doc, s, k, v);
        before.emplace_back(found, v);
      }
    }
    Set(doc, sec, key, L"val9");
    SCOPED_TRACE(Printable(bytes) + " set [" + os::ToUtf8(sec) + "] " + os::ToUtf8(key));
    std::size_t i = 0;
    for (const auto& s : sections) {
      for (const auto& k : keys) {
        std::wstring v;
        bool found = Lookup(doc, s, k, v);
        if (s == sec && k == key) {
          EXPECT_TRUE(found);
          EXPECT_EQ(v, L"val9");
        } else {
          EXPECT_EQ(found, before[i].first) << os::ToUtf8(s) << "/" << os::ToUtf8(k);
          EXPECT_EQ(v, before[i].second) << os::ToUtf8(s) << "/" << os::ToUtf8(k);
        }
        ++i;
      }
    }
  }
}

}  // namespace
}  // namespace vk::ini
