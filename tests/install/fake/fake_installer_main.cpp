// Test stand-in for the installer: appends one line per argument and one for
// its working folder to the file named by VK_FAKE_LOG (UTF-8), then exits with
// the code in VK_FAKE_EXIT (default 0).
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "platform/os/os.h"

int main(int argc, char** argv) {
  using namespace vk::os;
  const std::wstring log = GetEnvironmentValue(L"VK_FAKE_LOG");
  if (!log.empty()) {
    std::string text;
    for (const auto& a : ProgramArguments(argc, argv)) text += "arg:" + ToUtf8(a) + "\n";
    std::error_code ec;
    text += "cwd:" + ToUtf8(std::filesystem::current_path(ec).wstring()) + "\n";
    std::vector<std::uint8_t> old;
    ReadFileBytes(log, old);
    old.insert(old.end(), text.begin(), text.end());
    WriteFileBytes(log, old);
  }
  const std::wstring code = GetEnvironmentValue(L"VK_FAKE_EXIT");
  return code.empty() ? 0 : std::atoi(ToUtf8(code).c_str());
}
