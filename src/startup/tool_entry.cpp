#include "startup/tool_entry.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "startup/burn_tool_app.h"
#include "startup/result_json.h"
#include "devlib/rmlib.h"
#include "platform/os/text.h"
#include "app/settings_store.h"
#include "station/device_survey.h"
#include "station/serial_source.h"
// After the headers that may bring <windows.h>: os.h undoes its profile macros.
#include "platform/os/os.h"

namespace vk::station {

namespace {

std::string Utf8(const std::wstring& text) { return vk::os::ToUtf8(text); }

std::wstring Absolute(const std::wstring& path) {
  std::error_code error;
  const auto full = std::filesystem::absolute(std::filesystem::path(path), error);
  return error ? path : full.wstring();
}

std::string Trimmed(std::string text, std::string_view prefix) {
  if (text.rfind(prefix, 0) == 0) text.erase(0, prefix.size());
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

bool AnyDeviceToBurn(const ConfiguredDevices& configured) {
  for (const SeenDevice& device : SurveyDevices(configured)) {
    if (device.Role == SeenRole::Configured || device.Role == SeenRole::RomCode) return true;
  }
  return false;
}

}  // namespace

ToolEntry::~ToolEntry() {
  if (observing_) SetProductionRecordObserver(nullptr);
}

ToolEntry::ToolEntry(std::vector<std::wstring> args, std::wstring modulePath) : modulePath_(std::move(modulePath)) {
  if (!args.empty()) args.erase(args.begin());
  commandLine_ = ParseToolCommandLine(args);
  vk::app::DeriveConfigPaths(modulePath_, exe_, paths_);
  if (!commandLine_.IniPath.empty()) {
    iniOverride_ = Absolute(commandLine_.IniPath);
    paths_.IniPath = iniOverride_;
  }
}

std::optional<int> ToolEntry::TakeBenchAddressFile(const Writer& err) {
  const std::wstring& file = commandLine_.AddrFile;
  if (file.empty() || (commandLine_.Action != ToolAction::Run && commandLine_.Action != ToolAction::List)) {
    return std::nullopt;
  }
  // An address is one short line; anything larger is not the daemon's file.
  std::vector<std::uint8_t> bytes;
  const vk::os::BoundedRead read = vk::os::ReadRegularFile(file, 4096, bytes);
  std::string address(bytes.begin(), bytes.end());
  while (!address.empty() && (address.back() == '\n' || address.back() == '\r' || address.back() == ' ')) {
    address.pop_back();
  }
  if (read != vk::os::BoundedRead::Ok || address.empty() || address.find('\n') != std::string::npos) {
    err(Program() + ": --addr-file " + Utf8(file) +
        ": not a bench daemon's address file (one line TOKEN@127.0.0.1:PORT, as \"varnok-bench serve --addr-file\" "
        "writes it)\n");
    return ExitCodeUnreachable;
  }
  vk::os::SetEnvironmentValue(L"VARNOK_BENCH", vk::os::FromUtf8(address));
  return std::nullopt;
}

std::string ToolEntry::Program() const {
  const std::wstring base = vk::os::SplitPath(modulePath_).BaseName;
  return base.empty() ? std::string("varnok-burn") : Utf8(base);
}

std::optional<int> ToolEntry::BeforeRun(const Writer& out, const Writer& err, bool benchRequired,
                                         const BenchProber& probeBench) {
  std::string said;
  const Writer tee = [&](std::string_view text) {
    said += text;
    err(text);
  };
  const std::optional<int> code = Checks(out, tee, benchRequired, probeBench);
  // A script that asked for JSON gets its object also when the run ends before the dialog.
  if (code && commandLine_.Json && commandLine_.Action == ToolAction::Run) {
    RunSummary run;
    run.Note = vk::os::FromUtf8(Trimmed(said, Program() + ": "));
    run.ExitCode = *code;
    out(ToolResultJson(run));
  }
  if (!code && commandLine_.Action == ToolAction::Run && !hidden_) {
    if (commandLine_.Json) {
      err(Program() + ": --json: the INI file does not ask for hidden mode (HiddenDlg=1); no JSON object is printed\n");
    }
    if (commandLine_.WaitSeconds) {
      err(Program() + ": --wait: ignored in visible mode, which waits for devices anyway\n");
    }
  }
  return code;
}

std::optional<int> ToolEntry::BindPort(const Writer& err) {
  std::wstring port = commandLine_.Port;
  if (port.empty()) {
    port = vk::app::SettingsStore(paths_.IniPath).Text(L"Port");
    while (!port.empty() && vk::os::IsCSpace(port.back())) port.pop_back();
    while (!port.empty() && vk::os::IsCSpace(port.front())) port.erase(port.begin());
    if (!port.empty() && !vk::devlib::rmIsPortPath(port)) {
      err(Program() + ": \"Port\" = \"" + Utf8(port) + "\" in " + Utf8(paths_.IniPath) +
          ": not a port path such as 1-2.3 (bus, then ports joined by dots)\n");
      return ExitCodeConfiguration;
    }
  }
  port_ = port;
  // Every search of the device library from here on sees this port only.
  vk::devlib::rmSetPort(port_);
  paths_.ResultPath = vk::app::SlotFilePath(paths_.ResultPath, port_);
  return std::nullopt;
}

std::optional<int> ToolEntry::Checks(const Writer& out, const Writer& err, bool benchRequired,
                                     const BenchProber& probeBench) {
  const std::string program = Program();
  switch (commandLine_.Action) {
    case ToolAction::Help: out(ToolUsageText(program)); return ExitCodeOf(ToolAction::Help);
    case ToolAction::Version: out(ToolVersionText(program)); return ExitCodeOf(ToolAction::Version);
    case ToolAction::BadUsage:
      err(program + ": " + Utf8(commandLine_.Problem) + "\n" + ToolUsageText(program));
      return ExitCodeOf(ToolAction::BadUsage);
    case ToolAction::Run:
    case ToolAction::List:
    case ToolAction::PoolInit: break;
  }

  if (!iniOverride_.empty() && !vk::os::FileExists(iniOverride_)) {
    err(program + ": the INI file " + Utf8(iniOverride_) + " (--ini) does not exist\n");
    return ExitCodeConfiguration;
  }
  if (commandLine_.Action == ToolAction::PoolInit) {
    std::wstring message;
    const int code = InitLinePoolFromIni(paths_.IniPath, message);
    (code == 0 ? out : err)(program + ": --pool-init: " + Utf8(message) + "\n");
    return code;
  }
  if (const std::optional<int> code = BindPort(err)) return code;

  const vk::platform::BenchProbe bench = probeBench();
  switch (bench.Outcome) {
    case vk::platform::BenchProbe::State::NotSet:
      if (benchRequired) {
        err(program + ": VARNOK_BENCH is not set: this build reaches devices only through the bench daemon; "
                      "start \"varnok-bench serve --realtime\" and set VARNOK_BENCH to the address it prints\n");
        return ExitCodeUnreachable;
      }
      break;
    case vk::platform::BenchProbe::State::BadAddress:
      err(program + ": VARNOK_BENCH=" + bench.Address + ": " + bench.Error + "\n");
      return ExitCodeUnreachable;
    case vk::platform::BenchProbe::State::Unreachable:
      err(program + ": the bench daemon at VARNOK_BENCH=" + bench.Address + " cannot be reached: " + bench.Error +
          "\n");
      return ExitCodeUnreachable;
    case vk::platform::BenchProbe::State::Reachable:
      if (!bench.ClockRuns) {
        err(program + ": warning: the clock of the bench daemon at " + bench.Address +
            " stands still (served without --realtime): the tool's waits end only as \"varnok-bench advance\" "
            "moves it\n");
      }
      break;
  }

  if (commandLine_.Action == ToolAction::List) {
    const ConfiguredDevices configured = ReadConfiguredDevices(paths_.IniPath);
    out(FormatDeviceList(SurveyDevices(configured), configured));
    return ExitCodePass;
  }

  if (iniOverride_.empty() && !vk::os::FileExists(paths_.IniPath)) {
    err(program + ": no INI file at " + Utf8(paths_.IniPath) +
        ": running on the defaults (firmware burn on, serial numbers off, no BIN file named)\n");
  }
  // The files the road to a burn needs beside the executable: without them the
  // image fields stay "N/A" or the recovery gives up, with nothing said.
  const vk::os::PathParts exe = vk::os::SplitPath(modulePath_);
  const std::wstring exeFolder = exe.Drive + exe.Dir;  // ends with its separator
  const wchar_t* driverName = vk::os::SystemIs64Bit() ? L"QXVC64.sys" : L"QXVC.sys";
  const std::wstring driver = exeFolder + driverName;
  if (!realUsb_ && !vk::os::FileExists(driver)) {
    err(program + ": the vendor command driver " + Utf8(driver) + " is missing: no device can be opened through it\n");
  }
  const std::wstring driverFolder = exeFolder + L"Driver";
  std::vector<vk::os::FolderEntry> infs;
  vk::os::PathInfo info;
  if (!vk::os::QueryPath(driverFolder, info) || !info.IsDirectory) {
    err(program + ": the \"Driver\" folder " + Utf8(driverFolder) +
        " is missing: a device in ROM-code mode cannot be given its driver package\n");
  } else if (!vk::os::ListFolder(driverFolder, L"*.inf", infs) || infs.empty()) {
    err(program + ": no INF file in " + Utf8(driverFolder) +
        ": a device in ROM-code mode cannot be given its driver package\n");
  }
  hidden_ = HiddenModeConfigured(paths_.IniPath);
  return std::nullopt;
}

int ToolEntry::AfterRun(const CRTQ508_Burn_ToolApp& app, const Writer& sink) {
  const std::string program = Program();
  closing_.clear();
  const Writer err = [&](std::string_view text) {
    closing_ += text;
    sink(text);
  };
  const int code = ToolExitCode(app, hidden_);
  if (app.AnotherInstanceRan()) {
    // A lock that could not be kept has said why already.
    if (app.OtherKindRan()) {
      err(program + ": another instance is running: " +
          (port_.empty() ? std::string("the slots of a station; a tool without --port sees their devices, so it waits "
                                       "until they end")
                         : std::string("a tool without --port, which sees every device; the slots wait until it "
                                       "ends")) +
          "\n");
    } else if (!app.LockRefused()) {
      err(program + ": another instance is running\n");
    }
    return code;
  }
  if (ConfigurationRejected(paths_.IniPath)) {
    err(program + ": INI format error in " + Utf8(paths_.IniPath) +
        ": \"FWBurn\" and \"SerialNumberBurn\" are both off, so there is no job to run\n");
    return ExitCodeConfiguration;
  }
  const CRTQ508_Burn_ToolApp::RunOutcome& run = app.Outcome();
  if (run.NoWindow) {
    err(program + ": no result: the tool's window could not be created (is there a display or a desktop?); "
                  "no device was touched\n");
    return code;
  }
  if (!(run.DialogRan ? run.Hidden : hidden_)) return code;

  // The verdict the job reached, also when the result file could not take it.
  if (run.DialogRan && run.Verdict != CRTQ508_Burn_ToolDlg::VerdictNone) {
    std::string text = program + ": " + (run.Verdict == CRTQ508_Burn_ToolDlg::VerdictPass ? "PASS" : "FAIL") +
                       (run.Note.empty() ? std::string() : ": " + Utf8(run.Note)) + "\n";
    if (!run.ResultWritten) {
      text += program + ": no result file: " + Utf8(run.ResultProblem) + "\n";
    }
    err(text);
    return code;
  }
  // No job reported: no device was opened. Say what was on the bus instead.
  const ConfiguredDevices configured = ReadConfiguredDevices(paths_.IniPath);
  const std::vector<SeenDevice> seen = SurveyDevices(configured);
  std::string text = program + ": no result: no configured device was opened (" + DescribeConfigured(configured) +
                     (port_.empty() ? std::string() : ", on port " + Utf8(port_)) + ")";
  text += seen.empty() ? std::string("; no device is present\n") : "; present:\n" + FormatDeviceRows(seen);
  err(text);
  return code;
}

ToolEntry::WaitOutcome ToolEntry::WaitForDevice(vk::os::Clock& clock, const std::function<bool()>& stop,
                                                const Writer& err) {
  if (!hidden_ || !commandLine_.WaitSeconds || *commandLine_.WaitSeconds <= 0) return WaitOutcome::Present;
  const ConfiguredDevices configured = ReadConfiguredDevices(paths_.IniPath);
  if (AnyDeviceToBurn(configured)) return WaitOutcome::Present;
  const int seconds = *commandLine_.WaitSeconds;
  const std::string program = Program();
  err(program + ": waiting up to " + std::to_string(seconds) + " s for a device (" + DescribeConfigured(configured) +
      "); Ctrl-C ends the wait\n");
  constexpr std::uint64_t PollMs = 250;
  const std::uint64_t end = clock.NowMs() + static_cast<std::uint64_t>(seconds) * 1000;
  for (;;) {
    if (stop && stop()) return WaitOutcome::Stopped;
    const std::uint64_t now = clock.NowMs();
    if (now >= end) {
      err(program + ": no device came within " + std::to_string(seconds) + " s\n");
      return WaitOutcome::TimedOut;
    }
    clock.SleepMs(static_cast<std::uint32_t>(std::min(PollMs, end - now)));
    if (AnyDeviceToBurn(configured)) return WaitOutcome::Present;
  }
}

void ToolEntry::ObserveJobs() {
  observing_ = true;
  SetProductionRecordObserver([this](const ProductionRecord& record) {
    std::lock_guard lock(jobMutex_);
    job_ = record;
  });
}

std::string ToolEntry::ResultJson(const CRTQ508_Burn_ToolApp& app, int exitCode) {
  if (!commandLine_.Json) return "";
  const CRTQ508_Burn_ToolApp::RunOutcome& outcome = app.Outcome();
  // As the dialog ended (a repaired INI file may turn hidden mode on), or as
  // read before the start (a configuration error ends the dialog before it reads it).
  const bool hidden = (outcome.DialogRan && outcome.Hidden) || hidden_;
  if (!hidden) return "";
  RunSummary run;
  run.ExitCode = exitCode;
  {
    std::lock_guard lock(jobMutex_);
    run.Job = job_;
  }
  if (!run.Job) {
    // The verdict the job reached, also when the result file could not take it.
    if (outcome.DialogRan && outcome.Verdict != CRTQ508_Burn_ToolDlg::VerdictNone) {
      run.Result = outcome.Verdict == CRTQ508_Burn_ToolDlg::VerdictPass ? L"PASS" : L"FAIL";
      run.Note = outcome.Note;
    } else if (!(hidden && vk::app::ReadResultFile(paths_.ResultPath, run.Result, run.Note))) {
      run.Note = vk::os::FromUtf8(Trimmed(closing_, Program() + ": "));
    }
  }
  return ToolResultJson(run);
}

std::string VisibleWithoutTerminalText(std::string_view program, const std::wstring& iniPath) {
  return std::string(program) +
         ": visible mode without a terminal on the standard input: the tool waits for devices and burns as "
         "the INI file says until it gets SIGINT (Ctrl-C, kill -INT); for one unattended job set HiddenDlg=1 in " +
         Utf8(iniPath) + "\n";
}

bool ConfigurationRejected(const std::wstring& iniPath) {
  const vk::app::SettingsStore store(iniPath);
  return !store.Flag(L"FWBurn", 1) && !store.Flag(L"SerialNumberBurn", 0);
}

}  // namespace vk::station
