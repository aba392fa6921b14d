#include "startup/command_line.h"

#include <cwctype>

#include "startup/slot_station.h"
#include "app/tool_version.h"
#include "devlib/rmlib.h"

namespace vk::station {

namespace {

bool IsHelp(const std::wstring& a) { return a == L"--help" || a == L"-h" || a == L"/?" || a == L"-?"; }

// The bench daemon's token ("TOKEN@127.0.0.1:PORT": 16 or more hex digits
// before an "@"), or an option meant to carry one. Every local user can read
// a process's arguments, so the token comes from its address file or VARNOK_BENCH.
bool CarriesBenchToken(const std::wstring& a) {
  if (a == L"--bench" || a.rfind(L"--bench=", 0) == 0) return true;
  for (std::size_t at = a.find(L'@'); at != std::wstring::npos; at = a.find(L'@', at + 1)) {
    std::size_t hex = 0;
    while (hex < at && std::iswxdigit(static_cast<wint_t>(a[at - hex - 1])) != 0) ++hex;
    if (hex >= 16) return true;
  }
  return false;
}

// A whole number of seconds, 0 to MaxWaitSeconds, in decimal digits only.
std::optional<int> WaitValue(const std::wstring& text) {
  if (text.empty() || text.size() > 6) return std::nullopt;
  int value = 0;
  for (wchar_t c : text) {
    if (c < L'0' || c > L'9') return std::nullopt;
    value = value * 10 + (c - L'0');
  }
  if (value > MaxWaitSeconds) return std::nullopt;
  return value;
}

// An option's value, given as "--name VALUE" or "--name=VALUE"; none when it is missing.
std::optional<std::wstring> OptionValue(const std::vector<std::wstring>& args, std::size_t& i,
                                        std::wstring_view name) {
  const std::wstring& a = args[i];
  if (a == name) {
    if (i + 1 >= args.size()) return std::nullopt;
    return args[++i];
  }
  return a.substr(name.size() + 1);
}

bool IsOption(const std::wstring& a, std::wstring_view name) {
  return a == name || (a.size() > name.size() && a.compare(0, name.size(), name) == 0 && a[name.size()] == L'=');
}

}  // namespace

ToolCommandLine ParseToolCommandLine(const std::vector<std::wstring>& args) {
  ToolCommandLine result;
  bool list = false;
  bool poolInit = false;
  bool version = false;
  bool help = false;
  std::wstring problem;
  for (const std::wstring& a : args) {
    // Before any other problem, and without repeating the token.
    if (CarriesBenchToken(a)) {
      problem = L"the bench's token is not taken from the command line, where every local user can read it: "
                L"give the daemon's address file with --addr-file FILE, or set VARNOK_BENCH to its content "
                L"(FILE as \"varnok-bench serve --addr-file FILE\" wrote it)";
      break;
    }
  }
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::wstring& a = args[i];
    if (IsHelp(a)) {
      help = true;
    } else if (a == L"--version" || a == L"-V") {
      version = true;
    } else if (a == L"--list") {
      list = true;
    } else if (a == L"--pool-init") {
      poolInit = true;
    } else if (a == L"--json") {
      result.Json = true;
    } else if (IsOption(a, L"--addr-file")) {
      const std::optional<std::wstring> value = OptionValue(args, i, L"--addr-file");
      if (!value || value->empty()) {
        if (problem.empty()) problem = L"--addr-file needs the path of the bench daemon's address file";
      } else if (!result.AddrFile.empty()) {
        if (problem.empty()) problem = L"--addr-file given twice";
      } else {
        result.AddrFile = *value;
      }
    } else if (IsOption(a, L"--port")) {
      const std::optional<std::wstring> value = OptionValue(args, i, L"--port");
      if (!value || !vk::devlib::rmIsPortPath(*value)) {
        if (problem.empty())
          problem = value ? L"--port \"" + *value + L"\": not a port path such as 1-2.3 (bus, then ports joined by dots)"
                          : L"--port needs a port path such as 1-2.3";
      } else if (!result.Port.empty()) {
        if (problem.empty()) problem = L"--port given twice";
      } else {
        result.Port = *value;
      }
    } else if (IsOption(a, L"--wait")) {
      const std::optional<std::wstring> value = OptionValue(args, i, L"--wait");
      const std::optional<int> seconds = value ? WaitValue(*value) : std::nullopt;
      if (!value) {
        if (problem.empty()) problem = L"--wait needs a number of seconds";
      } else if (!seconds) {
        if (problem.empty())
          problem = L"--wait \"" + *value + L"\": not a whole number of seconds from 0 to " +
                    std::to_wstring(MaxWaitSeconds);
      } else if (result.WaitSeconds) {
        if (problem.empty()) problem = L"--wait given twice";
      } else {
        result.WaitSeconds = seconds;
      }
    } else if (IsOption(a, L"--slots")) {
      const std::optional<std::wstring> value = OptionValue(args, i, L"--slots");
      std::wstring slotProblem;
      if (!value || value->empty()) {
        if (problem.empty()) problem = L"--slots needs the ports of the station, such as 1-1,1-2,1-3,1-4";
      } else if (!result.Slots.empty()) {
        if (problem.empty()) problem = L"--slots given twice";
      } else if (result.Slots = ParseSlotList(*value, slotProblem); result.Slots.empty()) {
        if (problem.empty()) problem = slotProblem;
      }
    } else if (a == L"--ini" || a.rfind(L"--ini=", 0) == 0) {
      std::wstring path;
      if (a == L"--ini") {
        if (i + 1 >= args.size()) {
          if (problem.empty()) problem = L"--ini needs a path";
          continue;
        }
        path = args[++i];
      } else {
        path = a.substr(6);
      }
      if (path.empty()) {
        if (problem.empty()) problem = L"--ini needs a path";
      } else if (!result.IniPath.empty()) {
        if (problem.empty()) problem = L"--ini given twice";
      } else {
        result.IniPath = path;
      }
    } else if (problem.empty()) {
      problem = L"unknown argument \"" + a + L"\"";
    }
  }
  // The station's slots are hidden runs of their own, each printing its object.
  if (!result.Slots.empty() && problem.empty()) {
    if (list || result.Json || result.WaitSeconds || !result.Port.empty()) {
      problem = L"--slots runs a station; it does not take --port, --list, --json or --wait (each slot's process "
                L"gets its own)";
    }
  }
  if (help) {
    result.Action = ToolAction::Help;
  } else if (version) {
    result.Action = ToolAction::Version;
  } else if (!problem.empty()) {
    result.Action = ToolAction::BadUsage;
    result.Problem = problem;
  } else if (list && poolInit) {
    result.Action = ToolAction::BadUsage;
    result.Problem = L"--list and --pool-init cannot be given together";
  } else if (list) {
    result.Action = ToolAction::List;
  } else if (poolInit) {
    result.Action = ToolAction::PoolInit;
  }
  return result;
}

