/*
 * Turns an argument list into one exit code. It answers help, refuses a token on the command line,
 * and splits off the options that come before the command. Then it either runs `serve` or
 * `make-firmware` in this process, or finds the daemon's address, connects and hands the command
 * to RunClientCommand. Bad input below this point is thrown as cli::UsageError and ends in a
 * single handler. The token check has to stay ahead of any message that quotes an argument.
 */
#include "bench/daemon_cli.h"

#include <cctype>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "bench/daemon_cli_parts.h"
#include "bench/remote_bench.h"

namespace vk::bench {

namespace {

// Goes to `out` when help is asked for and to `err` after a usage error. The option names and
// limits are written by hand, so a change in a command's parser needs the same change here.
constexpr const char* kUsage =
    "usage: varnok-bench [--addr-file FILE] COMMAND [ARGS]\n"
    "  serve [--port N] [--state-file F] [--addr-file F] [--realtime [--speed-up N]]\n"
    "                                                without --realtime the clock moves only by advance;\n"
    "                                                --speed-up: bench time runs N (1-1000) times faster\n"
    "  add [--firmware FILE] [--at ADDR] [--speed full|high] [--rom-rev HEX] [--rom-string S]\n"
    "      [--accept-qx] [--plug]                    prints the new device ID\n"
    "  remove ID\n"
    "  plug ID [--mode auto|normal|romcode] [--vid HEX] [--pid HEX] [--rev HEX]\n"
    "          [--binding auto|winusb|vendor] [--delay-ms N] [--port PORT]\n"
    "                                                --vid/--pid/--rev only with --mode normal;\n"
    "                                                PORT: a port path BUS-PORT[.PORT]... (1-2.3: port 3\n"
    "                                                of a hub on root port 2 of bus 1); without it the\n"
    "                                                device's last port when free, else the first free\n"
    "                                                root port of bus 1\n"
    "  unplug ID\n"
    "  status [ID] [--json]\n"
    "  nodes [--json]\n"
    "  devices --class GUID|winusb|usb|audio [--json]\n"
    "  flash-load ID ADDR FILE\n"
    "  flash-dump ID ADDR LEN FILE\n"
    "  flash-erase ID\n"
    "  fault ID clear\n"
    "  fault ID [--seed N] [--unplug-at-transfer N] [--unplug-after-ms N] [--fail-at-transfer N]\n"
    "           [--fail-prob P] [--timeout-prob P] [--short-read-prob P] [--bit-flip-prob P]\n"
    "           [--writes-ignored] [--partial-write N] [--stuck ADDR]... [--erase-factor F]\n"
    "           [--erase-never-ends] [--no-return] [--switch-ignored]\n"
    "  busy on|off\n"
    "  service NAME                                  absent, or running/stopped and the driver file\n"
    "  speed ID full|high\n"
    "  register ID write ADDR VALUE\n"
    "  register ID read ADDR\n"
    "  apply-driver HWID INF [--port PORT]           PORT: only the device on that port (or behind a hub\n"
    "                                                on it)\n"
    "  advance MS                                    moves a manual bench clock on\n"
    "  shutdown\n"
    "  make-firmware FILE [--vid HEX] [--pid HEX] [--rev HEX] [--plain]\n"
    "                                                writes a bootable flash image (no daemon needed)\n"
    "The daemon is named by --addr-file FILE (before the command: the file that serve --addr-file\n"
    "wrote) or else by $VARNOK_BENCH (TOKEN@127.0.0.1:PORT, as that file holds it). The token never\n"
    "goes on the command line, where every local user can read it: an argument that carries one is\n"
    "refused. Numbers: decimal or 0x hex; HEX: hex.\n"
    "Exit codes: 0 done, 1 refused or no such device, 2 bad input, 3 no daemon.\n";

const char* const kTokenHere =
    "the bench's token is not taken from the command line, where every local user can read it: give "
    "--addr-file FILE (the file \"varnok-bench serve --addr-file FILE\" wrote) or set VARNOK_BENCH to its "
    "content";

// The daemon's address and token from the first line of its address file.
std::optional<std::string> ReadAddressFile(const std::string& path, std::string& error) {
  // Binary mode can leave a carriage return at the end of the line; the trimming loop below
  // removes it with any other trailing whitespace. An empty file fails in getline and is reported
  // like one that cannot be opened.
  std::ifstream f(path, std::ios::binary);
  std::string line;
  if (!f || !std::getline(f, line)) {
    error = "cannot read the address file \"" + path + "\"";
    return std::nullopt;
  }
  while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())) != 0) line.pop_back();
  return line;
}

}  // namespace

