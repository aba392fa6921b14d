// The maintenance commands "Dump FW" and "Erase FW": each runs on a worker,
// reports in a message box and then enables the three command buttons again.
#include <vector>

#include "platform/os/os.h"
#include "station/burn_tool_dlg.h"

namespace vk::station {

namespace {

constexpr std::uint32_t DumpLength = 0x12000;
constexpr const wchar_t* DumpFileName = L"Dump.bin";

void EnableCommandButtons(CRTQ508_Burn_ToolDlg& dialog, bool enable) {
  for (int id : {IdBurn, IdDumpFw, IdEraseFw}) dialog.Item(id).Enable(enable);
}

}  // namespace

void CRTQ508_Burn_ToolDlg::OnDumpFwClicked() {
  if (Connected.load() == 0) return;
  // Never beside a burn, a recovery or another command on the same device.
  if (JobRunning() || RecoveryRunning.load() == 1) return;
  EnableCommandButtons(*this, false);
  ThreadHandle dump = StartWorker("DumpFlashThread", &CRTQ508_Burn_ToolDlg::DumpFlashThread);
  {
    std::lock_guard lock(threadMutex_);
    JobThreadHandle = dump;
  }
  if (!dump) {
    EnableCommandButtons(*this, true);
    return;
  }
  ThreadHandle progress = StartWorker("ProgressThread", &CRTQ508_Burn_ToolDlg::ProgressThread);
  std::lock_guard lock(threadMutex_);
  ProgressThreadHandle = progress;
}

void CRTQ508_Burn_ToolDlg::OnEraseFwClicked() {
  if (Connected.load() == 0) return;
  if (JobRunning() || RecoveryRunning.load() == 1) return;
  EnableCommandButtons(*this, false);
  ThreadHandle erase = StartWorker("EraseFlashThread", &CRTQ508_Burn_ToolDlg::EraseFlashThread);
  {
    std::lock_guard lock(threadMutex_);
    JobThreadHandle = erase;
  }
  if (!erase) EnableCommandButtons(*this, true);
}

unsigned CRTQ508_Burn_ToolDlg::DumpFlashThread(CRTQ508_Burn_ToolDlg* dialog) {
  std::vector<std::uint8_t> buffer(DumpLength, 0);
  bool dumped = vk::devlib::rmTransferFlash(0, 0, buffer.data(), DumpLength, vk::devlib::EraseNone) != 0;
  // The file goes to the current directory (one per slot); one that cannot be written is a failed dump.
  if (dumped) dumped = vk::os::WriteFileBytes(vk::app::SlotFilePath(DumpFileName, dialog->options_.Port), buffer);
  dialog->ShowStationMessage(dumped ? L"Dump Flash Success" : L"Fail to Dump Flash");
  EnableCommandButtons(*dialog, true);
  return 0;
}

unsigned CRTQ508_Burn_ToolDlg::EraseFlashThread(CRTQ508_Burn_ToolDlg* dialog) {
  const bool erased = vk::devlib::rmEraseFlash() != 0;
  dialog->ShowStationMessage(erased ? L"Erase Flash Success" : L"Fail to erase Flash");
  EnableCommandButtons(*dialog, true);
  return 0;
}

}  // namespace vk::station
