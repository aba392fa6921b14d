/*
 * Checks the operating-system helpers against the real system: file lock, path splitting,
 * thread-exit work, the program's own path and UTF-8 conversion. The tests share no state and can
 * run in any order. The lock test builds its own folder and removes it at the end, while the path
 * tests pick their input by platform because only Windows paths carry a drive.
 */
#include <gtest/gtest.h>

#include "platform/os/file_lock.h"
#include "platform/os/os.h"
#include "platform/os/thread_exit.h"

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vk::os {
namespace {

TEST(FileLock, OneHolderAtATimeUntilItLetsGo) {
  const auto folder = std::filesystem::temp_directory_path() /
                      ("vk_file_lock_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  std::filesystem::create_directories(folder);
  const std::wstring path = (folder / "a.lock").wstring();
  FileLock first, second;
  EXPECT_EQ(first.Acquire(path, 0), FileLock::Result::Locked);
  EXPECT_TRUE(first.Held());
  // Both locks live in one process, so a lock owned by the process rather than by the object would
  // let the second in.
  EXPECT_EQ(second.Acquire(path, 20), FileLock::Result::Busy);
  EXPECT_FALSE(second.Held());
  first.Release();
  EXPECT_EQ(second.Acquire(path, 0), FileLock::Result::Locked);
  second.Release();
  // A folder where the lock file belongs cannot be locked.
  std::filesystem::create_directories(folder / "b.lock");
  EXPECT_EQ(first.Acquire((folder / "b.lock").wstring(), 0), FileLock::Result::Failed);
  std::filesystem::remove_all(folder);
}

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
  // The only dot lies before the last separator, so it must not start an extension.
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
  // Owns its Entry and deletes it, so each registration needs a new one.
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
      // Registering alone runs nothing, so this line comes first. The guard is gone when the
      // lambda returns, before record takes the same mutex.
      std::lock_guard lock(log.m);
      log.lines.push_back(std::string(name) + " ran");
    });
    t.join();
  }
  const std::vector<std::string> want{"a ran", "a second", "a first", "b ran", "b second", "b first"};
  EXPECT_EQ(log.lines, want);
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
  // One byte for A, two for U+00E9 and three for each of the others, nine in all.
  EXPECT_EQ(bytes, "A\xc3\xa9\xe7\xa2\xba\xe5\xae\x9a");
  EXPECT_EQ(FromUtf8(bytes), text);
}

}  // namespace
}  // namespace vk::os
