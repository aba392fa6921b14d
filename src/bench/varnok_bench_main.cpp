// varnok-bench: the bench daemon and its control commands.
#include <atomic>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "bench/daemon_cli.h"

namespace {
std::atomic<bool> g_stop{false};
// Only sets a flag, as little else is permitted in a signal handler. Once installed, SIGTERM and
// SIGINT no longer end the process by themselves.
extern "C" void OnSignal(int) { g_stop.store(true); }
}  // namespace

int main(int argc, char** argv) {
  std::signal(SIGTERM, OnSignal);
  std::signal(SIGINT, OnSignal);
  std::vector<std::string> args(argv + 1, argv + argc);
  return vk::bench::RunBenchCli(args, std::cout, std::cerr, &g_stop);
}
