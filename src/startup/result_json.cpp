#include "startup/result_json.h"

#include <cstdio>

#include "platform/os/os.h"

namespace vk::station {

namespace {

std::string Text(const std::wstring& text) { return JsonString(text); }
std::string TextOrNull(const std::wstring& text) { return text.empty() ? "null" : JsonString(text); }

template <typename T>
std::string Number(const std::optional<T>& value) {
  return value ? std::to_string(*value) : std::string("null");
}

}  // namespace

std::string JsonString(const std::wstring& text) {
  const std::string utf8 = vk::os::ToUtf8(text);
  std::string out = "\"";
  for (const char ch : utf8) {
    const auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char escaped[8];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
          out += escaped;
        } else {
          out += ch;  // UTF-8 passes as it is
        }
    }
  }
  return out + "\"";
}

std::string ToolResultJson(const RunSummary& run) {
  std::string json = "{";
  if (run.Job) {
    const ProductionRecord& r = *run.Job;
    json += "\"result\":" + TextOrNull(r.Result);
    json += ",\"note\":" + Text(r.Note);
    json += ",\"exit_code\":" + std::to_string(run.ExitCode);
    json += ",\"result_code\":" + std::to_string(r.ResultCode);
    json += ",\"serial_number\":" + Text(r.Serial);
    json += ",\"firmware_before\":" + Text(r.FirmwareBefore);
    json += ",\"firmware_after\":" + Text(r.FirmwareAfter);
    json += ",\"image_file\":" + TextOrNull(r.ImageFile);
    json += ",\"image_size\":" + Number(r.ImageSize);
    json += ",\"image_sha256\":" + TextOrNull(r.ImageSha256);
    json += ",\"device_path\":" + Text(r.DevicePath);
    json += ",\"time\":" + Text(r.Time);
    const JobTimeline::Durations& d = r.Durations;
    json += ",\"phase_ms\":{\"driver\":" + Number(d.Driver) + ",\"erase\":" + Number(d.Erase) +
            ",\"write\":" + Number(d.Write) + ",\"verify\":" + Number(d.Verify) + ",\"job\":" + Number(d.Job) + "}";
  } else {
    // The same keys, so a script reads every run alike.
    json += "\"result\":" + TextOrNull(run.Result);
    json += ",\"note\":" + Text(run.Note);
    json += ",\"exit_code\":" + std::to_string(run.ExitCode);
    json += ",\"result_code\":null,\"serial_number\":null,\"firmware_before\":null,\"firmware_after\":null,"
            "\"image_file\":null,\"image_size\":null,\"image_sha256\":null,\"device_path\":null,\"time\":null,"
            "\"phase_ms\":null";
  }
  return json + "}\n";
}

}  // namespace vk::station
