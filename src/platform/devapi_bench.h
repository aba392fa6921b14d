// The bench backend of the device API table: the bench's devices, answered
// with Windows' shapes, error codes and size handshakes.
#pragma once

#include <memory>

#include "bench/bench.h"
#include "platform/devapi.h"

namespace vk::platform {

// A device API over one bench. Tests make their own over an in-process bench;
// BenchDeviceApi() is the process-wide one.
std::unique_ptr<DeviceApi> MakeBenchDeviceApi(bench::BenchApi& bench);

// The bench behind BenchDeviceApi(). By default an in-process bench on a
// real-time clock, created on first use; a process may install its own (a
// test's bench, or a client of the bench daemon) before the first device call.
// The bench must outlive every use of the table.
void SetProcessBench(bench::BenchApi* bench);  // nullptr: back to the default
bench::BenchApi& ProcessBench();

}  // namespace vk::platform
