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
#include "wire/vendor_record.h"

namespace vk::station {

namespace {

constexpr std::uint8_t FlashWriteRequest = wire::kRequestFlashWrite;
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

std::wstring NameIfShort(const std::wstring& serial) {
  return serial.size() <= MaxShortSerialChars ? serial + L" " : L"";
}

wchar_t FoldCase(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool SameText(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
           return FoldCase(x) == FoldCase(y);
         });
}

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

}  // namespace

bool ReadFlashConsistent(CRTQ508_Burn_ToolDlg& dialog, std::uint32_t address, std::uint8_t* buffer,
                         std::uint32_t length) {
  // Whole transfer pieces: a read cut short leaves zeros from a random point
  // of its piece on, so two cut reads seldom agree; a one-byte read cut short
  // would read 0x00 every time.
  const std::uint32_t window = (length + ReadPieceBytes - 1) / ReadPieceBytes * ReadPieceBytes;
  std::vector<std::uint8_t> last, current(window);
  bool haveLast = false;
  for (int i = 0; i < MaxConsistentReads; ++i) {
    if (i > 0 && !haveLast) dialog.Wait(RereadPauseMs);
    if (!vk::devlib::rmTransferFlash(0, address, current.data(), window, vk::devlib::EraseNone)) {
      haveLast = false;
      continue;
    }
    if (haveLast && current == last) {
      std::copy_n(current.begin(), length, buffer);
      return true;
    }
    if (haveLast) dialog.Wait(RereadPauseMs);
    last = current;
    haveLast = true;
  }
  vk::os::DebugOutput(L"[Station] flash at " + std::to_wstring(address) + L" gave no two agreeing reads\n");
  return false;
}

bool ReadRecordArea(CRTQ508_Burn_ToolDlg& dialog, std::vector<std::uint8_t>& area) {
  area.assign(SerialRecordAreaBytes, 0);
  return ReadFlashConsistent(dialog, SerialRecordAddress, area.data(), static_cast<std::uint32_t>(area.size()));
}

bool ProgramFlashVerified(CRTQ508_Burn_ToolDlg& dialog, std::uint32_t address, const std::vector<std::uint8_t>& wanted) {
  const auto size = static_cast<std::uint32_t>(wanted.size());
  std::vector<std::uint8_t> back(wanted.size(), 0);
  for (int attempt = 0; attempt < MaxProgramAttempts; ++attempt) {
    std::vector<std::uint8_t> bytes(wanted);
    vk::devlib::rmTransferFlash(1, address, bytes.data(), size, vk::devlib::EraseNone);
    if (!ReadFlashConsistent(dialog, address, back.data(), size)) return false;
    if (back == wanted) return true;
    // Programming only clears bits: a cell holding a zero the value lacks
    // can never take it.
    for (std::size_t i = 0; i < wanted.size(); ++i) {
      if ((back[i] & wanted[i]) != wanted[i]) return false;
    }
  }
  return false;
}

bool WriteAndVerifySerialRecord(CRTQ508_Burn_ToolDlg& dialog, const std::vector<std::uint8_t>& record) {
  return ProgramFlashVerified(dialog, SerialRecordAddress, record);
}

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

RecordVerdict JudgeRecordOnDevice(CRTQ508_Burn_ToolDlg& dialog, const std::vector<std::uint8_t>& record) {
  RecordVerdict verdict;
  verdict.Readable = ReadRecordArea(dialog, verdict.Area);
  if (verdict.Readable) verdict.State = ClassifyRecordArea(verdict.Area, record);
  return verdict;
}

bool PrepareSerialBurn(CRTQ508_Burn_ToolDlg& dialog, const std::wstring& text, bool firmwareJob,
                       std::vector<std::uint8_t>& record, JobNote& refusal) {
  record.clear();
  if (dialog.StartNumberBlocked.load() == 1) {
    refusal = {L"Fail: the last \"StartNumber\" could not be saved. Correct the INI file !!!",
               L"Fail to burn serial number, the next \"StartNumber\" could not be stored after the last burn (" +
                   dialog.LastAdvanceReason() +
                   L"): correct \"StartNumber\" in the INI file and re-plug the device !!!"};
    return false;
  }
  const SerialRecordStatus status = BuildSerialRecord(text, record);
  if (status == SerialRecordStatus::TextTooLong) {
    refusal = {L"Fail to burn serial number, it is longer than " + std::to_wstring(MaxSerialTextUnits) +
                   L" characters !!!",
               L"Fail to burn serial number, the serial number " + text + L" is longer than " +
                   std::to_wstring(MaxSerialTextUnits) + L" characters !!!"};
    return false;
  }
  if (status != SerialRecordStatus::Ok) {
    refusal = {L"Fail to burn serial number, it cannot be stored (" + SerialRecordStatusText(status) + L") !!!",
               L"Fail to burn serial number, the serial number " + text + L" cannot be stored (" +
                   SerialRecordStatusText(status) + L") !!!"};
    return false;
  }

  const vk::app::BurnConfig config = dialog.Config();
  const std::wstring& ini = config.IniPath;
  StartNumberSettings settings;
  settings.SerialNumberBurn = true;
  settings.HexUppercase = config.HexUppercase;
  settings.HexCharIgnore = config.HexCharIgnore;
  settings.IniPath = ini;
  AdvanceResult next;
  if (firmwareJob) {
    // The next number must exist before this one is burned: otherwise the
    // next run would meet the same "StartNumber".
    ReadStartNumberSettings(settings);
    next = NextStartNumber(settings);
    if (next.Status != AdvanceStatus::Written) {
      refusal = {L"Fail: no \"StartNumber\" can follow " + NameIfShort(settings.StartNumber) +
                     L"without wrapping. Correct the INI file !!!",
                 L"Fail to burn serial number, the next \"StartNumber\" after " + text + L" cannot be formed (" +
                     next.Reason + L"): correct \"StartNumber\" in the INI file !!!"};
      record.clear();
      return false;
    }
  }

  const std::wstring ledger = SerialLedgerPath(ini);
  LedgerDamage damage;
  const LedgerState state = LookUpSerial(ledger, text, &damage);
  if (state != LedgerState::Free) {
    // With "RollingCode" 0 the advance writes the same number again.
    const bool rollingCodeZero = firmwareJob && SameText(next.NewStartNumber, settings.StartNumber);
    refusal = LedgerRefusal(state, text, ledger, rollingCodeZero, damage);
    record.clear();
    return false;
  }

  std::wstring reason;
  if (firmwareJob && !StartNumberCanBeStored(ini, reason)) {
    refusal = {L"Fail: \"StartNumber\" cannot be saved in the INI file. Nothing burned !!!",
               L"Fail to burn serial number, \"StartNumber\" cannot be stored (" + reason +
                   L"): nothing was burned !!!"};
    record.clear();
    return false;
  }
  return true;
}

