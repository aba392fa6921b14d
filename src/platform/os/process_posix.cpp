#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/os/os.h"

extern char** environ;

namespace vk::os {

bool RunProcess(const std::wstring& commandLine, const std::wstring& workingFolder, std::uint32_t& exitCode) {
  const std::vector<std::wstring> items = SplitCommandLine(commandLine);
  if (items.empty() || items[0].empty()) return false;
  std::vector<std::string> args;
  for (const auto& item : items) args.push_back(ToUtf8(item));
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  bool ready = true;
  if (!workingFolder.empty()) {
    ready = posix_spawn_file_actions_addchdir_np(&actions, ToUtf8(workingFolder).c_str()) == 0;
  }
  // Only the standard streams go to the child, as no handle is inherited on Windows.
  ready = ready && posix_spawn_file_actions_addclosefrom_np(&actions, 3) == 0;
  pid_t pid = -1;
  // posix_spawn (not posix_spawnp): the program is the path given, never one found on PATH.
  const int rc = ready ? posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ) : -1;
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;

  int status = 0;
  pid_t waited;
  do {
    waited = ::waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR);
  if (waited != pid) return true;  // started, but its end could not be read
  if (WIFEXITED(status)) exitCode = static_cast<std::uint32_t>(WEXITSTATUS(status));
  else if (WIFSIGNALED(status)) exitCode = 128u + static_cast<std::uint32_t>(WTERMSIG(status));
  return true;
}

std::vector<std::wstring> ProgramArguments(int argc, char** argv) {
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.push_back(FromUtf8(argv[i] ? argv[i] : ""));
  return args;
}

std::wstring GetEnvironmentValue(const std::wstring& name) {
  const char* v = std::getenv(ToUtf8(name).c_str());
  return v ? FromUtf8(v) : std::wstring();
}

bool SetEnvironmentValue(const std::wstring& name, const std::wstring& value) {
  return ::setenv(ToUtf8(name).c_str(), ToUtf8(value).c_str(), 1) == 0;
}

bool UnsetEnvironmentValue(const std::wstring& name) { return ::unsetenv(ToUtf8(name).c_str()) == 0; }

bool RunsUnderWow64() { return false; }

bool SystemIs64Bit() { return sizeof(void*) == 8; }

// No WOW64 here: the system is as wide as this build.
bool SystemHasWow64Directory() { return sizeof(void*) == 8; }

}  // namespace vk::os
