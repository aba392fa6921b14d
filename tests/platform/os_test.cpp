/*
 * Checks path splitting, work run at thread end, the program's own path and UTF-8 conversion
 * against exact expected results. The path cases choose their input by platform, because only the
 * Windows form has a drive and backslashes. The ModulePath test passes its result on to SplitPath,
 * so a fault in splitting can show up there too. The tests share no state; the thread test keeps
 * its log in local variables behind a mutex.
 */
#include <gtest/gtest.h>

#include "platform/os/os.h"
#include "platform/os/thread_exit.h"

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vk::os {
namespace {

// Dir keeps both its leading and its trailing separator, and Extension keeps its dot, so joining
// the four parts gives the path back.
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

// The dot in the folder name must not be taken for the start of an extension: only the part after
// the last separator counts.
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

// Each thread's own work runs when it ends, last registered first, and is
// done by the time the join returns. Run on both builds: under MinGW a
// thread_local destructor could not promise this.
TEST(AtThreadExit, RunsEachThreadsWorkLastFirstBeforeItsJoinReturns) {
  struct Log {
    std::mutex m;
    std::vector<std::string> lines;
  } log;
  struct Entry {
    Log* log;
    std::string text;
  };
  // Captures nothing and reaches the log through the Entry, which it owns and deletes after use.
  const auto record = [](void* p) {
    auto* e = static_cast<Entry*>(p);
    std::lock_guard lock(e->log->m);
    e->log->lines.push_back(e->text);
    delete e;
  };
  for (const char* name : {"a", "b"}) {
    std::thread t([&] {
      AtThreadExit(record, new Entry{&log, std::string(name) + " first"});
      AtThreadExit(record, new Entry{&log, std::string(name) + " second"});
      // Released when the thread's function returns, so record can lock the same mutex afterwards.
      std::lock_guard lock(log.m);
      log.lines.push_back(std::string(name) + " ran");
    });
    // Joining inside the loop runs the threads one after the other. That makes the order of the
    // lines exact and puts all of a's lines before b's.
    t.join();
  }
  const std::vector<std::string> want{"a ran", "a second", "a first", "b ran", "b second", "b first"};
  EXPECT_EQ(log.lines, want);
}

TEST(ModulePath, NamesThisTestProgram) {
  std::wstring path = ModulePath();
  PathParts p = SplitPath(path);
  // Ties the test to the name of its executable: renaming the build target breaks it.
  EXPECT_EQ(p.BaseName, L"test_platform");
  EXPECT_TRUE(FileExists(path));
}

TEST(Utf8, RoundTripsNonAscii) {
  std::wstring text = L"A\u00e9\u78ba\u5b9a";
  std::string bytes = ToUtf8(text);
  // One byte for A, two for the accented letter and three for each of the two Chinese characters
  // make nine bytes.
  EXPECT_EQ(bytes, "A\xc3\xa9\xe7\xa2\xba\xe5\xae\x9a");
  EXPECT_EQ(FromUtf8(bytes), text);
}

}  // namespace
}  // namespace vk::os
