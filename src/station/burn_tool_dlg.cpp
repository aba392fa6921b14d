// The main dialog: construction, data exchange, message table, start-up and
// end, the deferred close, shared texts, worker starts and waits, and the
// wrappers over the configuration read, the result report and the advance of
// the running serial part.
#include "station/burn_tool_dlg.h"

#include <chrono>
#include <cwctype>

#include "platform/os/os.h"
#include "platform/os/text.h"

namespace vk::station {

namespace {


}  // namespace

// The configuration read's view of the dialog. FindConfiguredDevice needs the
// IDs just read, so they are copied into the dialog's record before it runs.
class DialogConfigHost final : public vk::app::ConfigHost {
 public:
  DialogConfigHost(CRTQ508_Burn_ToolDlg& dialog, const vk::app::BurnConfig& pending)
      : dialog_(dialog), pending_(pending) {}
  void ShowMessageBox(const std::wstring& text) override {
    dialog_.WriteShared(dialog_.TipMessage, text);
    dialog_.ShowStationMessage(text);
  }
  void CloseDialog() override { dialog_.Send(WM_CLOSE); }
  // Hidden runs are unattended: the error becomes their FAIL record, with no box to wait on.
  void ReportConfigError(const std::wstring& text) override {
    dialog_.ConfigErrorSeen.store(1);
    if (pending_.HiddenDlg) {
      dialog_.RecordHiddenResult(0, text);
    } else {
      ShowMessageBox(text);
    }
    CloseDialog();
  }
  int FindConfiguredDevice() override {
    {
      std::lock_guard lock(dialog_.TextMutex);
      dialog_.config_.VendorId = pending_.VendorId;
      dialog_.config_.DeviceId = pending_.DeviceId;
      dialog_.config_.DeviceList = pending_.DeviceList;
      dialog_.config_.Quantity = pending_.Quantity;
    }
    return dialog_.FindConfiguredDevice();
  }

 private:
  CRTQ508_Burn_ToolDlg& dialog_;
  const vk::app::BurnConfig& pending_;
};

class DialogTipSink final : public vk::app::TipSink {
 public:
  explicit DialogTipSink(CMessageBoxTip& tip) : tip_(tip) {}
  void SetTipTexts(const std::wstring& title, const std::wstring& note) override { tip_.SetTipTexts(title, note); }
  void ShowTip() override { tip_.Show(SW_SHOW); }

