// varnok-burn.exe: the burn tool on Windows. Real dialogs from the resource
// script, the INI file beside the executable (or the one --ini names). The
// command line and the exit codes are those of the native tool, so scripts
// read both alike. Text goes to the standard handles when the starter
// redirected them, else to its console; with neither, what the command line
// ends with before the run (--help, --version, --list, a problem) is shown
// in a message box.
#include <string>

#include "startup/burn_tool_app.h"
#include "startup/slot_supervisor.h"
#include "startup/tool_entry.h"
#include "benchlink/devapi_bench.h"
#include "platform/os/console.h"
#include "platform/os/os.h"
#include "platform/ui/ui.h"
#include "station/production_log.h"

int main(int argc, char** argv) {
  using namespace vk::station;
  const auto ui = vk::ui::MakeWin32Ui();
  ToolEntry entry(vk::os::ProgramArguments(argc, argv), vk::os::ModulePath());

  std::string shown;
  auto out = [&shown](std::string_view text) {
    if (!vk::console::Write(vk::console::Stream::Out, text)) shown += text;
  };
  auto err = [&shown](std::string_view text) {
    if (!vk::console::Write(vk::console::Stream::Err, text)) shown += text;
  };
  // The bench's address file first: the device API is chosen from VARNOK_BENCH.
  if (const auto early = entry.TakeBenchAddressFile(err)) {
    if (!shown.empty()) vk::ui::ShowMessageBox(nullptr, vk::os::FromUtf8(shown), L"varnok-burn", MB_OK);
    return *early;
  }
  vk::benchlink::SelectDeviceApiFromEnvironment();
  // Devices are real unless VARNOK_BENCH names a bench; then it must answer.
  if (const auto early = entry.BeforeRun(out, err, /*benchRequired=*/false, vk::benchlink::ProbeBench)) {
    if (!shown.empty()) vk::ui::ShowMessageBox(nullptr, vk::os::FromUtf8(shown), L"varnok-burn", MB_OK);
    return *early;
  }
  // A station of several slots: one window per port, each its own process.
  if (!entry.CommandLine().Slots.empty()) return RunSlotStation(entry, out, err, false);

  StationOptions options;
  options.IniPath = entry.IniPathOverride();
  options.Port = entry.Port();
  CRTQ508_Burn_ToolApp app(options);
  SetProductionLogProblemSink([](const std::wstring& text) {
    vk::console::Write(vk::console::Stream::Err, "varnok-burn: " + vk::os::ToUtf8(text) + "\n");
  });
  entry.ObserveJobs();
  // After the start nobody waits at a box: what cannot be written goes to the debugger.
  const auto late = [](std::string_view text) {
    if (!vk::console::Write(vk::console::Stream::Err, text)) vk::os::DebugOutput(vk::os::FromUtf8(std::string(text)));
  };
  entry.WaitForDevice(vk::os::SystemClock(), nullptr, late);
  vk::ui::RunApp(app);
  const int code = entry.AfterRun(app, late);
  const std::string json = entry.ResultJson(app, code);
  if (!json.empty()) vk::console::Write(vk::console::Stream::Out, json);
  return code;
}
