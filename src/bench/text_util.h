// Text helpers of the bench and its command line (the bench stands alone:
// it shares no code with the tool's layers).
#pragma once

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <string>

namespace vk::bench {

inline std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

inline bool EqualNoCase(const std::string& a, const std::string& b) { return a.size() == b.size() && Lower(a) == Lower(b); }

inline std::string Hex4(std::uint16_t v) {
  char b[8];
  std::snprintf(b, sizeof b, "%04X", v);
  return b;
}

inline std::string Hex8(std::uint32_t v) {
  char b[12];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

}  // namespace vk::bench
