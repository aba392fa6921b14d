// What a process needs of the bench, whether the bench lives in this process
// (LocalPort) or in the bench daemon (RemoteBench). The signatures are those
// of Bench, so code written against one runs against the other.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/bench_ops.h"

namespace vk::bench {

class BenchPort {
 public:
  virtual ~BenchPort() = default;

  // Every operation of bench_ops.h, with Bench's signature.
#define VK_PORT_METHOD(code, Name, Result, Params, Args, Qualifier, Unreached) \
  virtual Result Name Params Qualifier = 0;
  VK_BENCH_PORT_OPS(VK_PORT_METHOD)
#undef VK_PORT_METHOD

  // Listeners run on a thread of the port (the bench's or a polling one),
  // never under a lock of the caller's.
  virtual std::uint64_t AddListener(std::function<void(const DeviceChange&)> listener) = 0;
  virtual void RemoveListener(std::uint64_t id) = 0;
};

// The process-wide port: the bench daemon named by VARNOK_BENCH when that is
// set (a process that cannot reach it sees an empty bus), otherwise a port on
// the in-process bench.
BenchPort& DefaultPort();
// The in-process bench behind the default port when no daemon is named: a
// real-time clock, paced in the background, made on first use.
Bench& InProcessBench();

}  // namespace vk::bench
