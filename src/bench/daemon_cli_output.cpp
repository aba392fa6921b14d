#include <cstdio>

#include "bench/daemon_cli_parts.h"

namespace vk::bench::cli {

std::string Json(const std::string& s) {
  std::string o = "\"";
  for (const char ch : s) {
    // Where char is signed, a byte such as 0xC3 would be negative and pass for a control character
    // below 0x20. The cast makes it 195, so UTF-8 bytes are copied unchanged.
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': o += "\\\""; break;
      case '\\': o += "\\\\"; break;
      case '\n': o += "\\n"; break;
      case '\r': o += "\\r"; break;
      case '\t': o += "\\t"; break;
      default:
        if (c < 0x20) {
          // Six characters and the terminator fit in eight bytes: 0x1B is written as a backslash,
          // then u001b.
          char b[8];
          std::snprintf(b, sizeof b, "\\u%04x", c);
          o += b;
        } else {
          o += static_cast<char>(c);
        }
    }
  }
  return o + "\"";
}

std::string JsonStrings(const std::vector<std::string>& v) {
  std::string o = "[";
  // The comma goes before each element but the first, so an empty list gives [] and no comma
  // trails.
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (i) o += ',';
    o += Json(v[i]);
  }
  return o + "]";
}

namespace {

const char* ModeName(Mode m) { return m == Mode::Normal ? "normal" : "romcode"; }
const char* BindingName(RomBinding b) {
  switch (b) {
    case RomBinding::Auto: return "auto";
    case RomBinding::WinUsb: return "winusb";
    case RomBinding::VendorPackage: return "vendor";
  }
  return "?";
}

}  // namespace

std::string JsonInterface(const DevInterface& i) {
  return "{\"device\":" + std::to_string(i.device) + ",\"classGuid\":" + Json(i.classGuid) +
         ",\"path\":" + Json(i.path) + ",\"instanceId\":" + Json(i.instanceId) + "}";
}

std::string JsonStatus(const DeviceStatus& s, const DeviceLocation& where) {
  std::string o = "{\"id\":" + std::to_string(s.id) + ",\"present\":" + (s.present ? "true" : "false") +
                  ",\"pendingArrival\":" + (s.pendingArrival ? "true" : "false") + ",\"mode\":\"" +
                  ModeName(s.mode) + "\",\"vid\":\"" + Hex4(s.vid) + "\",\"pid\":\"" + Hex4(s.pid) +
                  "\",\"revision\":\"" + Hex4(s.revision) + "\",\"bootReason\":" + Json(s.bootReason) +
                  ",\"binding\":\"" + BindingName(s.binding) + "\",\"eraseBusy\":" + (s.eraseBusy ? "true" : "false") +
                  ",\"transfers\":" + std::to_string(s.transfers) + ",\"port\":" + Json(where.port) +
                  ",\"locationPath\":" + Json(where.locationPath) +
                  ",\"locationInformation\":" + Json(where.locationInformation) +
                  ",\"instanceIds\":" + JsonStrings(s.instanceIds) +
                  ",\"interfaces\":[";
  for (std::size_t i = 0; i < s.interfaces.size(); ++i) {
    if (i) o += ',';
    o += JsonInterface(s.interfaces[i]);
  }
  return o + "]}";
}

void TextStatus(std::ostream& out, const DeviceStatus& s, const DeviceLocation& where) {
  out << "device " << s.id << ": ";
  if (s.present) {
    out << "present, " << (s.mode == Mode::Normal ? "normal mode" : "ROM-code mode") << ", VID " << Hex4(s.vid)
        << " PID " << Hex4(s.pid) << " REV " << Hex4(s.revision);
  } else {
    out << (s.pendingArrival ? "not present (arriving)" : "not present");
  }
  out << "\n";
  // Off the bus, the port it was last on.
  if (!where.port.empty()) {
    out << "  port: " << where.port << (s.present || s.pendingArrival ? "" : " (last)") << ", location "
        << where.locationPath << ", " << where.locationInformation << "\n";
  }
  if (!s.bootReason.empty()) out << "  boot: " << s.bootReason << "\n";
  out << "  binding: " << BindingName(s.binding) << ", transfers: " << s.transfers
      << ", erase busy: " << (s.eraseBusy ? "yes" : "no") << "\n";
  for (const auto& id : s.instanceIds) out << "  node " << id << "\n";
  for (const auto& i : s.interfaces) out << "  interface " << i.classGuid << " " << i.path << "\n";
}

}  // namespace vk::bench::cli
