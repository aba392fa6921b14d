// The command line of the burn tool, the same for the native and the Windows
// build: what to do, which INI file, the texts printed for --help and
// --version, and the exit codes by cause.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vk::station {

// Exit codes by cause (0 to 3 are those ToolExitCode gives).
inline constexpr int ExitCodePass = 0;
inline constexpr int ExitCodeFail = 1;
inline constexpr int ExitCodeNoDevice = 2;
inline constexpr int ExitCodeOtherInstance = 3;
inline constexpr int ExitCodeConfiguration = 4;  // a bad command line, INI file or configuration
inline constexpr int ExitCodeUnreachable = 5;    // the bench or the driver cannot be reached
inline constexpr int ExitCodeUsage = 64;         // a bad command line (EX_USAGE of sysexits.h)

// The longest --wait, so that a typo cannot park a station for days.
inline constexpr int MaxWaitSeconds = 86400;

enum class ToolAction {
  Run,       // the tool as configured
  Help,      // print the usage, exit 0
  Version,   // print the version, exit 0
  List,      // print the devices the tool would consider, exit 0
  BadUsage,  // print the problem and the usage, exit ExitCodeUsage
  PoolInit,  // create or upgrade the line pool's tables named by "SerialPool", exit 0, 4 or 5
};

struct ToolCommandLine {
  ToolAction Action = ToolAction::Run;
  std::wstring IniPath;  // empty: the INI file named after the executable, beside it
  std::wstring Problem;  // BadUsage: what was wrong
  bool Json = false;     // --json: the outcome of a hidden run as one JSON object on the standard output
  std::optional<int> WaitSeconds;  // --wait: how long a hidden run waits for a device to be plugged in
  std::wstring AddrFile;  // --addr-file: the bench daemon's address file (its token is never an argument)
  std::vector<std::wstring> Slots;  // --slots: a station of one tool process per port
  std::wstring Port;      // --port: the one port path ("1-2.3") this process burns on; empty: any
};

// `args` without the program name. Nothing is touched: a bad or unknown
// argument is BadUsage, --help and --version win over everything else.
ToolCommandLine ParseToolCommandLine(const std::vector<std::wstring>& args);

// The exit code of a command line that does not run the tool.
int ExitCodeOf(ToolAction action);

std::string ToolUsageText(std::string_view program);
std::string ToolVersionText(std::string_view program);

}  // namespace vk::station
