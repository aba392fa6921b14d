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

// A record as this tool writes them: a serial number the device keeps.
bool HoldsWholeRecord(const std::vector<std::uint8_t>& area) {
  const std::wstring text = DecodeSerialRecord(area);
  std::vector<std::uint8_t> record;
  return !text.empty() && BuildSerialRecord(text, record) == SerialRecordStatus::Ok &&
         std::equal(record.begin(), record.end(), area.begin());
}

// A serial number short enough for the notice window, with a blank after it.
std::wstring NameIfShortText(const std::wstring& serial) { return serial.size() <= 16 ? serial + L" " : L""; }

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
  // The request's read of the BIN file; the job's own copy takes the serial record.
  std::shared_ptr<const BinImage> source = RequestImage();
  if (!source) {
    source = ReadBinImage(config.BinPath);
    SetRequestImage(source);
  }
  std::vector<std::uint8_t> image = source->Bytes;
  const BinImageCheck bin = CheckBinImage(*source);
  if (!bin.Ok) {
    ReportBinProblem(bin);
    message = bin.Message;
    result = bin.Result;
  } else {
    bool burn = true;
    std::vector<std::uint8_t> embedded;  // the new record, when one is put into the image
    std::wstring serialText;
    // The ledger line goes to the disk before the record can reach the device.
    std::unique_ptr<LedgerEntryScope> ledger;
    if (config.SerialNumberBurn) {
      if (!config.SerialNumber.empty()) {
        ledger = std::make_unique<LedgerEntryScope>(*this, FirmwareJobName, true);
        if (!ledger->Open(note)) {
          ledger.reset();
          burn = false;
        } else if (image.size() < SerialRecordAddress + ledger->Choice().Record.size()) {
          // The record would not fit: writing it would run past the image.
          ledger->Close(LedgerOutcome::NotWritten, L"the BIN image is too short for the record", L"", false);
          ledger.reset();
          message = BinInvalidText;
          burn = false;
        } else {
          const std::vector<std::uint8_t>& record = ledger->Choice().Record;
          std::copy(record.begin(), record.end(), image.begin() + SerialRecordAddress);
          embedded = record;
          serialText = ledger->Choice().Text;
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

    if (burn) {
      // Whether the burn's writes could reach the record, should it be cut short.
      vk::devlib::rmWatchFlashWrites(SerialRecordAddress, static_cast<std::uint32_t>(embedded.size()));
      result = vk::devlib::rmBurnFirmware(image.data(), static_cast<std::uint32_t>(image.size()));
      const std::wstring codeNote = vk::app::DescribeBurnResult(result, std::wstring(vk::app::NoDetail))
                                        .value_or(vk::app::BurnReport{})
                                        .Note;
      if (!embedded.empty()) {
        const bool burned = result == vk::devlib::BurnSuccess;
        // A burn that failed may still have written a plain image's record.
        EmbeddedOutcome placed;
        if (burned) {
          placed = EnsureRecordOnDevice(*this, embedded);
        } else {
          placed.Verdict = JudgeRecordOnDevice(*this, embedded);
          if (!placed.Verdict.Readable) placed.Why = UnreadableRecordWhy;
        }
        const LedgerOutcome outcome = placed.KeptOwn ? LedgerOutcome::NotWritten : OutcomeAfterJob(placed.Verdict);
        const bool ownNumber = placed.KeptOwn && HoldsWholeRecord(placed.Verdict.Area);
        std::wstring why = placed.Why;
        if (placed.KeptOwn) why = KeptRecordText(placed.Verdict.Area);
        if (outcome == LedgerOutcome::Unknown && why.empty()) why = L"the record area holds part of it";
        if (outcome == LedgerOutcome::NotWritten && why.empty()) {
          why = burned ? L"the record area is still erased" : L"the burn ended before any write reached the record";
        }
        // A number that is, or may be, on the device is used up: "StartNumber" moves past it.
        const bool usedUp = outcome == LedgerOutcome::Written || outcome == LedgerOutcome::Unknown;
        const std::wstring ledgerNote = outcome == LedgerOutcome::Unknown ? L"retired: " + why
                                        : outcome == LedgerOutcome::NotWritten ? why
                                                                               : std::wstring();
        const SerialClosing closing =
            ledger->Close(outcome, ledgerNote, burned ? ReadShared(ImageVersionText) : std::wstring(), usedUp);
        if (burned) WriteShared(SerialText, ReadDeviceSerial());
        const bool advanceFailed = closing.Advanced && closing.Advance.Status == AdvanceStatus::Failed;
        const std::wstring startNumberText =
            !usedUp          ? std::wstring(L" \"StartNumber\" is unchanged.")
            : closing.FromPool ? std::wstring(L" The next number comes from the line pool.")
            : advanceFailed ? L" The next serial number could not be stored (" + closing.Advance.Reason +
                                  L"): correct \"StartNumber\" in the INI file before the next burn !!!"
                            : closing.Advance.NewStartNumber == closing.ReadStartNumber
                                  ? L" \"StartNumber\" stays " + closing.ReadStartNumber + L" (\"RollingCode\" is 0)."
                                  : L" \"StartNumber\" advanced to " + closing.Advance.NewStartNumber + L".";
        const std::wstring skipped = SkippedText(ledger->Choice());
        ledger.reset();

        if (outcome == LedgerOutcome::Written) {
          // The firmware's result stands; the serial number's outcome goes beside it.
          if (advanceFailed) {
            note = AdvanceFailedNote(codeNote, closing.Advance.Reason);
          } else if (!burned) {
            note = {codeNote, codeNote + L" The serial number " + serialText + L" is on the device;" +
                                  (closing.FromPool ? L" the next number comes from the line pool."
                                                    : L" \"StartNumber\" advanced.")};
          } else if (!skipped.empty()) {
            note = {codeNote, codeNote + skipped};
          }
        } else if (burned && ownNumber) {
          note = {codeNote + L" Old serial number kept.",
                  codeNote + L" The serial number " + serialText + L" was not written: " + why + L"." +
                      startNumberText + skipped};
        } else if (burned) {
          // With serial numbers on, a device without one has not passed.
          result = 0;
          note = {outcome == LedgerOutcome::Unknown
                      ? L"Firmware burned, SN " + NameIfShortText(serialText) +
                            L"retired !!! Give it one with the serial-number job."
                      : std::wstring(L"Firmware burned, serial number not written !!! Give it one with the "
                                     L"serial-number job."),
                  outcome == LedgerOutcome::Unknown
                      ? L"The firmware was burned; whether the serial number " + serialText +
                            L" reached the device could not be confirmed (" + why +
                            L"), so it is retired: re-plug the device to see its number, and give it one with the "
                            L"serial-number job (FWBurn=0, SerialNumberBurn=1) if it has none !!!" +
                            startNumberText + skipped
                      : L"The firmware was burned, the serial number " + serialText +
                            L" was not: give the device one with the serial-number job (FWBurn=0, "
                            L"SerialNumberBurn=1) !!! (" + why + L")." + startNumberText + skipped};
        } else if (outcome == LedgerOutcome::Unknown) {
          note = {codeNote + L" SN " + NameIfShortText(serialText) + L"retired !!!",
                  codeNote + L" Whether the serial number " + serialText + L" is on the device is unknown (" + why +
                      L"): it is retired and will not be used again." + startNumberText + skipped};
        } else if (!skipped.empty()) {
          note = {codeNote, codeNote + skipped};
        }
      } else if (result == vk::devlib::BurnSuccess) {
        WriteShared(SerialText, ReadDeviceSerial());
        // Serial numbers on with an empty prefix: the running part still advances.
        if (AdvanceStartNumber() == AdvanceStatus::Failed) note = AdvanceFailedNote(codeNote, LastAdvanceReason());
      }
    } else if (ledger) {
      ledger->Close(LedgerOutcome::NotWritten, L"nothing was burned", L"", false);
    }
  }
  image.clear();
  image.shrink_to_fit();

  if (note.Empty()) note = JobNote::Same(message);
  ShowResultBanner(result == vk::devlib::BurnSuccess);
  ReportJobOutcome(*this, result, note);
  // Logged: a job started without a request reads the file again.
  SetRequestImage(nullptr);
}

}  // namespace vk::station
