/*
 * Implements the Socket members and WriteOwnerOnlyFile on POSIX descriptors. Connect, Listen and
 * Accept hand a new descriptor to a Socket, which owns it from then on; until that point the error
 * paths close it by hand. SendAll and RecvAll alternate between waiting in Ready and a
 * non-blocking transfer, so one Deadline bounds the whole call however many pieces it takes. The
 * setup calls explain a failure in `error`, while the transfers answer only false.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "bench/remote_socket.h"

namespace vk::bench::net {

namespace {
// Reads errno, so it must run before any other call that could change it.
std::string Why(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

void NoDelay(int fd) {
  // Request and answer are small and strictly alternate: no Nagle delay.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}
}  // namespace

Socket Socket::Connect(const Endpoint& to, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Why("socket");
    return {};
  }
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(to.port);
  // Takes numeric addresses only and looks up no names; ParseEndpoint has already turned
  // "localhost" into 127.0.0.1.
  if (inet_pton(AF_INET, to.host.c_str(), &a.sin_addr) != 1) {
    ::close(fd);
    error = "bad address " + to.host;
    return {};
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    // The message is built before the close, which may overwrite errno.
    error = "cannot reach the bench daemon at " + to.ToString() + ": " + std::strerror(errno);
    ::close(fd);
    return {};
  }
  NoDelay(fd);
  return Socket(fd);
}

Socket Socket::Listen(std::uint16_t port, std::string& error) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = Why("socket");
    return {};
  }
  int one = 1;
  // Lets a restarted daemon bind its port again while connections of the previous run are still in
  // TIME_WAIT.
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    error = "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
    ::close(fd);
    return {};
  }
  return Socket(fd);
}

// Tells which port the system picked after Listen(0); 0 means the query failed.
std::uint16_t Socket::LocalPort() const {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (getsockname(static_cast<int>(fd_), reinterpret_cast<sockaddr*>(&a), &len) != 0) return 0;
  return ntohs(a.sin_port);
}

Socket Socket::Accept(int timeoutMs) {
  pollfd p{static_cast<int>(fd_), POLLIN, 0};
  if (::poll(&p, 1, timeoutMs) <= 0) return {};
  // Close-on-exec is asked for again because an accepted socket does not inherit it from the
  // listener.
  const int c = ::accept4(static_cast<int>(fd_), nullptr, nullptr, SOCK_CLOEXEC);
  if (c < 0) return {};
  NoDelay(c);
  return Socket(c);
}

bool Socket::WaitReadable(int timeoutMs) {
  pollfd p{static_cast<int>(fd_), POLLIN, 0};
  // A hang-up or an error also ends the wait with true, so only the next read tells whether there
  // is data.
  return ::poll(&p, 1, timeoutMs) > 0;
}

namespace {
// Waits until the socket can go on (POLLIN or POLLOUT) before the deadline.
bool Ready(int fd, short events, const Deadline& deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    // The time left is worked out anew on each round, so signals that interrupt the wait cannot
    // lengthen it.
    const int r = ::poll(&p, 1, deadline.LeftMs());
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}
}  // namespace

bool Socket::SendAll(const std::uint8_t* p, std::size_t n, int timeoutMs) {
  const Deadline deadline(timeoutMs);
  while (n > 0) {
    if (!Ready(static_cast<int>(fd_), POLLOUT, deadline)) return false;
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // end the process. MSG_DONTWAIT keeps a large send from blocking past the deadline once the
    // buffer is full.
    const ssize_t k = ::send(static_cast<int>(fd_), p, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

bool Socket::RecvAll(std::uint8_t* p, std::size_t n, int timeoutMs) {
  const Deadline deadline(timeoutMs);
  while (n > 0) {
    if (!Ready(static_cast<int>(fd_), POLLIN, deadline)) return false;
    const ssize_t k = ::recv(static_cast<int>(fd_), p, n, MSG_DONTWAIT);
    if (k < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    // Zero is the peer's orderly close. Bytes already stored at the start of the buffer are not
    // reported, so after false its content is not to be used.
    if (k <= 0) return false;
    p += k;
    n -= static_cast<std::size_t>(k);
  }
  return true;
}

void Socket::ShutdownBoth() {
  // fd_ stays set, so the descriptor number cannot be reused while another thread is still inside
  // a call on it.
  if (Valid()) ::shutdown(static_cast<int>(fd_), SHUT_RDWR);
}

void Socket::Close() {
  if (Valid()) ::close(static_cast<int>(fd_));
  // Makes a second Close, such as the destructor's, do nothing.
  fd_ = kInvalid;
}

bool WriteOwnerOnlyFile(const std::string& path, const std::string& text, std::string& error) {
  const std::string tmp = path + ".tmp";
  // A file left at the temporary name (or planted there) is replaced, never
  // written through.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_EXCL fails when the name exists. It is removed and tried once more; if it is back by then,
  // the write is given up.
  if (fd < 0 && errno == EEXIST && ::unlink(tmp.c_str()) == 0) {
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  if (fd < 0) {
    error = "cannot write " + tmp + ": " + std::strerror(errno);
    return false;
  }
  const char* p = text.data();
  std::size_t n = text.size();
  bool ok = true;
  while (ok && n > 0) {
    const ssize_t k = ::write(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    ok = k > 0;
    if (ok) {
      p += k;
      n -= static_cast<std::size_t>(k);
    }
  }
  // close comes first in the expression so that it runs even after a failed write, and its own
  // error also counts as a failed write.
  ok = ::close(fd) == 0 && ok;
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    error = "cannot write " + path + ": " + std::strerror(errno);
    ::unlink(tmp.c_str());
    return false;
  }
  return true;
}

}  // namespace vk::bench::net
