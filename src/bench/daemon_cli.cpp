/*
 * Splits the command line into the daemon address, the command and its arguments, and turns the
 * outcome into an exit code. Commands that need no daemon are run first; the rest pass through
 * address lookup, connection and RunClientCommand, in that order. Bad input found at any of these
 * stages is thrown as cli::UsageError and ends in the one handler at the bottom, which prints the
 * message with the usage text.
 */
#include "bench/daemon_cli.h"

#include <cstdlib>
#include <optional>

#include "bench/daemon_cli_parts.h"
#include "bench/remote_bench.h"

namespace vk::bench {

namespace {

// Goes to out when help is asked for and to err after a usage error. The parsers do not read it,
// so a changed option has to be changed here as well.
constexpr const char* kUsage =
    "usage: varnok-bench [--bench ADDR] COMMAND [ARGS]\n"
    "  serve [--port N] [--state-file F] [--addr-file F] [--realtime]\n"
    "                                                without --realtime the clock moves only by advance\n"
    "  add [--firmware FILE] [--at ADDR] [--speed full|high] [--rom-rev HEX] [--rom-string S]\n"
    "      [--accept-qx] [--plug]                    prints the new device ID\n"
    "  remove ID\n"
    "  plug ID [--mode auto|normal|romcode] [--vid HEX] [--pid HEX] [--rev HEX]\n"
    "          [--binding auto|winusb|vendor] [--delay-ms N]\n"
    "                                                --vid/--pid/--rev only with --mode normal\n"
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
    "  speed ID full|high\n"
    "  register ID write ADDR VALUE\n"
    "  register ID read ADDR\n"
    "  apply-driver HWID INF\n"
    "  advance MS                                    moves a manual bench clock on\n"
    "  shutdown\n"
    "  make-firmware FILE [--vid HEX] [--pid HEX] [--rev HEX] [--plain]\n"
    "                                                writes a bootable flash image (no daemon needed)\n"
    "ADDR is 127.0.0.1:PORT (default: $VARNOK_BENCH). Numbers: decimal or 0x hex; HEX: hex.\n"
    "Exit codes: 0 done, 1 refused or no such device, 2 bad input, 3 no daemon.\n";

}  // namespace

int RunBenchCli(const std::vector<std::string>& argsIn, std::ostream& out, std::ostream& err,
                const std::atomic<bool>* stop) {
  std::vector<std::string> rest;
  std::optional<std::string> benchAddr;
  try {
    // --bench is accepted before or after the command, and the last one given wins. A help word
    // ends the scan at once, so nothing after it is checked.
    for (std::size_t i = 0; i < argsIn.size(); ++i) {
      if (argsIn[i] == "--bench") {
        if (i + 1 >= argsIn.size()) throw cli::UsageError{"--bench needs an address"};
        benchAddr = argsIn[++i];
      } else if (argsIn[i] == "--help" || argsIn[i] == "-h" || argsIn[i] == "help") {
        out << kUsage;
        return kExitOk;
      } else {
        rest.push_back(argsIn[i]);
      }
    }
    if (rest.empty()) throw cli::UsageError{"no command"};
    const std::string cmd = rest.front();
    cli::Args a(std::vector<std::string>(rest.begin() + 1, rest.end()));
    // These two come before the address lookup, so they work with no daemon running and
    // VARNOK_BENCH unset.
    if (cmd == "serve") return cli::Serve(a, out, err, stop);
    if (cmd == "make-firmware") return cli::MakeFirmware(a, out);

    if (!benchAddr) {
      const char* env = std::getenv("VARNOK_BENCH");
      // The variable is read only when --bench was not given, and an empty one counts as unset.
      if (env == nullptr || *env == '\0') {
        err << "varnok-bench: no bench daemon named: set VARNOK_BENCH or give --bench ADDR\n";
        return kExitNoDaemon;
      }
      benchAddr = env;
    }
    std::string error;
    const auto endpoint = net::ParseEndpoint(*benchAddr, error);
    // An address that cannot be parsed is bad input (exit code 2), whereas a good address where
    // nobody answers gives 3.
    if (!endpoint) throw cli::UsageError{error};
    RemoteBench bench(*endpoint);
    if (!bench.Connect()) {
      err << "varnok-bench: " << bench.Error() << "\n";
      return kExitNoDaemon;
    }
    // Command names are checked only in here, after connecting, so a misspelt command with no
    // daemon running ends with 3 rather than 2.
    return cli::RunClientCommand(bench, cmd, a, out, err);
  } catch (const cli::UsageError& e) {
    err << "varnok-bench: " << e.message << "\n" << kUsage;
    return kExitUsage;
  }
}

}  // namespace vk::bench
