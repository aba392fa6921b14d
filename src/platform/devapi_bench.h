// The bench backend of the device API table: the bench's devices, answered
// with Windows' shapes, error codes and size handshakes.
#pragma once

#include <memory>

#include "bench/bench.h"
#include "bench/bench_port.h"
#include "platform/devapi.h"

namespace vk::platform {

// A device API over one bench port: a bench in this process (LocalPort) or
// the bench daemon (RemoteBench). The port must outlive the table.
std::unique_ptr<DeviceApi> MakeBenchDeviceApi(bench::BenchPort& port);
// The same over an in-process bench (tests); the table holds its own port on it.
std::unique_ptr<DeviceApi> MakeBenchDeviceApi(bench::Bench& bench);

// The port behind BenchDeviceApi(): bench::DefaultPort(), that is the daemon
// named by VARNOK_BENCH, or else an in-process bench on a real-time clock.
// A process may install its own port; it must outlive every use of the table.
void SetProcessBench(bench::BenchPort* port);  // nullptr: back to the default
bench::BenchPort& ProcessBench();

}  // namespace vk::platform
