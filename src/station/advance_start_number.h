// Computes the next running part of the serial number after a successful
// firmware burn and writes it back as "StartNumber" into the INI file.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/settings_store.h"

namespace vk::station {

// How the running part is formed, as the dialog's BurnConfig holds it; the
// values it is formed from are read from the INI file by the advance itself.
struct StartNumberSettings {
  bool SerialNumberBurn = false;
  bool HexUppercase = false;
  std::wstring HexCharIgnore;
  std::wstring IniPath;
};

enum class AdvanceStatus {
  Off,      // serial numbers are off: nothing read, nothing written
  Written,  // the new "StartNumber" was written
  Failed,   // nothing was written; the next device would repeat a serial number
};

enum class AdvanceFailure {
  None,
  // The value read is not the number the file holds: a base-10 or base-16
  // text outside the signed 32-bit range (it reads back clamped), or a
  // base-31/32 text above 2147483647 (only its low 32 bits would be used).
  StartNumberOutOfRange,
  // The sum leaves what the base can write without wrapping: the signed
  // 32-bit range in base 10, 0 ... ffffffff in base 16, 0 ... 2147483647 in
  // base 31 and 32 (a negative sum would format as an empty text; 0 formats
  // empty too, but the zeros put in front read back as 0).
  ResultOutOfRange,
  // No text without a character of HexCharIgnore can be reached.
  NoAcceptableText,
  // The INI file could not be written.
  WriteFailed,
};

struct AdvanceResult {
  AdvanceStatus Status = AdvanceStatus::Off;
  AdvanceFailure Failure = AdvanceFailure::None;
  std::wstring NewStartNumber;  // the text written, when Written
  std::wstring Reason;          // a readable reason, when Failed
  // What the advance read from the INI file (not filled by NextStartNumber).
  vk::app::StartNumberValues Read;
};

// The running part that follows values.StartNumber: Written with
// NewStartNumber, or Failed with the reason. Nothing is read or written.
AdvanceResult NextStartNumber(const StartNumberSettings& settings, const vk::app::StartNumberValues& values);

// Reads "HexConvert", "RollingCode" and "StartNumber" from section
// "QXUPDATE_MAIN" of settings.IniPath, adds RollingCode in the base that
// HexConvert names (10; 31 and 32 as themselves; 16 for any other value),
// steps past texts with a character of HexCharIgnore (bases other than 10),
// pads with '0' to the old length, applies the case of HexUppercase and
// writes the result as "StartNumber". When the next running part cannot be
// formed without repeating or wrapping, nothing is written, a debug line is
// sent and the result says why. A RollingCode of 0 or below is taken as it is.
AdvanceResult AdvanceStartNumber(const StartNumberSettings& settings);

// The most numbers AdvanceStartNumberPast steps over in one call.
inline constexpr int MaxTakenSteps = 4096;

// Moves "StartNumber" on past every number that `taken` says is used (on a
// device, or retired): reads the three values as AdvanceStartNumber does, then
// steps with NextStartNumber while `taken` holds for the text, and writes the
// first number that is not taken. A number that is not taken stays, and the
// file is then not written at all. Several processes that share one INI file
// each move it past their own number this way, whichever ends first.
AdvanceResult AdvanceStartNumberPast(const StartNumberSettings& settings,
                                     const std::function<bool(const std::wstring&)>& taken);

}  // namespace vk::station
