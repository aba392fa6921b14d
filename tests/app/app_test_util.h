// Shared helpers of the application tests: a fresh folder per test that
// stands for the executable's folder, and file helpers.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "app/burn_config.h"
#include "platform/os/os.h"

#ifdef _WIN32
#include <process.h>
#define VK_TEST_PID _getpid()
#else
#include <unistd.h>
#define VK_TEST_PID getpid()
#endif

namespace vk::app::test {

// A new empty folder under the temporary folder, removed again at the end.
class TempExeFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> counter{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = std::string("vk_app_") + std::to_string(VK_TEST_PID) + "_" +
                       std::to_string(counter++) + "_" + info->name();
    for (char& c : name) {
      if (c == '/') c = '_';
    }
    folder_ = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(folder_);
    ASSERT_TRUE(std::filesystem::create_directories(folder_));
    exePath_ = (folder_ / "Burner.exe").wstring();
    ASSERT_TRUE(DeriveConfigPaths(exePath_, exe_, config_));
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(folder_, ec);
  }

  std::wstring PathOf(const std::string& name) const { return (folder_ / name).wstring(); }

  static void WriteText(const std::wstring& path, const std::string& text) {
    ASSERT_TRUE(vk::os::WriteFileBytes(path, std::vector<std::uint8_t>(text.begin(), text.end())));
  }
  static std::string ReadText(const std::wstring& path) {
    std::vector<std::uint8_t> bytes;
    if (!vk::os::ReadFileBytes(path, bytes)) return "<missing>";
    return std::string(bytes.begin(), bytes.end());
  }
  // Places a fixture file of tests/fixtures/app at the given path.
  static void CopyFixture(const std::string& fixture, const std::wstring& to) {
    const std::wstring from = vk::os::FromUtf8(std::string(VK_TEST_DATA_DIR) + "/app/" + fixture);
    std::vector<std::uint8_t> bytes;
    ASSERT_TRUE(vk::os::ReadFileBytes(from, bytes)) << fixture;
    ASSERT_TRUE(vk::os::WriteFileBytes(to, bytes));
  }
  // A key of the settings section, or "<absent>" when the file lacks it.
  static std::wstring Key(const std::wstring& file, const std::wstring& key) {
    std::wstring out;
    vk::os::GetProfileString(std::wstring(SectionName), key, L"<absent>", out, file);
    return out;
  }

  std::filesystem::path folder_;
  std::wstring exePath_;
  ExeLocation exe_;
  BurnConfig config_;
};

}  // namespace vk::app::test
