// Texts and checks that the firmware burn job and the serial-number job share,
// so that both refuse the same serial texts with the same words.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "station/serial_record.h"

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

// Writes the record at 0x673 (no erase) and reads it back: true when the
// flash holds exactly the record.
bool WriteAndVerifySerialRecord(const std::vector<std::uint8_t>& record);

// Builds the record of SerialNumber + StartNumber. False, with the text to
// report in `refusal`, when it must not be burned: the text does not fit a
// record (over 63 characters, or a character UTF-16 cannot hold), or the
// last advance of "StartNumber" failed and the number would repeat.
bool BuildJobSerialRecord(const CRTQ508_Burn_ToolDlg& dialog, const std::wstring& text,
                          std::vector<std::uint8_t>& record, std::wstring& refusal);

// The note of a successful job after which "StartNumber" could not be advanced.
std::wstring AdvanceFailedNote(const std::wstring& successNote, const std::wstring& reason);

}  // namespace vk::station
