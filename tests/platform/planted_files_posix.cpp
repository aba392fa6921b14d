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

#include "platform/os/os.h"

namespace vk::os {
namespace {

namespace fs = std::filesystem;

class PlantedFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/vk-planted-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    WriteText(dir_ / "secret", "keep\n");
  }
  void TearDown() override { fs::remove_all(dir_); }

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
    GetProfileString(L"Update Result", L"*RESULT", L"none", value, result.wstring(), 64);
    EXPECT_EQ(value, L"none");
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
  EXPECT_EQ(ReadText(result), "[Update Result]\r\n*RESULT=\r\n");
}

// The lock lives in TMPDIR; each case points TMPDIR at its own folder.
class PlantedLock : public PlantedFiles {
 protected:
  void SetUp() override {
    PlantedFiles::SetUp();
    const char* old = std::getenv("TMPDIR");
    hadTmp_ = old != nullptr;
    if (hadTmp_) oldTmp_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (hadTmp_) {
      setenv("TMPDIR", oldTmp_.c_str(), 1);
    } else {
      unsetenv("TMPDIR");
    }
    PlantedFiles::TearDown();
  }
  fs::path LockPath(const std::string& name) const {
    return dir_ / (name + "-" + std::to_string(static_cast<unsigned long>(getuid())) + ".lock");
  }

 private:
  bool hadTmp_ = false;
  std::string oldTmp_;
};

TEST_F(PlantedLock, ANameTakenByWhatThisUserCannotLockIsAnotherInstance) {
  struct Case {
    const char* name;
    std::function<void(const fs::path& at)> make;
  };
  const Case cases[] = {
      {"symbolic link", [&](const fs::path& at) { fs::create_symlink(dir_ / "secret", at); }},
      {"folder", [](const fs::path& at) { fs::create_directory(at); }},
      {"named pipe", [](const fs::path& at) { ASSERT_EQ(mkfifo(at.c_str(), 0600), 0); }},
      {"another user's file",
       [](const fs::path& at) {
         std::ofstream(at) << "";
         if (getuid() == 0) {
           ASSERT_EQ(chown(at.c_str(), 65534, 65534), 0);
         } else {
           chmod(at.c_str(), 0);  // as unopenable as another user's
         }
       }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = "VkPlantedLock" + std::to_string(n++);
    c.make(LockPath(name));
    EXPECT_EQ(CreateNamedMutex(FromUtf8(name)), NamedMutexResult::AlreadyExists);
  }
  EXPECT_EQ(ReadText(dir_ / "secret"), "keep\n");
}

TEST_F(PlantedLock, AFreeNameIsCreatedAndThenTaken) {
  EXPECT_EQ(CreateNamedMutex(L"VkPlantedLockFree"), NamedMutexResult::Created);
  EXPECT_EQ(CreateNamedMutex(L"VkPlantedLockFree"), NamedMutexResult::AlreadyExists);
  struct stat st {};
  ASSERT_EQ(lstat(LockPath("VkPlantedLockFree").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(PlantedLock, AMissingTemporaryFolderIsNoInstance) {
  setenv("TMPDIR", (dir_ / "missing").c_str(), 1);
  EXPECT_EQ(CreateNamedMutex(L"VkPlantedLockNoFolder"), NamedMutexResult::Failed);
}

}  // namespace
}  // namespace vk::os
