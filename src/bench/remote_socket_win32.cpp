/*
 * Implements the Socket members and WriteOwnerOnlyFile on winsock and the standard file library.
 * Connect and Listen start winsock before anything else; the other members rely on that, since a
 * valid Socket comes only from these two or from Accept. Waiting is done with select, and SendAll
 * and RecvAll repeat Ready and one bounded transfer under a single Deadline until all bytes have
 * passed. The setup calls explain a failure in `error`, while the transfers answer only false.
 */
#include <winsock2.h>
#include <ws2tcpip.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "bench/remote_socket.h"

namespace vk::bench::net {

namespace {
// Threads that arrive during the first call wait for its result. That result is kept for the life
// of the process, so a failed start is not tried again.
bool Startup() {
  static std::once_flag once;
  static bool ok = false;
  std::call_once(once, [] {
    WSADATA data;
    ok = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  });
  return ok;
}

std::string Why(const char* what) { return std::string(what) + ": winsock error " + std::to_string(WSAGetLastError()); }

// The header stores an intptr_t and so needs no winsock types. INVALID_SOCKET has all bits set and
// becomes -1 there, the same value as kInvalid.
SOCKET S(std::intptr_t fd) { return static_cast<SOCKET>(fd); }

void NoDelay(SOCKET s) {
  // Request and answer are small and strictly alternate: no Nagle delay.
  BOOL one = TRUE;
  setsockopt(s, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}
}  // namespace

Socket Socket::Connect(const Endpoint& to, std::string& error) {
  if (!Startup()) {
    error = "winsock could not start";
    return {};
  }
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = Why("socket");
    return {};
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port);
  if (inet_pton(AF_INET, to.host.c_str(), &a.sin_addr) != 1) {
    closesocket(s);
    error = "bad address " + to.host;
    return {};
  }
  if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The error code is read before closesocket, which may replace it.
    error = "cannot reach the bench daemon at " + to.ToString() + ": winsock error " +
            std::to_string(WSAGetLastError());
    closesocket(s);
    return {};
  }
  NoDelay(s);
  return Socket(static_cast<std::intptr_t>(s));
}

Socket Socket::Listen(std::uint16_t port, std::string& error) {
  if (!Startup()) {
    error = "winsock could not start";
    return {};
  }
  SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) {
    error = Why("socket");
    return {};
  }
  // No SO_REUSEADDR: on Windows it would let another socket steal the port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(s, 16) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": winsock error " +
            std::to_string(WSAGetLastError());
    closesocket(s);
    return {};
  }
  return Socket(static_cast<std::intptr_t>(s));
}

// Tells which port the system picked after Listen(0); 0 means the query failed.
std::uint16_t Socket::LocalPort() const {
  sockaddr_in a{};
  int len = sizeof a;
  if (getsockname(S(fd_), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

Socket Socket::Accept(int timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(S(fd_), &set);
  // select takes seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  if (::select(0, &set, nullptr, nullptr, &tv) <= 0) return {};
  SOCKET c = ::accept(S(fd_), nullptr, nullptr);
  if (c == INVALID_SOCKET) return {};
  NoDelay(c);
  return Socket(static_cast<std::intptr_t>(c));
}

bool Socket::WaitReadable(int timeoutMs) {
  fd_set set;
  FD_ZERO(&set);
  FD_SET(S(fd_), &set);
  timeval tv{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
  // The peer's close also makes the socket readable, so true does not promise data.
  return ::select(0, &set, nullptr, nullptr, &tv) > 0;
}

namespace {
// Waits until the socket can go on (readable or writable) before the deadline.
bool Ready(SOCKET s, bool write, const Deadline& deadline) {
  // select overwrites the set it is given, so each wait builds a new one.
  fd_set set;
  FD_ZERO(&set);
  FD_SET(s, &set);
  const int left = deadline.LeftMs();
  timeval tv{left / 1000, (left % 1000) * 1000};
  // A null timeval waits without limit. That is how the -1 of an unlimited Deadline is passed on,
  // and `tv` is then not used.
  return ::select(0, write ? nullptr : &set, write ? &set : nullptr, nullptr, left < 0 ? nullptr : &tv) > 0;
}
}  // namespace

bool Socket::SendAll(const std::uint8_t* p, std::size_t n, int timeoutMs) {
  const Deadline deadline(timeoutMs);
  while (n > 0) {
    if (!Ready(S(fd_), true, deadline)) return false;
    // A writable socket takes at least some bytes without blocking.
    const int chunk = n > 0x10000 ? 0x10000 : static_cast<int>(n);
    // May take fewer bytes than asked, so the position moves by k and the rest goes round again.
    // With every chunk taken whole, 150000 bytes go as 65536, 65536 and 18928.
    const int k = ::send(S(fd_), reinterpret_cast<const char*>(p), chunk, 0);
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool Socket::RecvAll(std::uint8_t* p, std::size_t n, int timeoutMs) {
  const Deadline deadline(timeoutMs);
  while (n > 0) {
    if (!Ready(S(fd_), false, deadline)) return false;
    // recv takes an int length, hence the cap. A large chunk costs no extra waiting, because recv
    // returns with whatever has arrived.
    const int chunk = n > 0x40000000 ? 0x40000000 : static_cast<int>(n);
    const int k = ::recv(S(fd_), reinterpret_cast<char*>(p), chunk, 0);
    // Zero is the peer's orderly close: ending before n bytes is a failure, even if some were
    // stored.
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

void Socket::ShutdownBoth() {
  // The handle stays open and fd_ stays set; Close releases it later, once no other thread is
  // using it.
  if (Valid()) ::shutdown(S(fd_), SD_BOTH);
}

void Socket::Close() {
  if (Valid()) closesocket(S(fd_));
  fd_ = kInvalid;
}

bool WriteOwnerOnlyFile(const std::string& path, const std::string& text, std::string& error) {
  // The file takes the folder's permissions, as every file the user writes.
  const std::string tmp = path + ".tmp";
  {
    // The enclosing block ends the stream's life before the rename below, since Windows does not
    // rename a file that this stream still holds open. A leftover temporary file is emptied by
    // trunc.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f << text;
    // Pushes the buffered text out now, so a full disk shows in the stream's state; an error in
    // the destructor would go unseen.
    f.flush();
    if (!f) {
      error = "cannot write " + tmp;
      return false;
    }
  }
  std::error_code ec;
  // Replaces an existing file at `path`. The overload with an error code reports failure without
  // throwing.
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    error = "cannot write " + path + ": " + ec.message();
    return false;
  }
  return true;
}

}  // namespace vk::bench::net
