// The bench daemon's server: one bench behind a loopback socket, shared by
// every client that connects (the tool, the installer it runs, the CLI).
//
// Only the owner's clients are served: the greeting must carry the daemon's
// random token, which the owner learns from the owner-only address file
// (WriteAddressFile). Before the greeting a connection may send only a small
// frame and has a few seconds to do so; the number of connections is capped.
//
// Each connection is served by its own thread. What a client opened (files,
// WinUSB handles, service handles) is closed when its connection ends, as
// Windows closes a process's handles when it exits, so a crashed tool does
// not keep the vendor driver's exclusive control device; the devices and
// their flash stay as they are.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_port.h"
#include "bench/protocol.h"
#include "bench/remote_socket.h"

namespace vk::bench {

class DaemonServer {
 public:
  struct Limits {
    std::size_t maxConnections = 32;
    int greetingTimeoutMs = 5000;  // from accepting to the greeting's last byte
    int frameTimeoutMs = 30000;    // from a frame's first byte to its last
  };

  explicit DaemonServer(Bench& bench) : DaemonServer(bench, Limits{}) {}
  DaemonServer(Bench& bench, Limits limits);
  ~DaemonServer();
  DaemonServer(const DaemonServer&) = delete;
  DaemonServer& operator=(const DaemonServer&) = delete;

  // Listens on 127.0.0.1:port (0 = a free port).
  bool Listen(std::uint16_t port, std::string& error);
  // The address with the token: what the owner's clients connect to.
  net::Endpoint Address() const { return {"127.0.0.1", port_, token_}; }
  // Writes Address().WithToken() and a line end to an owner-only file.
  bool WriteAddressFile(const std::string& path, std::string& error) const;

  // Serves until a client asks for shutdown, RequestStop() is called or
  // *externalStop becomes true; then ends every connection and returns.
  void Run(const std::atomic<bool>* externalStop = nullptr);
  void RequestStop() { stop_ = true; }
  std::size_t OpenConnections() const;

  // What the daemon knows beyond the bench: the options each device was
  // added with and the driver packages applied, for the state file.
  struct Known {
    std::map<DeviceId, DeviceOptions> devices;
    std::vector<std::pair<std::string, std::string>> packages;  // hardware ID, INF path
  };
  Known KnownState() const;
  void Remember(DeviceId id, const DeviceOptions& options);
  void RememberPackage(const std::string& hardwareId, const std::string& infPath);

  // What the daemon knows of one connection's client, and the handling of
  // one request frame on it, as a connection does it (usable without a
  // socket, so that any byte stream can be fed to it).
  struct Client {
    bool greeted = false;
    // Handles this client opened and has not closed.
    std::set<HandleId> files, winusb, services;
  };
  enum class AfterAnswer { Continue, EndConnection, StopServer };
  // The longest request frame the client may send next.
  static std::uint32_t FrameLimit(const Client& c);
  AfterAnswer Answer(Client& c, const std::vector<std::uint8_t>& request, std::vector<std::uint8_t>& reply);
  // What the end of a connection does: closes the handles its client left open.
  void EndClient(Client& c);

 private:
  struct Session;
  void Serve(Session& s);
  // Runs one request; false when the request is malformed (the answer then says why).
  bool Dispatch(Client& c, wire::Op op, wire::Reader& in, wire::Writer& out, std::string& why);
  // One operation of bench_ops.h on the bench.
  template <wire::Op K, typename Sig, typename Call>
  bool Run(Client& c, wire::Reader& in, wire::Writer& out, std::string& why, Call call);
  template <wire::Op K, typename Args, typename R>
  void Note(Client& c, const Args& args, const R& result);
  void ReapFinished(bool all);

  Bench& bench_;
  const Limits limits_;
  const std::string token_;
  net::Socket listener_;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mu_;
  std::list<std::unique_ptr<Session>> sessions_;
  mutable std::mutex knownMu_;
  Known known_;
};

}  // namespace vk::bench
