// The tool's clock joined to a bench's microsecond bus clock, for fixtures
// that run the device library or the station against an in-process bench:
// a sleep of the tool moves the bench's time on by as much and lets the bench
// act on it (boot switches, arrivals), at once. Every sleep is recorded.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "bench/bench.h"
#include "platform/os/clock.h"

namespace vk::test {

class BenchTimeClock final : public os::Clock {
 public:
  explicit BenchTimeClock(bench::Bench& bench) : bench_(bench) {}
  std::uint64_t NowMs() override { return bench_.NowUs() / 1000; }
  void SleepMs(std::uint32_t ms) override;
  bool Runs() const override { return false; }
  // The length of every sleep so far, in order.
  std::vector<std::uint32_t> Sleeps() const;
  void Clear();

 private:
  bench::Bench& bench_;
  mutable std::mutex mutex_;
  std::vector<std::uint32_t> sleeps_;
};

}  // namespace vk::test
