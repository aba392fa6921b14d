// The burn job thread and the firmware burn job: the BIN image, the serial
// number put into it (new, or carried over from the device), burn and verify,
// the banner and the report.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/os.h"
#include "station/burn_tool_dlg.h"
#include "station/serial_job_texts.h"
#include "station/serial_record.h"

namespace vk::station {

namespace {

constexpr const wchar_t* BinMissingText = L"BIN file is not Exist";
constexpr const wchar_t* BinInvalidText = L"BIN file is invalid";

// Image bytes that a newly embedded serial number changes besides its record.
constexpr std::size_t SerialMarkOffset = 2;
constexpr std::uint8_t SerialMarkValue = 0x5A;
constexpr std::size_t SerialFlagsOffset = 0x14;
constexpr std::uint8_t SerialFlagsClear = 0x20;

}  // namespace

unsigned CRTQ508_Burn_ToolDlg::BurnJobThread(CRTQ508_Burn_ToolDlg* dialog) {
  if (dialog->FWBurn.load() == 1) {
    dialog->FirmwareBurnJob();
  } else if (dialog->SerialNumberBurn.load() == 1) {
    dialog->SerialNumberJob();
  }
  // Hidden mode ends after one job, whatever its outcome.
  dialog->Post(dialog->HiddenDlg.load() == 1 ? WM_CLOSE : UWM_REFRESH);
  return 0;
}

void CRTQ508_Burn_ToolDlg::FirmwareBurnJob() {
  BannerPass.store(0);
  std::wstring message(vk::app::NoDetail);
  int result = 0;

  if (TipDialog) TipDialog->Show(SW_HIDE);
  ProgressBar.SetPos(0);

  std::vector<std::uint8_t> image;
  if (!vk::os::ReadFileBytes(ReadShared(BinPath), image)) {
    message = BinMissingText;
  } else if (image.empty() || image.size() > std::numeric_limits<std::uint32_t>::max()) {
    message = BinInvalidText;
  } else {
    bool burn = true;
    if (SerialNumberBurn.load() == 1) {
      const std::wstring prefix = ReadShared(SerialNumber);
      if (!prefix.empty()) {
        const std::wstring text = prefix + ReadShared(StartNumber);
        std::vector<std::uint8_t> record;
        if (!BuildJobSerialRecord(*this, text, record, message)) {
          burn = false;
        } else if (image.size() < SerialRecordAddress + record.size()) {
          // The record would not fit: writing it would run past the image.
          message = BinInvalidText;
          burn = false;
        } else {
          std::copy(record.begin(), record.end(), image.begin() + SerialRecordAddress);
          image[SerialMarkOffset] = SerialMarkValue;
          image[SerialFlagsOffset] = static_cast<std::uint8_t>(image[SerialFlagsOffset] & ~SerialFlagsClear);
        }
      }
    } else if (RomCodeDevice.load() == 0) {
      // Carry the device's own serial number over into the new image.
      std::uint8_t length = 0;
      if (!vk::devlib::rmTransferFlash(0, SerialRecordAddress, &length, 1, vk::devlib::EraseNone)) length = 0;
      if (length != 0x00 && length != 0xFF) {
        if (length > MaxSerialRecordBytes) {
          // Not a record this tool writes: carrying part of it would burn a broken one.
          vk::os::DebugOutput(L"[Station] serial record length above 128 in the device: not carried over\n");
        } else if (image.size() >= SerialRecordAddress + 1u + length) {
          std::uint8_t bytes[MaxSerialRecordBytes] = {};
          if (vk::devlib::rmTransferFlash(0, SerialRecordAddress + 1, bytes, length, vk::devlib::EraseNone)) {
            image[SerialRecordAddress] = length;
            std::memcpy(image.data() + SerialRecordAddress + 1, bytes, length);
          }
        }
      }
    }

    if (burn) {
      result = vk::devlib::rmBurnFirmware(image.data(), static_cast<std::uint32_t>(image.size()));
      if (result == vk::devlib::BurnSuccess) {
        WriteShared(SerialText, ReadDeviceSerial());
        if (AdvanceStartNumber() == AdvanceStatus::Failed) {
          // The device is good; the next one must not get the same number.
          message = AdvanceFailedNote(vk::app::DescribeBurnResult(1, std::wstring(vk::app::NoDetail))->Note,
                                      LastAdvanceReason());
        }
      }
    }
  }
  image.clear();
  image.shrink_to_fit();

  ShowResultBanner(result == vk::devlib::BurnSuccess);
  ReportBurnResult(result, message);
}

}  // namespace vk::station
