// The serial-number job: writes SerialNumber + StartNumber alone into the
// device's flash as one record at 0x673, without touching the firmware; and
// the steps that both jobs share to hand out a serial number.
#include <algorithm>
#include <memory>
#include <vector>

#include "app/result_report.h"
#include "platform/os/os.h"
#include "station/burn_tool_dlg.h"
#include "station/serial_job_texts.h"
#include "station/serial_record.h"

namespace vk::station {

namespace {

// Reads of one flash range before it counts as unreadable, and the pause
// after a read that failed or disagreed with the one before.
constexpr int MaxConsistentReads = 6;
constexpr std::uint32_t RereadPauseMs = 20;
// Writes of one flash range before it counts as not taking its value.
constexpr int MaxProgramAttempts = 3;
// The bytes one flash read request carries.
constexpr std::uint32_t ReadPieceBytes = 64;
// The longest serial number named in the notice window; a longer one would
// push the rest of the text out of its two lines.
constexpr std::size_t MaxShortSerialChars = 16;

// The trailing space belongs to the name, so a message reads correctly with the number and without
// it.
std::wstring NameIfShort(const std::wstring& serial) {
  return serial.size() <= MaxShortSerialChars ? serial + L" " : L"";
}

// The high four bits pick the first digit and the low four the second: 0x3A gives digits 3 and 10,
// so "0x3A".
std::wstring Hex2(std::uint8_t value) {
  const wchar_t* digits = L"0123456789ABCDEF";
  return std::wstring(L"0x") + digits[value >> 4] + digits[value & 0x0F];
}

JobNote LedgerRefusal(LedgerState state, const std::wstring& serial, const std::wstring& ledger, bool rollingCodeZero,
                      const LedgerDamage& damage) {
  const std::wstring name = NameIfShort(serial);
  switch (state) {
    case LedgerState::Damaged:
      if (damage.Line == 0) {
        return {std::wstring(L"Fail: the serial ledger ") + SerialLedgerFileName + L" is not a plain file. Nothing "
                                                                                     L"burned !!!",
                L"Fail to burn serial number, the serial ledger " + ledger + L" " + damage.Reason +
                    L": it must be a plain file in the tool's folder, so no serial number can be proved unused and "
                    L"nothing was burned !!!"};
      }
      return {std::wstring(L"Fail: the serial ledger ") + SerialLedgerFileName + L" is damaged at line " +
                  std::to_wstring(damage.Line) + L". Nothing burned !!!",
              L"Fail to burn serial number, the serial ledger " + ledger + L" is damaged at line " +
                  std::to_wstring(damage.Line) + L" (" + damage.Reason +
                  L"), so no serial number can be proved unused and nothing was burned: correct that line !!!"};
    case LedgerState::Written:
      if (rollingCodeZero) {
        return {L"Fail: " + name + L"was burned before. \"RollingCode\" is 0: set it and a new \"StartNumber\" !!!",
                L"Fail to burn serial number, the serial number " + serial + L" is already on a device (" + ledger +
                    L"): \"RollingCode\" is 0, so \"StartNumber\" does not advance; set \"RollingCode\" and a new "
                    L"\"StartNumber\" in the INI file !!!"};
      }
      return {L"Fail: serial number " + name + L"was burned before. Set a new \"StartNumber\" !!!",
              L"Fail to burn serial number, the serial number " + serial + L" is already on a device (" + ledger +
                  L"): set a new \"StartNumber\" in the INI file !!!"};
    case LedgerState::Unknown:
      return {L"Fail: serial number " + name + L"may be on a device. Set a new \"StartNumber\" !!!",
              L"Fail to burn serial number, the serial number " + serial +
                  L" may be on a device already: its last job did not end, or could not read the device back (" +
                  ledger + L"); set a new \"StartNumber\" in the INI file !!!"};
    case LedgerState::Unreadable:
    case LedgerState::Free:
      break;
  }
  return {std::wstring(L"Fail: the serial ledger ") + SerialLedgerFileName + L" cannot be read !!!",
          L"Fail to burn serial number, the serial ledger " + ledger +
              L" cannot be read, so no serial number can be proved unused !!!"};
}

SerialRequest RequestOf(CRTQ508_Burn_ToolDlg& dialog, bool firmwareJob) {
  const vk::app::BurnConfig config = dialog.Config();
  SerialRequest request;
  request.IniPath = config.IniPath;
  request.Prefix = config.SerialNumber;
  request.FirmwareJob = firmwareJob;
  request.HexUppercase = config.HexUppercase;
  request.HexCharIgnore = config.HexCharIgnore;
  return request;
}

}  // namespace

// Succeeds only when two reads in a row agree over the whole window, and writes to the buffer only
// then, so a failed call leaves the caller's bytes as they were. The window is the length rounded
// up to 64: one byte reads 64, and 129 bytes read 192. The extra bytes are compared too but not
// returned.
bool ReadFlashConsistent(CRTQ508_Burn_ToolDlg& dialog, std::uint32_t address, std::uint8_t* buffer,
                         std::uint32_t length) {
  // Whole transfer pieces: a read cut short leaves zeros from a random point
  // of its piece on, so two cut reads seldom agree; a one-byte read cut short
  // would read 0x00 every time.
  const std::uint32_t window = (length + ReadPieceBytes - 1) / ReadPieceBytes * ReadPieceBytes;
  std::vector<std::uint8_t> last, current(window);
  bool haveLast = false;
  for (int i = 0; i < MaxConsistentReads; ++i) {
    // This pause follows a failed read only. The first read, and the read meant to confirm a good
    // one, start at once; the pause after a disagreement is further down.
    if (i > 0 && !haveLast) dialog.Wait(RereadPauseMs);
    if (!vk::devlib::rmTransferFlash(0, address, current.data(), window, vk::devlib::EraseNone)) {
      // A failure breaks the pair: the reads before and after it are not compared, so two fresh
      // ones must agree.
      haveLast = false;
      continue;
    }
    if (haveLast && current == last) {
      std::copy_n(current.begin(), length, buffer);
      return true;
    }
    if (haveLast) dialog.Wait(RereadPauseMs);
    // The newest read becomes the one to match. Reads A, B, B succeed at the third, while A, B, A
    // need a further A.
    last = current;
    haveLast = true;
  }
  vk::os::DebugOutput(L"[Station] flash at " + std::to_wstring(address) + L" gave no two agreeing reads\n");
  return false;
}

bool ReadRecordArea(CRTQ508_Burn_ToolDlg& dialog, std::vector<std::uint8_t>& area) {
  // The area starts as zeros and stays so when reading fails, so an unread area does not look like
  // erased flash, which is 0xFF.
  area.assign(SerialRecordAreaBytes, 0);
  return ReadFlashConsistent(dialog, SerialRecordAddress, area.data(), static_cast<std::uint32_t>(area.size()));
}

// True only when the range reads back exactly as wanted. The transfer's own result is not used:
// the read-back decides, and a mismatch leads to another attempt only while every bit the value
// needs is still set.
bool ProgramFlashVerified(CRTQ508_Burn_ToolDlg& dialog, std::uint32_t address, const std::vector<std::uint8_t>& wanted) {
  const auto size = static_cast<std::uint32_t>(wanted.size());
  std::vector<std::uint8_t> back(wanted.size(), 0);
  for (int attempt = 0; attempt < MaxProgramAttempts; ++attempt) {
    // Each attempt sends a fresh copy, so whatever the transfer leaves in its buffer cannot change
    // the value compared below.
    std::vector<std::uint8_t> bytes(wanted);
    vk::devlib::rmTransferFlash(1, address, bytes.data(), size, vk::devlib::EraseNone);
    // Without a trustworthy read-back there is nothing to judge another attempt by, so an
    // unreadable range ends the work at once.
    if (!ReadFlashConsistent(dialog, address, back.data(), size)) return false;
    if (back == wanted) return true;
    // Programming only clears bits: a cell holding a zero the value lacks
    // can never take it.
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      // With 0x12 wanted, a cell at 0x13 can still lose bit 0 in another attempt. A cell at 0x10
      // lacks bit 1, which programming cannot set again, so the method gives up.
      if ((back[i] & wanted[i]) != wanted[i]) return false;
    }
  }
  return false;
}

