/*
 * Turns command-line words into checked values. Each parser returns a usable value or throws a
 * UsageError that quotes the text, so callers need no checks of their own. Number does the work
 * for Id and Hex16.
 */
#include <cctype>
#include <charconv>
#include <fstream>
#include <iterator>
#include <sstream>

#include "bench/daemon_cli_parts.h"

namespace vk::bench::cli {

// A 0x prefix overrides the base, and base 0 means decimal: "10" is 16 in base 16 and "0x10" is 16
// in any base. The whole text must be digits, so signs, spaces and a bare "0x" are refused.
std::uint64_t Number(const std::string& text, std::uint64_t max, const char* what, int base) {
  std::string t = text;
  int b = base == 0 ? 10 : base;
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t = t.substr(2);
    b = 16;
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, b);
  if (t.empty() || ec != std::errc{} || p != t.data() + t.size() || v > max) {
    throw UsageError{std::string("bad ") + what + " \"" + text + "\""};
  }
  return v;
}

double Probability(const std::string& text, const char* what) {
  double v = 0;
  std::istringstream s(text);
  s >> v;
  // The end-of-text test refuses trailing characters, as in "0.5x".
  if (!s || !s.eof() || v < 0 || v > 1) throw UsageError{std::string("bad ") + what + " \"" + text + "\" (0 to 1)"};
  return v;
}

DeviceId Id(const std::string& text) { return static_cast<DeviceId>(Number(text, 0xFFFFFFFF, "device ID", 10)); }
std::uint16_t Hex16(const std::string& text, const char* what) {
  return static_cast<std::uint16_t>(Number(text, 0xFFFF, what, 16));
}

Speed SpeedArg(const std::string& t) {
  if (t == "full") return Speed::Full;
  if (t == "high") return Speed::High;
  throw UsageError{"bad speed \"" + t + "\" (full or high)"};
}

// An unreadable file counts as bad input, so the program exits with 2.
std::vector<std::uint8_t> ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw UsageError{"cannot read \"" + path + "\""};
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  if (f.bad()) throw UsageError{"cannot read \"" + path + "\""};
  return bytes;
}

std::string ClassGuid(const std::string& t) {
  if (t == "winusb") return kWinUsbClassGuid;
  if (t == "usb") return kUsbDeviceClassGuid;
  if (t == "audio") return kAudioClassGuid;
  // Brace form, 38 characters, hex digits and dashes in their places.
  bool ok = t.size() == 38 && t.front() == '{' && t.back() == '}';
  for (std::size_t i = 1; ok && i < 37; ++i) {
    // Dashes at 9, 14, 19 and 24 leave groups of 8, 4, 4, 4 and 12 hex digits between the braces.
    const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    ok = dash ? t[i] == '-' : std::isxdigit(static_cast<unsigned char>(t[i])) != 0;
  }
  if (!ok) throw UsageError{"bad class \"" + t + "\" (a {GUID}, winusb, usb or audio)"};
  std::string g = t;
  for (auto& c : g) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return g;
}

}  // namespace vk::bench::cli