LedgerEntryScope::LedgerEntryScope(CRTQ508_Burn_ToolDlg& dialog, std::wstring serial, std::wstring job)
    : dialog_(dialog) {
  entry_.Serial = std::move(serial);
  entry_.Job = std::move(job);
}

bool LedgerEntryScope::Open(JobNote& refusal) {
  path_ = SerialLedgerPath(dialog_.Config().IniPath);
  entry_.DevicePath = ConnectedDevicePath();
  entry_.FirmwareVersion = dialog_.ReadShared(dialog_.FwVersionText);
  entry_.Outcome = LedgerOutcome::Pending;
  std::wstring error;
  if (!AppendLedgerEntry(path_, entry_, error)) {
    refusal = {std::wstring(L"Fail: the serial ledger ") + SerialLedgerFileName + L" cannot be written !!!",
               L"Fail to burn serial number, the serial ledger cannot be written (" + error +
                   L"): nothing was burned !!!"};
    return false;
  }
  open_ = true;
  return true;
}

void LedgerEntryScope::Close(LedgerOutcome outcome) {
  if (!open_) return;
  open_ = false;
  entry_.Outcome = outcome;
  std::wstring error;
  // The pending line stays the last word on the number: it will be refused.
  if (!AppendLedgerEntry(path_, entry_, error)) {
    vk::os::DebugOutput(L"[Station] serial ledger not completed for " + entry_.Serial + L": " + error + L"\n");
  }
}

void ReportJobOutcome(CRTQ508_Burn_ToolDlg& dialog, int code, const JobNote& note) {
  if (dialog.Config().HiddenDlg) {
    dialog.ReportBurnResult(code, note.Detail);
    return;
  }
  if (note.Detail != note.Short) vk::os::DebugOutput(L"[Station] " + note.Detail + L"\n");
  dialog.ReportBurnResult(code, note.Short);
}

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
    text = config.SerialNumber + config.StartNumber;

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
    if (std::any_of(area.begin(), area.end(), [](std::uint8_t b) { return b != 0xFF; })) {
      note = JobNote::Same(L"Fail to burn serial number, the serial number area in flash is not empty !!!");
      return;
    }
    if (!PrepareSerialBurn(*this, text, false, record, note)) return;

    ledger = std::make_unique<LedgerEntryScope>(*this, text, SerialJobName);
    if (!ledger->Open(note)) {
      ledger.reset();
      return;
    }
    // Each write is judged by what the flash holds afterwards; programming
    // can only clear bits, so byte 2 ends up as its old value AND the flags.
    std::uint8_t value = flags;
    vk::devlib::rmAccessFlash(1, FlashWriteRequest, SerialMarkAddress, 0, &value, 1);
    std::uint8_t back = 0;
    const std::uint8_t markWanted = static_cast<std::uint8_t>(mark & flags);
    if (!ReadFlashConsistent(*this, SerialMarkAddress, &back, 1) || back != markWanted) {
      note = {SerialFailText, L"Fail to burn serial number, flash byte 2 did not take the value " + Hex2(markWanted) +
                                  L" !!!"};
      return;
    }
    const std::uint8_t cleared = static_cast<std::uint8_t>(flags & ~SerialFlagsClear);
    value = cleared;
    vk::devlib::rmAccessFlash(1, FlashWriteRequest, SerialFlagsAddress, 0, &value, 1);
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
    // What the device holds now decides, whatever a read-back said before.
    const RecordVerdict verdict = JudgeRecordOnDevice(*this, record);
    ledger->Close(verdict.Outcome());
    if (verdict.Outcome() == LedgerOutcome::Written) {
      WriteShared(SerialText, ReadDeviceSerial());
      result = 1;
      note = JobNote::Same(SerialDoneText);
    } else if (verdict.Outcome() == LedgerOutcome::Unknown) {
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