bool WriteAndVerifySerialRecord(CRTQ508_Burn_ToolDlg& dialog, const std::vector<std::uint8_t>& record) {
  return ProgramFlashVerified(dialog, SerialRecordAddress, record);
}

// Readable is tested first because State means nothing without a read. Foreign counts as not
// written, since a bit this record needs is already cleared or a byte past its end is used.
// Partial stays unknown, which keeps the number from being handed out again.
LedgerOutcome RecordVerdict::Outcome() const {
  if (!Readable) return LedgerOutcome::Unknown;
  switch (State) {
    case RecordAreaState::Held:
      return LedgerOutcome::Written;
    case RecordAreaState::Erased:
    case RecordAreaState::Foreign:
      return LedgerOutcome::NotWritten;
    case RecordAreaState::Partial:
      break;
  }
  return LedgerOutcome::Unknown;
}

// Reads the flash anew and does not rely on earlier write results. When the read fails, State
// keeps its initial value and Readable alone carries the answer.
RecordVerdict JudgeRecordOnDevice(CRTQ508_Burn_ToolDlg& dialog, const std::vector<std::uint8_t>& record) {
  RecordVerdict verdict;
  verdict.Readable = ReadRecordArea(dialog, verdict.Area);
  if (verdict.Readable) verdict.State = ClassifyRecordArea(verdict.Area, record);
  return verdict;
}

