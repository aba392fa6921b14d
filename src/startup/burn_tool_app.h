// The application object: one copy of the tool at a time, common controls,
// then the main dialog run modally; the process ends with the dialog.
#pragma once

#include "platform/ui/ui.h"
#include "station/burn_tool_dlg.h"

namespace vk::station {

// The tool's only system-wide name.
inline constexpr std::wstring_view SingleInstanceName = L"RTQ508_Burn_Tool";

class CRTQ508_Burn_ToolApp : public vk::ui::App {
 public:
  // `instanceName`: the single-instance name (tests give their own).
  explicit CRTQ508_Burn_ToolApp(StationOptions options = {},
                                std::wstring instanceName = std::wstring(SingleInstanceName));
  ~CRTQ508_Burn_ToolApp() override;

  // Takes the single-instance mutex and runs the main dialog; always FALSE,
  // so that no message loop runs after the dialog.
  BOOL InitInstance() override;

  // Why the last InitInstance ended: another instance runs (or, natively, the
  // single-instance lock could not be kept safely: LockRefused).
  bool AnotherInstanceRan() const { return anotherInstance_; }
  bool LockRefused() const { return lockRefused_; }
  // The other instance is of the other kind: a tool without a port beside
  // the slots of a station, or a slot beside a tool without a port.
  bool OtherKindRan() const { return otherKind_; }

  // What the last dialog run ended in (copied before the dialog goes).
  struct RunOutcome {
    bool DialogRan = false;
    bool NoWindow = false;  // the window system gave the dialog no window: nothing ran
    bool Hidden = false;   // hidden mode as the dialog last read it
    std::int32_t Verdict = CRTQ508_Burn_ToolDlg::VerdictNone;
    bool ResultWritten = false;    // the result file holds that verdict
    std::wstring Note;             // the verdict's note
    std::wstring ResultProblem;    // why the result file could not take it
    bool ConfigError = false;
  };
  const RunOutcome& Outcome() const { return outcome_; }

 private:
  StationOptions options_;
  std::wstring instanceName_;
  std::wstring stationName_;  // the name without a port; its slots hold stationName_ + "-slots" together
  bool anotherInstance_ = false;
  bool lockRefused_ = false;
  bool otherKind_ = false;
  RunOutcome outcome_;
};

// The process exit code of a tool run, for scripts: 3 when another instance
// ran; 4 when a configuration error ended the run; in hidden mode the job's
// verdict on the device: 0 PASS, 1 anything else, 6 PASS that the result
// file could not take (the device is done; the standard error carries the
// verdict), 2 when it ended without a job (no device); 0 after a visible run.
// Hidden mode is the one the dialog ended in (an INI file repaired at start
// may turn it on); `hidden` (the INI file as read before the start) counts
// only when no dialog ran.
inline constexpr int ExitPass = 0;
inline constexpr int ExitNotPass = 1;
inline constexpr int ExitNoResult = 2;
inline constexpr int ExitOtherInstance = 3;
inline constexpr int ExitConfigError = 4;
inline constexpr int ExitPassUnrecorded = 6;
int ToolExitCode(const CRTQ508_Burn_ToolApp& app, bool hidden);

// Whether the INI file beside the executable asks for hidden mode.
bool HiddenModeConfigured(const std::wstring& iniPath);

}  // namespace vk::station