 private:
  CMessageBoxTip& tip_;
};

CRTQ508_Burn_ToolDlg::CRTQ508_Burn_ToolDlg(StationOptions options)
    : vk::ui::Dialog(MainDialogTemplate()),
      options_(std::move(options)),
      clock_(options_.Clock ? options_.Clock : &os::SystemClock()),
      launcher_(options_.Launcher ? options_.Launcher : &DefaultLauncher()) {
  AppIcon = vk::ui::Current().LoadAppIcon(AppIconId);
  // Read before the first load only by the advance of the running part.
  config_.HexConvert = 10;
}

CRTQ508_Burn_ToolDlg::~CRTQ508_Burn_ToolDlg() {
  // A dialog object that never had its window still joins what it started.
  WaitForWorkers();
  std::vector<ThreadHandle> workers;
  {
    std::lock_guard lock(threadMutex_);
    workers.swap(workers_);
    JobThreadHandle.reset();
    ProgressThreadHandle.reset();
  }
  for (auto& w : workers) w->Join();
}

// ---- shared texts ----

std::wstring CRTQ508_Burn_ToolDlg::ReadShared(const std::wstring& member) const {
  std::lock_guard lock(TextMutex);
  return member;
}

void CRTQ508_Burn_ToolDlg::WriteShared(std::wstring& member, std::wstring value) {
  std::lock_guard lock(TextMutex);
  member = std::move(value);
}

vk::app::BurnConfig CRTQ508_Burn_ToolDlg::Config() const {
  std::lock_guard lock(TextMutex);
  return config_;
}

// ---- data exchange ----

void CRTQ508_Burn_ToolDlg::DoDataExchange(vk::ui::DataExchange& dx) {
  // Copies first, so that no lock is held while a control is touched.
  std::wstring* members[] = {&SerialText,    &VidText,      &PidText,      &StatusText,      &FwVersionText,
                             &ImageVidText,  &ImagePidText, &ImageVersionText};
  constexpr int ids[] = {IdSerial, IdVid, IdPid, IdStatus, IdFwVersion, IdImageVid, IdImagePid, IdImageVersion};
  std::wstring values[8];
  {
    std::lock_guard lock(TextMutex);
    for (int i = 0; i < 8; ++i) values[i] = *members[i];
  }
  dx.Control(IdProgress, ProgressBar);
  for (int i = 0; i < 8; ++i) dx.Text(ids[i], values[i]);
  dx.Control(IdResultBanner, ResultBanner);
  if (dx.SaveAndValidate) {
    std::lock_guard lock(TextMutex);
    for (int i = 0; i < 8; ++i) *members[i] = values[i];
  }
}

// ---- message table ----

const vk::ui::MessageTable& CRTQ508_Burn_ToolDlg::Messages() const {
  using D = CRTQ508_Burn_ToolDlg;
  static const vk::ui::MessageTable table = {
      vk::ui::OnMessage<D>(WM_PAINT, &D::OnPaint),
      vk::ui::OnMessage<D>(WM_QUERYDRAGICON, &D::OnQueryDragIcon),
      vk::ui::OnMessage<D>(WM_DESTROY, &D::OnDestroy),
      vk::ui::OnTimer<D>(&D::OnTimer),
      vk::ui::OnClicked<D>(IdBurn, &D::OnBurnClicked),
      vk::ui::OnWindowPosChanging<D>(&D::OnWindowPosChanging),
      vk::ui::OnCtlColor<D>(&D::OnCtlColor),
      vk::ui::OnClicked<D>(IdDumpFw, &D::OnDumpFwClicked),
      vk::ui::OnClicked<D>(IdEraseFw, &D::OnEraseFwClicked),
      vk::ui::OnMessage<D>(UWM_REFRESH, &D::OnRefresh),
      vk::ui::OnMessage<D>(UWM_WORKER_DONE, &D::OnWorkerDone),
  };
  return table;
}

LRESULT CRTQ508_Burn_ToolDlg::OnQueryDragIcon(WPARAM, LPARAM) { return reinterpret_cast<LRESULT>(AppIcon); }

LRESULT CRTQ508_Burn_ToolDlg::OnRefresh(WPARAM, LPARAM) {
  UpdateData(false);
  return 0;
}

// ---- start-up ----

BOOL CRTQ508_Burn_ToolDlg::OnInitDialog() {
  vk::ui::Dialog::OnInitDialog();
  Send(WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(AppIcon));
  Send(WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(AppIcon));
  Connected.store(0);

  // A slot sees only the devices on its own port, in either mode.
  vk::devlib::rmSetPort(options_.Port);
  // One window per slot: the operator tells them apart by the port in the title.
  if (!options_.Port.empty()) SetText(SlotCaption(options_.Port));
  // Without the driver, devices behind it cannot be opened; the rest runs as usual.
  vk::devlib::rmInitialize();

  vk::app::ExeLocation exe;
  vk::app::BurnConfig paths;
  const std::wstring exePath = options_.ExePath.empty() ? vk::os::ModulePath() : options_.ExePath;
  vk::app::DeriveConfigPaths(exePath, exe, paths);
  if (!options_.IniPath.empty()) {
    // Another INI file: its repair copy lives beside it.
    paths.IniPath = options_.IniPath;
    const vk::os::PathParts parts = vk::os::SplitPath(options_.IniPath);
    paths.IniBackupPath = parts.Drive + parts.Dir + L"IniBackup.ini";
  }
  {
    std::lock_guard lock(TextMutex);
    ExeDrive = exe.ExeDrive;
    ExeDir = exe.ExeDir;
    ExeBaseName = exe.ExeBaseName;
    ExeExtension = exe.ExeExtension;
    config_.IniPath = paths.IniPath;
    config_.IniBackupPath = paths.IniBackupPath;
    config_.ResultPath = vk::app::SlotFilePath(paths.ResultPath, options_.Port);
    SectionName = std::wstring(vk::app::SectionName);
  }

  // A configuration error has closed the dialog: no device is looked for.
  if (!ReloadBurnConfig()) return TRUE;
  RegisterForDeviceChanges();

  // Like an arrival: look for the configured device first, so that a
  // normal-mode device present at start-up is opened under its own IDs.
  FindConfiguredDevice();
  ConnectAndLoadImage();

  auto tip = std::make_unique<CMessageBoxTip>();
  if (tip->Create(Handle())) TipDialog = std::move(tip);

  const vk::app::BurnConfig config = Config();
  if (config.AutoBurn && Connected.load() == 1) {
    Item(IdBurn).Enable(false);
    SetTimer(BurnRequestTimer, TimerDelayMs);
  } else if (config.HiddenDlg && Connected.load() == 0) {
    Send(WM_CLOSE);
  }
  return TRUE;
}

bool CRTQ508_Burn_ToolDlg::ReloadBurnConfig() {
  vk::app::BurnConfig config;
  vk::app::ExeLocation exe;
  {
    std::lock_guard lock(TextMutex);
    // An error found before "HiddenDlg" is read is reported in the run's mode so far.
    config.HiddenDlg = config_.HiddenDlg;
    config.IniPath = config_.IniPath;
    config.IniBackupPath = config_.IniBackupPath;
    config.ResultPath = config_.ResultPath;
    config.DeviceList = config_.DeviceList;
    config.VendorId = config_.VendorId;  // kept when "VendorId" cannot be read
    exe.ExeDrive = ExeDrive;
    exe.ExeDir = ExeDir;
    exe.ExeBaseName = ExeBaseName;
    exe.ExeExtension = ExeExtension;
  }
  DialogConfigHost host(*this, config);
  // On an error the record keeps what it held: nothing is looked for with
  // IDs that did not parse.
  if (!vk::app::LoadBurnConfig(config, exe, host)) return false;
  std::lock_guard lock(TextMutex);
  config_ = std::move(config);
  // The operator has put another running part into the file: burns may go on.
  if (StartNumberBlocked.load() && !vk::os::EqualNoCase(config_.StartNumber, BlockedStartNumber)) {
    StartNumberBlocked.store(0);
    BlockedStartNumber.clear();
  }
  return true;
}

// ---- the end ----

void CRTQ508_Burn_ToolDlg::OnOK() {
  UpdateData(true);
  CloseWhenIdle(IDOK);
}

void CRTQ508_Burn_ToolDlg::OnCancel() { CloseWhenIdle(IDCANCEL); }

void CRTQ508_Burn_ToolDlg::CloseWhenIdle(INT_PTR code) {
  if (activeWorkers_.load() == 0) {
    EndDialog(code);
    return;
  }
  // A worker still uses the dialog: end it once the last one has finished.
  // A running recovery sees the request and stops; a burn runs to its end.
  closeCode_.store(code);
  if (closeRequested_.exchange(true)) return;
  vk::os::DebugOutput(L"[Station] close deferred until the running job ends\n");
  WriteShared(StatusText, std::wstring(ClosingText));
  for (int id : {IdBurn, IdDumpFw, IdEraseFw}) Item(id).Enable(false);
  if (TipDialog && RecoveryRunning.load() == 1) TipDialog->Show(SW_HIDE);
  UpdateData(false);
}

LRESULT CRTQ508_Burn_ToolDlg::OnWorkerDone(WPARAM, LPARAM) {
  if (closeRequested_.load() && activeWorkers_.load() == 0) {
    closeRequested_.store(false);
    EndDialog(closeCode_.load());
  }
  return 0;
}

void CRTQ508_Burn_ToolDlg::OnDestroy() {
  DefaultProc(WM_DESTROY, 0, 0);
  // However the dialog ends, no worker may outlive it.
  WaitForWorkers(UINT32_MAX);
  std::vector<ThreadHandle> workers;
  {
    std::lock_guard lock(threadMutex_);
    ProgressThreadHandle.reset();
    JobThreadHandle.reset();
    workers.swap(workers_);
  }
  for (auto& w : workers) w->Join();
  if (Connected.load() == 1) {
    Connected.store(0);
    vk::devlib::rmDisconnect();
  }
  if (TipDialog) {
    TipDialog->DestroyWindow();
    TipDialog.reset();
  }
  UnregisterDeviceChanges();
  vk::devlib::rmUninitialize();
}

void CRTQ508_Burn_ToolDlg::RegisterForDeviceChanges() {
  // The tool follows plug and unplug also while no device is open (the
  // library's own registration covers only the open device's class).
  notifyHandles_ = vk::devlib::rmRegisterDeviceChanges(Handle());
}

void CRTQ508_Burn_ToolDlg::UnregisterDeviceChanges() {
  vk::devlib::rmUnregisterDeviceChanges(notifyHandles_);
}

// ---- threads and waits ----

void CRTQ508_Burn_ToolDlg::Wait(std::uint32_t ms) { clock_->SleepMs(ms); }

ThreadHandle CRTQ508_Burn_ToolDlg::StartWorker(const char* name, ThreadEntry entry) {
  auto thread = std::make_shared<WorkerThread>(name);
  {
    std::lock_guard lock(threadMutex_);
    workers_.push_back(thread);
  }
  activeWorkers_.fetch_add(1);
  const bool started = launcher_->Launch(*thread, [this, entry](bool run) {
    if (run) entry(this);
    const HWND self = Handle();
    // The last touch of the dialog: after this the dialog may go at any time.
    activeWorkers_.fetch_sub(1);
    vk::ui::Post(self, UWM_WORKER_DONE);
  });
  if (!started) {
    activeWorkers_.fetch_sub(1);
    std::lock_guard lock(threadMutex_);
    std::erase(workers_, thread);
    return nullptr;
  }
  return thread;
}

std::shared_ptr<const BinImage> CRTQ508_Burn_ToolDlg::RequestImage() const {
  std::lock_guard lock(imageMutex_);
  return requestImage_;
}

void CRTQ508_Burn_ToolDlg::SetRequestImage(std::shared_ptr<const BinImage> image) {
  std::lock_guard lock(imageMutex_);
  requestImage_ = std::move(image);
}

void CRTQ508_Burn_ToolDlg::BeginJob() {
  vk::devlib::BurnProgress last;
  BurnsBeforeJob.store(vk::devlib::rmGetBurnProgress(&last) ? last.Burn : 0);
  Timeline.JobStarted();
}

bool CRTQ508_Burn_ToolDlg::JobBurnProgress(vk::devlib::BurnProgress& progress) const {
  return vk::devlib::rmGetBurnProgress(&progress) == 1 && progress.Burn != BurnsBeforeJob.load();
}

void CRTQ508_Burn_ToolDlg::StartJobThreads() {
  if (closeRequested_.load()) return;  // the dialog is going
  const vk::app::BurnConfig config = Config();
  if (config.FWBurn && !RequestImage()) SetRequestImage(ReadBinImage(config.BinPath));
  BeginJob();
  ThreadHandle job = StartWorker("BurnJobThread", &CRTQ508_Burn_ToolDlg::BurnJobThread);
  {
    std::lock_guard lock(threadMutex_);
    JobThreadHandle = job;
  }
  if (config.FWBurn) {
    ThreadHandle progress = StartWorker("ProgressThread", &CRTQ508_Burn_ToolDlg::ProgressThread);
    std::lock_guard lock(threadMutex_);
    ProgressThreadHandle = progress;
  }
}

bool CRTQ508_Burn_ToolDlg::StartRecoveryThread() {
  if (closeRequested_.load()) return false;
  if (recoveryThreadActive_.exchange(true)) {
    vk::os::DebugOutput(L"[Station] a ROM-code recovery runs already; not started again\n");
    return false;
  }
  RecoveryRunning.store(1);
  Timeline.RecoveryStarted();
  ThreadHandle t = StartWorker("RomCodeRecoveryThread", [](CRTQ508_Burn_ToolDlg* d) -> unsigned {
    const unsigned r = RomCodeRecoveryThread(d);
    d->Timeline.RecoveryEnded();
    d->recoveryThreadActive_.store(false);
    return r;
  });
  if (!t) {
    RecoveryRunning.store(0);
    recoveryThreadActive_.store(false);
    return false;
  }
  return true;
}

ThreadHandle CRTQ508_Burn_ToolDlg::CurrentJobThread() const {
  std::lock_guard lock(threadMutex_);
  return JobThreadHandle;
}

ThreadHandle CRTQ508_Burn_ToolDlg::CurrentProgressThread() const {
  std::lock_guard lock(threadMutex_);
  return ProgressThreadHandle;
}

bool CRTQ508_Burn_ToolDlg::JobRunning() const {
  ThreadHandle job = CurrentJobThread();
  return job && !job->Finished();
}

bool CRTQ508_Burn_ToolDlg::WaitForWorkers(std::uint32_t limitMs) {
  if (activeWorkers_.load() == 0) return true;
  const auto deadline = limitMs == UINT32_MAX ? std::chrono::steady_clock::time_point::max()
                                              : std::chrono::steady_clock::now() + std::chrono::milliseconds(limitMs);
  auto done = [&] { return activeWorkers_.load() == 0 || std::chrono::steady_clock::now() >= deadline; };
  if (Handle() && IsOwnerThread()) {
    // Workers may be waiting for this thread to carry out their window calls.
    vk::ui::Current().PumpUntil(done, vk::ui::PumpMode::SentOnly);
  } else {
    while (!done()) vk::os::SleepMs(1);
  }
  return activeWorkers_.load() == 0;
}

// ---- messages and outcome ----

int CRTQ508_Burn_ToolDlg::ShowStationMessage(const std::wstring& text, UINT type) {
  return ShowMessageBox(text, ReadShared(ExeBaseName), type);
}

void CRTQ508_Burn_ToolDlg::ReportBurnResult(int code, const std::wstring& detail) {
  if (const auto verdict = vk::app::DescribeBurnResult(code, detail)) (verdict->Pass ? PassCount : FailCount).fetch_add(1);
  if (Config().HiddenDlg) {
    RecordHiddenResult(code, detail);
    LogJobOutcome(*this, code, detail);
    return;
  }
  std::unique_ptr<DialogTipSink> sink;
  if (TipDialog) sink = std::make_unique<DialogTipSink>(*TipDialog);
  vk::app::ReportBurnResult(code, detail, false, ReadShared(config_.ResultPath), sink.get());
  LogJobOutcome(*this, code, detail);
}

void CRTQ508_Burn_ToolDlg::RecordHiddenResult(int code, const std::wstring& detail) {
  const std::optional<vk::app::BurnReport> report = vk::app::DescribeBurnResult(code, detail);
  std::wstring problem;
  const bool written =
      vk::app::ReportBurnResult(code, detail, true, ReadShared(config_.ResultPath), nullptr, &problem);
  if (!report) return;
  // The device's outcome stands whether or not the file could take it.
  {
    std::lock_guard lock(TextMutex);
    RecordedNote = vk::app::OneLineNote(report->Note);
    ResultFileProblem = problem;
  }
  ResultFileWritten.store(written ? 1 : 0);
  RecordedVerdict.store(report->Pass ? VerdictPass : VerdictFail);
  if (!written) vk::os::DebugOutput(L"[Station] the result file was not written: " + problem + L"\n");
}

vk::station::AdvanceStatus CRTQ508_Burn_ToolDlg::AdvanceStartNumber() {
  StartNumberSettings settings;
  {
    std::lock_guard lock(TextMutex);
    settings.SerialNumberBurn = config_.SerialNumberBurn;
    settings.HexUppercase = config_.HexUppercase;
    settings.HexCharIgnore = config_.HexCharIgnore;
    settings.IniPath = config_.IniPath;
  }
  const AdvanceResult result = vk::station::AdvanceStartNumber(settings);
  if (result.Status == AdvanceStatus::Off) return result.Status;
  {
    std::lock_guard lock(TextMutex);
    config_.HexConvert = result.Read.HexConvert;
    config_.RollingCode = result.Read.RollingCode;
  }
  NoteAdvance(result, result.Read.StartNumber);
  return result.Status;
}

void CRTQ508_Burn_ToolDlg::NoteAdvance(const AdvanceResult& result, const std::wstring& read) {
  if (result.Status == AdvanceStatus::Off) return;
  std::lock_guard lock(TextMutex);
  config_.StartNumber = read;
  if (result.Status == AdvanceStatus::Failed) {
    lastAdvanceReason_ = result.Reason;
    BlockedStartNumber = read;
    StartNumberBlocked.store(1);
  }
}

void CRTQ508_Burn_ToolDlg::RereadStartNumber() {
  std::wstring iniPath;
  {
    std::lock_guard lock(TextMutex);
    if (!config_.SerialNumberBurn) return;
    iniPath = config_.IniPath;
  }
  const vk::app::StartNumberValues read = vk::app::SettingsStore(iniPath).ReadStartNumber();
  std::lock_guard lock(TextMutex);
  config_.HexConvert = read.HexConvert;
  config_.RollingCode = read.RollingCode;
  config_.StartNumber = read.StartNumber;
  if (StartNumberBlocked.load() && !vk::os::EqualNoCase(config_.StartNumber, BlockedStartNumber)) {
    StartNumberBlocked.store(0);
    BlockedStartNumber.clear();
  }
}

std::wstring CRTQ508_Burn_ToolDlg::LastAdvanceReason() const {
  std::lock_guard lock(TextMutex);
  return lastAdvanceReason_;
}

}  // namespace vk::station
