#include <gtest/gtest.h>

#include "platform/os/os.h"

namespace vk::os {
namespace {

TEST(SplitPath, ExecutablePathParts) {
#ifdef _WIN32
  PathParts p = SplitPath(L"C:\\Tools\\Burner.exe");
  EXPECT_EQ(p.Drive, L"C:");
  EXPECT_EQ(p.Dir, L"\\Tools\\");
#else
  PathParts p = SplitPath(L"/opt/tools/Burner.exe");
  EXPECT_EQ(p.Drive, L"");
  EXPECT_EQ(p.Dir, L"/opt/tools/");
#endif
  EXPECT_EQ(p.BaseName, L"Burner");
  EXPECT_EQ(p.Extension, L".exe");
}

TEST(SplitPath, NameWithoutExtensionAndDottedFolder) {
#ifdef _WIN32
  PathParts p = SplitPath(L"D:\\a.b\\tool");
  EXPECT_EQ(p.Dir, L"\\a.b\\");
#else
  PathParts p = SplitPath(L"/a.b/tool");
  EXPECT_EQ(p.Dir, L"/a.b/");
#endif
  EXPECT_EQ(p.BaseName, L"tool");
  EXPECT_EQ(p.Extension, L"");
}

TEST(ModulePath, NamesThisTestProgram) {
  std::wstring path = ModulePath();
  PathParts p = SplitPath(path);
  EXPECT_EQ(p.BaseName, L"test_platform");
  EXPECT_TRUE(FileExists(path));
}

TEST(Utf8, RoundTripsNonAscii) {
  std::wstring text = L"A\u00e9\u78ba\u5b9a";
  std::string bytes = ToUtf8(text);
  EXPECT_EQ(bytes, "A\xc3\xa9\xe7\xa2\xba\xe5\xae\x9a");
  EXPECT_EQ(FromUtf8(bytes), text);
}

}  // namespace
}  // namespace vk::os
