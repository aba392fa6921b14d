// What both entry points of the tool (native and Windows) do around the
// dialog's run: the command line, the checks that need no device (the INI
// file, the bench), --list, and the exit code and the closing lines after
// the run.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/burn_config.h"
#include "app/startup/command_line.h"
#include "platform/devapi/devapi.h"
#include "platform/os/clock.h"
#include "station/production_log.h"

namespace vk::station {

class CRTQ508_Burn_ToolApp;

class ToolEntry {
 public:
  using Writer = std::function<void(std::string_view)>;
  // Asks the bench daemon named by VARNOK_BENCH; the entry point, which links
  // the bench, supplies it.
  using BenchProber = std::function<platform::BenchProbe()>;
  // `args` with the program name first, as ProgramArguments gives them.
  ToolEntry(std::vector<std::wstring> args, std::wstring modulePath);
  ~ToolEntry();
  ToolEntry(const ToolEntry&) = delete;
  ToolEntry& operator=(const ToolEntry&) = delete;

  // Everything that ends the tool before its dialog runs: --help, --version,
  // a bad command line, --list, an INI file named by --ini that is missing,
  // a bench that is not set (when `benchRequired`) or cannot be reached
  // (`probeBench` tells). Returns the exit code then, with its text written;
  // none: run the dialog. Touches no device and writes no file. With --json
  // a run that ends here prints its JSON object on `out` too.
  // --addr-file: the bench daemon's address is read from that file into
  // VARNOK_BENCH (inherited by the installer the tool starts), before the
  // device API is chosen from it. An exit code, with its text written, when
  // the file cannot give one; none when there is nothing to do or it was set.
  std::optional<int> TakeBenchAddressFile(const Writer& err);

  std::optional<int> BeforeRun(const Writer& out, const Writer& err, bool benchRequired,
                               const BenchProber& probeBench);

  // The devices are real USB devices reached through libusb (native builds):
  // there is no vendor command driver file to look for beside the tool.
  void SetRealUsb(bool realUsb) { realUsb_ = realUsb; }

  // --wait in hidden mode: waits on `clock` until a device the tool would
  // burn is present, --wait seconds have passed, or `stop` says so (polled).
  enum class WaitOutcome { Present, TimedOut, Stopped };
  WaitOutcome WaitForDevice(vk::os::Clock& clock, const std::function<bool()>& stop, const Writer& err);

  // Keeps the record of each job the run reports, for the JSON object.
  void ObserveJobs();
  // --json after a hidden run: the object with `exitCode`; empty without
  // --json or after a visible run.
  std::string ResultJson(const CRTQ508_Burn_ToolApp& app, int exitCode);

  bool Hidden() const { return hidden_; }
  // The INI file given by --ini as a full path; empty when none was given.
  const std::wstring& IniPathOverride() const { return iniOverride_; }
  const std::wstring& IniPath() const { return paths_.IniPath; }
  const std::wstring& ResultPath() const { return paths_.ResultPath; }
  const ToolCommandLine& CommandLine() const { return commandLine_; }
  // The port this process is bound to (--port, else the INI file's "Port"),
  // known once BeforeRun has passed; empty: any port.
  const std::wstring& Port() const { return port_; }

  // The exit code of the run, by cause, with a closing line on `err`: the
  // verdict of a hidden run, the configuration error, or what was on the bus
  // when no configured device was.
  int AfterRun(const CRTQ508_Burn_ToolApp& app, const Writer& err);

 private:
  std::string Program() const;
  std::optional<int> BindPort(const Writer& err);
  std::optional<int> Checks(const Writer& out, const Writer& err, bool benchRequired, const BenchProber& probeBench);

  std::wstring modulePath_;
  ToolCommandLine commandLine_;
  vk::app::ExeLocation exe_;
  vk::app::BurnConfig paths_;
  std::wstring iniOverride_;
  std::wstring port_;
  bool hidden_ = false;
  bool realUsb_ = false;
  std::string closing_;  // what AfterRun said, for a JSON object without a job
  std::mutex jobMutex_;
  std::optional<ProductionRecord> job_;
  bool observing_ = false;
};

// What a visible run of the native tool says when its standard input is not
// a terminal, so that it is not taken for a hang.
std::string VisibleWithoutTerminalText(std::string_view program, const std::wstring& iniPath);

// Whether the INI file asks for neither job (the tool refuses to run it).
bool ConfigurationRejected(const std::wstring& iniPath);

}  // namespace vk::station
