#include "usblink/usb_view.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "wire/win_codes.h"

namespace vk::usblink {

namespace {

constexpr std::uint16_t kRomCodeVid = 0x7A3E;
constexpr std::uint16_t kRomCodePid = 0x0069;
constexpr std::uint8_t kHubClass = 9;
constexpr std::uint8_t kAudioClass = 1;

std::string Hex(unsigned value, int digits) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*X", digits, value);
  return text;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string PathOf(const std::string& instanceId, const std::string& guid, const std::string& ref = "") {
  std::string p = instanceId;
  std::replace(p.begin(), p.end(), '\\', '#');
  return "\\\\?\\" + Lower(p) + "#" + Lower(guid) + ref;
}

// Windows names a device without a serial number after its place on the
// bus, so the same port gives the same instance ID again after a re-plug.
std::uint32_t PlaceHash(const UsbDeviceInfo& d) {
  std::uint32_t h = 2166136261u;
  auto mix = [&h](std::uint8_t b) { h = (h ^ b) * 16777619u; };
  mix(d.bus);
  for (auto p : d.ports) mix(p);
  return h;
}

}  // namespace

std::string PortPathOf(const UsbDeviceInfo& device) {
  std::string s = std::to_string(device.bus) + "-";
  for (std::size_t i = 0; i < device.ports.size(); ++i) {
    if (i) s += ".";
    s += std::to_string(device.ports[i]);
  }
  return s;
}

bool SameText(const std::string& a, const std::string& b) { return Lower(a) == Lower(b); }

UsbView BuildUsbView(std::vector<UsbDeviceInfo> devices) {
  UsbView v;
  v.devices = std::move(devices);
  for (std::size_t k = 0; k < v.devices.size(); ++k) {
    const UsbDeviceInfo& d = v.devices[k];
    if (d.deviceClass == kHubClass || d.ports.empty()) continue;
    const std::string base = "USB\\VID_" + Hex(d.vid, 4) + "&PID_" + Hex(d.pid, 4);
    const std::string rev = "&REV_" + Hex(d.bcdDevice, 4);
    const std::string place = Hex(PlaceHash(d), 8);
    const std::string parentInstance = base + "\\5&" + place + "&0&" + std::to_string(d.ports.back());
    std::string location = "PCIROOT(0)#PCI(0000)#USBROOT(" + std::to_string(d.bus > 0 ? d.bus - 1 : 0) + ")";
    for (auto p : d.ports) location += "#USB(" + std::to_string(p) + ")";

    UsbNode parent;
    parent.instanceId = parentInstance;
    parent.hardwareIds = {base + rev, base};
    parent.compatibleIds = {"USB\\DevClass_" + Hex(d.deviceClass, 2) + "&SubClass_00&Prot_00", "USB\\COMPOSITE"};
    parent.description = "USB Composite Device";
    parent.service = "usbccgp";
    parent.locationPath = location;
    parent.device = k;
    v.nodes.push_back(parent);

    const std::string childPrefix = "6&" + place + "&0&";
    if (d.vid == kRomCodeVid && d.pid == kRomCodePid) {
      UsbNode rom;
      rom.instanceId = base + "&MI_01\\" + childPrefix + "0001";
      rom.hardwareIds = {base + rev + "&MI_01", base + "&MI_01"};
      rom.compatibleIds = {"USB\\Class_FF&SubClass_00&Prot_00", "USB\\Class_FF"};
      rom.description = d.accessible ? "ROM Code Device" : "ROM Code Device (WinUSB)";
      rom.service = d.accessible ? "usbfs" : "WinUSB";
      rom.locationPath = location + "#USBMI(1)";
      rom.device = k;
      v.nodes.push_back(rom);
      const char* guid = d.accessible ? wire::kUsbDeviceClassGuid : wire::kWinUsbClassGuid;
      v.interfaces.push_back({guid, PathOf(rom.instanceId, guid), rom.instanceId, k});
      continue;
    }
    v.interfaces.push_back({wire::kUsbDeviceClassGuid, PathOf(parentInstance, wire::kUsbDeviceClassGuid),
                            parentInstance, k});
    for (const auto& i : d.interfaces) {
      if (i.interfaceClass != kAudioClass) continue;
      const std::string mi = "&MI_" + Hex(i.number, 2);
      UsbNode audio;
      audio.instanceId = base + mi + "\\" + childPrefix + Hex(i.number, 4);
      audio.hardwareIds = {base + rev + mi, base + mi};
      audio.compatibleIds = {"USB\\Class_01&SubClass_01&Prot_00", "USB\\Class_01"};
      audio.description = "USB Audio Device";
      audio.service = "usbaudio";
      audio.locationPath = location + "#USBMI(" + std::to_string(i.number) + ")";
      audio.device = k;
      v.nodes.push_back(audio);
      v.interfaces.push_back(
          {wire::kAudioClassGuid, PathOf(audio.instanceId, wire::kAudioClassGuid, "\\global"), audio.instanceId, k});
      break;  // one audio node, as the device has one audio function
    }
  }
  return v;
}

}  // namespace vk::usblink
