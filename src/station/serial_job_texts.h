// Texts and steps that the firmware burn job and the serial-number job share,
// so that both refuse the same serial numbers with the same words and judge
// the device the same way.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/serial_ledger.h"
#include "station/serial_record.h"
#include "station/serial_reservation.h"

namespace vk::station {

class CRTQ508_Burn_ToolDlg;

inline constexpr const wchar_t* SerialNullText = L"Fail to burn serial number, the ini SN is null !!!";
inline constexpr const wchar_t* SerialNoFlashText = L"Fail to burn serial number, can not access FLASH !!!";
inline constexpr const wchar_t* SerialExistsText =
    L"Fail to burn serial number, The serial number in flash already exists\r\n";
inline constexpr const wchar_t* SerialDoneText = L"Burn serial number -> Flash completely.\n\n";
inline constexpr const wchar_t* SerialFailText = L"Fail to burn serial number.\n\n";

// Flash bytes that a serial number changes besides its record: byte 2 takes
// the mark, byte 0x14 loses bit 0x20.
inline constexpr std::uint32_t SerialMarkAddress = 2;
inline constexpr std::uint8_t SerialMarkValue = 0x5A;
inline constexpr std::uint32_t SerialFlagsAddress = 0x14;
inline constexpr std::uint8_t SerialFlagsClear = 0x20;

// What a job hands to the report: a short text that fits the notice window
// (control 1006 holds two lines) and the full text for the result file.
struct JobNote {
  std::wstring Short;
  std::wstring Detail;
  static JobNote Same(const std::wstring& text) { return {text, text}; }
  bool Empty() const { return Short.empty() && Detail.empty(); }
};

// Reads flash with the device library's agreeing reads (rmReadFlashVerified):
// false when they gave no agreement. A misread must never pass for what the
// flash holds.
bool ReadFlashConsistent(CRTQ508_Burn_ToolDlg& dialog, std::uint32_t address, std::uint8_t* buffer,
                         std::uint32_t length);
// The whole record area (SerialRecordAreaBytes at 0x673), read consistently.
bool ReadRecordArea(CRTQ508_Burn_ToolDlg& dialog, std::vector<std::uint8_t>& area);

// Programs `wanted` at `address` (no erase) and reads it back consistently,
// writing again a bounded number of times while every cell can still take its
// value (a transfer that failed on its way leaves the cells as they were, and
// programming the same value twice clears no other bit): true when the flash
// holds exactly `wanted`.
bool ProgramFlashVerified(CRTQ508_Burn_ToolDlg& dialog, std::uint32_t address, const std::vector<std::uint8_t>& wanted);

// Writes the record at 0x673 with ProgramFlashVerified: true when the flash
// holds exactly the record.
bool WriteAndVerifySerialRecord(CRTQ508_Burn_ToolDlg& dialog, const std::vector<std::uint8_t>& record);

// What a job leaves on the device for its number, read after the job, and the
// ledger's outcome for it: written when the area holds the record, not written
// when the area holds nothing of it, unknown when it may hold part of it or
// could not be read.
struct RecordVerdict {
  bool Readable = false;
  RecordAreaState State = RecordAreaState::Foreign;
  std::vector<std::uint8_t> Area;
  LedgerOutcome Outcome() const;
};
RecordVerdict JudgeRecordOnDevice(CRTQ508_Burn_ToolDlg& dialog, const std::vector<std::uint8_t>& record);

// Everything that must hold before a serial number may go to a device: the
// last advance of "StartNumber" did not fail, and the number chosen under the
// ledger's lock (ChooseSerialNumber: "StartNumber" read from the INI file, the
// record can be built, the ledger does not have it, and for the firmware job
// the next number can be formed and the INI file takes a write). With
// `pending` its line is on the disk when this returns true. False, with the
// refusal, otherwise.
bool PrepareSerialBurn(CRTQ508_Burn_ToolDlg& dialog, bool firmwareJob, LedgerEntry* pending, SerialChoice& choice,
                       JobNote& refusal);

// The same decision at the burn request, before the device is switched to its
// ROM-code mode, so that a refused device is never left there: true when
// serial numbers are off or a number could be chosen now (nothing is
// written but the proof that "StartNumber" can be stored).
bool CheckSerialBeforeBurn(CRTQ508_Burn_ToolDlg& dialog, JobNote& refusal);

// The ledger's outcome for what the device holds after a job; a number that
// cannot be read back counts as not written when no flash write reached the
// record area (rmWatchFlashWrites armed before the job's first write).
LedgerOutcome OutcomeAfterJob(const RecordVerdict& verdict);

// The note's words on numbers the choice passed over; empty when none.
std::wstring SkippedText(const SerialChoice& choice);

// The ledger lines of one job: Open chooses the number and writes its pending
// line before the record can reach the device (false, with the refusal, when
// the line is not on the disk: nothing may be burned then); Close appends the
// outcome read after the job and, for the firmware job when `advance`, moves
// "StartNumber" past the number.
class LedgerEntryScope {
 public:
  LedgerEntryScope(CRTQ508_Burn_ToolDlg& dialog, std::wstring job, bool firmwareJob);
  bool Open(JobNote& refusal);
  const SerialChoice& Choice() const { return choice_; }
  SerialClosing Close(LedgerOutcome outcome, const std::wstring& note, const std::wstring& versionAfter, bool advance);

 private:
  CRTQ508_Burn_ToolDlg& dialog_;
  bool firmwareJob_;
  SerialRequest request_;
  SerialChoice choice_;
  LedgerEntry entry_;
  bool open_ = false;
};

inline constexpr const wchar_t* FirmwareJobName = L"firmware";
inline constexpr const wchar_t* SerialJobName = L"serial number";

// Hands the outcome to the report: the detail to the result file in hidden
// mode, the short text to the notice window otherwise (the detail then goes
// to the debug output).
void ReportJobOutcome(CRTQ508_Burn_ToolDlg& dialog, int code, const JobNote& note);

// The note of a successful job after which "StartNumber" could not be advanced.
JobNote AdvanceFailedNote(const std::wstring& successNote, const std::wstring& reason);

}  // namespace vk::station
