// The pieces of the varnok-bench command line, shared by the files that
// implement it: argument parsing, output, serve, the client commands.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/text_util.h"

namespace vk::bench {
class RemoteBench;
}

namespace vk::bench::cli {

// A bad command line or input file; RunBenchCli prints it with the usage.
struct UsageError {
  std::string message;
};

// ---- argument parsing ----

std::uint64_t Number(const std::string& text, std::uint64_t max, const char* what, int base = 0);
double Probability(const std::string& text, const char* what);
DeviceId Id(const std::string& text);
std::uint16_t Hex16(const std::string& text, const char* what);
Speed SpeedArg(const std::string& t);
// A class GUID in brace form, or one of the names winusb, usb, audio.
std::string ClassGuid(const std::string& t);
std::vector<std::uint8_t> ReadFile(const std::string& path);

// Walks "--name value" and "--flag" options after the positional arguments.
class Args {
 public:
  explicit Args(std::vector<std::string> a) : a_(std::move(a)) {}
  bool Empty() const { return i_ >= a_.size(); }
  std::string Next(const char* what) {
    if (Empty()) throw UsageError{std::string("missing ") + what};
    return a_[i_++];
  }
  bool PeekOption() const { return !Empty() && a_[i_].rfind("--", 0) == 0; }
  void Done() const {
    if (!Empty()) throw UsageError{"unexpected argument \"" + a_[i_] + "\""};
  }

 private:
  std::vector<std::string> a_;
  std::size_t i_ = 0;
};

// ---- output ----

std::string Json(const std::string& s);
std::string JsonStrings(const std::vector<std::string>& v);
std::string JsonInterface(const DevInterface& i);
std::string JsonStatus(const DeviceStatus& s, const DeviceLocation& where);
void TextStatus(std::ostream& out, const DeviceStatus& s, const DeviceLocation& where);

// ---- commands ----

// Runs the bench daemon until a client or `stop` ends it.
int Serve(Args& a, std::ostream& out, std::ostream& err, const std::atomic<bool>* stop);
// Writes a bootable flash image; needs no daemon.
int MakeFirmware(Args& a, std::ostream& out);
// A command against a connected daemon; gives the exit code.
int RunClientCommand(RemoteBench& bench, const std::string& cmd, Args& a, std::ostream& out, std::ostream& err);

}  // namespace vk::bench::cli
