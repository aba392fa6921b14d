// varnok-burn: the burn tool built natively. The same application and dialog
// on the headless framework, with the INI file beside the executable (or the
// one --ini names). Hidden mode ("HiddenDlg" 1) runs one job, writes
// UpdateResult.txt, shows its progress on the standard error and ends;
// visible mode draws the dialog on the terminal and takes keys there.
//
// Exit codes: see ToolUsageText (0 PASS, 1 FAIL, 2 no device, 3 another
// instance, 4 configuration error, 5 the bench cannot be reached, or, without
// VARNOK_BENCH, no USB access, 6 PASS without its result file, 64 a bad
// command line).
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "startup/burn_tool_app.h"
#include "startup/slot_supervisor.h"
#include "startup/tool_entry.h"
#include "benchlink/devapi_bench.h"
#include "platform/os/console.h"
#include "platform/os/os.h"
#include "platform/ui/ui.h"
#include "station/burn_progress.h"
#include "station/production_log.h"
#include "station/terminal_console.h"
#include "usblink/devapi_usb.h"

namespace {

void Out(std::string_view text) { vk::console::Write(vk::console::Stream::Out, text); }
void Err(std::string_view text) { vk::console::Write(vk::console::Stream::Err, text); }

}  // namespace

int main(int argc, char** argv) {
  using namespace vk::station;
  ToolEntry entry(vk::os::ProgramArguments(argc, argv), vk::os::ModulePath());
  // The bench's address file first: the device API is chosen from VARNOK_BENCH.
  if (const auto early = entry.TakeBenchAddressFile(Err)) return *early;
  vk::benchlink::SelectDeviceApiFromEnvironment();
  // Without a bench named, the devices on this machine's USB buses.
  std::string usbProblem;
  const bool realUsb = vk::usblink::SelectRealUsbUnlessBench(usbProblem);
  entry.SetRealUsb(realUsb);
  const ToolAction action = entry.CommandLine().Action;
  if (!usbProblem.empty() && (action == ToolAction::Run || action == ToolAction::List)) {
    Err("varnok-burn: VARNOK_BENCH is not set and real USB devices cannot be reached: " + usbProblem +
        "; set VARNOK_BENCH to burn the bench's devices\n");
    return ExitCodeUnreachable;
  }
  if (const auto early = entry.BeforeRun(Out, Err, /*benchRequired=*/!realUsb, vk::benchlink::ProbeBench)) {
    return *early;
  }
  // A station of several slots: this process only starts and watches one run per port.
  if (!entry.CommandLine().Slots.empty()) {
    return RunSlotStation(entry, Out, Err, vk::console::IsTerminal(vk::console::Stream::Out));
  }

  vk::ui::RealClock clock;
  const auto backend = vk::ui::MakeHeadlessUi(clock);
  vk::ui::HeadlessUi& ui = *backend;
  vk::station::StationOptions options;
  options.IniPath = entry.IniPathOverride();
  options.Port = entry.Port();
  vk::station::CRTQ508_Burn_ToolApp app(options);
  SetProductionLogProblemSink([](const std::wstring& text) { Err("varnok-burn: " + vk::os::ToUtf8(text) + "\n"); });
  entry.ObserveJobs();

  int code = 0;
  if (entry.Hidden()) {
    // --json: the object is all a script finds on the standard output.
    if (entry.CommandLine().Json) vk::console::ReserveStandardOutput();
    // Unattended: a message box is shown on the standard error and taken as answered.
    ui.SetMessageBoxResponder([](const vk::ui::MessageBoxRecord& box) {
      Err("varnok-burn: " + vk::os::ToUtf8(box.Text) + "\n");
      return vk::ui::DefaultButton(box.Type);
    });
    ProgressLine progress(ui, vk::console::IsTerminal(vk::console::Stream::Err), Err);
    // Ctrl-C never cuts a burn off: the tool ends once the job has ended.
    vk::console::KeyInput interrupts(false);
    IdleCloser closer(ui);
    std::atomic<bool> interrupted{false};
    std::thread watcher([&] {
      for (;;) {
        const vk::console::Key key = interrupts.Next();
        if (key.Kind == vk::console::KeyKind::Closed) return;
        if (key.Kind != vk::console::KeyKind::Interrupt) continue;
        Err("\nvarnok-burn: interrupted; the tool ends once the running job has ended\n");
        interrupted = true;
        closer.Request();
      }
    });
    // --wait: a run interrupted while it waits ends without a job (no device).
    if (entry.WaitForDevice(vk::os::SystemClock(), [&] { return interrupted.load(); }, Err) !=
        ToolEntry::WaitOutcome::Stopped) {
      vk::ui::RunApp(app);
    }
    interrupts.Close();
    watcher.join();
    progress.Stop();
    code = entry.AfterRun(app, Err);
    Out(entry.ResultJson(app, code));
  } else {
    const bool frames = vk::console::IsTerminal(vk::console::Stream::Out);
    // A script that started a visible run by mistake is told why nothing ends.
    if (!vk::console::IsTerminal(vk::console::Stream::In)) {
      Err(VisibleWithoutTerminalText("varnok-burn", entry.IniPath()));
    }
    TerminalConsole view(ui, frames, Out);
    ui.SetOnChange([&view] { view.Changed(); });
    ui.SetMessageBoxResponder([&view](const vk::ui::MessageBoxRecord& box) { return view.AnswerOnOpen(box); });
    vk::console::KeyInput keys(true);
    std::thread input([&] {
      for (;;) {
        const vk::console::Key key = keys.Next();
        if (key.Kind == vk::console::KeyKind::Closed) return;
        view.OnKey(key);
      }
    });
    vk::ui::RunApp(app);
    keys.Close();
    input.join();
    ui.SetOnChange(nullptr);
    view.Finish();
    code = entry.AfterRun(app, Err);
  }
  return code;
}
