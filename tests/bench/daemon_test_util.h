// A bench daemon server running in this process on a free loopback port.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>

#include "bench/daemon_server.h"

namespace vk::bench::testing {

class ServedBench {
 public:
  explicit ServedBench(DaemonServer::Limits limits = {}) : server_(bench_, limits) {
    std::string error;
    listening_ = server_.Listen(0, error);
    EXPECT_TRUE(listening_) << error;
    if (listening_) thread_ = std::thread([this] { server_.Run(); });
  }
  ~ServedBench() { Stop(); }
  void Stop() {
    server_.RequestStop();
    if (thread_.joinable()) thread_.join();
  }
  Bench& bench() { return bench_; }
  DaemonServer& server() { return server_; }
  net::Endpoint Address() const { return server_.Address(); }
  std::string AddressText() const { return server_.Address().WithToken(); }  // as the address file holds it

 private:
  Bench bench_;
  DaemonServer server_;
  bool listening_ = false;
  std::thread thread_;
};

// Waits for a condition that another thread or process brings about; the
// bound only keeps a broken build from hanging, it asserts no timing.
inline bool Eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 2000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

}  // namespace vk::bench::testing
