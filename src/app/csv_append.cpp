#include "app/csv_append.h"

#include <cstdint>

#include "platform/os/os.h"

namespace vk::app {

std::wstring CsvLine(const std::vector<std::wstring>& fields) {
  std::wstring line;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i != 0) line += L',';
    line += CsvField(fields[i]);
  }
  return line + L"\r\n";
}

std::wstring CsvField(const std::wstring& text) {
  const bool edgeBlank = !text.empty() && (text.front() == L' ' || text.front() == L'\t' || text.back() == L' ' ||
                                           text.back() == L'\t');
  if (!edgeBlank && text.find_first_of(L",\"\r\n") == std::wstring::npos) return text;
  std::wstring quoted = L"\"";
  for (wchar_t c : text) {
    // An inner quote is written twice: a"b becomes "a""b".
    if (c == L'"') quoted += L'"';
    quoted += c;
  }
  return quoted + L"\"";
}

bool AppendCsvRow(const std::wstring& path, const std::vector<std::wstring>& header,
                  const std::vector<std::wstring>& row, std::wstring& error) {
  error.clear();
  std::vector<std::uint8_t> tail;
  std::uint64_t length = 0;
  const bool exists = vk::os::FileExists(path);
  if (exists && !vk::os::ReadFileEnd(path, 1, tail, length)) {
    error = L"\"" + path + L"\" cannot be read";
    return false;
  }
  std::wstring text;
  if (length == 0) {
    text = CsvLine(header);
  } else if (tail.empty() || tail.back() != '\n') {
    text = L"\r\n";
  }
  text += CsvLine(row);
  const std::string utf8 = vk::os::ToUtf8(text);
  // One write of the whole text: a write the disk cuts short takes its part back.
  if (!vk::os::AppendFileBytes(path, std::vector<std::uint8_t>(utf8.begin(), utf8.end()))) {
    error = vk::os::DescribeFailedWrite(L"\"" + path + L"\"");
    return false;
  }
  if (!vk::os::FlushFileToDisk(path)) {
    error = vk::os::DescribeFailedWrite(L"\"" + path + L"\"");
    return false;
  }
  return true;
}

}  // namespace vk::app
