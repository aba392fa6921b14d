// Choosing a job's serial number: reading "StartNumber", looking the number up
// in the serial ledger and writing its pending line are one step under a lock
// that holds across processes (a lock file beside the ledger), so no two
// processes that share a ledger or an INI file ever hand out one number. The
// outcome line and the move of "StartNumber" past the number are a second
// such step.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/advance_start_number.h"
#include "station/serial_ledger.h"
#include "station/serial_record.h"

namespace vk::station {

inline constexpr const wchar_t* SerialLockFileName = L"SerialLedger.lock";
// Far above the few milliseconds another process holds the lock for.
inline constexpr std::uint32_t SerialLockWaitMs = 30000;

// The lock file's path: beside the ledger, in the INI file's folder.
std::wstring SerialLockPath(const std::wstring& iniPath);

struct SerialRequest {
  std::wstring IniPath;
  std::wstring Prefix;  // "SerialNumber"
  // The firmware job: moves on past numbers that are retired or in another
  // job's hands, and needs the next "StartNumber" formed and storable. The
  // serial-number job takes "StartNumber" as it is or nothing.
  bool FirmwareJob = true;
  bool HexUppercase = false;
  std::wstring HexCharIgnore;
  std::wstring Pool;  // "SerialPool": the line's pool; empty for the local source
  std::wstring Port;  // "Port": the slot's port, for the pool's reservation
};

enum class ChoiceStatus {
  Chosen,
  LockFailed,       // the lock file cannot be opened, or the lock was not had in time
  RecordInvalid,    // the text cannot be a record (RecordStatus says why)
  NoNextNumber,     // no "StartNumber" can follow (Reason)
  LedgerRefused,    // the ledger has the number (Ledger, RollingCodeZero)
  NotStorable,      // the INI file takes no write (Reason)
  LedgerWriteFailed, // the pending line is not on the disk (Reason)
  PoolUnreachable,  // the line's pool cannot be reached (Reason)
  PoolRefused,      // the pool's settings disagree with the INI file's (Reason names the setting)
};

struct SerialChoice {
  ChoiceStatus Status = ChoiceStatus::LockFailed;
  std::wstring StartNumber;  // the running part chosen (or refused)
  std::wstring Text;         // Prefix + StartNumber
  std::vector<std::uint8_t> Record;
  SerialRecordStatus RecordStatus = SerialRecordStatus::Ok;
  LedgerState Ledger = LedgerState::Free;
  LedgerDamage Damage;  // where and why, when Ledger is Damaged
  bool RollingCodeZero = false;
  std::wstring Reason;
  // Numbers passed over, first first: the ledger has them pending (another
  // job's, running or cut off) or unknown (retired).
  std::vector<std::wstring> Skipped;
};

// Chooses the number under the lock. With `pending`, its line (Serial set to
// the number) goes to the ledger before the lock is let go; without, nothing is
// written but the proof that "StartNumber" can be stored (a check before the
// device is touched).
SerialChoice ChooseSerialNumber(const SerialRequest& request, LedgerEntry* pending);

struct SerialClosing {
  bool LedgerWritten = false;
  std::wstring LedgerError;
  bool Advanced = false;      // an advance was asked for
  AdvanceResult Advance;      // its result: NewStartNumber is what "StartNumber" holds now
  std::wstring ReadStartNumber;  // "StartNumber" as the advance read it
  bool FromPool = false;  // the line's pool keeps the running number: "StartNumber" does not move
};

// Appends `outcome`'s line and, with `advance`, moves "StartNumber" past every
// number the ledger has taken (the one just used or retired included), under
// the lock.
SerialClosing CloseSerialNumber(const SerialRequest& request, const LedgerEntry& outcome, bool advance);

// Appends one ledger line under the lock (the line source's pending and
// outcome lines); false with the reason.
bool AppendLedgerLine(const std::wstring& iniPath, const LedgerEntry& entry, std::wstring& reason);

}  // namespace vk::station
