#include "startup/slot_station.h"

#include <algorithm>
#include <cstdio>

#include "startup/command_line.h"
#include "devlib/rmlib.h"
#include "platform/os/os.h"

namespace vk::station {

namespace {

constexpr std::string_view Prefix = "varnok-burn: ";

bool IsPortCharacter(wchar_t c) { return (c >= L'0' && c <= L'9') || c == L'-' || c == L'.'; }

// A JSON string field's value, with the escapes the tool writes undone for
// the characters a serial number may hold.
std::string JsonField(std::string_view json, std::string_view name) {
  std::string key = "\"";
  key += name;
  key += "\":\"";
  const std::size_t at = json.find(key);
  if (at == std::string_view::npos) return "";
  std::string value;
  for (std::size_t i = at + key.size(); i < json.size(); ++i) {
    if (json[i] == '\\' && i + 1 < json.size()) {
      value += json[++i];
    } else if (json[i] == '"') {
      return value;
    } else {
      value += json[i];
    }
  }
  return "";
}

std::string Fit(std::string text, std::size_t width) {
  if (text.size() < width) return text + std::string(width - text.size(), ' ');
  return text.substr(0, width - 1) + " ";
}

}  // namespace

std::vector<std::wstring> ParseSlotList(const std::wstring& text, std::wstring& problem) {
  std::vector<std::wstring> ports;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = text.find(L',', start);
    const std::wstring port = text.substr(start, comma == std::wstring::npos ? std::wstring::npos : comma - start);
    if (port.empty()) {
      problem = L"--slots \"" + text + L"\": an empty port (give port paths such as 1-1,1-2)";
      return {};
    }
    const bool valid = std::all_of(port.begin(), port.end(), IsPortCharacter) && vk::devlib::rmIsPortPath(port);
    if (!valid) {
      problem = L"--slots: \"" + port + L"\" is not a port path (a bus, a dash and the ports, such as 1-2.3)";
      return {};
    }
    if (std::find(ports.begin(), ports.end(), port) != ports.end()) {
      problem = L"--slots: the port " + port + L" is given twice";
      return {};
    }
    ports.push_back(port);
    if (comma == std::wstring::npos) break;
    start = comma + 1;
  }
  return ports;
}

void ApplySlotLine(SlotStatus& slot, std::string_view line) {
  if (!line.empty() && line.front() == '{') {
    // The --json object: the job's serial number and the code the run ends with.
    slot.LastSerial = JsonField(line, "serial_number");
    return;
  }
  if (line.rfind(Prefix, 0) != 0) return;
  std::string_view rest = line.substr(Prefix.size());
  if (rest.rfind("PASS", 0) == 0 || rest.rfind("FAIL", 0) == 0) {
    const bool pass = rest[0] == 'P';
    slot.LastVerdict = pass ? "PASS" : "FAIL";
    slot.LastNote = rest.size() > 6 ? std::string(rest.substr(6)) : std::string();
    slot.LastSerial.clear();
    ++(pass ? slot.Passes : slot.Fails);
    slot.State = SlotState::Remove;
    return;
  }
  if (rest.rfind("waiting up to ", 0) == 0) {
    slot.State = SlotState::Waiting;
    return;
  }
  // "47% write": the progress line of a job.
  std::size_t digits = 0;
  while (digits < rest.size() && digits < 3 && rest[digits] >= '0' && rest[digits] <= '9') ++digits;
  if (digits == 0 || digits >= rest.size() || rest[digits] != '%') return;
  slot.Percent = std::min(100, std::stoi(std::string(rest.substr(0, digits))));
  std::string_view phase = rest.substr(digits + 1);
  while (!phase.empty() && phase.front() == ' ') phase.remove_prefix(1);
  slot.Phase = std::string(phase);
  slot.State = SlotState::Burning;
}

SlotNext NextAfterExit(int code) {
  switch (code) {
    case ExitCodeNoDevice: return SlotNext::Restart;
    case ExitCodeOtherInstance: return SlotNext::RetryLater;
    case ExitCodeConfiguration:
    case ExitCodeUnreachable:
    case ExitCodeUsage: return SlotNext::Stop;
    default: return SlotNext::AfterRemoval;  // PASS, FAIL, PASS without its file, or a crash during a job
  }
}

std::vector<std::string> DevicesOnPort(std::string_view listOutput) {
  // A device row starts with its role mark and "VID "; those of other ports say so.
  std::vector<std::string> rows;
  std::size_t at = 0;
  while (at < listOutput.size()) {
    std::size_t end = listOutput.find('\n', at);
    if (end == std::string_view::npos) end = listOutput.size();
    const std::string_view row = listOutput.substr(at, end - at);
    if (row.size() > 6 && row.substr(2, 4) == "VID " && row.find("another port") == std::string_view::npos) {
      rows.emplace_back(row);
    }
    at = end + 1;
  }
  return rows;
}

std::string_view SlotStateName(SlotState state) {
  switch (state) {
    case SlotState::Starting: return "starting";
    case SlotState::Waiting: return "waiting for a device";
    case SlotState::Burning: return "burning";
    case SlotState::Remove: return "remove the device";
    case SlotState::Busy: return "port busy (another instance)";
    case SlotState::Stopped: return "stopped";
  }
  return "";
}

namespace {

std::string StateText(const SlotStatus& s) {
  if (s.State == SlotState::Burning) return s.Phase.empty() ? std::string("burning") : s.Phase;
  return std::string(SlotStateName(s.State));
}

std::string LastText(const SlotStatus& s) {
  if (s.LastVerdict.empty()) return "-";
  std::string text = s.LastVerdict;
  if (!s.LastSerial.empty()) text += " " + s.LastSerial;
  if (s.LastVerdict == "FAIL" && !s.LastNote.empty()) text += " " + s.LastNote;
  return text;
}

}  // namespace

std::string RenderSlots(const std::vector<SlotStatus>& slots, std::size_t width) {
  std::uint64_t passes = 0;
  std::uint64_t fails = 0;
  for (const auto& s : slots) {
    passes += s.Passes;
    fails += s.Fails;
  }
  const auto bound = [width](std::string row) {
    if (width > 0 && row.size() > width) row.resize(width);
    return row + "\n";
  };
  std::string out = bound("varnok-burn station: " + std::to_string(slots.size()) + " slots, since start " +
                          std::to_string(passes) + " passed, " + std::to_string(fails) + " failed");
  out += bound(Fit("PORT", 10) + Fit("STATE", 30) + Fit("PROGRESS", 10) + Fit("PASS", 7) + Fit("FAIL", 7) + "LAST");
  for (const auto& s : slots) {
    const std::string progress = s.State == SlotState::Burning ? std::to_string(s.Percent) + "%" : "";
    out += bound(Fit(vk::os::ToUtf8(s.Port), 10) + Fit(StateText(s), 30) + Fit(progress, 10) +
                 Fit(std::to_string(s.Passes), 7) + Fit(std::to_string(s.Fails), 7) + LastText(s));
  }
  return out;
}

std::string SlotLogLine(const SlotStatus& s) {
  std::string line = "slot " + vk::os::ToUtf8(s.Port) + ": " + StateText(s);
  if (s.State == SlotState::Burning) {
    line += ' ';
    line += std::to_string(s.Percent);
    line += '%';
  }
  line += " | passed " + std::to_string(s.Passes) + ", failed " + std::to_string(s.Fails) + " | last " + LastText(s);
  return line + "\n";
}

}  // namespace vk::station
