// The main dialog of the burn tool (template 102): the hub of the burn
// station. It shows the device and the image, follows device changes through
// two one-shot timers, opens the device, and starts the worker threads that
// burn, write serial numbers, recover a ROM-code device, dump and erase.
//
// Threads. Every handler and the connection routines run on the dialog's
// thread. Workers get the dialog as their only argument. Flags and numbers
// that workers share are atomics; strings are reached through
// ReadShared/WriteShared and the configuration record through Config()
// (both under TextMutex), which is never held across a window call, since a
// window call from a worker waits for the dialog thread.
// Closing is deferred while any worker runs, and the dialog joins every
// worker before it is destroyed, so no worker outlives it.
//
// Where the routines live:
//   burn_tool_dlg.cpp        construction, data exchange, message table,
//                            start-up and end, close deferral, shared texts,
//                            thread starts, waits, banner, report wrapper,
//                            AdvanceStartNumber wrapper
//   device_display.cpp       UpdateDeviceDisplay, colours, paint, hidden mode,
//                            the banner and ClearVerdict
//   device_monitor.cpp       WM_DEVICECHANGE hook, timers, OnDeviceChangeSettled
//                            (arrival, removal, a quick re-plug), RequestBurn,
//                            the "Burn" button
//   device_connection.cpp    FindConfiguredDevice, ConnectDevice,
//                            ConnectAndLoadImage, ReadDeviceSerial
//   firmware_burn_job.cpp    BurnJobThread, FirmwareBurnJob
//   progress_thread.cpp      ProgressThread
//   serial_number_job.cpp    SerialNumberJob
//   rom_code_recovery.cpp    RomCodeRecoveryThread, RecoverRomCodeDevice,
//                            InstallRomCodeDriver
//   maintenance.cpp          OnDumpFwClicked, OnEraseFwClicked,
//                            DumpFlashThread, EraseFlashThread
//   message_box_tip.cpp      CMessageBoxTip
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "app/burn_config.h"
#include "app/result_report.h"
#include "devlib/rmlib.h"
#include "install/driver_install.h"
#include "platform/os/clock.h"
#include "platform/ui/ui.h"
#include "station/advance_start_number.h"
#include "station/bin_image.h"
#include "station/dialog_templates.h"
#include "station/message_box_tip.h"
#include "station/production_log.h"
#include "station/worker_thread.h"

namespace vk::station {

// The device in its ROM-code (boot) mode.
inline constexpr std::uint16_t RomCodeVid = vk::devlib::RomCodeVid;
inline constexpr std::uint16_t RomCodePid = vk::devlib::RomCodePid;

// Timers: id 1 follows device changes, id 2 runs the burn request, id 3
// bounds the wait for a device to leave after the boot switch.
inline constexpr UINT_PTR DeviceChangeTimer = 1;
inline constexpr UINT_PTR BurnRequestTimer = 2;
inline constexpr UINT_PTR BootSwitchTimer = 3;
// Far above the few hundred milliseconds a device takes to leave.
inline constexpr UINT BootSwitchBoundMs = 30000;
inline constexpr UINT TimerDelayMs = 500;
inline constexpr std::uint32_t AfterTimerSleepMs = 200;
inline constexpr std::uint32_t BootSwitchSleepMs = 2000;
inline constexpr std::uint32_t BeforeRecoverySleepMs = 1000;

inline constexpr UINT UWM_REFRESH = vk::devlib::UWM_REFRESH;                  // 0x0464
inline constexpr UINT UWM_DEVICE_DETACHED = vk::devlib::UWM_DEVICE_DETACHED;  // 0x0465
// Posted by a worker as its last act: a deferred close may now go ahead.
inline constexpr UINT UWM_WORKER_DONE = WM_USER + 102;

// The removal handling ends an open message box of this title with code 7.
inline constexpr std::wstring_view RemovalWindowTitle = L"RTQ508";
inline constexpr INT_PTR RemovalEndCode = 7;

// The status field while a close waits for a running worker.
inline constexpr std::wstring_view ClosingText = L"Closing, please wait...";

// Display colours (0x00BBGGRR).
inline constexpr COLORREF ColorRedValue = 0x0000FF;
inline constexpr COLORREF ColorGreenValue = 0x007F00;
inline constexpr COLORREF ColorOrangeValue = 0x135EFF;
inline constexpr COLORREF ColorBlueValue = 0x7F0000;

class RomCodeDriverSteps;  // station/rom_code_driver_steps.h

// What a dialog is built with; every field has a product default.
struct StationOptions {
  os::Clock* Clock = nullptr;            // the station's waits; nullptr: real time
  ThreadLauncher* Launcher = nullptr;    // nullptr: threads start at once
  std::wstring ExePath;                  // empty: this executable's path
  RomCodeDriverSteps* DriverSteps = nullptr;  // nullptr: the real driver package steps
  std::wstring IniPath;                  // empty: named after the executable, beside it
  std::wstring Port;                     // the one port this station burns on ("1-2.3"); empty: any
};

class CRTQ508_Burn_ToolDlg;
// A worker's entry: gets the dialog, returns the thread's exit code.
using ThreadEntry = unsigned (*)(CRTQ508_Burn_ToolDlg* dialog);

class CRTQ508_Burn_ToolDlg : public vk::ui::Dialog {
 public:
  explicit CRTQ508_Burn_ToolDlg(StationOptions options = {});
  ~CRTQ508_Burn_ToolDlg() override;

