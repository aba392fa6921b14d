// Appending one row to a CSV file that a spreadsheet reads: UTF-8, CRLF line
// ends, a header line when the file is new or empty, the row on the disk
// before the call returns. Rows already in the file are never rewritten.
#pragma once

#include <string>
#include <vector>

namespace vk::app {

// Appends `row` (and first `header`, when the file is missing or empty) to
// the file at `path`. When the file's last line lacks its line end (a write
// cut short), a line end is put first so the new row starts a line of its own.
// False, with a readable reason in `error`, when the row may not be on the disk.
bool AppendCsvRow(const std::wstring& path, const std::vector<std::wstring>& header,
                  const std::vector<std::wstring>& row, std::wstring& error);

// One field as CSV writes it: in double quotes, with inner quotes doubled,
// when it holds a comma, a quote, a line break or leading or trailing blanks;
// otherwise as it is.
std::wstring CsvField(const std::wstring& text);
// The fields as one line of the file, with its CRLF.
std::wstring CsvLine(const std::vector<std::wstring>& fields);

}  // namespace vk::app
