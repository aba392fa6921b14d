// Device monitoring and the burn request: WM_DEVICECHANGE arms timer 1, whose
// handler decides between arrival and removal; the "Burn" button and automatic
// burning arm timer 2, whose handler runs the request.
#include "app/burn_config.h"
#include "platform/os/os.h"
#include "station/bin_image.h"
#include "station/burn_tool_dlg.h"
#include "station/serial_job_texts.h"

namespace vk::station {

namespace {

constexpr const wchar_t* BootSwitchRefusedText =
    L"The device did not take the switch to its ROM-code mode: re-plug the device and burn again.";

}  // namespace

LRESULT CRTQ508_Burn_ToolDlg::WindowProc(UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DEVICECHANGE) {
    vk::os::DebugOutput(L"[Station] WM_DEVICECHANGE " + std::to_wstring(wParam) + L"\n");
    NoteConnectionLoss(wParam, lParam);
  }
  if (message == WM_DEVICECHANGE && RecoveryRunning.load() == 0 && DeviceChangePending.load() == 0) {
    DeviceChangePending.store(1);
    SetTimer(DeviceChangeTimer, TimerDelayMs);
  }
  return vk::ui::Dialog::WindowProc(message, wParam, lParam);
}

void CRTQ508_Burn_ToolDlg::OnTimer(UINT_PTR id) {
  if (id == BurnRequestTimer) {
    KillTimer(BurnRequestTimer);
    RequestBurn();
    Wait(AfterTimerSleepMs);
  } else if (id == BootSwitchTimer) {
    KillTimer(BootSwitchTimer);
    OnBootSwitchTimeout();
  } else if (id == DeviceChangeTimer) {
    KillTimer(DeviceChangeTimer);
    OnDeviceChangeSettled();
    DeviceChangePending.store(0);
    Wait(AfterTimerSleepMs);
  }
  DefaultProc(WM_TIMER, id, 0);
}

void CRTQ508_Burn_ToolDlg::OnBurnClicked() {
  Item(IdBurn).Enable(false);
  SetTimer(BurnRequestTimer, TimerDelayMs);
}

void CRTQ508_Burn_ToolDlg::OnDeviceChangeSettled() {
  if (BootSwitchPending.load() == 1) {
    const int present = FindConfiguredDevice();
    vk::os::DebugOutput(L"[Station] device change after the boot switch: configured device " +
                        std::wstring(present != 0 ? L"present" : L"gone") + L"\n");
    if (present != 0 || Connected.load() == 0) return;
    // The device has left for its ROM-code mode.
    KillTimer(BootSwitchTimer);
    vk::devlib::rmDisconnect();
    Connected.store(0);
    Wait(BeforeRecoverySleepMs);
    StartRecoveryThread();
    BootSwitchPending.store(0);
    return;
  }

  int present = FindConfiguredDevice();
  if (present == 0) present = vk::devlib::rmIsDevicePresent(vk::devlib::PresentGenericClass, RomCodeVid, RomCodePid);

  if (present != 0 && Connected.load() == 0) {
    OnDeviceArrived();
    return;
  }

  if (present == 0 && Connected.load() == 1) {
    OnDeviceRemoved();
    return;
  }

  // A device is plugged and one is open: the same one only if its interface
  // never left the bus since it was opened. Out and in again inside one
  // debounce, or another device in its place, is a removal and an arrival.
  // A running job or recovery owns the connection and fails on its own.
  if (present != 0 && Connected.load() == 1 && RecoveryRunning.load() == 0 && !JobRunning() &&
      (ConnectionLost.load() == 1 || !ConnectedInterfacePresent())) {
    vk::os::DebugOutput(L"[Station] the open device left the bus and a device is back: connecting again\n");
    OnDeviceRemoved();
    FindConfiguredDevice();
    OnDeviceArrived();
  }
}

void CRTQ508_Burn_ToolDlg::NoteConnectionLoss(WPARAM event, LPARAM record) {
  if (Connected.load() != 1 || ConnectionLost.load() == 1) return;
  if (BootSwitchPending.load() == 1 || RecoveryRunning.load() == 1 || JobRunning()) return;
  bool lost = false;
  // Windows names the interface that went; the bench's posted changes carry no record.
  if (event == DBT_DEVICEREMOVECOMPLETE && record != 0) {
    const auto* header = reinterpret_cast<const DEV_BROADCAST_HDR*>(record);
    if (header->dbch_devicetype == DBT_DEVTYP_DEVICEINTERFACE) {
      lost = IsOpenInterfacePath(reinterpret_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(record)->dbcc_name);
    }
  }
  // Looked at every change, also inside a burst, which arms no timer.
  if (!lost) lost = !ConnectedInterfacePresent();
  if (!lost) return;
  ConnectionLost.store(1);
  vk::os::DebugOutput(L"[Station] the open device's interface has left the bus\n");
}

void CRTQ508_Burn_ToolDlg::OnDeviceArrived() {
  if (!ReloadBurnConfig()) return;  // a configuration error closes the tool
  // The verdict on screen belonged to the device before this one.
  ClearVerdict();
  ConnectAndLoadImage();
  if (Config().AutoBurn && Connected.load() == 1) {
    Item(IdBurn).Enable(false);
    SetTimer(BurnRequestTimer, TimerDelayMs);
  }
}

