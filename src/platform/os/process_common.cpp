// Command lines written and read with the Windows quoting rules, so that a
// program started on any build sees exactly the items it was given.
#include "platform/os/os.h"

namespace vk::os {

std::wstring QuoteArgument(const std::wstring& argument) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    // Backslashes count as escapes only before a quote.
    out.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
    backslashes = 0;
    out.push_back(c);
  }
  out.append(2 * backslashes, L'\\');  // the closing quote must stay a quote
  out.push_back(L'"');
  return out;
}

std::vector<std::wstring> SplitCommandLine(const std::wstring& commandLine) {
  std::vector<std::wstring> items;
  const std::size_t n = commandLine.size();
  std::size_t i = 0;
  auto blank = [&](std::size_t k) { return commandLine[k] == L' ' || commandLine[k] == L'\t'; };
  while (i < n && blank(i)) ++i;
  if (i == n) return items;
  // The program name: up to the closing quote, or to the first blank; no escapes.
  std::wstring first;
  if (commandLine[i] == L'"') {
    ++i;
    while (i < n && commandLine[i] != L'"') first.push_back(commandLine[i++]);
    if (i < n) ++i;
  } else {
    while (i < n && !blank(i)) first.push_back(commandLine[i++]);
  }
  items.push_back(first);
  for (;;) {
    while (i < n && blank(i)) ++i;
    if (i >= n) break;
    std::wstring item;
    bool quoted = false;
    while (i < n && (quoted || !blank(i))) {
      if (commandLine[i] == L'\\') {
        std::size_t backslashes = 0;
        while (i < n && commandLine[i] == L'\\') ++backslashes, ++i;
        if (i < n && commandLine[i] == L'"') {
          item.append(backslashes / 2, L'\\');
          if (backslashes % 2 == 1) {
            item.push_back(L'"');
            ++i;
          }
        } else {
          item.append(backslashes, L'\\');
        }
      } else if (commandLine[i] == L'"') {
        if (quoted && i + 1 < n && commandLine[i + 1] == L'"') {
          item.push_back(L'"');  // "" inside quotes: a literal quote
          i += 2;
        } else {
          quoted = !quoted;
          ++i;
        }
      } else {
        item.push_back(commandLine[i++]);
      }
    }
    items.push_back(item);
  }
  return items;
}

}  // namespace vk::os
