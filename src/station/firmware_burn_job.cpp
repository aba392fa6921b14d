// The burn job thread and the firmware burn job: the BIN image, the serial
// number put into it (new, or carried over from the device), burn and verify,
// the banner and the report.
#include <algorithm>
#include <cstring>
#include <limits>
#include <vector>

#include "platform/os.h"
#include "station/bin_image.h"
#include "station/burn_tool_dlg.h"
#include "station/serial_job_texts.h"
#include "station/serial_record.h"

namespace vk::station {

namespace {

constexpr const wchar_t* BinInvalidText = L"BIN file is invalid";

// Where the embedded serial record stands after a successful burn.
enum class EmbeddedRecord { Stored, Kept, Failed };

bool Programmable(std::uint8_t present, std::uint8_t wanted) { return (present & wanted) == wanted; }

// A bank update writes only the bank's range, so the record at 0x673 (and
// bytes 2 and 0x14) stay as the device had them. The record is then written
// on its own where the flash takes it without an erase (programming only
// clears bits). Sector 0 is never erased for it: it also holds the FAT header.
EmbeddedRecord EnsureRecordOnDevice(const std::vector<std::uint8_t>& record) {
  const auto size = static_cast<std::uint32_t>(record.size());
  std::vector<std::uint8_t> present(record.size(), 0);
  if (!vk::devlib::rmTransferFlash(0, SerialRecordAddress, present.data(), size, vk::devlib::EraseNone)) {
    return EmbeddedRecord::Failed;
  }
  if (present == record) return EmbeddedRecord::Stored;
  for (std::size_t i = 0; i < record.size(); ++i) {
    if (!Programmable(present[i], record[i])) return EmbeddedRecord::Kept;
  }

  std::uint8_t mark = 0;
  if (vk::devlib::rmTransferFlash(0, SerialMarkAddress, &mark, 1, vk::devlib::EraseNone) &&
      mark != SerialMarkValue && Programmable(mark, SerialMarkValue)) {
    std::uint8_t value = SerialMarkValue;
    vk::devlib::rmTransferFlash(1, SerialMarkAddress, &value, 1, vk::devlib::EraseNone);
  }
  std::uint8_t flags = 0;
  if (!vk::devlib::rmTransferFlash(0, SerialFlagsAddress, &flags, 1, vk::devlib::EraseNone)) {
    return EmbeddedRecord::Failed;
  }
  if ((flags & SerialFlagsClear) != 0) {
    std::uint8_t cleared = static_cast<std::uint8_t>(flags & ~SerialFlagsClear);
    if (!vk::devlib::rmTransferFlash(1, SerialFlagsAddress, &cleared, 1, vk::devlib::EraseNone)) {
      return EmbeddedRecord::Failed;
    }
  }
  return WriteAndVerifySerialRecord(record) ? EmbeddedRecord::Stored : EmbeddedRecord::Failed;
}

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
  const BinImageCheck bin = LoadBinImage(ReadShared(BinPath), image);
  if (!bin.Ok) {
    ReportBinProblem(bin);
    message = bin.Message;
    result = bin.Result;
  } else {
    bool burn = true;
    std::vector<std::uint8_t> embedded;  // the new record, when one is put into the image
    std::wstring serialText;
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
          embedded = record;
          serialText = text;
          image[SerialMarkAddress] = SerialMarkValue;
          image[SerialFlagsAddress] = static_cast<std::uint8_t>(image[SerialFlagsAddress] & ~SerialFlagsClear);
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
        const EmbeddedRecord stored = embedded.empty() ? EmbeddedRecord::Stored : EnsureRecordOnDevice(embedded);
        const std::wstring deviceSerial = ReadDeviceSerial();
        WriteShared(SerialText, deviceSerial);
        const std::wstring passNote = vk::app::DescribeBurnResult(1, std::wstring(vk::app::NoDetail))->Note;
        if (stored == EmbeddedRecord::Kept) {
          // The firmware is good and the device keeps the number it had; the
          // new number is not used up, so "StartNumber" stays for the next device.
          message = passNote + L" The serial number " + serialText +
                    L" was not written: the device keeps its serial number " + deviceSerial +
                    L", which a bank update cannot replace. \"StartNumber\" is unchanged.";
        } else if (stored == EmbeddedRecord::Failed) {
          result = 0;
          message = L"The firmware was burned, but the serial number " + serialText +
                    L" could not be written to the device. \"StartNumber\" is unchanged !!!";
        } else if (AdvanceStartNumber() == AdvanceStatus::Failed) {
          // The device is good; the next one must not get the same number.
          message = AdvanceFailedNote(passNote, LastAdvanceReason());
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