bool PrepareSerialBurn(CRTQ508_Burn_ToolDlg& dialog, bool firmwareJob, LedgerEntry* pending, SerialChoice& choice,
                       JobNote& refusal) {
  if (dialog.StartNumberBlocked.load() == 1) {
    refusal = {L"Fail: the last \"StartNumber\" could not be saved. Correct the INI file !!!",
               L"Fail to burn serial number, the next \"StartNumber\" could not be stored after the last burn (" +
                   dialog.LastAdvanceReason() +
                   L"): correct \"StartNumber\" in the INI file and re-plug the device !!!"};
    return false;
  }
  choice = ChooseSerialNumber(RequestOf(dialog, firmwareJob), pending);
  const std::wstring& text = choice.Text;
  switch (choice.Status) {
    case ChoiceStatus::Chosen:
      return true;
    case ChoiceStatus::LockFailed:
      refusal = {std::wstring(L"Fail: the serial ledger ") + SerialLedgerFileName + L" is locked. Nothing burned !!!",
                 L"Fail to burn serial number, no serial number could be chosen (" + choice.Reason +
                     L"): nothing was burned !!!"};
      return false;
    case ChoiceStatus::RecordInvalid:
      if (choice.RecordStatus == SerialRecordStatus::TextTooLong) {
        refusal = {L"Fail to burn serial number, it is longer than " + std::to_wstring(MaxSerialTextUnits) +
                       L" characters !!!",
                   L"Fail to burn serial number, the serial number " + text + L" is longer than " +
                       std::to_wstring(MaxSerialTextUnits) + L" characters !!!"};
      } else {
        refusal = {L"Fail to burn serial number, it cannot be stored (" +
                       SerialRecordStatusText(choice.RecordStatus) + L") !!!",
                   L"Fail to burn serial number, the serial number " + text + L" cannot be stored (" +
                       SerialRecordStatusText(choice.RecordStatus) + L") !!!"};
      }
      return false;
    case ChoiceStatus::NoNextNumber:
      refusal = {L"Fail: no \"StartNumber\" can follow " + NameIfShort(choice.StartNumber) +
                     L"without wrapping. Correct the INI file !!!",
                 L"Fail to burn serial number, the next \"StartNumber\" after " + text + L" cannot be formed (" +
                     choice.Reason + L"): correct \"StartNumber\" in the INI file !!!"};
      return false;
    case ChoiceStatus::LedgerRefused:
      refusal = LedgerRefusal(choice.Ledger, text, SerialLedgerPath(dialog.Config().IniPath), choice.RollingCodeZero,
                              choice.Damage);
      return false;
    case ChoiceStatus::NotStorable:
      refusal = {L"Fail: \"StartNumber\" cannot be saved in the INI file. Nothing burned !!!",
                 L"Fail to burn serial number, \"StartNumber\" cannot be stored (" + choice.Reason +
                     L"): nothing was burned !!!"};
      return false;
    case ChoiceStatus::LedgerWriteFailed:
      refusal = {std::wstring(choice.Reason.rfind(L"the disk is full", 0) == 0 ? L"Fail: the disk is full, the serial ledger "
                                                                                 : L"Fail: the serial ledger ") +
                     SerialLedgerFileName + L" cannot be written !!!",
                 L"Fail to burn serial number, the serial ledger cannot be written (" + choice.Reason +
                     L"): nothing was burned !!!"};
      return false;
  }
  return false;
}

bool CheckSerialBeforeBurn(CRTQ508_Burn_ToolDlg& dialog, JobNote& refusal) {
  const vk::app::BurnConfig config = dialog.Config();
  if (!config.SerialNumberBurn || config.SerialNumber.empty()) return true;
  SerialChoice choice;
  return PrepareSerialBurn(dialog, config.FWBurn != 0, nullptr, choice, refusal);
}

