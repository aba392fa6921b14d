// BenchPort over a bench in this process.
#pragma once

#include "bench/bench_port.h"

namespace vk::bench {

class LocalPort final : public BenchPort {
 public:
  explicit LocalPort(Bench& bench) : b_(bench) {}

#define VK_LOCAL_METHOD(code, Name, Result, Params, Args, Qualifier, Unreached) \
  Result Name Params Qualifier override { return b_.Name Args; }
  VK_BENCH_PORT_OPS(VK_LOCAL_METHOD)
#undef VK_LOCAL_METHOD

  std::uint64_t AddListener(std::function<void(const DeviceChange&)> l) override {
    return b_.AddListener(std::move(l));
  }
  void RemoveListener(std::uint64_t id) override { b_.RemoveListener(id); }

 private:
  Bench& b_;
};

}  // namespace vk::bench