void CRTQ508_Burn_ToolDlg::OnDeviceRemoved() {
  // A job thread that still runs sees its connection gone: the library
  // fails its next request instead of using a released handle.
  vk::devlib::rmDisconnect();
  if (RomIdsSubstituted.load() == 1) {
    const vk::app::BurnConfig config = Config();
    CurrentVid.store(static_cast<std::uint16_t>(vk::app::ParseHexField(config.VendorId)));
    CurrentPid.store(static_cast<std::uint16_t>(vk::app::ParseHexField(config.DeviceId)));
    RomIdsSubstituted.store(0);
  }
  Connected.store(0);
  ConnectionLost.store(0);
  WriteShared(OpenInterfacePath, L"");
  // Only a box of our own with that title is ended, never the dialog itself.
  const HWND box = vk::ui::FindTopLevelWindow(RemovalWindowTitle);
  if (box && box != Handle() && !(TipDialog && box == TipDialog->Handle())) vk::ui::EndDialog(box, RemovalEndCode);
  // A job's verdict stays until the next device or burn: often it is the
  // FAIL of this very removal, reported before the removal settled. A job
  // still running reports its own failure after this.
  if (!ResultBanner.IsVisible()) {
    if (TipDialog) TipDialog->Show(SW_HIDE);
    ResultBanner.SetText(L"FAIL");
    BannerPass.store(0);
    ResultBanner.Show(SW_HIDE);
    ResultBanner.Redraw(RDW_INVALIDATE | RDW_ERASE | RDW_UPDATENOW);
  }
  UpdateDeviceDisplay();
}

void CRTQ508_Burn_ToolDlg::RequestBurn() {
  if (JobRunning()) {
    // The previous job has not ended yet (its device left and it is failing
    // on its own): ask again shortly rather than start a second job beside it.
    SetTimer(BurnRequestTimer, TimerDelayMs);
    return;
  }
  // A new burn begins: the last verdict leaves the screen.
  ClearVerdict();

  // The file decides, not what was read at the arrival.
  RereadStartNumber();
  const vk::app::BurnConfig config = Config();
  // The BIN file is read once for the whole request: what is checked here is
  // what the job burns and the production log records.
  SetRequestImage(config.FWBurn ? ReadBinImage(config.BinPath) : nullptr);
  if (config.SerialNumberBurn && StartNumberBlocked.load() == 1) {
    const std::wstring text =
        L"The next serial number could not be stored after the last burn (" + LastAdvanceReason() +
        L"). Burning now would repeat a serial number: correct \"StartNumber\" in the INI file and re-plug the device.";
    if (config.HiddenDlg) {
      ReportBurnResult(0, text);
      Post(WM_CLOSE);
    } else {
      ShowStationMessage(text);
    }
    return;
  }
  if (RefuseSeveralDevices()) return;

  // A number the ledger refuses, or a "StartNumber" that cannot be stored,
  // is found before the boot switch: a refused device stays in normal mode.
  JobNote refusal;
  if (!CheckSerialBeforeBurn(*this, refusal)) {
    ShowResultBanner(false);
    ReportJobOutcome(*this, 0, refusal);
    if (config.HiddenDlg) {
      Post(WM_CLOSE);
    } else {
      UpdateDeviceDisplay();
    }
    return;
  }

  // A BIN file that cannot be burned is refused before the device is switched
  // to its ROM-code mode, so a bad image never leaves a device there.
  if (config.FWBurn) {
    const BinImageCheck bin = CheckBinImage(*RequestImage());
    if (!bin.Ok) {
      ReportBinProblem(bin);
      EndRequestWithFailure(bin.Result, bin.Message);
      return;
    }
  }

  if (RomCodeDevice.load() == 1 && ViaWinUsb.load() == 1) {
    vk::devlib::rmDisconnect();
    Connected.store(0);
    StartRecoveryThread();
    return;
  }
  if (RomCodeDevice.load() == 1) {
    if (Connected.load() == 1) StartJobThreads();
    return;
  }
  if (ViaWinUsb.load() == 0 && vk::devlib::rmSetBootMode(1) != 0) {
    BootSwitchPending.store(1);
    SetTimer(BootSwitchTimer, BootSwitchBoundMs);
    Wait(BootSwitchSleepMs);
  } else {
    BootSwitchPending.store(0);
    // Waiting for a restart the device was never asked for (or did not take)
    // would never end.
    if (ViaWinUsb.load() == 0) EndBootSwitch(BootSwitchRefusedText);
  }
}

void CRTQ508_Burn_ToolDlg::OnBootSwitchTimeout() {
  if (BootSwitchPending.load() != 1) return;
  // A device change may have been missed: look once more as if one came.
  OnDeviceChangeSettled();
  if (BootSwitchPending.load() != 1) return;
  EndBootSwitch(L"The device did not switch to its ROM-code mode within " + std::to_wstring(BootSwitchBoundMs / 1000) +
                L" s. Re-plug it and try again.");
}

void CRTQ508_Burn_ToolDlg::EndBootSwitch(const std::wstring& text) {
  BootSwitchPending.store(0);
  vk::os::DebugOutput(L"[Station] " + text + L"\n");
  EndRequestWithFailure(0, text);
}

void CRTQ508_Burn_ToolDlg::EndRequestWithFailure(int result, const std::wstring& message) {
  ShowResultBanner(false);
  ReportBurnResult(result, message);
  if (Config().HiddenDlg) {
    Post(WM_CLOSE);
  } else {
    // The operator may ask again: the display gives "Burn" back.
    UpdateDeviceDisplay();
  }
}

}  // namespace vk::station