int ExitCodeOf(ToolAction action) { return action == ToolAction::BadUsage ? ExitCodeUsage : ExitCodePass; }

std::string ToolUsageText(std::string_view program) {
  const std::string p(program);
  return "usage: " + p + " [--ini PATH] [--port PORT] [--json] [--wait SECONDS] [--list] [--pool-init] [--help] [--version]\n"
         "       " + p + " --slots PORT,PORT,... [--ini PATH]\n"
         "Burns the firmware image named in the INI file into the configured USB device,\n"
         "verifies it and records the outcome. Without arguments the tool runs as its INI\n"
         "file says: visible (" + p + " waits for devices and keys) or hidden (\"HiddenDlg=1\":\n"
         "one job, then the result file UpdateResult.txt beside the executable).\n"
         "\n"
         "  --ini PATH   read this INI file instead of the one named after the executable\n"
         "  --port PORT  burn only on the USB port PORT (\"1-2.3\", as --list shows it): one tool\n"
         "               per port, each with its own lock and result file (UpdateResult-PORT.txt);\n"
         "               the INI key \"Port\" does the same\n"
         "  --json       hidden mode: print the outcome as one JSON object on the standard\n"
         "               output (result, note, exit code, serial number, versions, image\n"
         "               SHA-256, phase times)\n"
         "  --wait SECONDS  hidden mode: wait up to SECONDS (0 to 86400) for a device to be\n"
         "               plugged in instead of ending at once without one\n"
         "  --list       print the devices the tool would consider and end; writes nothing\n"
         "  --pool-init  create or upgrade the tables of the line's serial number pool that\n"
         "               \"SerialPool\" in the INI file names, seeded from its serial settings\n"
         "  --addr-file FILE  the bench daemon's address file (as \"varnok-bench serve\n"
         "               --addr-file FILE\" wrote it), instead of VARNOK_BENCH\n"
         "  --slots PORT,...  a station of several slots: one hidden run of the tool per\n"
         "               USB port (port paths such as 1-2.3), started again for each\n"
         "               next device, all shown on one screen; Ctrl-C ends them\n"
         "  -h, --help   this text\n"
         "  -V, --version  the tool's version\n"
         "\n"
         "The bench daemon is named by its address file (--addr-file) or by VARNOK_BENCH\n"
         "(TOKEN@127.0.0.1:PORT, the content of that file), never by the token as an\n"
         "argument: every local user can read those, and such an argument is refused.\n"
         "\n"
         "Keys of the terminal view: b Burn, d Dump FW, e Erase FW (both ask first),\n"
         "q or Esc quit (asks while a job runs, and never cuts a burn off), Enter answers\n"
         "a message box. Ctrl-C asks as q does.\n"
         "\n"
         "Exit codes:\n"
         "  0  PASS (or a visible run that ended)\n"
         "  1  FAIL: the result file holds the note\n"
         "  2  no device (nothing was burned)\n"
         "  3  another instance of the tool runs\n"
         "  4  configuration error (INI file named by --ini missing; FWBurn and\n"
         "     SerialNumberBurn both off)\n"
         "  5  the bench (VARNOK_BENCH) is not set or cannot be reached; with --pool-init,\n"
         "     the line pool's server cannot be reached\n"
         " 64  a bad command line (nothing was looked at or touched)\n";
}

std::string ToolVersionText(std::string_view program) {
  // The bitness decides which vendor command driver the tool can talk to.
  const bool wide = sizeof(void*) == 8;
  return std::string(program) + " " + std::string(vk::app::ToolVersion) + " (" + (wide ? "64" : "32") +
         "-bit: " + (wide ? "24" : "16") + "-byte driver request record)\n";
}

}  // namespace vk::station
