// The console on POSIX: isatty, write(2), termios raw mode, and SIGINT turned
// into a key through a pipe that the handler writes to (the only thing a
// signal handler may safely do here).
#include <atomic>
#include <cerrno>
#include <csignal>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include "platform/os/console.h"
#include "platform/os/posix_io.h"

namespace vk::console {

namespace {

std::atomic<int> g_outFd{STDOUT_FILENO};

int Fd(Stream stream) {
  switch (stream) {
    case Stream::In: return STDIN_FILENO;
    case Stream::Out: return g_outFd.load();
    case Stream::Err: return STDERR_FILENO;
  }
  return STDOUT_FILENO;
}

// Write end of the live KeyInput's pipe, or -1 when there is none. The handler has no other way to
// find the object.
std::atomic<int> g_wakeFd{-1};

// errno is put back because the signal can land between a failing call and the code that tests its
// errno, such as the EINTR checks in Next.
extern "C" void OnInterrupt(int) {
  const int saved = errno;
  const int fd = g_wakeFd.load();
  if (fd >= 0) {
    const char c = 'i';
    [[maybe_unused]] const ssize_t n = ::write(fd, &c, 1);
  }
  errno = saved;
}

constexpr int kEscapeFollowMs = 30;  // an escape sequence's bytes arrive together

}  // namespace

bool IsTerminal(Stream stream) { return ::isatty(Fd(stream)) != 0; }

bool Write(Stream stream, std::string_view text) {
  return vk::os::posix::WriteAll(Fd(stream), text.data(), text.size());
}

void ReserveStandardOutput() {
  if (g_outFd.load() != STDOUT_FILENO) return;
  // The copy is not inherited by children; descriptor 1 becomes the standard error.
  const int copy = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (copy < 0) return;
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(copy);
    return;
  }
  g_outFd = copy;
}

struct KeyInput::Impl {
  // One pipe carries both wake-ups: 'i' from the signal handler and 'c' from Close. Both ends stay
  // -1 when it could not be made.
  int pipe[2] = {-1, -1};
  bool readKeys = false;
  bool inputOpen = false;
  bool raw = false;
  bool closed = false;
  termios saved{};
  struct sigaction oldAction {};

  // Returns 1 with a byte in c, or 0 on timeout, end of input or error, so callers cannot tell
  // these apart.
  int ReadByte(int timeoutMs, unsigned char& c) const {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return 0;
    return ::read(STDIN_FILENO, &c, 1) == 1 ? 1 : 0;
  }
};

KeyInput::KeyInput(bool readKeys) : impl_(new Impl) {
  if (::pipe(impl_->pipe) == 0) {
    for (int fd : impl_->pipe) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
    ::fcntl(impl_->pipe[1], F_SETFL, O_NONBLOCK);
    // Stored before the handler is installed, so that the first SIGINT already finds the pipe.
    g_wakeFd.store(impl_->pipe[1]);
    struct sigaction action {};
    action.sa_handler = OnInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &action, &impl_->oldAction);
  }
  impl_->readKeys = readKeys;
  impl_->inputOpen = readKeys;
  if (readKeys && ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &impl_->saved) == 0) {
    termios raw = impl_->saved;
    // Without ISIG, Ctrl-C arrives as byte 0x03 instead of a signal. Without ICRNL, the Enter key
    // arrives as '\r', which Next accepts as Enter in raw mode.
    raw.c_lflag &= static_cast<tcflag_t>(~(ICANON | ECHO | ISIG | IEXTEN));
    raw.c_iflag &= static_cast<tcflag_t>(~(IXON | ICRNL));
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    impl_->raw = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw) == 0;
  }
}

KeyInput::~KeyInput() {
  if (impl_->raw) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &impl_->saved);
  // The old SIGINT action returns before the pipe is closed, so a later signal does not write to a
  // descriptor number that may have been reused.
  if (impl_->pipe[1] >= 0) {
    ::sigaction(SIGINT, &impl_->oldAction, nullptr);
    g_wakeFd.store(-1);
    ::close(impl_->pipe[0]);
    ::close(impl_->pipe[1]);
  }
  delete impl_;
}

bool KeyInput::Raw() const { return impl_->raw; }

void KeyInput::Close() {
  if (impl_->pipe[1] < 0) return;
  const char c = 'c';
  [[maybe_unused]] const ssize_t n = ::write(impl_->pipe[1], &c, 1);
}

// Waits on the pipe and the input together and loops until something counts as a key. The pipe is
// looked at first, so a pending interrupt or close goes ahead of typed bytes.
Key KeyInput::Next() {
  Impl& s = *impl_;
  for (;;) {
    if (s.closed) return {KeyKind::Closed};
    pollfd fds[2];
    nfds_t count = 0;
    int pipeAt = -1, inAt = -1;
    if (s.pipe[0] >= 0) {
      pipeAt = static_cast<int>(count);
      fds[count++] = {s.pipe[0], POLLIN, 0};
    }
    // Once the input has ended it is no longer polled; it would report ready every time and the
    // loop would spin.
    if (s.inputOpen) {
      inAt = static_cast<int>(count);
      fds[count++] = {STDIN_FILENO, POLLIN, 0};
    }
    if (count == 0) return {KeyKind::Closed};
    if (::poll(fds, count, -1) < 0) {
      if (errno == EINTR) continue;
      return {KeyKind::Closed};
    }
    if (pipeAt >= 0 && (fds[pipeAt].revents & POLLIN)) {
      char c = 0;
      if (::read(s.pipe[0], &c, 1) == 1) {
        if (c == 'c') {
          s.closed = true;
          return {KeyKind::Closed};
        }
        return {KeyKind::Interrupt};
      }
    }
    if (inAt < 0 || !(fds[inAt].revents & (POLLIN | POLLHUP | POLLERR))) continue;
    unsigned char c = 0;
    const ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      s.inputOpen = false;
      return {KeyKind::InputEnded};
    }
    if (c == 0x03) return {KeyKind::Interrupt};
    // Piped CRLF gives one Enter: the '\r' matches nothing below and is dropped, then the '\n'
    // counts.
    if (c == '\n' || (c == '\r' && s.raw)) return {KeyKind::Enter};
    if (c == 0x1b) {
      // A lone Esc, or the start of a sequence (arrow and function keys) that is skipped.
      unsigned char next = 0;
      if (!s.raw || !s.ReadByte(kEscapeFollowMs, next)) return {KeyKind::Escape};
      if (next == '[' || next == 'O') {
        // A sequence ends at its first byte from 0x40 to 0x7e. For ESC [ 3 ~ the '3' (0x33) is
        // skipped and '~' (0x7e) ends it.
        while (s.ReadByte(kEscapeFollowMs, next) && !((next >= 0x40 && next <= 0x7e))) {
        }
      }
      continue;
    }
    // Other control bytes and non-ASCII bytes yield no key; the loop reads on.
    if (c >= 0x20 && c < 0x7f) return {KeyKind::Char, static_cast<char>(c)};
  }
}

}  // namespace vk::console