  // ---- members, in declaration order ----
  // Handles of the last started ProgressThread and job thread (burn job,
  // dump or erase). Set them through StartWorker's callers on the dialog's
  // thread; read them through CurrentJobThread()/CurrentProgressThread().
  ThreadHandle ProgressThreadHandle;
  ThreadHandle JobThreadHandle;
  std::atomic<std::int32_t> BinFileSize{0};
  const COLORREF ColorRed = ColorRedValue;
  const COLORREF ColorGreen = ColorGreenValue;
  const COLORREF ColorOrange = ColorOrangeValue;
  const COLORREF ColorBlue = ColorBlueValue;
  vk::ui::Window ResultBanner;         // static control 1016
  vk::ui::ProgressBar ProgressBar;     // control 1001
  // Created at start-up, destroyed at the end after every worker has ended.
  std::unique_ptr<CMessageBoxTip> TipDialog;
  vk::install::DriverInstall Installer;
  HICON AppIcon = nullptr;
  // Strings: read and write them through ReadShared/WriteShared once workers may run.
  std::wstring SectionName, ExeDrive, ExeDir, ExeBaseName, ExeExtension;
  std::wstring RomCodeHardwareId;
  std::wstring SerialText;             // control 1005
  std::wstring DeviceSerial;
  std::wstring VidText, PidText, StatusText, FwVersionText;       // 1007, 1008, 1009, 1010
  std::wstring ImageVidText, ImagePidText, ImageVersionText;      // 1013, 1014, 1015
  std::wstring TipTitle, TipMessage;
  std::wstring OpenInterfacePath;      // set by NoteOpenInterface
  std::atomic<std::int32_t> ViaWinUsb{0};
  std::atomic<std::int32_t> BootSwitchPending{0};
  std::atomic<std::int32_t> RomIdsSubstituted{0};
  std::atomic<std::uint16_t> CurrentVid{RomCodeVid};
  std::atomic<std::uint16_t> CurrentPid{RomCodePid};
  std::atomic<std::int32_t> Connected{0};
  std::atomic<std::int32_t> RomCodeDevice{0};
  std::atomic<std::int32_t> RefreshBusy{0};
  std::atomic<std::int32_t> RecoveryRunning{0};
  std::atomic<std::int32_t> DeviceChangePending{0};
  std::atomic<std::int32_t> BannerPass{0};
  // The open device's interface went from the bus after it was connected
  // (seen at a device change): a device back inside one debounce is a new one.
  std::atomic<std::int32_t> ConnectionLost{0};
  // Job outcomes reported since the dialog started (what the terminal view counts).
  std::atomic<std::int32_t> PassCount{0};
  std::atomic<std::int32_t> FailCount{0};
  JobTimeline Timeline;  // phase times of the current job, for the production log

  // Guards the strings above and the configuration.
  mutable std::mutex TextMutex;

  // ---- shared texts ----
  std::wstring ReadShared(const std::wstring& member) const;
  void WriteShared(std::wstring& member, std::wstring value);

  // ---- configuration ----
  // The record LoadBurnConfig fills, with the paths derived at start-up. A
  // copy taken under TextMutex: a reader never sees half of a reload or of
  // an advance of "StartNumber". Never call it while holding TextMutex.
  vk::app::BurnConfig Config() const;

  // ---- display (device_display.cpp) ----
  void UpdateDeviceDisplay();
  // PASS or FAIL on the banner: text, BannerPass, show, redraw at once (any thread).
  void ShowResultBanner(bool pass);
  // The last job's verdict leaves the screen (banner and tip window hidden):
  // at a device's arrival and at the start of a burn.
  void ClearVerdict();

