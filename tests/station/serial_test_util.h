// Helpers of the serial-number tests: the ledger as lines of fields, and
// whether a text fits the notice window.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "platform/os/os.h"
#include "station/serial_ledger.h"

namespace vk::station::test {

// The ledger beside the INI file, one vector of fields per line (header first).
inline std::vector<std::vector<std::wstring>> LedgerLines(const std::filesystem::path& folder) {
  std::vector<std::string> lines;
  std::vector<std::vector<std::wstring>> out;
  if (!os::ReadTextLines((folder / "SerialLedger.csv").wstring(), lines)) return out;
  for (const auto& l : lines) out.push_back(SplitCsvLine(os::FromUtf8(l)));
  return out;
}

// Whether a note fits the notice window's text control (252 x 19 dialog units
// in an 8-point font: two lines). Words wrap at 56 characters a line, a little
// below the 63 average characters that 252 units hold, so wide letters fit too.
inline bool FitsNoticeWindow(const std::wstring& text) {
  constexpr std::size_t LineChars = 56;
  constexpr int Lines = 2;
  int lines = 1;
  std::size_t column = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    if (text[i] == L'\r' || text[i] == L'\n') {
      if (text[i] == L'\r' && i + 1 < text.size() && text[i + 1] == L'\n') ++i;
      ++i;
      // Line ends at the very end add no visible line.
      if (i < text.size()) {
        ++lines;
        column = 0;
      }
      continue;
    }
    std::size_t end = text.find_first_of(L" \r\n", i);
    if (end == std::wstring::npos) end = text.size();
    const std::size_t word = end - i;
    if (column != 0 && column + 1 + word > LineChars) {
      ++lines;
      column = 0;
    }
    column += (column != 0 ? 1 : 0) + word;
    while (column > LineChars) {  // a word longer than a line is broken
      ++lines;
      column -= LineChars;
    }
    i = end;
    while (i < text.size() && text[i] == L' ') ++i;
  }
  return lines <= Lines;
}

}  // namespace vk::station::test
