// varnok-burn.exe: the burn tool on Windows. Real dialogs from the resource
// script, the INI file beside the executable; no console. The exit code is the
// one the native tool gives, so scripts read both alike.
#include "app/burn_config.h"
#include "platform/os.h"
#include "platform/ui.h"
#include "station/burn_tool_app.h"

int main() {
  vk::ui::Win32Ui ui;

  vk::app::ExeLocation exe;
  vk::app::BurnConfig paths;
  vk::app::DeriveConfigPaths(vk::os::ModulePath(), exe, paths);
  const bool hidden = vk::station::HiddenModeConfigured(paths.IniPath);

  vk::station::CRTQ508_Burn_ToolApp app;
  vk::ui::RunApp(app);
  if (app.AnotherInstanceRan()) vk::os::DebugOutput(L"varnok-burn: another instance is running\n");
  return vk::station::ToolExitCode(app, hidden, paths.ResultPath);
}
