// Files another user may plant where the tool opens by name: the result file
// (deleted, then written) and the single-instance lock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <system_error>
#include <utility>

#include "platform/os/os.h"

namespace vk::os {
namespace {

namespace fs = std::filesystem;

// Gives each test a fresh folder holding a file "secret". A test plants something that leads to
// that file, runs the tool's code, then reads it back: anything but "keep\n" means a write went
// through.
class PlantedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so this must be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/vk-planted-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    WriteText(dir_ / "secret", "keep\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The temporary stream closes at the end of the statement, so the text is in the file before the
  // next step reads it.
  static void WriteText(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }
  static std::string ReadText(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
  }

  fs::path dir_;
};

struct Plant {
  const char* name;
  std::function<void(const fs::path& at, const fs::path& secret)> make;
};

// The pipe has no use for the secret; it tests waiting instead, since opening a pipe can block
// until the other end is opened. An ASSERT in a lambda leaves only the lambda, not the test.
const Plant kPlants[] = {
    {"symbolic link", [](const fs::path& at, const fs::path& secret) { fs::create_symlink(secret, at); }},
    {"hard link", [](const fs::path& at, const fs::path& secret) { fs::create_hard_link(secret, at); }},
    {"named pipe", [](const fs::path& at, const fs::path&) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
};

TEST_F(PlantedFiles, AResultFileWriteGoesThroughNoPlantedLink) {
  for (const auto& p : kPlants) {
    SCOPED_TRACE(p.name);
    const fs::path result = dir_ / "UpdateResult.txt";
    p.make(result, dir_ / "secret");
    EXPECT_FALSE(WriteOwnProfileString(L"Update Result", L"*RESULT", L"PASS", result.wstring()));
    EXPECT_EQ(ReadText(dir_ / "secret"), "keep\n");
    // A read of a pipe gives the default instead of waiting for a writer.
    std::wstring value;
    // Followed or not, the links lead to text without this section, so the default is due in every
    // case. With the pipe, the call must also return at all.
    GetProfileString(L"Update Result", L"*RESULT", L"none", value, result.wstring(), 64);
    EXPECT_EQ(value, L"none");
    // Frees the name for the next plant. Removing a link leaves its target, so the secret survives
    // for the later rounds.
    fs::remove(result);
  }
}

TEST_F(PlantedFiles, AnOrdinaryResultFileIsWrittenInPlace) {
  const fs::path result = dir_ / "UpdateResult.txt";
  WriteText(result, "[Update Result]\r\n*RESULT=FAIL\r\n");
  ASSERT_TRUE(WriteProfileString(L"Update Result", L"*RESULT", L"PASS", result.wstring()));
  EXPECT_EQ(ReadText(result), "[Update Result]\r\n*RESULT=PASS\r\n");
  // Shorter content leaves nothing of the longer one behind.
  ASSERT_TRUE(WriteProfileString(L"Update Result", L"*RESULT", L"", result.wstring()));
  // FAIL and PASS are equally long, so the first write could not show leftovers. The empty value
  // makes the file four bytes shorter.
  EXPECT_EQ(ReadText(result), "[Update Result]\r\n*RESULT=\r\n");
}

// The lock lives in a folder of this user's inside TMPDIR; each case points
// TMPDIR at its own folder, and HOME (where the lock goes when another user
// holds that folder's name) at one of its own.
class PlantedLock : public PlantedFiles {
 protected:
  // The base runs first because the paths below need dir_, and the variables are saved before they
  // are changed.
  void SetUp() override {
    PlantedFiles::SetUp();
    Save("TMPDIR", tmp_);
    Save("HOME", home_);
    Save("XDG_RUNTIME_DIR", run_);
    fs::create_directory(dir_ / "home");
    // Set outright because the umask otherwise has a say in the mode of a new folder.
    fs::permissions(dir_ / "home", fs::perms::owner_all, fs::perm_options::replace);
    setenv("TMPDIR", dir_.c_str(), 1);
    setenv("HOME", (dir_ / "home").c_str(), 1);
    unsetenv("XDG_RUNTIME_DIR");
  }
  void TearDown() override {
    Restore("TMPDIR", tmp_);
    Restore("HOME", home_);
    Restore("XDG_RUNTIME_DIR", run_);
    PlantedFiles::TearDown();
  }
  static std::string Uid() { return std::to_string(static_cast<unsigned long>(geteuid())); }
  // This name and the one in Fallback must match what CreateNamedMutex builds; a change there has
  // to be repeated here.
  fs::path Private() const { return dir_ / ("varnok-burn-" + Uid()); }
  fs::path Fallback() const { return dir_ / "home" / ".varnok-burn"; }
  // Something this user cannot take, as another user's would be: given to
  // "nobody" when the test runs as root, else closed to everyone.
  static void MakeForeign(const fs::path& at) {
    // Mode bits do not keep root out, so root has to give the file away instead. lchown changes a
    // link itself, not what it points to.
    if (geteuid() == 0) {
      ASSERT_EQ(lchown(at.c_str(), 65534, 65534), 0);
    } else {
      ASSERT_EQ(chmod(at.c_str(), 0), 0);
    }
  }
  // lstat describes the name itself, so a link to a folder does not pass for a folder. If it
  // fails, the zeroed st gives mode 0 and the test goes on.
  static mode_t Mode(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
    return st.st_mode;
  }

 private:
  using Saved = std::pair<bool, std::string>;
  // The flag tells an unset variable from an empty one, so Restore can unset it again. The text is
  // copied because a later setenv may invalidate the pointer from getenv.
  static void Save(const char* name, Saved& saved) {
    const char* v = std::getenv(name);
    saved = {v != nullptr, v ? v : ""};
  }
  static void Restore(const char* name, const Saved& saved) {
    if (saved.first) {
      setenv(name, saved.second.c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  Saved tmp_, home_, run_;
};

TEST_F(PlantedLock, AFreeNameIsCreatedInAFolderOfThisUsersAndThenTaken) {
  // Nothing here releases the lock, and the second call shows that it outlives the first. Each
  // test therefore uses lock names of its own.
  EXPECT_EQ(CreateNamedMutex(L"VkPlantedLockFree"), NamedMutexResult::Created);
  EXPECT_EQ(CreateNamedMutex(L"VkPlantedLockFree"), NamedMutexResult::AlreadyExists);
  EXPECT_TRUE(S_ISDIR(Mode(Private())));
  EXPECT_EQ(Mode(Private()) & 0777, 0700u);
  const fs::path lock = Private() / "VkPlantedLockFree.lock";
  EXPECT_TRUE(S_ISREG(Mode(lock)));
  EXPECT_EQ(Mode(lock) & 0777, 0600u);
  EXPECT_FALSE(fs::exists(Fallback()));
}

// What another user may have put in the shared temporary folder first: the
// tool still starts, and a second copy is still refused.
TEST_F(PlantedLock, APlantedNameNeitherStopsTheToolNorLetsASecondCopyRun) {
  struct Case {
    const char* name;
    bool inFallback;  // the private folder's name is taken, so the lock moves
    std::function<void(const std::string& lock)> plant;
  };
  const Case cases[] = {
      {"another user's file at the lock's old name", false,
       [this](const std::string& lock) {
         // For lock VkPlantedLock0 and user 1000 this is VkPlantedLock0-1000.lock, directly in
         // TMPDIR. The private folder's name stays free, so the lock does not move.
         const fs::path at = dir_ / (lock + "-" + Uid() + ".lock");
         WriteText(at, "");
         MakeForeign(at);
       }},
      {"another user's folder at the private folder's name", true,
       [this](const std::string& lock) {
         fs::create_directory(Private());
         fs::permissions(Private(), fs::perms::all, fs::perm_options::replace);
         WriteText(Private() / (lock + ".lock"), "");
         // The file inside goes first: once the folder itself is closed, an ordinary user can no
         // longer reach it.
         MakeForeign(Private() / (lock + ".lock"));
         MakeForeign(Private());
       }},
      {"a link to a folder of ours", true,
       [this](const std::string&) {
         fs::create_directory(dir_ / "elsewhere");
         // The target has the right owner and mode, so being a link is the one thing that can rule
         // it out.
         fs::permissions(dir_ / "elsewhere", fs::perms::owner_all, fs::perm_options::replace);
         fs::create_directory_symlink(dir_ / "elsewhere", Private());
       }},
      {"a file", true, [this](const std::string&) { WriteText(Private(), ""); }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Locks of earlier rounds are still held, so each round needs a new name. The link case is the
    // third and gets VkPlantedLock2, which the check after the loop relies on.
    const std::string lock = "VkPlantedLock" + std::to_string(n++);
    c.plant(lock);
    EXPECT_EQ(CreateNamedMutex(FromUtf8(lock)), NamedMutexResult::Created);
    EXPECT_EQ(CreateNamedMutex(FromUtf8(lock)), NamedMutexResult::AlreadyExists);
    bool inFallback = false;
    if (fs::is_directory(Fallback())) {
      for (const auto& e : fs::directory_iterator(Fallback())) {
        // A prefix test: the fallback name goes on after the hyphen with a part not checked here.
        // The folder keeps files from earlier rounds, so its mere existence would prove nothing.
        inFallback = inFallback || e.path().filename().string().rfind(lock + "-", 0) == 0;
      }
    }
    EXPECT_EQ(inFallback, c.inFallback);
    if (c.inFallback) {
      EXPECT_EQ(Mode(Fallback()) & 0777, 0700u);
    }
    std::error_code ignored;
    // A folder left at mode 0 could not be listed, and so not emptied, by an ordinary user.
    fs::permissions(Private(), fs::perms::owner_all, fs::perm_options::replace, ignored);
    // For the link case this removes the link alone, so "elsewhere" is still there to be checked
    // after the loop.
    fs::remove_all(Private());
  }
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere" / "VkPlantedLock2.lock"));
  EXPECT_EQ(ReadText(dir_ / "secret"), "keep\n");
}

TEST_F(PlantedLock, TemporaryFoldersStaySeparateInstancesWhenTheLockMoves) {
  const fs::path other = dir_ / "other";
  fs::create_directory(other);
  // A plain file at the private folder's name in both temporary folders sends both locks to the
  // same HOME, where the lock name alone would make them collide.
  for (const fs::path& tmp : {dir_, other}) WriteText(tmp / ("varnok-burn-" + Uid()), "");
  EXPECT_EQ(CreateNamedMutex(L"VkPlantedLockTwo"), NamedMutexResult::Created);
  setenv("TMPDIR", other.c_str(), 1);
  // Created, though the same lock name is already held for dir_: the fallback lock must also
  // depend on the temporary folder.
  EXPECT_EQ(CreateNamedMutex(L"VkPlantedLockTwo"), NamedMutexResult::Created);
  EXPECT_EQ(CreateNamedMutex(L"VkPlantedLockTwo"), NamedMutexResult::AlreadyExists);
  setenv("TMPDIR", (dir_.string() + "/").c_str(), 1);  // the same folder, written otherwise
  EXPECT_EQ(CreateNamedMutex(L"VkPlantedLockTwo"), NamedMutexResult::AlreadyExists);
}

TEST_F(PlantedLock, WhatThisUserLeftInItsOwnFolderIsPutRight) {
  fs::create_directory(Private());
  fs::permissions(Private(), fs::perms::all, fs::perm_options::replace);
  // Link, pipe and empty folder each sit exactly where a lock file belongs. They are this user's
  // own, so they give way to a real lock, and the link's target stays untouched.
  fs::create_symlink(dir_ / "secret", Private() / "VkPlantedLockLink.lock");
  ASSERT_EQ(mkfifo((Private() / "VkPlantedLockPipe.lock").c_str(), 0600), 0);
  fs::create_directory(Private() / "VkPlantedLockFolder.lock");
  for (const wchar_t* name : {L"VkPlantedLockLink", L"VkPlantedLockPipe", L"VkPlantedLockFolder"}) {
    SCOPED_TRACE(ToUtf8(name));
    EXPECT_EQ(CreateNamedMutex(name), NamedMutexResult::Created);
    EXPECT_EQ(CreateNamedMutex(name), NamedMutexResult::AlreadyExists);
  }
  EXPECT_EQ(Mode(Private()) & 0777, 0700u);
  EXPECT_EQ(ReadText(dir_ / "secret"), "keep\n");
  // A folder with content is not removed: no lock can be kept there.
  fs::create_directory(Private() / "VkPlantedLockFull.lock");
  WriteText(Private() / "VkPlantedLockFull.lock" / "inside", "");
  EXPECT_EQ(CreateNamedMutex(L"VkPlantedLockFull"), NamedMutexResult::Refused);
}

TEST_F(PlantedLock, WithoutAnyPrivateFolderTheToolIsRefusedNotRunAlone) {
  WriteText(Private(), "");
  // The file takes the private folder's name and HOME does not exist, so both places are out.
  // Created here would let two copies run unaware of each other.
  setenv("HOME", (dir_ / "missing").c_str(), 1);
  EXPECT_EQ(CreateNamedMutex(L"VkPlantedLockNowhere"), NamedMutexResult::Refused);
}

TEST_F(PlantedLock, AMissingTemporaryFolderIsNoInstance) {
  setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  // HOME is still usable, yet the lock does not move there: a missing temporary folder gives
  // Failed, unlike a taken name, which leads to the fallback.
  EXPECT_EQ(CreateNamedMutex(L"VkPlantedLockNoFolder"), NamedMutexResult::Failed);
}

}  // namespace
}  // namespace vk::os
