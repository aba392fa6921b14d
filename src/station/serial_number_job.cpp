// The serial-number job: writes SerialNumber + StartNumber alone into the
// device's flash as one record at 0x673, without touching the firmware.
#include <vector>

#include "platform/os.h"
#include "station/burn_tool_dlg.h"
#include "station/serial_job_texts.h"
#include "station/serial_record.h"

namespace vk::station {

namespace {

constexpr std::uint8_t FlashWriteRequest = 3;

}  // namespace

namespace {

// Runs the advance on a private copy of the INI file. A number whose successor
// cannot be formed would be burned again by the next run (also by the next
// process, which knows nothing of this one), so it is refused before burning.
bool NextStartNumberCanBeStored(const CRTQ508_Burn_ToolDlg& dialog, std::wstring& reason) {
  StartNumberSettings settings;
  settings.SerialNumberBurn = true;
  settings.HexUppercase = dialog.HexUppercase.load() == 1;
  settings.HexCharIgnore = dialog.ReadShared(dialog.HexCharIgnore);
  const std::wstring ini = dialog.ReadShared(dialog.IniPath);
  const std::wstring folder = vk::os::CreatePrivateFolder(vk::os::TempFolder(), L"vk-sn-");
  if (folder.empty()) return true;  // no room for the trial: the advance itself still checks
  settings.IniPath = folder + vk::os::PathSeparator() + L"trial.ini";
  bool ok = true;
  if (vk::os::CopyFileTo(ini, settings.IniPath, true)) {
    const AdvanceResult result = vk::station::AdvanceStartNumber(settings);
    if (result.Status == AdvanceStatus::Failed && result.Failure != AdvanceFailure::WriteFailed) {
      ok = false;
      reason = result.Reason;
    }
    vk::os::DeleteFileAt(settings.IniPath);
  }
  vk::os::RemoveFolder(folder);
  return ok;
}

}  // namespace

bool BuildJobSerialRecord(const CRTQ508_Burn_ToolDlg& dialog, const std::wstring& text,
                          std::vector<std::uint8_t>& record, std::wstring& refusal) {
  if (dialog.StartNumberBlocked.load() == 1) {
    refusal = L"Fail to burn serial number, the next \"StartNumber\" could not be stored after the last burn (" +
              dialog.LastAdvanceReason() +
              L"): correct \"StartNumber\" in the INI file and re-plug the device !!!";
    return false;
  }
  const SerialRecordStatus status = BuildSerialRecord(text, record);
  if (status == SerialRecordStatus::Ok) {
    std::wstring reason;
    if (NextStartNumberCanBeStored(dialog, reason)) return true;
    record.clear();
    refusal = L"Fail to burn serial number, the next \"StartNumber\" after " + text + L" cannot be formed (" + reason +
              L"): correct \"StartNumber\" in the INI file !!!";
    return false;
  }
  if (status == SerialRecordStatus::TextTooLong) {
    refusal = L"Fail to burn serial number, the serial number " + text + L" is longer than " +
              std::to_wstring(MaxSerialTextUnits) + L" characters !!!";
  } else {
    refusal = L"Fail to burn serial number, the serial number " + text + L" cannot be stored (" +
              SerialRecordStatusText(status) + L") !!!";
  }
  return false;
}

bool WriteAndVerifySerialRecord(const std::vector<std::uint8_t>& record) {
  const auto size = static_cast<std::uint32_t>(record.size());
  std::vector<std::uint8_t> bytes(record);
  if (!vk::devlib::rmTransferFlash(1, SerialRecordAddress, bytes.data(), size, vk::devlib::EraseNone)) return false;
  std::vector<std::uint8_t> back(record.size(), 0);
  if (!vk::devlib::rmTransferFlash(0, SerialRecordAddress, back.data(), size, vk::devlib::EraseNone)) return false;
  return back == record;
}

std::wstring AdvanceFailedNote(const std::wstring& successNote, const std::wstring& reason) {
  return successNote + L" The next serial number could not be stored (" + reason +
         L"): correct \"StartNumber\" in the INI file before the next burn !!!";
}

int CRTQ508_Burn_ToolDlg::SerialNumberJob() {
  BannerPass.store(0);
  std::wstring message;
  int result = 0;

  [&] {
    if (RomCodeDevice.load() == 1) return;
    const std::wstring prefix = ReadShared(SerialNumber);
    if (prefix.empty()) {
      message = SerialNullText;
      return;
    }
    std::vector<std::uint8_t> record;
    if (!BuildJobSerialRecord(*this, prefix + ReadShared(StartNumber), record, message)) return;

    std::uint8_t flags = 0;
    if (!vk::devlib::rmTransferFlash(0, SerialFlagsAddress, &flags, 1, vk::devlib::EraseNone)) {
      message = SerialNoFlashText;
      return;
    }
    // A device that already holds a record is refused before anything is
    // written, so a refused device keeps its flash as it was.
    std::uint8_t length = 0xFF;
    if (vk::devlib::rmTransferFlash(0, SerialRecordAddress, &length, 1, vk::devlib::EraseNone) && length != 0xFF) {
      message = SerialExistsText;
      return;
    }
    std::uint8_t mark = flags;
    vk::devlib::rmAccessFlash(1, FlashWriteRequest, SerialMarkAddress, 0, &mark, 1);
    std::uint8_t cleared = static_cast<std::uint8_t>(flags & ~SerialFlagsClear);
    if (!vk::devlib::rmAccessFlash(1, FlashWriteRequest, SerialFlagsAddress, 0, &cleared, 1)) return;

    if (!WriteAndVerifySerialRecord(record)) return;

    WriteShared(SerialText, ReadDeviceSerial());
    result = 1;
    message = SerialDoneText;
    // Each device gets a number of its own: the next one takes the next number.
    if (AdvanceStartNumber() == AdvanceStatus::Failed) message = AdvanceFailedNote(message, LastAdvanceReason());
  }();

  if (message.empty()) message = SerialFailText;
  ShowResultBanner(result == 1);
  ReportBurnResult(result, message);
  return result;
}

}  // namespace vk::station
