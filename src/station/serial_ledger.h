// The serial ledger: an append-only CSV file beside the INI file that records
// every serial number this station handed out to a device. A job writes a
// "pending" line (flushed to the disk) before the record can reach the
// device, and a second line with the outcome after it. Lines are never
// rewritten; the last line of a serial number tells its state.
//
// Columns: Time (UTC, ISO 8601), Serial number, Device path, Firmware version
// (as the station showed it before the job), Job ("firmware" or "serial
// number"), Outcome, Firmware version after (what the device runs after a
// burn that passed; empty otherwise), Note (why a number was not written or
// was retired). The last two came later: lines that end at the outcome still
// read. Outcome:
//   pending      the job started burning the number and has not ended
//   written      the device holds the number
//   not written  the device's record area is still erased: the number is free
//   unknown      what the device holds could not be read back
//
// The ledger is read as strictly as it is written: a file that is not a
// regular file with one name, or a line this tool cannot have written, makes
// the ledger Damaged and no number can be handed out. A line cut short by a
// crash (a prefix of a line this tool writes, wherever it stands once later
// lines were appended after it) tells no outcome: the number it names, when
// its serial field is whole, counts as possibly on a device.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace vk::station {

inline constexpr const wchar_t* SerialLedgerFileName = L"SerialLedger.csv";

enum class LedgerOutcome { Pending, Written, NotWritten, Unknown };

std::wstring LedgerOutcomeText(LedgerOutcome outcome);
// The column names of the header line.
const std::vector<std::wstring>& SerialLedgerHeader();

struct LedgerEntry {
  std::wstring Serial;
  std::wstring DevicePath;
  std::wstring FirmwareVersion;
  std::wstring Job;
  LedgerOutcome Outcome = LedgerOutcome::Pending;
  std::wstring FirmwareVersionAfter;
  std::wstring Note;
};

// The ledger's path: the INI file's folder and SerialLedgerFileName.
std::wstring SerialLedgerPath(const std::wstring& iniPath);

// What the ledger says about one serial number (letters compared without
// regard to case: in every base a letter means the same digit in both cases).
enum class LedgerState {
  Free,        // never handed out, or its last job ended with the record area erased
  Written,     // on a device
  Unknown,     // pending, unknown, or a line that cannot be read
  Unreadable,  // the ledger exists but cannot be read: nothing can be told
  Damaged,     // not a file of this tool, or a line of it is not: see LedgerDamage
};
// Where and why a ledger is Damaged: Line 0 for the file as a whole (a link,
// a pipe, a folder, a second name), else the line (from 1, the header).
struct LedgerDamage {
  std::size_t Line = 0;
  std::wstring Reason;
};
LedgerState LookUpSerial(const std::wstring& ledgerPath, const std::wstring& serial, LedgerDamage* damage = nullptr);

// Appends one line (the header first in a new file), flushed to the disk;
// never through a link and never to anything but a regular file.
bool AppendLedgerEntry(const std::wstring& ledgerPath, const LedgerEntry& entry, std::wstring& error);

// Splits one CSV line into its fields (quoted fields, doubled quotes).
std::vector<std::wstring> SplitCsvLine(const std::wstring& line);

}  // namespace vk::station