  // ---- monitoring and the burn request (device_monitor.cpp) ----
  void OnDeviceChangeSettled();
  // The two outcomes of a settled device change.
  void OnDeviceArrived();
  void OnDeviceRemoved();
  void RequestBurn();
  // The device has not left within BootSwitchBoundMs of the boot switch.
  void OnBootSwitchTimeout();
  // The boot switch failed: FAIL banner and report; hidden mode closes.
  void EndBootSwitch(const std::wstring& text);

  // ---- connection (device_connection.cpp) ----
  // Devices present that the station would burn: the configured pair, the
  // list entries and the ROM-code device, each counted once.
  int CountMatchingDevices();
  // With more than one of them a burn could reach the wrong device: refuses
  // with a message (hidden mode: FAIL record and close) and returns true.
  bool RefuseSeveralDevices();
  void ReportSeveralDevices(int count);
  int FindConfiguredDevice();
  // Whether the interface the library has open is on the bus now (true when
  // nothing tells: no device open, or its path unknown).
  bool ConnectedInterfacePresent();
  // Whether `path` names the interface opened last (either form of a path).
  bool IsOpenInterfacePath(std::wstring_view path);
  // Notes the interface rmConnect has just opened (the library's own record
  // of it changes with every presence check).
  void NoteOpenInterface();
  int ConnectDevice();
  void ConnectAndLoadImage();
  std::wstring ReadDeviceSerial();

  // ---- the burn request's image ----
  // The BIN file as the current burn request read it (null: none read yet):
  // the check before the boot switch, the firmware job, the progress bar and
  // the production log all take this one read. Any thread.
  std::shared_ptr<const BinImage> RequestImage() const;
  void SetRequestImage(std::shared_ptr<const BinImage> image);
  // The library's burn count when the job threads started: the progress bar
  // and the production log follow only a burn planned after it.
  std::atomic<std::uint32_t> BurnsBeforeJob{0};
  // A job begins: the burn count it follows from, and a fresh phase timeline.
  void BeginJob();
  // The library's progress of this job's own burn; false while it has planned none.
  bool JobBurnProgress(vk::devlib::BurnProgress& progress) const;

  // ---- jobs ----
  static unsigned BurnJobThread(CRTQ508_Burn_ToolDlg* dialog);
  void FirmwareBurnJob();
  static unsigned ProgressThread(CRTQ508_Burn_ToolDlg* dialog);
  int SerialNumberJob();
  // Advances "StartNumber" in the INI file after a successful firmware burn
  // and copies what it read back into the configuration. Returns the status so the
  // job can refuse to report a plain success when the next number could not
  // be stored (the next device would repeat this serial number).
  // A failure sets StartNumberBlocked: from then on the station refuses
  // burns with serial numbers until the INI file holds another "StartNumber".
  vk::station::AdvanceStatus AdvanceStartNumber();
  // What an advance of "StartNumber" did (read: the value it read from the
  // file): the configuration follows it, and a failure blocks as above.
  void NoteAdvance(const AdvanceResult& result, const std::wstring& read);
  // Reads "StartNumber" (and the two values the advance reads) from the INI
  // file into the configuration at a burn request: an edit made while the
  // device is plugged counts from the next "Burn", and an edit away from a
  // number that could not be advanced lifts the block.
  void RereadStartNumber();
  std::wstring LastAdvanceReason() const;
  std::atomic<std::int32_t> StartNumberBlocked{0};
  std::wstring BlockedStartNumber;  // under TextMutex

  // ---- recovery ----
  static unsigned RomCodeRecoveryThread(CRTQ508_Burn_ToolDlg* dialog);
  void RecoverRomCodeDevice();
  bool InstallRomCodeDriver();

  // ---- maintenance ----
  void OnDumpFwClicked();
  void OnEraseFwClicked();
  static unsigned DumpFlashThread(CRTQ508_Burn_ToolDlg* dialog);
  static unsigned EraseFlashThread(CRTQ508_Burn_ToolDlg* dialog);

  // ---- outcome ----
  // The result file in hidden mode, else the tip window.
  void ReportBurnResult(int code, const std::wstring& detail);
  // Writes the result file and notes its verdict in RecordedVerdict.
  void RecordHiddenResult(int code, const std::wstring& detail);
  // What this run decided, for the process's exit code: the verdict of the
  // last job reported in hidden mode (whether or not the result file could
  // take it), whether the result file holds it, and whether a configuration
  // error ended the run.
  static constexpr std::int32_t VerdictNone = -1;
  static constexpr std::int32_t VerdictFail = 0;
  static constexpr std::int32_t VerdictPass = 1;
  std::atomic<std::int32_t> RecordedVerdict{VerdictNone};
  std::atomic<std::int32_t> ResultFileWritten{0};
  std::wstring RecordedNote;       // the note of that verdict, under TextMutex
  std::wstring ResultFileProblem;  // why the result file could not take it, under TextMutex
  std::atomic<std::int32_t> ConfigErrorSeen{0};

