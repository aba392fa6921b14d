// OS-layer pieces of the driver installation: command-line quoting, private
// folders and folder listings.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "install_test_util.h"

namespace vk::install::test {
namespace {

using ::testing::ElementsAre;

// Round trip through quoting and splitting. The items are the awkward ones: a trailing backslash
// would escape the closing quote if it were not doubled, and an empty item would vanish without
// its quotes.
TEST(CommandLine, QuotedItemsSplitBackUnchanged) {
  const std::vector<std::wstring> items = {
      L"C:\\Temp Folder\\vk-install-1\\ISD5001.exe", L"INSTALL", L"USB\\VID_7a3e&PID_0069&MI_01",
      L"with \"quote\"", L"ends in backslash\\", L"two\\\\\"", L"", L"tab\there", L"\u00e9\u4e2d",
  };
  std::wstring line;
  // The line is empty only before the first item, because even an empty item is quoted to two
  // characters; so exactly one space separates neighbours.
  for (const auto& i : items) line += (line.empty() ? L"" : L" ") + os::QuoteArgument(i);
  EXPECT_EQ(os::SplitCommandLine(line), items);
}

// Backslashes that do not stand before a quote stay single, so ordinary paths remain readable.
TEST(CommandLine, PlainItemsAreJustEnclosedInQuotes) {
  EXPECT_EQ(os::QuoteArgument(L"INSTALL"), L"\"INSTALL\"");
  EXPECT_EQ(os::QuoteArgument(L"C:\\Temp\\ISD5001.exe"), L"\"C:\\Temp\\ISD5001.exe\"");
  EXPECT_EQ(os::QuoteArgument(L"USB\\VID_7a3e&PID_0069&MI_01"), L"\"USB\\VID_7a3e&PID_0069&MI_01\"");
}

TEST(CommandLine, SplitsTheWindowsWay) {
  // In d\"e the backslash makes the quote a literal character. In f\\"g h" the two backslashes
  // become one and the quote opens a quoted part, so the space stays inside: f\g h.
  EXPECT_THAT(os::SplitCommandLine(L"  prog.exe a  \"b c\" d\\\"e f\\\\\"g h\""),
              ElementsAre(L"prog.exe", L"a", L"b c", L"d\"e", L"f\\g h"));
  // The program name ends at its closing quote, so x starts a new argument although no space comes
  // before it.
  EXPECT_THAT(os::SplitCommandLine(L"\"C:\\a b\\p.exe\"x y"), ElementsAre(L"C:\\a b\\p.exe", L"x", L"y"));
  EXPECT_TRUE(os::SplitCommandLine(L"   ").empty());
}

TEST(PrivateFolder, FreshFolderEachTime) {
  TestFolder dir;
  const std::wstring parent = dir.Path() + os::PathSeparator();
  const std::wstring a = os::CreatePrivateFolder(parent, L"p-");
  const std::wstring b = os::CreatePrivateFolder(parent, L"p-");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  EXPECT_NE(a, b);
  // The result is the full path: the parent, the prefix, then a part that differs from call to
  // call.
  EXPECT_EQ(a.rfind(parent + L"p-", 0), 0u);
  os::PathInfo info;
  ASSERT_TRUE(os::QueryPath(a, info));
  EXPECT_TRUE(info.IsDirectory);
  EXPECT_TRUE(os::RemoveFolder(a));
  EXPECT_FALSE(os::QueryPath(a, info));
  // The parent must already exist; it is not created, and the failure shows as an empty path.
  EXPECT_TRUE(os::CreatePrivateFolder(parent + L"missing" + os::PathSeparator(), L"p-").empty());
}

// A pattern has to match the whole name, so *.inf leaves out c.inf.bak, and ? stands for exactly
// one character, which leaves out e1.inf. The order of the entries is not part of the contract, so
// the names are compared unordered.
TEST(ListFolder, MatchesWildcardsWithoutRegardToCase) {
  TestFolder dir;
  for (const wchar_t* n : {L"a.inf", L"B.INF", L"c.inf.bak", L"d.txt", L"e1.inf"}) MakeFile(dir / n);
  struct Case {
    std::wstring pattern;
    std::vector<std::wstring> names;
  } cases[] = {
      {L"*.inf", {L"a.inf", L"B.INF", L"e1.inf"}},
      {L"?.inf", {L"a.inf", L"B.INF"}},
      {L"b.inf", {L"B.INF"}},
      {L"*", {L"a.inf", L"B.INF", L"c.inf.bak", L"d.txt", L"e1.inf"}},
  };
  for (const auto& c : cases) {
    std::vector<os::FolderEntry> entries;
    ASSERT_TRUE(os::ListFolder(dir.Path(), c.pattern, entries));
    std::vector<std::wstring> names;
    for (const auto& e : entries) names.push_back(e.Name);
    EXPECT_THAT(names, ::testing::UnorderedElementsAreArray(c.names)) << os::ToUtf8(c.pattern);
  }
  std::vector<os::FolderEntry> entries;
  // A missing folder is a failure, not an empty list.
  EXPECT_FALSE(os::ListFolder(dir / L"missing", L"*", entries));
}

}  // namespace
}  // namespace vk::install::test
