// varnok-burn: the burn tool built natively. The same application and dialog
// on the headless framework, with the INI file beside the executable.
// Hidden mode ("HiddenDlg" 1) runs one job, writes UpdateResult.txt and ends;
// visible mode draws the dialog on the terminal and asks message boxes there.
//
// Exit code: 0 when a hidden run recorded PASS (or a visible run ended),
// 1 when a hidden run recorded anything else, 2 when a hidden run ended
// without a result (no device), 3 when another instance runs.
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#if !defined(_WIN32)
#include <unistd.h>
#endif

#include "app/burn_config.h"
#include "platform/os.h"
#include "platform/ui.h"
#include "station/burn_tool_app.h"

namespace {

bool StdoutIsTerminal() {
#if defined(_WIN32)
  return false;
#else
  return isatty(STDOUT_FILENO) != 0;
#endif
}

// Redraws the dialog, the tip and open message boxes whenever what they show changes.
class TerminalView {
 public:
  TerminalView(vk::ui::HeadlessUi& ui, bool ansi) : ui_(ui), ansi_(ansi) {}

  void Draw() {
    std::string frame;
    for (HWND w : ui_.TopLevelWindows()) {
      const auto state = ui_.State(w);
      if (!state || !state->Visible) continue;
      frame += vk::ui::RenderText(ui_, w, ansi_);
    }
    std::lock_guard lock(mutex_);
    if (frame.empty() || frame == last_) return;
    last_ = frame;
    if (ansi_) std::fputs("\x1b[H\x1b[2J", stdout);
    std::fputs(frame.c_str(), stdout);
    std::fputs("\n", stdout);
    std::fflush(stdout);
  }

 private:
  vk::ui::HeadlessUi& ui_;
  const bool ansi_;
  std::mutex mutex_;
  std::string last_;
};

}  // namespace

int main() {
  vk::ui::RealClock clock;
  vk::ui::HeadlessUi ui(clock);

  vk::app::ExeLocation exe;
  vk::app::BurnConfig paths;
  vk::app::DeriveConfigPaths(vk::os::ModulePath(), exe, paths);
  const bool hidden = vk::station::HiddenModeConfigured(paths.IniPath);

  TerminalView view(ui, !hidden && StdoutIsTerminal());
  if (!hidden) ui.SetOnChange([&view] { view.Draw(); });
  ui.SetMessageBoxResponder(vk::ui::TerminalMessageBoxResponder(std::cin, std::cout));

  vk::station::CRTQ508_Burn_ToolApp app;
  vk::ui::RunApp(app);
  if (app.AnotherInstanceRan()) std::fputs("varnok-burn: another instance is running\n", stderr);
  return vk::station::ToolExitCode(app, hidden, paths.ResultPath);
}
