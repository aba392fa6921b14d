// The varnok-bench program: `serve` runs the bench daemon, every other
// command is a client of it (found through --addr-file FILE or VARNOK_BENCH;
// never through a token on the command line).
//
// Exit codes: 0 done; 1 the bench refused or the device does not exist;
// 2 bad command line or input file; 3 the daemon cannot be reached.
#pragma once

#include <atomic>
#include <ostream>
#include <string>
#include <vector>

namespace vk::bench {

inline constexpr int kExitOk = 0;
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
inline constexpr int kExitNoDaemon = 3;

// args excludes the program name. `stop`, when given, ends `serve` once true
// (the program sets it from SIGTERM and SIGINT).
int RunBenchCli(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
                const std::atomic<bool>* stop = nullptr);

}  // namespace vk::bench
