// The burn job thread and the firmware burn job: the BIN image, the serial
// number put into it (new, or carried over from the device), burn and verify,
// the banner and the report.
#include <algorithm>
#include <cstring>
#include <limits>
#include <memory>
#include <vector>

#include "app/result_report.h"
#include "platform/os/os.h"
#include "station/bin_image.h"
#include "station/burn_tool_dlg.h"
#include "station/serial_job_texts.h"
#include "station/serial_record.h"

namespace vk::station {

namespace {

constexpr const wchar_t* BinInvalidText = L"BIN file is invalid";
constexpr const wchar_t* UnreadableRecordWhy = L"the serial record area gave no two agreeing reads";

bool Programmable(std::uint8_t present, std::uint8_t wanted) { return (present & wanted) == wanted; }

// Where the embedded serial record stands after the burn.
struct EmbeddedOutcome {
  RecordVerdict Verdict;      // the record area as read after the job
  bool KeptOwn = false;       // the device held a record area of its own before: not written
  std::wstring Why;           // why the record was not written, for the note
};

// After a successful burn. A plain image carried the record to 0x673 and the
// burn verified it; a bank update writes only the bank's range, so the record
// (and bytes 2 and 0x14) stay as the device had them. The record is then
// written on its own, but only into an erased record area: sector 0 also holds
// the FAT header and is never erased for it, and a record already there stays.
EmbeddedOutcome EnsureRecordOnDevice(CRTQ508_Burn_ToolDlg& dialog, const std::vector<std::uint8_t>& record) {
  EmbeddedOutcome out;
  std::vector<std::uint8_t> area;
  if (!ReadRecordArea(dialog, area)) {
    out.Why = L"the serial record area gave no two agreeing reads";
    return out;  // unreadable: unknown
  }
  const RecordAreaState before = ClassifyRecordArea(area, record);
  if (before == RecordAreaState::Held) {
    out.Verdict = {true, before, area};
    return out;
  }
  if (before != RecordAreaState::Erased) {
    out.Verdict = {true, RecordAreaState::Foreign, area};
    out.KeptOwn = true;
    return out;
  }

  std::uint8_t mark = 0, flags = 0;
  if (!ReadFlashConsistent(dialog, SerialMarkAddress, &mark, 1) ||
      !ReadFlashConsistent(dialog, SerialFlagsAddress, &flags, 1)) {
    out.Verdict = {true, before, area};
    out.Why = L"flash bytes 2 and 0x14 gave no two agreeing reads";
    return out;
  }
  if (!Programmable(mark, SerialMarkValue)) {
    out.Verdict = {true, before, area};
    out.Why = L"flash byte 2 is programmed and cannot take the mark";
    return out;
  }
  // Each write is judged by a read-back (and written again after a transfer
  // that failed); the record goes last, after the bytes that say it is there.
  if (mark != SerialMarkValue && !ProgramFlashVerified(dialog, SerialMarkAddress, {SerialMarkValue})) {
    out.Why = L"flash byte 2 did not take the mark";
  }
  const std::uint8_t cleared = static_cast<std::uint8_t>(flags & ~SerialFlagsClear);
  if (out.Why.empty() && flags != cleared && !ProgramFlashVerified(dialog, SerialFlagsAddress, {cleared})) {
    out.Why = L"flash byte 0x14 did not take its value";
  }
  if (out.Why.empty() && !WriteAndVerifySerialRecord(dialog, record)) {
    out.Why = L"the record did not read back as written";
  }
  // What the device holds now decides, whatever a read-back said before.
  out.Verdict = JudgeRecordOnDevice(dialog, record);
  if (!out.Verdict.Readable && out.Why.empty()) out.Why = UnreadableRecordWhy;
  return out;
}

// Why the device keeps a record area of its own, in words for the note.
std::wstring KeptRecordText(const std::vector<std::uint8_t>& area) {
  if (area[0] == 0x00) {
    return L"the device keeps its empty serial record (length byte 0), which a bank update cannot replace";
  }
  if (area[0] == 0xFF) return L"the device's serial record area is not erased, and a bank update cannot erase it";
  return L"the device keeps its serial number " + DecodeSerialRecord(area) + L", which a bank update cannot replace";
}

}  // namespace

unsigned CRTQ508_Burn_ToolDlg::BurnJobThread(CRTQ508_Burn_ToolDlg* dialog) {
  const vk::app::BurnConfig config = dialog->Config();
  if (config.FWBurn) {
    dialog->FirmwareBurnJob();
  } else if (config.SerialNumberBurn) {
    dialog->SerialNumberJob();
  }
  // Hidden mode ends after one job, whatever its outcome.
  dialog->Post(dialog->Config().HiddenDlg ? WM_CLOSE : UWM_REFRESH);
  return 0;
}

void CRTQ508_Burn_ToolDlg::FirmwareBurnJob() {
  BannerPass.store(0);
  std::wstring message(vk::app::NoDetail);
  JobNote note;  // set by the serial-number steps; else the message goes out as it is
  int result = 0;
  // The job clears the byte counter itself: a progress thread that first
  // polls late would otherwise drop what the burn had already moved.
  vk::devlib::rmGetProgress(1);

  if (TipDialog) TipDialog->Show(SW_HIDE);
  ProgressBar.SetPos(0);

  const vk::app::BurnConfig config = Config();
  std::vector<std::uint8_t> image;
  const BinImageCheck bin = LoadBinImage(config.BinPath, image);
  if (!bin.Ok) {
    ReportBinProblem(bin);
    message = bin.Message;
    result = bin.Result;
  } else {
    bool burn = true;
    std::vector<std::uint8_t> embedded;  // the new record, when one is put into the image
    std::wstring serialText;
    if (config.SerialNumberBurn) {
      const std::wstring& prefix = config.SerialNumber;
      if (!prefix.empty()) {
        const std::wstring text = prefix + config.StartNumber;
        std::vector<std::uint8_t> record;
        if (!PrepareSerialBurn(*this, text, true, record, note)) {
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
      // Carry the device's own serial number over into the new image. A
      // plain image is written from address 0: burning without the number
      // would erase it, so a record that cannot be read stops the job.
      const JobNote unreadable = {
          L"Fail: the device's serial number could not be read. Nothing burned !!!",
          L"The device's serial number could not be read (flash address 0x673 gave no two agreeing reads): "
          L"nothing was burned, so the device keeps its number !!!"};
      std::uint8_t length = 0;
      if (!ReadFlashConsistent(*this, SerialRecordAddress, &length, 1)) {
        note = unreadable;
        burn = false;
      } else if (length != 0x00 && length != 0xFF) {
        if (length > MaxSerialRecordBytes) {
          // Not a record this tool writes: carrying part of it would burn a broken one.
          vk::os::DebugOutput(L"[Station] serial record length above 128 in the device: not carried over\n");
        } else if (image.size() >= SerialRecordAddress + 1u + length) {
          std::uint8_t bytes[MaxSerialRecordBytes] = {};
          if (!ReadFlashConsistent(*this, SerialRecordAddress + 1, bytes, length)) {
            note = unreadable;
            burn = false;
          } else {
            image[SerialRecordAddress] = length;
            std::memcpy(image.data() + SerialRecordAddress + 1, bytes, length);
          }
        }
      }
    }

    // The ledger line goes to the disk before the record can reach the device.
    std::unique_ptr<LedgerEntryScope> ledger;
    if (burn && !embedded.empty()) {
      ledger = std::make_unique<LedgerEntryScope>(*this, serialText, FirmwareJobName);
      if (!ledger->Open(note)) burn = false;
    }

    if (burn) {
      result = vk::devlib::rmBurnFirmware(image.data(), static_cast<std::uint32_t>(image.size()));
      const std::wstring codeNote = vk::app::DescribeBurnResult(result, std::wstring(vk::app::NoDetail))
                                        .value_or(vk::app::BurnReport{})
                                        .Note;
      if (!embedded.empty()) {
        // A burn that failed may still have written a plain image's record.
        EmbeddedOutcome placed;
        if (result == vk::devlib::BurnSuccess) {
          placed = EnsureRecordOnDevice(*this, embedded);
        } else {
          placed.Verdict = JudgeRecordOnDevice(*this, embedded);
          if (!placed.Verdict.Readable) placed.Why = UnreadableRecordWhy;
        }
        const LedgerOutcome outcome = placed.KeptOwn ? LedgerOutcome::NotWritten : placed.Verdict.Outcome();
        ledger->Close(outcome);
        if (result == vk::devlib::BurnSuccess) WriteShared(SerialText, ReadDeviceSerial());

        // The firmware's result stands; the serial number's outcome goes beside it.
        if (outcome == LedgerOutcome::Written) {
          if (AdvanceStartNumber() == AdvanceStatus::Failed) note = AdvanceFailedNote(codeNote, LastAdvanceReason());
          else if (result != vk::devlib::BurnSuccess) {
            note = {codeNote, codeNote + L" The serial number " + serialText +
                                  L" is on the device; \"StartNumber\" advanced."};
          }
        } else if (placed.KeptOwn) {
          const bool ownNumber = placed.Verdict.Area[0] != 0x00 && placed.Verdict.Area[0] != 0xFF;
          note = {codeNote + (ownNumber ? L" Old serial number kept." : L" SN not written !!!"),
                  codeNote + L" The serial number " + serialText + L" was not written: " +
                      KeptRecordText(placed.Verdict.Area) + L". \"StartNumber\" is unchanged."};
        } else if (outcome == LedgerOutcome::Unknown) {
          note = {codeNote + L" SN not confirmed !!!",
                  codeNote + L" Whether the serial number " + serialText + L" is on the device is unknown (" +
                      (placed.Why.empty() ? std::wstring(L"the record area holds part of it") : placed.Why) +
                      L"): it will not be used again. \"StartNumber\" is unchanged: set a new one in the INI "
                      L"file !!!"};
        } else if (result == vk::devlib::BurnSuccess) {
          note = {codeNote + L" SN not written !!!",
                  codeNote + L" The serial number " + serialText + L" could not be written to the device (" +
                      placed.Why + L"). \"StartNumber\" is unchanged."};
        }
      } else if (result == vk::devlib::BurnSuccess) {
        WriteShared(SerialText, ReadDeviceSerial());
        // Serial numbers on with an empty prefix: the running part still advances.
        if (AdvanceStartNumber() == AdvanceStatus::Failed) note = AdvanceFailedNote(codeNote, LastAdvanceReason());
      }
    }
  }
  image.clear();
  image.shrink_to_fit();

  if (note.Empty()) note = JobNote::Same(message);
  ShowResultBanner(result == vk::devlib::BurnSuccess);
  ReportJobOutcome(*this, result, note);
}

}  // namespace vk::station
