// A child process whose standard output and error come back on one pipe, read
// line by line: what a supervisor of several tool processes needs to follow
// each of them.
#pragma once

#include <string>
#include <vector>

namespace vk::os {

class ChildProcess {
 public:
  ChildProcess();
  // A child still running is interrupted and waited for: none outlives its object.
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Starts args[0] (a path) with `args`, the standard input empty, the output
  // and error on the pipe. POSIX: in a process group of its own (a Ctrl-C on
  // the terminal reaches the supervisor only, which passes it on), and
  // interrupted when the process that started it dies, so that none is left
  // holding a lock. Windows: without a console window of its own.
  bool Start(const std::vector<std::wstring>& args, std::wstring& error);
  // Blocks for the next line of its output (without the line end); false once
  // the output has ended. One reading thread at a time.
  bool ReadLine(std::string& line);
  // Asks the child to end as Ctrl-C would (POSIX: SIGINT; Windows: ends it).
  void Interrupt();
  // Waits for its end: the exit code, 128 + the signal for one that a signal
  // ended; -1 when it was never started.
  int Wait();
  bool Started() const;

  struct Impl;

 private:
  Impl* impl_;
};

}  // namespace vk::os