std::wstring SkippedText(const SerialChoice& choice) {
  if (choice.Skipped.empty()) return L"";
  std::wstring list;
  for (const std::wstring& s : choice.Skipped) list += (list.empty() ? L"" : L", ") + s;
  return L" Passed over " + list + L": the serial ledger holds " + (choice.Skipped.size() == 1 ? L"it" : L"them") +
         L" back (a job of this or another station did not end, or could not read the device back).";
}

LedgerOutcome OutcomeAfterJob(const RecordVerdict& verdict) {
  // A job cut short before any write could reach the record area left no
  // part of the number there, whatever the device now answers.
  const LedgerOutcome outcome = verdict.Outcome();
  if (outcome == LedgerOutcome::Unknown && vk::devlib::rmFlashWritesSeen() == 0) return LedgerOutcome::NotWritten;
  return outcome;
}

LedgerEntryScope::LedgerEntryScope(CRTQ508_Burn_ToolDlg& dialog, std::wstring job, bool firmwareJob)
    : dialog_(dialog), firmwareJob_(firmwareJob) {
  entry_.Job = std::move(job);
}

bool LedgerEntryScope::Open(JobNote& refusal) {
  request_ = RequestOf(dialog_, firmwareJob_);
  entry_.DevicePath = vk::devlib::rmConnectedDevicePath();
  entry_.FirmwareVersion = dialog_.ReadShared(dialog_.FwVersionText);
  if (!PrepareSerialBurn(dialog_, firmwareJob_, &entry_, choice_, refusal)) return false;
  open_ = true;
  return true;
}

SerialClosing LedgerEntryScope::Close(LedgerOutcome outcome, const std::wstring& note, const std::wstring& versionAfter,
                                      bool advance) {
  SerialClosing closing;
  if (!open_) return closing;
  open_ = false;
  LedgerEntry line = entry_;
  line.Outcome = outcome;
  line.Note = note;
  line.FirmwareVersionAfter = versionAfter;
  closing = CloseSerialNumber(request_, line, advance && firmwareJob_);
  // The pending line stays the last word on the number: it will be refused.
  if (!closing.LedgerWritten) {
    vk::os::DebugOutput(L"[Station] serial ledger not completed for " + entry_.Serial + L": " + closing.LedgerError +
                        L"\n");
  }
  if (closing.Advanced) dialog_.NoteAdvance(closing.Advance, closing.ReadStartNumber);
  return closing;
}

// With a hidden dialog the detailed text is reported as the result. Otherwise the notice gets the
// short text, and the detail goes to the debug output if it says more.
void ReportJobOutcome(CRTQ508_Burn_ToolDlg& dialog, int code, const JobNote& note) {
  if (dialog.Config().HiddenDlg) {
    dialog.ReportBurnResult(code, note.Detail);
    return;
  }
  if (note.Detail != note.Short) vk::os::DebugOutput(L"[Station] " + note.Detail + L"\n");
  dialog.ReportBurnResult(code, note.Short);
}

// The success text stays in front, because the burn itself held and only saving the next number
// failed.
JobNote AdvanceFailedNote(const std::wstring& successNote, const std::wstring& reason) {
  return {successNote + L" StartNumber not saved !!!",
          successNote + L" The next serial number could not be stored (" + reason +
              L"): correct \"StartNumber\" in the INI file before the next burn !!!"};
}

