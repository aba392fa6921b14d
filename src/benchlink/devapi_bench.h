// The bench backend of the device API table: the bench's devices, answered
// with Windows' shapes, error codes and size handshakes; and the choice,
// made by each program's entry point, between it and the real devices.
#pragma once

#include <memory>

#include "bench/bench.h"
#include "bench/bench_port.h"
#include "platform/devapi/devapi.h"

namespace vk::benchlink {

// A device API over one bench port: a bench in this process (LocalPort) or
// the bench daemon (RemoteBench). The port must outlive the table.
std::unique_ptr<platform::DeviceApi> MakeBenchDeviceApi(bench::BenchPort& port);
// The same over an in-process bench (tests); the table holds its own port on it.
std::unique_ptr<platform::DeviceApi> MakeBenchDeviceApi(bench::Bench& bench);

// The port behind BenchDeviceApi(): bench::DefaultPort(), that is the daemon
// named by VARNOK_BENCH, or else an in-process bench on a real-time clock.
bench::BenchPort& ProcessBench();

// The process-wide bench backend, over ProcessBench().
platform::DeviceApi& BenchDeviceApi();

// What a program's entry point calls first: on Windows the real devices stay
// unless VARNOK_BENCH names a bench daemon; elsewhere always the bench.
void SelectDeviceApiFromEnvironment();

// Whether the bench daemon that VARNOK_BENCH names can be reached: connects
// to it and greets it, changes nothing on the bench.
platform::BenchProbe ProbeBench();

}  // namespace vk::benchlink
