#include "startup/burn_tool_app.h"

#include "app/burn_config.h"
#include "app/settings_store.h"
#include "platform/os/os.h"

namespace vk::station {

CRTQ508_Burn_ToolApp::CRTQ508_Burn_ToolApp(StationOptions options, std::wstring instanceName)
    : options_(std::move(options)), instanceName_(std::move(instanceName)), stationName_(instanceName_) {
  // Message boxes carry the executable's base name.
  if (!options_.ExePath.empty()) AppName = vk::os::SplitPath(options_.ExePath).BaseName;
  // One instance per port: the slots of a station run side by side.
  if (!options_.Port.empty()) instanceName_ += L"-port-" + options_.Port;
}

CRTQ508_Burn_ToolApp::~CRTQ508_Burn_ToolApp() = default;

BOOL CRTQ508_Burn_ToolApp::InitInstance() {
  anotherInstance_ = false;
  lockRefused_ = false;
  otherKind_ = false;
  outcome_ = RunOutcome{};
  // Another copy runs: end silently, without touching it. A lock that cannot
  // be kept safely (already said) cannot tell that none runs.
  const auto refused = [this](vk::os::NamedMutexResult r) {
    if (r != vk::os::NamedMutexResult::AlreadyExists && r != vk::os::NamedMutexResult::Refused) return false;
    anotherInstance_ = true;
    lockRefused_ = r == vk::os::NamedMutexResult::Refused;
    return true;
  };
  // A tool without a port sees every device, so it and the slots of a station
  // exclude each other: each takes its own name first, then looks for the
  // other's, so of two starting at once at least one sees the other.
  const std::wstring slotsName = stationName_ + L"-slots";
  const bool bound = !options_.Port.empty();
  if (bound && refused(vk::os::HoldSharedName(slotsName))) {
    otherKind_ = !lockRefused_;
    return FALSE;
  }
  if (refused(vk::os::CreateNamedMutex(instanceName_))) return FALSE;
  if (bound ? vk::os::NameHeld(stationName_, vk::os::NameKind::Single)
            : vk::os::NameHeld(slotsName, vk::os::NameKind::Shared)) {
    anotherInstance_ = true;
    otherKind_ = true;
    return FALSE;
  }
  vk::ui::Current().InitCommonControls(ICC_WIN95_CLASSES);
  vk::ui::App::InitInstance();
  {
    CRTQ508_Burn_ToolDlg dialog(options_);
    MainWindow = &dialog;
    const INT_PTR ended = dialog.DoModal();
    MainWindow = nullptr;
    // No window (no display, no desktop): the dialog never started, so no
    // job ran and nothing it read may stand for this run.
    if (ended == -1) {
      outcome_.NoWindow = true;
      return FALSE;
    }
    outcome_.DialogRan = true;
    outcome_.Hidden = dialog.Config().HiddenDlg;
    outcome_.Verdict = dialog.RecordedVerdict.load();
    outcome_.ResultWritten = dialog.ResultFileWritten.load() == 1;
    {
      std::lock_guard lock(dialog.TextMutex);
      outcome_.Note = dialog.RecordedNote;
      outcome_.ResultProblem = dialog.ResultFileProblem;
    }
    outcome_.ConfigError = dialog.ConfigErrorSeen.load() == 1;
  }
  return FALSE;
}

int ToolExitCode(const CRTQ508_Burn_ToolApp& app, bool hidden) {
  if (app.AnotherInstanceRan()) return ExitOtherInstance;
  const CRTQ508_Burn_ToolApp::RunOutcome& run = app.Outcome();
  if (run.ConfigError) return ExitConfigError;
  if (run.NoWindow) return ExitNoResult;
  if (!(run.DialogRan ? run.Hidden : hidden)) return ExitPass;
  // The verdict this run's job reached, never a file an earlier run left behind.
  switch (run.Verdict) {
    case CRTQ508_Burn_ToolDlg::VerdictNone: return ExitNoResult;
    case CRTQ508_Burn_ToolDlg::VerdictPass: return run.ResultWritten ? ExitPass : ExitPassUnrecorded;
    default: return ExitNotPass;
  }
}

bool HiddenModeConfigured(const std::wstring& iniPath) {
  return vk::app::SettingsStore(iniPath).Flag(L"HiddenDlg", 0);
}

}  // namespace vk::station
