/*
 * Runs the tool as a single instance around one modal dialog and turns the outcome into an exit
 * code. InitInstance must run before ToolExitCode, which reads the flag it sets and, in hidden
 * mode, the result file.
 */
#include "station/burn_tool_app.h"

#include "app/burn_config.h"
#include "platform/os.h"

namespace vk::station {

CRTQ508_Burn_ToolApp::CRTQ508_Burn_ToolApp(StationOptions options, std::wstring instanceName)
    : options_(std::move(options)), instanceName_(std::move(instanceName)) {
  // Message boxes carry the executable's base name.
  if (!options_.ExePath.empty()) AppName = vk::os::SplitPath(options_.ExePath).BaseName;
}

CRTQ508_Burn_ToolApp::~CRTQ508_Burn_ToolApp() = default;

BOOL CRTQ508_Burn_ToolApp::InitInstance() {
  anotherInstance_ = false;
  // Another copy runs: end silently, without touching it.
  if (vk::os::CreateNamedMutex(instanceName_) == vk::os::NamedMutexResult::AlreadyExists) {
    anotherInstance_ = true;
    return FALSE;
  }
  vk::ui::Current().InitCommonControls(ICC_WIN95_CLASSES);
  vk::ui::App::InitInstance();
  {
    CRTQ508_Burn_ToolDlg dialog(options_);
    MainWindow = &dialog;
    dialogResult_ = dialog.DoModal();
    // The dialog is a local of this block, so the pointer is cleared before it dangles.
    MainWindow = nullptr;
  }
  return FALSE;
}

int ToolExitCode(const CRTQ508_Burn_ToolApp& app, bool hidden, const std::wstring& resultPath) {
  // Tested first: this run burned nothing, so a result file found now would come from another run.
  if (app.AnotherInstanceRan()) return ExitOtherInstance;
  if (!hidden) return ExitPass;
  if (!vk::os::FileExists(resultPath)) return ExitNoResult;
  std::wstring result;
  vk::os::GetProfileString(L"Update Result", L"*RESULT", L"", result, resultPath);
  // A missing key reads as empty and so counts as not passed.
  return result == L"PASS" ? ExitPass : ExitNotPass;
}

bool HiddenModeConfigured(const std::wstring& iniPath) {
  return vk::os::GetProfileInt(std::wstring(vk::app::SectionName), L"HiddenDlg", 0, iniPath) == 1;
}

}  // namespace vk::station