  // ---- threads and waits ----
  // The station's waits (200 ms after timers, 2 s after the boot switch, 1 s
  // before the recovery, the recovery's 1 s attempts, DeviceChangeDelayMS).
  void Wait(std::uint32_t ms);
  // CreateThread(entry, this): a worker that the dialog joins before it goes.
  // Null when the thread could not start.
  ThreadHandle StartWorker(const char* name, ThreadEntry entry);
  // JobThreadHandle := BurnJobThread; when FWBurn, ProgressThreadHandle := ProgressThread
  // (and the BIN file read now unless a burn request has read it).
  void StartJobThreads();
  // Ends a burn request that never started a job: FAIL on the banner, the
  // report, and in hidden mode the end of the tool.
  void EndRequestWithFailure(int result, const std::wstring& message);
  // Starts RomCodeRecoveryThread unless one runs already (then false). Sets
  // RecoveryRunning at once so that device changes are ignored from here on.
  bool StartRecoveryThread();
  // Set when the dialog is asked to close while workers run: no recovery or
  // job starts from then on, and a running recovery stops.
  bool CloseRequested() const { return closeRequested_.load(); }
  // Copies of the handles, safe from any thread.
  ThreadHandle CurrentJobThread() const;
  ThreadHandle CurrentProgressThread() const;
  // True while the last started job thread (burn, dump or erase) runs.
  bool JobRunning() const;
  // Workers started and not yet ended.
  int ActiveWorkers() const { return activeWorkers_.load(); }
  // Waits (real time, handling calls from workers when on the dialog's
  // thread) until no worker runs; false after `limitMs`.
  bool WaitForWorkers(std::uint32_t limitMs = 60000);

  // A modal box owned by the dialog with the application's name as caption.
  int ShowStationMessage(const std::wstring& text, UINT type = MB_OK);
  // Reads the INI file again into the configuration (LoadBurnConfig). False
  // after a configuration error, which has been reported and has closed the
  // dialog; the configuration then keeps the previous load's values.
  bool ReloadBurnConfig();

  os::Clock& Clock() const { return *clock_; }
  const StationOptions& Options() const { return options_; }

 protected:
  LRESULT WindowProc(UINT message, WPARAM wParam, LPARAM lParam) override;
  BOOL OnInitDialog() override;
  void DoDataExchange(vk::ui::DataExchange& dx) override;
  const vk::ui::MessageTable& Messages() const override;
  void OnOK() override;
  void OnCancel() override;

 private:
  friend class DialogConfigHost;
  friend class DialogTipSink;

  // Message handlers.
  void OnPaint();
  LRESULT OnQueryDragIcon(WPARAM, LPARAM);
  void OnDestroy();
  void OnTimer(UINT_PTR id);
  void OnBurnClicked();
  void OnWindowPosChanging(WINDOWPOS& pos);
  void OnCtlColor(vk::ui::ControlColors& colors);
  LRESULT OnRefresh(WPARAM, LPARAM);
  LRESULT OnWorkerDone(WPARAM, LPARAM);

  // Ends the dialog now, or once the running workers have ended.
  void CloseWhenIdle(INT_PTR code);
  // At every device change: sets ConnectionLost when the open device's
  // interface is gone (named by the change's record, or absent from the bus).
  void NoteConnectionLoss(WPARAM event, LPARAM record);
  void RegisterForDeviceChanges();
  void UnregisterDeviceChanges();

  StationOptions options_;
  os::Clock* clock_;
  ThreadLauncher* launcher_;
  mutable std::mutex threadMutex_;           // the handles and the worker list
  std::vector<ThreadHandle> workers_;
  std::atomic<int> activeWorkers_{0};
  std::atomic<bool> recoveryThreadActive_{false};
  std::atomic<bool> closeRequested_{false};
  std::atomic<INT_PTR> closeCode_{IDCANCEL};
  std::wstring lastAdvanceReason_;           // under TextMutex
  vk::app::BurnConfig config_;               // under TextMutex; read it through Config()
  mutable std::mutex imageMutex_;
  std::shared_ptr<const BinImage> requestImage_;  // under imageMutex_
  std::vector<void*> notifyHandles_;
};

}  // namespace vk::station