int CRTQ508_Burn_ToolDlg::SerialNumberJob() {
  BannerPass.store(0);
  JobNote note;
  int result = 0;
  std::wstring text;
  std::vector<std::uint8_t> record;
  std::unique_ptr<LedgerEntryScope> ledger;

  [&] {
    if (RomCodeDevice.load() == 1) return;
    const vk::app::BurnConfig config = Config();
    if (config.SerialNumber.empty()) {
      note = JobNote::Same(SerialNullText);
      return;
    }

    std::uint8_t flags = 0, mark = 0;
    if (!ReadFlashConsistent(*this, SerialFlagsAddress, &flags, 1) ||
        !ReadFlashConsistent(*this, SerialMarkAddress, &mark, 1)) {
      note = JobNote::Same(SerialNoFlashText);
      return;
    }
    // A device that already holds a record is refused before anything is
    // written, so a refused device keeps its flash as it was.
    std::vector<std::uint8_t> area;
    if (!ReadRecordArea(*this, area)) {
      note = {SerialNoFlashText, std::wstring(SerialNoFlashText) + L" (the serial record at 0x673 gave no two "
                                                                    L"agreeing reads)"};
      return;
    }
    if (area[0] != 0xFF) {
      note = JobNote::Same(SerialExistsText);
      return;
    }
    // Only the cells the record will take must be erased: programming can
    // clear bits, never set them. Bytes past the record stay as they are.
    const JobNote areaNotEmpty =
        JobNote::Same(L"Fail to burn serial number, the serial number area in flash is not empty !!!");
    const auto erased = [&area](std::size_t cells) {
      cells = std::min(cells, area.size());
      return std::all_of(area.begin(), area.begin() + static_cast<std::ptrdiff_t>(cells),
                         [](std::uint8_t b) { return b == 0xFF; });
    };
    // The number the job will take is the INI's "StartNumber" (this job never
    // passes over one): its record's size is known before the ledger line.
    std::vector<std::uint8_t> planned;
    const bool sized = BuildSerialRecord(config.SerialNumber + config.StartNumber, planned) == SerialRecordStatus::Ok;
    if (!erased(sized ? planned.size() : area.size())) {
      note = areaNotEmpty;
      return;
    }
    ledger = std::make_unique<LedgerEntryScope>(*this, SerialJobName, false);
    if (!ledger->Open(note)) {
      ledger.reset();
      return;
    }
    text = ledger->Choice().Text;
    record = ledger->Choice().Record;
    if (!erased(record.size())) {
      // "StartNumber" changed between the two reads: nothing was written.
      ledger->Close(LedgerOutcome::NotWritten, L"the record area is not empty", L"", false);
      ledger.reset();
      note = areaNotEmpty;
      return;
    }
    vk::devlib::rmWatchFlashWrites(SerialRecordAddress, static_cast<std::uint32_t>(record.size()));
    // Each write is judged by what the flash holds afterwards; programming
    // can only clear bits, so byte 2 ends up as its old value AND the flags.
    std::uint8_t value = flags;
    vk::devlib::rmProgramFlash(SerialMarkAddress, &value, 1);
    std::uint8_t back = 0;
    const std::uint8_t markWanted = static_cast<std::uint8_t>(mark & flags);
    if (!ReadFlashConsistent(*this, SerialMarkAddress, &back, 1) || back != markWanted) {
      note = {SerialFailText, L"Fail to burn serial number, flash byte 2 did not take the value " + Hex2(markWanted) +
                                  L" !!!"};
      return;
    }
    const std::uint8_t cleared = static_cast<std::uint8_t>(flags & ~SerialFlagsClear);
    value = cleared;
    vk::devlib::rmProgramFlash(SerialFlagsAddress, &value, 1);
    if (!ReadFlashConsistent(*this, SerialFlagsAddress, &back, 1) || back != cleared) {
      note = {SerialFailText, L"Fail to burn serial number, flash byte 0x14 did not take the value " +
                                  Hex2(cleared) + L" !!!"};
      return;
    }
    if (!WriteAndVerifySerialRecord(*this, record)) {
      note = {SerialFailText, L"Fail to burn serial number, the serial record " + text +
                                  L" did not read back as written !!!"};
    }
  }();

  if (ledger) {
    // What the device holds now decides, whatever a read-back said before;
    // over the record's own cells, since bytes past it may hold data.
    RecordVerdict verdict = JudgeRecordOnDevice(*this, record);
    if (verdict.Readable) {
      verdict.State = ClassifyRecordArea(
          std::span<const std::uint8_t>(verdict.Area).first(std::min(record.size(), verdict.Area.size())), record);
    }
    const LedgerOutcome outcome = OutcomeAfterJob(verdict);
    const std::wstring why = outcome == LedgerOutcome::Unknown
                                 ? std::wstring(L"retired: whether the record reached the device could not be read back")
                                 : outcome == LedgerOutcome::NotWritten ? std::wstring(L"no write reached the record area, or it is still erased")
                                                                        : std::wstring();
    ledger->Close(outcome, why, L"", false);
    if (outcome == LedgerOutcome::Written) {
      WriteShared(SerialText, ReadDeviceSerial());
      result = 1;
      note = JobNote::Same(SerialDoneText);
    } else if (outcome == LedgerOutcome::Unknown) {
      note = {SerialFailText, L"Fail to burn serial number, whether " + text +
                                  L" reached the device could not be read back: it will not be used again; set a "
                                  L"new \"StartNumber\" in the INI file !!!"};
    }
  }

  if (note.Empty()) note = JobNote::Same(SerialFailText);
  ShowResultBanner(result == 1);
  ReportJobOutcome(*this, result, note);
  return result;
}

}  // namespace vk::station
