#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "bench/bench_port.h"
#include "bench/local_port.h"
#include "bench/remote_bench.h"

namespace vk::bench {

namespace {
// Built once and never destroyed: listeners and pollers may still run while
// the process ends, and no static destructor should race them.
BenchPort& BuiltIn() {
  static BenchPort* port = [] {
    const char* addr = std::getenv("VARNOK_BENCH");
    if (addr != nullptr && *addr != '\0') {
      std::string error;
      auto endpoint = net::ParseEndpoint(addr, error);
      if (endpoint) return static_cast<BenchPort*>(new RemoteBench(*endpoint));
      // A bad address would otherwise look like an empty bus.
      std::fprintf(stderr, "VARNOK_BENCH: %s\n", error.c_str());
      return static_cast<BenchPort*>(new RemoteBench(net::Endpoint{}));
    }
    return static_cast<BenchPort*>(new LocalPort(InProcessBench()));
  }();
  return *port;
}
}  // namespace

Bench& InProcessBench() {
  // Time passes by itself, as for a tool on real hardware.
  static Bench* bench = [] {
    auto* b = new Bench(std::make_shared<RealTimeClock>());
    b->StartPacer();
    return b;
  }();
  return *bench;
}

BenchPort& DefaultPort() { return BuiltIn(); }

}  // namespace vk::bench
