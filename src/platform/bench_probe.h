// Whether the bench daemon that VARNOK_BENCH names can be reached, asked once
// before the tool starts, so that a wrong or missing address is reported
// instead of looking like an empty bus.
#pragma once

#include <string>

namespace vk::platform {

struct BenchProbe {
  enum class State { NotSet, BadAddress, Unreachable, Reachable };
  State Outcome = State::NotSet;
  std::string Address;      // the value of VARNOK_BENCH
  std::string Error;        // why it cannot be reached
  bool ClockRuns = true;    // false: the daemon's clock moves only by "advance"
};

// Connects to the daemon and greets it; changes nothing on the bench.
BenchProbe ProbeBench();

}  // namespace vk::platform
