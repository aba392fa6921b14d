// BenchPort over a connection to the bench daemon (varnok-bench serve).
//
// One connection per client, calls serialised on it, so any thread may call.
// A lost connection is tried again on the next call; while the daemon cannot
// be reached, calls answer as Windows would with no such device (empty lists,
// ERROR_FILE_NOT_FOUND on open, ERROR_DEVICE_NOT_CONNECTED on I/O) and
// Failed() tells the caller so. A daemon that stops answering counts as lost:
// every request has a time-out, after which the connection is dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bench/bench_port.h"
#include "bench/protocol.h"
#include "bench/remote_socket.h"

namespace vk::bench {

class RemoteBench final : public BenchPort {
 public:
  struct Timeouts {
    int greetingMs = 5000;
    // Longer than the longest transfer the bench models (a timed-out one
    // holds its caller 5 s) with others queued on the bus before it.
    int requestMs = 30000;
  };

  explicit RemoteBench(net::Endpoint endpoint, std::uint32_t pollPeriodMs = 20)
      : RemoteBench(std::move(endpoint), pollPeriodMs, Timeouts{}) {}
  RemoteBench(net::Endpoint endpoint, std::uint32_t pollPeriodMs, Timeouts timeouts);
  ~RemoteBench() override;
  RemoteBench(const RemoteBench&) = delete;
  RemoteBench& operator=(const RemoteBench&) = delete;

  const net::Endpoint& Address() const { return endpoint_; }
  // Connects (if not connected) and greets the daemon; false with Error() set.
  bool Connect();
  // True when the most recent call got no answer (or was refused).
  bool Failed() const { return failed_.load(); }
  // True when that call reached the daemon and it refused the request.
  bool Refused() const { return refused_.load(); }
  std::string Error() const;

  // Daemon controls beyond the port.
  bool Shutdown();
  std::uint64_t LastSequence() const;

#define VK_REMOTE_METHOD(code, Name, Result, Params, Args, Qualifier, Unreached) \
  Result Name Params Qualifier override;
  VK_BENCH_PORT_OPS(VK_REMOTE_METHOD)
#undef VK_REMOTE_METHOD
  std::uint64_t AddListener(std::function<void(const DeviceChange&)> listener) override;
  void RemoveListener(std::uint64_t id) override;

 private:
  // One request and its answer; false (with Error() set) when there was none
  // or the answer did not parse.
  bool Call(wire::Op op, const std::function<void(wire::Writer&)>& args,
            const std::function<void(wire::Reader&)>& results, int extraMs = 0) const;
  // One operation of bench_ops.h: its arguments out, its result (and
  // outputs) back, or `unreached` when there was no answer.
  template <wire::Op K, typename Sig, typename Unreached, typename... P>
  typename ops::Signature<Sig>::Result Invoke(Unreached unreached, P&&... params) const;
  bool ConnectLocked() const;
  void PollLoop();

  net::Endpoint endpoint_;
  std::uint32_t pollPeriodMs_;
  Timeouts timeouts_;
  mutable std::mutex mu_;  // the connection
  mutable net::Socket sock_;
  mutable std::string error_;
  mutable std::atomic<bool> failed_{false};
  mutable std::atomic<bool> refused_{false};

  // Listeners, fed by a polling thread started with the first one.
  std::mutex lmu_;
  std::map<std::uint64_t, std::function<void(const DeviceChange&)>> listeners_;
  std::uint64_t nextListener_ = 1;
  std::uint64_t seenSequence_ = 0;
  std::thread poller_;
  std::condition_variable pollCv_;
  bool pollStop_ = false;
  std::mutex deliverMu_;  // held while listeners run
};

}  // namespace vk::bench
