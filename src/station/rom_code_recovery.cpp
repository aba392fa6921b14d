// The ROM-code recovery: waits for the device in its boot mode, applies the
// driver package of the "Driver" folder to its interface 1, connects through
// the vendor command driver and starts the burn job.
#include <algorithm>

#include "platform/os/os.h"
#include "station/burn_tool_dlg.h"
#include "station/rom_code_driver_steps.h"
#include "install/driver_install.h"

namespace vk::station {

namespace {

constexpr int RecoveryAttempts = 120;
constexpr std::uint32_t RecoveryPauseMs = 1000;

constexpr const wchar_t* WaitingTitle = L"[File to Flash] : Waiting";
constexpr const wchar_t* AbsentMessage =
    L"Fail to install the FPGA driver. Please wait, tool will try to install again...";
constexpr const wchar_t* FailedMessage =
    L"Fail to install the FPGA driver (can not find the device). Please wait, tool will try to install again...";
constexpr const wchar_t* ConnectingMessage = L"Try to connect FPGA device. Please wait...";
constexpr const wchar_t* GiveUpText = L"Can not find the RomCode Device !!!";

}  // namespace

RomCodeDriverSteps& DefaultRomCodeDriverSteps() {
  static RomCodeDriverSteps steps;
  return steps;
}

unsigned CRTQ508_Burn_ToolDlg::RomCodeRecoveryThread(CRTQ508_Burn_ToolDlg* dialog) {
  dialog->RecoverRomCodeDevice();
  return 0;
}

bool CRTQ508_Burn_ToolDlg::InstallRomCodeDriver() {
  RomCodeDriverSteps& steps = options_.DriverSteps ? *options_.DriverSteps : DefaultRomCodeDriverSteps();
  std::wstring hardwareId = ReadShared(RomCodeHardwareId);
  if (hardwareId.empty()) hardwareId = vk::install::RomCodeHardwareId;  // no connection attempt has set it yet
  WriteShared(TipTitle, L"");
  WriteShared(TipMessage, L"");

  bool installed = false;
  if (!steps.IsHardwareIdPresent(Installer, hardwareId)) {
    WriteShared(TipTitle, WaitingTitle);
    WriteShared(TipMessage, AbsentMessage);
  } else {
    const std::wstring inf = steps.FindDriverInf();
    // A slot's install touches only the device on its own port: another
    // slot's ROM-code device keeps its driver and its open handles.
    if (inf.empty() || steps.Install(Installer, inf, hardwareId, options_.Port) == 2) {
      WriteShared(TipTitle, WaitingTitle);
      WriteShared(TipMessage, FailedMessage);
    } else {
      installed = true;
    }
  }

  if (TipDialog) {
    if (installed) {
      TipDialog->Show(SW_HIDE);
    } else if (!Config().HiddenDlg) {
      TipDialog->SetTipTexts(ReadShared(TipTitle), ReadShared(TipMessage));
      TipDialog->ShowOkButton();
      TipDialog->Show(SW_SHOW);
    }
  }
  return installed;
}

void CRTQ508_Burn_ToolDlg::RecoverRomCodeDevice() {
  RecoveryRunning.store(1);

  bool installed = false;
  bool started = false;
  for (int attempt = 0; attempt < RecoveryAttempts && !installed && !CloseRequested(); ++attempt) {
    Wait(RecoveryPauseMs);
    const bool present =
        vk::devlib::rmIsDevicePresent(vk::devlib::PresentWinUsbClass, RomCodeVid, RomCodePid) != 0 ||
        vk::devlib::rmIsDevicePresent(vk::devlib::PresentGenericClass, RomCodeVid, RomCodePid) != 0;
    if (present) installed = InstallRomCodeDriver();
    vk::os::DebugOutput(L"[Station] recovery attempt " + std::to_wstring(attempt + 1) + L": ROM-code device " +
                        (present ? L"present" : L"absent") + (installed ? L", driver applied\n" : L"\n"));
  }

  if (installed) {
    if (TipDialog && !Config().HiddenDlg) {
      WriteShared(TipTitle, WaitingTitle);
      WriteShared(TipMessage, ConnectingMessage);
      TipDialog->SetTipTexts(WaitingTitle, ConnectingMessage);
      TipDialog->ShowOkButton();
      TipDialog->Show(SW_SHOW);
    }
    for (int attempt = 0; attempt < RecoveryAttempts && !CloseRequested(); ++attempt) {
      Wait(RecoveryPauseMs);
      const int r = vk::devlib::rmConnect(RomCodeVid, RomCodePid, Handle(), nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED);
      if (r == vk::devlib::ConnectFoundGeneric) {
        NoteOpenInterface();
        Connected.store(1);
        ViaWinUsb.store(0);
        Wait(static_cast<std::uint32_t>(std::max<std::int32_t>(Config().DeviceChangeDelayMS, 0)));
        if (CloseRequested()) break;
        if (const int count = CountMatchingDevices(); count > 1) {
          // Which device was reached is not known: the operator re-plugs.
          vk::devlib::rmDisconnect();
          Connected.store(0);
          if (TipDialog) TipDialog->Show(SW_HIDE);
          ReportSeveralDevices(count);
          BootSwitchPending.store(0);
          RecoveryRunning.store(0);
          return;
        }
        if (Connected.load() == 1) {
          StartJobThreads();
          started = true;
        }
        break;
      }
      // Through WinUSB (or not at all) the vendor command driver cannot reach it.
      vk::devlib::rmDisconnect();
      Installer.ReenumerateDevices();
    }
  }

  // Closing: stop here, without a job and without the give-up box.
  if (!started && CloseRequested()) {
    if (Connected.load() == 1) {
      vk::devlib::rmDisconnect();
      Connected.store(0);
    }
    BootSwitchPending.store(0);
    vk::os::DebugOutput(L"[Station] recovery stopped: the dialog is closing\n");
  } else if (!started) {
    // Judged by what this recovery did, not by a flag that another path may have left set.
    if (TipDialog) TipDialog->Show(SW_HIDE);
    BootSwitchPending.store(0);
    ShowStationMessage(GiveUpText);
    if (Config().HiddenDlg) {
      ReportBurnResult(0, GiveUpText);
      Post(WM_CLOSE);
    }
  }
  RecoveryRunning.store(0);
}

}  // namespace vk::station
