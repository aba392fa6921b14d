#include <windows.h>

#include <mutex>

#include "platform/os/child_process.h"
#include "platform/os/os.h"

namespace vk::os {

struct ChildProcess::Impl {
  HANDLE process = nullptr;
  HANDLE read = nullptr;
  std::string pending;
  bool ended = false;
  std::mutex mutex;
  bool waited = false;
  int code = -1;
};

ChildProcess::ChildProcess() : impl_(new Impl) {}

ChildProcess::~ChildProcess() {
  if (impl_->process != nullptr) {
    Wait();
    CloseHandle(impl_->process);
  }
  if (impl_->read != nullptr) CloseHandle(impl_->read);
  delete impl_;
}

bool ChildProcess::Started() const { return impl_->process != nullptr; }

bool ChildProcess::Start(const std::vector<std::wstring>& args, std::wstring& error) {
  if (args.empty() || impl_->process != nullptr) {
    error = L"no program to start";
    return false;
  }
  std::wstring commandLine;
  for (const auto& a : args) commandLine += (commandLine.empty() ? L"" : L" ") + QuoteArgument(a);
  SECURITY_ATTRIBUTES inherit{};
  inherit.nLength = sizeof inherit;
  inherit.bInheritHandle = TRUE;
  HANDLE read = nullptr;
  HANDLE write = nullptr;
  if (!CreatePipe(&read, &write, &inherit, 0)) {
    error = L"no pipe";
    return false;
  }
  SetHandleInformation(read, HANDLE_FLAG_INHERIT, 0);
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                             nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = write;
  startup.hStdError = write;
  PROCESS_INFORMATION process{};
  const BOOL ok = CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &startup, &process);
  CloseHandle(write);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!ok) {
    error = L"cannot start " + args[0] + L" (error " + std::to_wstring(GetLastError()) + L")";
    CloseHandle(read);
    return false;
  }
  CloseHandle(process.hThread);
  impl_->process = process.hProcess;
  impl_->read = read;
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
    if (impl_->ended || impl_->read == nullptr) {
      if (impl_->pending.empty()) return false;
      line.swap(impl_->pending);
      impl_->pending.clear();
      return true;
    }
    char buffer[4096];
    DWORD n = 0;
    if (!ReadFile(impl_->read, buffer, sizeof buffer, &n, nullptr) || n == 0) {
      impl_->ended = true;
      continue;
    }
    impl_->pending.append(buffer, n);
  }
}

// A window program takes no Ctrl-C: each slot's window is closed by its operator.
void ChildProcess::Interrupt() {}

int ChildProcess::Wait() {
  if (impl_->process == nullptr) return -1;
  std::lock_guard lock(impl_->mutex);
  if (impl_->waited) return impl_->code;
  WaitForSingleObject(impl_->process, INFINITE);
  DWORD code = 0;
  impl_->code = GetExitCodeProcess(impl_->process, &code) ? static_cast<int>(code) : -1;
  impl_->waited = true;
  return impl_->code;
}

}  // namespace vk::os