int RunBenchCli(const std::vector<std::string>& argsIn, std::ostream& out, std::ostream& err,
                const std::atomic<bool>* stop) {
  std::vector<std::string> rest;
  std::optional<std::string> addrFile;
  try {
    // Help wins wherever it stands: "plug 3 --help" prints the usage and contacts no daemon. A
    // file argument that is exactly "help" has the same effect.
    for (const std::string& arg : argsIn) {
      if (arg == "--help" || arg == "-h" || arg == "help") {
        out << kUsage;
        return kExitOk;
      }
    }
    // A pass of its own over all arguments, so a token is caught even where an option's value or a
    // file name belongs.
    for (const std::string& arg : argsIn) {
      // Said before anything else, and without echoing the token.
      if (net::CarriesToken(arg) || arg == "--bench" || arg.rfind("--bench=", 0) == 0) {
        err << "varnok-bench: " << kTokenHere << "\n";
        return kExitUsage;
      }
    }
    for (std::size_t i = 0; i < argsIn.size(); ++i) {
      const std::string& arg = argsIn[i];
      // Only before the command. In "serve --addr-file F" the command is already in `rest`, so the
      // option is passed on to serve. If it is repeated before the command, the last file counts.
      if (rest.empty() && arg == "--addr-file") {
        if (i + 1 >= argsIn.size()) throw cli::UsageError{"--addr-file needs a file"};
        addrFile = argsIn[++i];
      } else {
        rest.push_back(arg);
      }
    }
    // Has to come before front(), which is undefined on an empty vector.
    if (rest.empty()) throw cli::UsageError{"no command"};
    const std::string cmd = rest.front();
    cli::Args a(std::vector<std::string>(rest.begin() + 1, rest.end()));
    if (addrFile && (cmd == "serve" || cmd == "make-firmware")) {
      throw cli::UsageError{"--addr-file before the command names the daemon of a client command; serve "
                            "takes its own --addr-file after \"serve\""};
    }
    // These two need no daemon, so they return before an address is looked up and work with
    // VARNOK_BENCH unset.
    if (cmd == "serve") return cli::Serve(a, out, err, stop);
    if (cmd == "make-firmware") return cli::MakeFirmware(a, out);

    std::string error;
    std::optional<std::string> benchAddr;
    // The file takes precedence over the environment. If it cannot be read, VARNOK_BENCH is not
    // tried instead, so a command does not reach a daemon other than the one named.
    if (addrFile) {
      benchAddr = ReadAddressFile(*addrFile, error);
      if (!benchAddr) {
        err << "varnok-bench: " << error << "\n";
        return kExitUsage;
      }
    } else {
      const char* env = std::getenv("VARNOK_BENCH");
      // Unset and empty are treated alike. Naming no daemon gives exit code 3, while an unreadable
      // address file gives 2.
      if (env == nullptr || *env == '\0') {
        err << "varnok-bench: no bench daemon named: set VARNOK_BENCH or give --addr-file FILE\n";
        return kExitNoDaemon;
      }
      benchAddr = env;
    }
    const auto endpoint = net::ParseEndpoint(*benchAddr, error);
    // A malformed address counts as bad input (exit code 2), from the file and from the
    // environment alike; only a failed connection gives 3.
    if (!endpoint) throw cli::UsageError{error};
    RemoteBench bench(*endpoint);
    if (!bench.Connect()) {
      err << "varnok-bench: " << bench.Error() << "\n";
      return kExitNoDaemon;
    }
    return cli::RunClientCommand(bench, cmd, a, out, err);
  } catch (const cli::UsageError& e) {
    // Also receives the usage errors of client commands, since RunClientCommand lets them through.
    err << "varnok-bench: " << e.message << "\n" << kUsage;
    return kExitUsage;
  }
}

}  // namespace vk::bench
