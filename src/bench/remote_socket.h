// A small TCP socket for the bench daemon and its clients, over BSD sockets
// or winsock. Loopback only: the daemon listens on 127.0.0.1 and clients
// connect only to loopback addresses.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vk::bench::net {

struct Endpoint {
  std::string host = "127.0.0.1";  // numeric IPv4, always in 127.0.0.0/8
  std::uint16_t port = 0;
  std::string ToString() const { return host + ":" + std::to_string(port); }
};

// "PORT", "HOST:PORT" with HOST "localhost" or a numeric 127.x.y.z address.
// Anything else (another host, a bad port) is refused with a message.
std::optional<Endpoint> ParseEndpoint(const std::string& text, std::string& error);

class Socket {
 public:
  Socket() = default;
  ~Socket() { Close(); }
  Socket(Socket&& o) noexcept : fd_(o.fd_) { o.fd_ = kInvalid; }
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) {
      Close();
      fd_ = o.fd_;
      o.fd_ = kInvalid;
    }
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  static Socket Connect(const Endpoint& to, std::string& error);
  // Listens on 127.0.0.1:port (0 = any free port).
  static Socket Listen(std::uint16_t port, std::string& error);

  bool Valid() const { return fd_ != kInvalid; }
  std::uint16_t LocalPort() const;
  // Waits up to timeoutMs for a connection; an invalid socket when none came.
  Socket Accept(int timeoutMs);
  // True when data (or the peer's end) is ready to read within timeoutMs.
  bool WaitReadable(int timeoutMs);
  bool SendAll(const std::uint8_t* p, std::size_t n);
  bool RecvAll(std::uint8_t* p, std::size_t n);
  // Ends both directions so a thread blocked in RecvAll returns; the socket stays open.
  void ShutdownBoth();
  void Close();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit Socket(std::intptr_t fd) : fd_(fd) {}
  std::intptr_t fd_ = kInvalid;
};

// One frame each way (see protocol.h). RecvFrame refuses frames over maxBytes.
bool SendFrame(Socket& s, const std::vector<std::uint8_t>& payload);
bool RecvFrame(Socket& s, std::vector<std::uint8_t>& payload, std::uint32_t maxBytes);

}  // namespace vk::bench::net
