// Whether the bench daemon that VARNOK_BENCH names answers, and whether its
// clock runs: asked by the tool's entry point before anything starts.
#include "benchlink/devapi_bench.h"

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/remote_bench.h"

namespace vk::benchlink {

namespace {
// Long enough for a real-time daemon clock to move, short enough for a start.
constexpr auto kClockWatch = std::chrono::milliseconds(30);
}  // namespace

platform::BenchProbe ProbeBench() {
  platform::BenchProbe probe;
  const char* addr = std::getenv("VARNOK_BENCH");
  if (addr == nullptr || *addr == '\0') return probe;
  // Messages name the address, never the token before its "@".
  const std::string text = addr;
  const std::size_t at = text.find('@');
  probe.Address = at == std::string::npos ? text : "TOKEN@" + text.substr(at + 1);
  const auto endpoint = bench::net::ParseEndpoint(text, probe.Error);
  if (!endpoint) {
    probe.Outcome = platform::BenchProbe::State::BadAddress;
    return probe;
  }
  probe.Address = endpoint->ToString();
  bench::RemoteBench remote(*endpoint);
  if (!remote.Connect()) {
    probe.Outcome = platform::BenchProbe::State::Unreachable;
    probe.Error = remote.Error();
    return probe;
  }
  const std::uint64_t before = remote.NowUs();
  std::this_thread::sleep_for(kClockWatch);
  const std::uint64_t after = remote.NowUs();
  if (remote.Failed()) {
    probe.Outcome = platform::BenchProbe::State::Unreachable;
    probe.Error = remote.Error();
    return probe;
  }
  probe.ClockRuns = after != before;
  probe.Outcome = platform::BenchProbe::State::Reachable;
  return probe;
}

}  // namespace vk::benchlink
