#include "platform/os/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cerrno>
#include <cstring>
#include <mutex>

#include "platform/os/os.h"

namespace vk::os {

struct ChildProcess::Impl {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;
  bool ended = false;
  std::mutex mutex;  // pid and status between Interrupt and Wait
  bool reaped = false;
  int code = -1;
};

ChildProcess::ChildProcess() : impl_(new Impl) {}

ChildProcess::~ChildProcess() {
  if (impl_->pid > 0 && !impl_->reaped) {
    Interrupt();
    Wait();
  }
  if (impl_->fd >= 0) ::close(impl_->fd);
  delete impl_;
}

bool ChildProcess::Started() const { return impl_->pid > 0; }

bool ChildProcess::Start(const std::vector<std::wstring>& args, std::wstring& error) {
  if (args.empty() || impl_->pid > 0) {
    error = L"no program to start";
    return false;
  }
  std::vector<std::string> utf8;
  for (const auto& a : args) utf8.push_back(ToUtf8(a));
  std::vector<char*> argv;
  for (auto& a : utf8) argv.push_back(a.data());
  argv.push_back(nullptr);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    error = L"no pipe: " + FromUtf8(std::strerror(errno));
    return false;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    error = L"cannot start " + args[0] + L": " + FromUtf8(std::strerror(errno));
    ::close(fds[0]);
    ::close(fds[1]);
    return false;
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setpgid(0, 0);
#ifdef __linux__
    ::prctl(PR_SET_PDEATHSIG, SIGINT);
    if (::getppid() != parent) ::_exit(127);
#else
    (void)parent;
#endif
    const int null = ::open("/dev/null", O_RDONLY);
    if (null >= 0) ::dup2(null, 0);
    ::dup2(fds[1], 1);
    ::dup2(fds[1], 2);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that an Interrupt right after Start finds the group
  ::close(fds[1]);
  impl_->pid = pid;
  impl_->fd = fds[0];
  return true;
}

bool ChildProcess::ReadLine(std::string& line) {
  for (;;) {
    const std::size_t end = impl_->pending.find('\n');
    if (end != std::string::npos) {
      line = impl_->pending.substr(0, end);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      impl_->pending.erase(0, end + 1);
      return true;
    }
    if (impl_->ended || impl_->fd < 0) {
      if (impl_->pending.empty()) return false;
      line.swap(impl_->pending);
      impl_->pending.clear();
      return true;
    }
    char buffer[4096];
    const ssize_t n = ::read(impl_->fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      impl_->ended = true;
      continue;
    }
    impl_->pending.append(buffer, static_cast<std::size_t>(n));
  }
}

void ChildProcess::Interrupt() {
  std::lock_guard lock(impl_->mutex);
  if (impl_->pid > 0 && !impl_->reaped) ::kill(-impl_->pid, SIGINT);
}

int ChildProcess::Wait() {
  if (impl_->pid <= 0) return -1;
  {
    std::lock_guard lock(impl_->mutex);
    if (impl_->reaped) return impl_->code;
  }
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(impl_->pid, &status, 0);
  } while (r < 0 && errno == EINTR);
  std::lock_guard lock(impl_->mutex);
  impl_->reaped = true;
  if (r < 0) {
    impl_->code = -1;
  } else if (WIFEXITED(status)) {
    impl_->code = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    impl_->code = 128 + WTERMSIG(status);
  }
  return impl_->code;
}

}  // namespace vk::os
