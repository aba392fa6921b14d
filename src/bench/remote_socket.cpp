#include "bench/remote_socket.h"

#include <charconv>

#include "bench/protocol.h"

namespace vk::bench::net {

namespace {

bool ParseNumber(const std::string& s, unsigned long max, unsigned long& out) {
  if (s.empty() || s.size() > 10) return false;
  unsigned long v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc{} || p != s.data() + s.size() || v > max) return false;
  out = v;
  return true;
}

// A numeric 127.x.y.z address.
bool IsLoopbackV4(const std::string& h) {
  unsigned long parts[4];
  std::size_t start = 0;
  for (int i = 0; i < 4; ++i) {
    const std::size_t dot = i < 3 ? h.find('.', start) : h.size();
    if (dot == std::string::npos) return false;
    if (!ParseNumber(h.substr(start, dot - start), 255, parts[i])) return false;
    start = dot + 1;
  }
  return start == h.size() + 1 && parts[0] == 127;
}

}  // namespace

std::optional<Endpoint> ParseEndpoint(const std::string& text, std::string& error) {
  std::string host = "127.0.0.1";
  std::string port = text;
  const std::size_t colon = text.rfind(':');
  if (colon != std::string::npos) {
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host == "localhost") host = "127.0.0.1";
    if (!IsLoopbackV4(host)) {
      error = "bench address \"" + text + "\": only a loopback host (127.x.y.z or localhost) is allowed";
      return std::nullopt;
    }
  }
  unsigned long p = 0;
  if (!ParseNumber(port, 65535, p) || p == 0) {
    error = "bench address \"" + text + "\": the port must be a number from 1 to 65535";
    return std::nullopt;
  }
  return Endpoint{host, static_cast<std::uint16_t>(p)};
}

bool SendFrame(Socket& s, const std::vector<std::uint8_t>& payload) {
  // Header and payload in one send, so a request is one segment on the wire.
  std::vector<std::uint8_t> buf(4 + payload.size());
  wire::PutFrameLength(buf.data(), static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), buf.begin() + 4);
  return s.SendAll(buf.data(), buf.size());
}

bool RecvFrame(Socket& s, std::vector<std::uint8_t>& payload, std::uint32_t maxBytes) {
  std::uint8_t head[4];
  if (!s.RecvAll(head, 4)) return false;
  const std::uint32_t n = wire::FrameLength(head);
  if (n > maxBytes) return false;
  payload.resize(n);
  return n == 0 || s.RecvAll(payload.data(), n);
}

}  // namespace vk::bench::net
