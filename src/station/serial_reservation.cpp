#include "station/serial_reservation.h"

#include <algorithm>

#include "platform/os/file_lock.h"
#include "platform/os/os.h"

namespace vk::station {

namespace {

// The most numbers one choice passes over before it refuses.
constexpr int MaxSkips = 64;

wchar_t FoldCase(wchar_t c) { return c >= L'a' && c <= L'z' ? static_cast<wchar_t>(c - L'a' + L'A') : c; }

bool SameText(const std::wstring& a, const std::wstring& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) { return FoldCase(x) == FoldCase(y); });
}

bool TakeLock(vk::os::FileLock& lock, const std::wstring& iniPath, std::wstring& reason) {
  const std::wstring path = SerialLockPath(iniPath);
  switch (lock.Acquire(path, SerialLockWaitMs)) {
    case vk::os::FileLock::Result::Locked:
      return true;
    case vk::os::FileLock::Result::Busy:
      reason = L"the serial ledger's lock file " + path + L" stayed taken by another process for " +
               std::to_wstring(SerialLockWaitMs / 1000) + L" s";
      return false;
    case vk::os::FileLock::Result::Failed:
      break;
  }
  reason = L"the serial ledger's lock file " + path + L" cannot be opened";
  return false;
}

StartNumberSettings SettingsOf(const SerialRequest& request) {
  StartNumberSettings s;
  s.SerialNumberBurn = true;
  s.HexUppercase = request.HexUppercase;
  s.HexCharIgnore = request.HexCharIgnore;
  s.IniPath = request.IniPath;
  return s;
}

}  // namespace

std::wstring SerialLockPath(const std::wstring& iniPath) {
  const vk::os::PathParts parts = vk::os::SplitPath(iniPath);
  return parts.Drive + parts.Dir + SerialLockFileName;
}

SerialChoice ChooseSerialNumber(const SerialRequest& request, LedgerEntry* pending) {
  SerialChoice choice;
  vk::os::FileLock lock;
  if (!TakeLock(lock, request.IniPath, choice.Reason)) return choice;

  const std::wstring ledger = SerialLedgerPath(request.IniPath);
  const StartNumberSettings settings = SettingsOf(request);
  const vk::app::SettingsStore store(request.IniPath);
  // Read here, under the lock: another process may have moved it on.
  vk::app::StartNumberValues values = store.ReadStartNumber();
  for (int skips = 0;; ++skips) {
    choice.StartNumber = values.StartNumber;
    choice.Text = request.Prefix + values.StartNumber;
    choice.RecordStatus = BuildSerialRecord(choice.Text, choice.Record);
    if (choice.RecordStatus != SerialRecordStatus::Ok) {
      choice.Status = ChoiceStatus::RecordInvalid;
      return choice;
    }
    AdvanceResult next;
    if (request.FirmwareJob) {
      // The next number must exist before this one is burned: otherwise the
      // next run would meet the same "StartNumber".
      next = NextStartNumber(settings, values);
      if (next.Status != AdvanceStatus::Written) {
        choice.Status = ChoiceStatus::NoNextNumber;
        choice.Reason = next.Reason;
        choice.Record.clear();
        return choice;
      }
    }
    choice.Ledger = LookUpSerial(ledger, choice.Text, &choice.Damage);
    if (choice.Ledger == LedgerState::Free) break;
    // With "RollingCode" 0 the advance writes the same number again.
    choice.RollingCodeZero = request.FirmwareJob && SameText(next.NewStartNumber, values.StartNumber);
    // A number in another job's hands or retired is passed over by the
    // firmware job, which moves "StartNumber" on after it anyway; so is one
    // on a device met after such a number (another slot burned it while the
    // number before it was given back). "StartNumber" itself on a device
    // means it was set back: the operator must look.
    const bool taken = choice.Ledger == LedgerState::Unknown || (choice.Ledger == LedgerState::Written && skips > 0);
    const bool passOver = request.FirmwareJob && taken && !choice.RollingCodeZero && skips < MaxSkips;
    if (!passOver) {
      choice.Status = ChoiceStatus::LedgerRefused;
      choice.Record.clear();
      return choice;
    }
    choice.Skipped.push_back(choice.Text);
    values.StartNumber = next.NewStartNumber;
  }

  if (request.FirmwareJob && !store.ProveStartNumberWritable(choice.Reason)) {
    choice.Status = ChoiceStatus::NotStorable;
    choice.Record.clear();
    return choice;
  }
  if (pending) {
    pending->Serial = choice.Text;
    pending->Outcome = LedgerOutcome::Pending;
    if (!AppendLedgerEntry(ledger, *pending, choice.Reason)) {
      choice.Status = ChoiceStatus::LedgerWriteFailed;
      choice.Record.clear();
      return choice;
    }
  }
  choice.Status = ChoiceStatus::Chosen;
  return choice;
}

SerialClosing CloseSerialNumber(const SerialRequest& request, const LedgerEntry& outcome, bool advance) {
  SerialClosing closing;
  vk::os::FileLock lock;
  // Without the lock the outcome still goes out: a pending line left as the
  // last word would retire a number the device may not hold.
  const bool locked = TakeLock(lock, request.IniPath, closing.LedgerError);
  const std::wstring ledger = SerialLedgerPath(request.IniPath);
  closing.LedgerWritten = AppendLedgerEntry(ledger, outcome, closing.LedgerError);
  if (!advance) return closing;
  closing.Advanced = true;
  const StartNumberSettings settings = SettingsOf(request);
  if (!locked) {
    closing.Advance.Status = AdvanceStatus::Failed;
    closing.Advance.Failure = AdvanceFailure::WriteFailed;
    closing.Advance.Reason = closing.LedgerError;
    return closing;
  }
  closing.Advance = AdvanceStartNumberPast(settings, [&](const std::wstring& start) {
    const LedgerState state = LookUpSerial(ledger, request.Prefix + start);
    return state == LedgerState::Written || state == LedgerState::Unknown;
  });
  closing.ReadStartNumber = closing.Advance.Read.StartNumber;
  return closing;
}

bool AppendLedgerLine(const std::wstring& iniPath, const LedgerEntry& entry, std::wstring& reason) {
  vk::os::FileLock lock;
  if (!TakeLock(lock, iniPath, reason)) return false;
  return AppendLedgerEntry(SerialLedgerPath(iniPath), entry, reason);
}

}  // namespace vk::station
