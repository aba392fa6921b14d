#include "station/device_survey.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "devlib/rmlib.h"
#include "platform/os/os.h"
#include "platform/os/text.h"
#include "station/burn_tool_dlg.h"

namespace vk::station {

namespace {

std::wstring Upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return text;
}

// As the station looks for a pair: an ID of 0 takes any value.
bool PairMatches(std::uint16_t wantVid, std::uint16_t wantPid, std::uint16_t vid, std::uint16_t pid) {
  // A configured ROM-code pair is no match here, since that mode has a role of its own.
  if (wantVid == RomCodeVid && wantPid == RomCodePid) return false;
  return (wantVid == 0 || wantVid == vid) && (wantPid == 0 || wantPid == pid);
}

bool Matches(const ConfiguredDevices& c, std::uint16_t vid, std::uint16_t pid) {
  // Needed because of the wildcards: a configured pair of 0 and 0 would otherwise claim a device
  // in ROM-code mode as well.
  if (vid == RomCodeVid && pid == RomCodePid) return false;
  if (PairMatches(c.Vid, c.Pid, vid, pid)) return true;
  for (const auto& e : c.List) {
    if (PairMatches(e.Vid, e.Pid, vid, pid)) return true;
  }
  return false;
}

}  // namespace

// Reads the pairs straight from the INI file. A missing key reads as empty text, and IDs are cut
// to their low 16 bits, so a parsed 0x12345 becomes 0x2345.
ConfiguredDevices ReadConfiguredDevices(const std::wstring& iniPath) {
  const std::wstring section(vk::app::SectionName);
  auto text = [&](const std::wstring& key) {
    std::wstring value;
    vk::os::GetProfileString(section, key, L"", value, iniPath);
    return value;
  };
  ConfiguredDevices c;
  c.Vid = static_cast<std::uint16_t>(vk::app::ParseHexField(text(L"VendorId")) & 0xFFFF);
  c.Pid = static_cast<std::uint16_t>(vk::app::ParseHexField(text(L"DeviceId")) & 0xFFFF);
  const int quantity = static_cast<int>(vk::os::GetProfileInt(section, L"Quantity", 0, iniPath));
  // Keys are numbered from 1, as in "VendorId*1". A quantity of zero or less gives an empty list,
  // and the cap of 1000 keeps a mistyped number from causing endless reads.
  for (int n = 1; n <= quantity && n <= 1000; ++n) {
    vk::app::DeviceEntry e;
    e.Vid = static_cast<std::uint16_t>(vk::app::ParseHexField(text(L"VendorId*" + std::to_wstring(n))) & 0xFFFF);
    e.Pid = static_cast<std::uint16_t>(vk::app::ParseHexField(text(L"DeviceId*" + std::to_wstring(n))) & 0xFFFF);
    // Two zeros would be a wildcard for every device, so an entry with neither ID is replaced by
    // the unset pair. A single zero stays and works as a wildcard for that ID alone.
    if (e.Vid == 0 && e.Pid == 0) e = {vk::app::UnsetEntryVid, vk::app::UnsetEntryPid};
    c.List.push_back(e);
  }
  return c;
}

std::vector<SeenDevice> SurveyDevices(const ConfiguredDevices& configured) {
  std::vector<SeenDevice> seen;
  for (const vk::devlib::PluggedInterface& i : vk::devlib::rmListDevices(true)) {
    const wchar_t* className = i.WinUsbClass ? L"WinUSB" : L"USB";
    SeenDevice d;
    d.InstanceId = i.InstanceId.empty() ? i.Path : i.InstanceId;
    d.Port = i.Port;
    d.Vid = i.Vid;
    d.Pid = i.Pid;
    d.Revision = Upper(i.Revision);

    bool merged = false;
    for (auto& s : seen) {
      if (!d.InstanceId.empty() && Upper(s.InstanceId) == Upper(d.InstanceId)) {
        if (s.Classes.find(className) == std::wstring::npos) s.Classes += std::wstring(L", ") + className;
        if (s.Revision.empty()) s.Revision = d.Revision;
        merged = true;
        break;
      }
    }
    if (merged) continue;
    d.Classes = className;
    d.Role = !vk::devlib::rmOnBoundPort(d.Port)               ? SeenRole::OtherPort
             : i.Mode == vk::devlib::DeviceMode::RomCode      ? SeenRole::RomCode
             : Matches(configured, d.Vid, d.Pid)              ? SeenRole::Configured
                                                              : SeenRole::Other;
    seen.push_back(std::move(d));
  }
  return seen;
}

std::string DescribeConfigured(const ConfiguredDevices& configured) {
  std::string text = "VID " + vk::os::ToUtf8(vk::os::Hex4(configured.Vid)) + " PID " + vk::os::ToUtf8(vk::os::Hex4(configured.Pid));
  for (std::size_t i = 0; i < configured.List.size(); ++i) {
    // Numbered from 1 so that an entry carries the same number as its INI keys.
    text += ", entry " + std::to_string(i + 1) + " VID " + vk::os::ToUtf8(vk::os::Hex4(configured.List[i].Vid)) + " PID " +
            vk::os::ToUtf8(vk::os::Hex4(configured.List[i].Pid));
  }
  return text;
}

std::string FormatDeviceRows(const std::vector<SeenDevice>& devices) {
  if (devices.empty()) return "no device present\n";
  std::string out;
  for (const auto& d : devices) {
    out += d.Role == SeenRole::Configured ? "* " : "  ";
    out += "VID " + vk::os::ToUtf8(vk::os::Hex4(d.Vid)) + "  PID " + vk::os::ToUtf8(vk::os::Hex4(d.Pid)) + "  REV " +
           (d.Revision.empty() ? std::string("----") : vk::os::ToUtf8(d.Revision)) + "  ";
    switch (d.Role) {
      case SeenRole::Configured: out += "normal mode    the configured device"; break;
      case SeenRole::RomCode: out += "ROM-code mode  taken up for a burn"; break;
      case SeenRole::Other: out += "normal mode    not configured (ignored)"; break;
      case SeenRole::OtherPort: out += "another port   another slot's (ignored)"; break;
    }
    out += "  [" + vk::os::ToUtf8(d.Classes) + "]";
    if (!d.Port.empty()) out += "  port " + vk::os::ToUtf8(d.Port);
    out += "\n";
  }
  return out;
}

std::string FormatDeviceList(const std::vector<SeenDevice>& devices, const ConfiguredDevices& configured) {
  const std::wstring port = vk::devlib::rmBoundPort();
  return "configured: " + DescribeConfigured(configured) + "\n" +
         (port.empty() ? std::string() : "port: " + vk::os::ToUtf8(port) + " (this tool burns only there)\n") +
         FormatDeviceRows(devices);
}

}  // namespace vk::station
