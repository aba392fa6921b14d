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
  // The daemon's secret, proving the client is its owner (empty: none known).
  std::string token;
  // "HOST:PORT", without the token: for messages and logs.
  std::string ToString() const { return host + ":" + std::to_string(port); }
  // "TOKEN@HOST:PORT", what the daemon writes to its owner-only address file
  // and what VARNOK_BENCH carries.
  std::string WithToken() const { return token.empty() ? ToString() : token + "@" + ToString(); }
};

// "[TOKEN@]PORT" or "[TOKEN@]HOST:PORT" with HOST "localhost" or a numeric
// 127.x.y.z address; TOKEN is 16 to 128 hex digits. Anything else (another
// host, a bad port or token) is refused with a message.
std::optional<Endpoint> ParseEndpoint(const std::string& text, std::string& error);

// Whether `text` carries a token: a run of 16 or more hex digits right
// before an "@" ("TOKEN@127.0.0.1:PORT", "--bench=TOKEN@..."). Command lines
// refuse such an argument: every local user can read a process's arguments.
bool CarriesToken(const std::string& text);

// A fresh random token (32 hex digits).
std::string NewToken();

// Writes `text` to `path` so that only this user can read it (elsewhere than
// Windows: mode 0600), whole: a new file beside it, then renamed over.
bool WriteOwnerOnlyFile(const std::string& path, const std::string& text, std::string& error);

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
  // Sends or receives all n bytes; false when the connection fails or they
  // did not all pass within timeoutMs (negative: no limit).
  bool SendAll(const std::uint8_t* p, std::size_t n, int timeoutMs = -1);
  bool RecvAll(std::uint8_t* p, std::size_t n, int timeoutMs = -1);
  // Ends both directions so a thread blocked in RecvAll returns; the socket stays open.
  void ShutdownBoth();
  void Close();

 private:
  static constexpr std::intptr_t kInvalid = -1;
  explicit Socket(std::intptr_t fd) : fd_(fd) {}
  std::intptr_t fd_ = kInvalid;
};

// Time left until a deadline, for the calls above (-1 when there is none).
class Deadline {
 public:
  explicit Deadline(int timeoutMs);
  int LeftMs() const;
  bool Passed() const { return LeftMs() == 0; }

 private:
  bool unlimited_;
  std::int64_t endMs_;
};

// One frame each way (see protocol.h), each within timeoutMs (negative: no
// limit). RecvFrame refuses frames over maxBytes and grows the payload only
// as its bytes arrive, so a length alone reserves no memory.
bool SendFrame(Socket& s, const std::vector<std::uint8_t>& payload, int timeoutMs = -1);
bool RecvFrame(Socket& s, std::vector<std::uint8_t>& payload, std::uint32_t maxBytes, int timeoutMs = -1);

}  // namespace vk::bench::net
