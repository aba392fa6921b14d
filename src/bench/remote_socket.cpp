#include "bench/remote_socket.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <random>

#include "bench/protocol.h"

namespace vk::bench::net {

namespace {

// The digits must fill the whole string: from_chars skips no blanks and takes no sign for an
// unsigned type, so "+80", " 80" and "80x" all fail. On failure `out` keeps its old value.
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
    // The fourth part runs to the end of the string, so "127.0.0.1.5" leaves "1.5" there and
    // ParseNumber refuses it, while "127.1" fails for want of a second dot.
    const std::size_t dot = i < 3 ? h.find('.', start) : h.size();
    if (dot == std::string::npos) return false;
    if (!ParseNumber(h.substr(start, dot - start), 255, parts[i])) return false;
    start = dot + 1;
  }
  return start == h.size() + 1 && parts[0] == 127;
}

bool IsToken(const std::string& t) {
  if (t.size() < 16 || t.size() > 128) return false;
  for (char c : t) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

}  // namespace

std::optional<Endpoint> ParseEndpoint(const std::string& text, std::string& error) {
  std::string token;
  std::string address = text;
  const std::size_t at = text.find('@');
  if (at != std::string::npos) {
    token = text.substr(0, at);
    address = text.substr(at + 1);
    if (!IsToken(token)) {
      error = "bench address: the part before \"@\" must be the daemon's token (16 to 128 hex digits)";
      return std::nullopt;
    }
  }
  // Messages name the address without the token.
  std::string host = "127.0.0.1";
  std::string port = address;
  const std::size_t colon = address.rfind(':');
  if (colon != std::string::npos) {
    host = address.substr(0, colon);
    port = address.substr(colon + 1);
    if (host == "localhost") host = "127.0.0.1";
    if (!IsLoopbackV4(host)) {
      error = "bench address \"" + address + "\": only a loopback host (127.x.y.z or localhost) is allowed";
      return std::nullopt;
    }
  }
  unsigned long p = 0;
  if (!ParseNumber(port, 65535, p) || p == 0) {
    error = "bench address \"" + address + "\": the port must be a number from 1 to 65535";
    return std::nullopt;
  }
  return Endpoint{host, static_cast<std::uint16_t>(p), token};
}

bool CarriesToken(const std::string& text) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at + 1)) {
    std::size_t hex = 0;
    while (hex < at && std::isxdigit(static_cast<unsigned char>(text[at - hex - 1])) != 0) ++hex;
    if (hex >= 16) return true;
  }
  return false;
}

std::string NewToken() {
  std::random_device rd;
  static const char kHex[] = "0123456789abcdef";
  std::string t;
  // Four draws of 32 bits give eight digits each, lowest four bits first: 32 digits, a length
  // IsToken accepts.
  for (int i = 0; i < 4; ++i) {
    std::uint32_t v = rd();
    for (int k = 0; k < 8; ++k, v >>= 4) t += kHex[v & 0xF];
  }
  return t;
}

Deadline::Deadline(int timeoutMs)
    : unlimited_(timeoutMs < 0),
      endMs_(std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::steady_clock::now().time_since_epoch())
                 .count() +
             (timeoutMs < 0 ? 0 : timeoutMs)) {}

int Deadline::LeftMs() const {
  if (unlimited_) return -1;
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  // Never negative here, because -1 already means "no limit" to the socket calls.
  return now >= endMs_ ? 0 : static_cast<int>(std::min<std::int64_t>(endMs_ - now, 1 << 30));
}

bool SendFrame(Socket& s, const std::vector<std::uint8_t>& payload, int timeoutMs) {
  // Header and payload in one send, so a request is one segment on the wire.
  std::vector<std::uint8_t> buf(4 + payload.size());
  // The length counts the payload alone, not these four header bytes.
  wire::PutFrameLength(buf.data(), static_cast<std::uint32_t>(payload.size()));
  std::copy(payload.begin(), payload.end(), buf.begin() + 4);
  return s.SendAll(buf.data(), buf.size(), timeoutMs);
}

bool RecvFrame(Socket& s, std::vector<std::uint8_t>& payload, std::uint32_t maxBytes, int timeoutMs) {
  const Deadline deadline(timeoutMs);
  payload.clear();
  std::uint8_t head[4];
  if (!s.RecvAll(head, 4, deadline.LeftMs())) return false;
  const std::uint32_t n = wire::FrameLength(head);
  if (n > maxBytes) return false;
  // The peer's length is only a claim: memory grows with the bytes received.
  constexpr std::size_t kPiece = 64 * 1024;
  while (payload.size() < n) {
    const std::size_t at = payload.size();
    // A frame of 150000 bytes arrives as 65536, 65536 and 18928.
    const std::size_t piece = std::min<std::size_t>(kPiece, n - at);
    payload.resize(at + piece);
    // Passed() is asked first because a read with 0 ms left still succeeds when bytes are waiting,
    // which would let a steady sender run past the deadline.
    if (deadline.Passed() || !s.RecvAll(payload.data() + at, piece, deadline.LeftMs())) {
      payload.clear();
      return false;
    }
  }
  return true;
}

}  // namespace vk::bench::net
