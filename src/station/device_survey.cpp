#include "station/device_survey.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>

#include "app/settings_store.h"
#include "platform/devapi/devapi.h"
#include "platform/os/os.h"
#include "platform/os/text.h"
#include "station/burn_tool_dlg.h"

namespace vk::station {

namespace {

constexpr GUID UsbDeviceClass = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
constexpr GUID WinUsbClass = {0x8FE6D4D7, 0x49DD, 0x41E7, {0x94, 0x86, 0x49, 0xAF, 0xC6, 0xBF, 0xE4, 0x70}};

std::wstring Upper(std::wstring text) {
  for (auto& c : text) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  return text;
}

// The four hex digits after `tag` ("VID_", "PID_"); false when the tag is missing.
bool HexAfter(const std::wstring& upper, const wchar_t* tag, std::uint16_t& out) {
  const std::size_t at = upper.find(tag);
  if (at == std::wstring::npos) return false;
  unsigned value = 0;
  int digits = 0;
  for (std::size_t i = at + std::wcslen(tag); i < upper.size() && digits < 4; ++i, ++digits) {
    const wchar_t c = upper[i];
    if (c >= L'0' && c <= L'9') value = value * 16 + static_cast<unsigned>(c - L'0');
    else if (c >= L'A' && c <= L'F') value = value * 16 + static_cast<unsigned>(c - L'A' + 10);
    else break;
  }
  if (digits == 0) return false;
  out = static_cast<std::uint16_t>(value);
  return true;
}

std::wstring InstanceIdOf(vk::platform::DeviceApi& api, HDEVINFO set, SP_DEVINFO_DATA& info) {
  DWORD needed = 0;
  api.SetupDiGetDeviceInstanceIdW(set, &info, nullptr, 0, &needed);
  if (needed == 0) return L"";
  std::wstring id(needed, L'\0');
  if (!api.SetupDiGetDeviceInstanceIdW(set, &info, id.data(), needed, nullptr)) return L"";
  id.resize(wcsnlen(id.c_str(), needed));
  return id;
}

// The first string of the hardware-ID list.
std::wstring HardwareIdOf(vk::platform::DeviceApi& api, HDEVINFO set, SP_DEVINFO_DATA& info) {
  DWORD type = 0;
  DWORD size = 0;
  api.SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_HARDWAREID, &type, nullptr, 0, &size);
  if (size < sizeof(wchar_t)) return L"";
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  if (!api.SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_HARDWAREID, &type,
                                             reinterpret_cast<BYTE*>(buffer.data()), size, nullptr)) {
    return L"";
  }
  return std::wstring(buffer.c_str());
}

// The port path of the node's first location path, or empty.
std::wstring PortOf(vk::platform::DeviceApi& api, HDEVINFO set, SP_DEVINFO_DATA& info) {
  constexpr DWORD LocationPathsProperty = 0x23;  // SPDRP_LOCATION_PATHS
  DWORD type = 0;
  DWORD size = 0;
  api.SetupDiGetDeviceRegistryPropertyW(set, &info, LocationPathsProperty, &type, nullptr, 0, &size);
  if (size < sizeof(wchar_t) || size > 4096) return L"";
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  if (!api.SetupDiGetDeviceRegistryPropertyW(set, &info, LocationPathsProperty, &type,
                                             reinterpret_cast<BYTE*>(buffer.data()), size, nullptr)) {
    return L"";
  }
  return vk::platform::PortPathFromLocationPath(std::wstring(buffer.c_str()));
}

std::wstring InterfacePathOf(vk::platform::DeviceApi& api, HDEVINFO set, SP_DEVICE_INTERFACE_DATA& data,
                             SP_DEVINFO_DATA& info) {
  DWORD required = 0;
  api.SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr);
  if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) return L"";
  auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(std::calloc(1, required));
  if (!detail) return L"";
  detail->cbSize = static_cast<DWORD>(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
  std::wstring path;
  if (api.SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, &info)) {
    const std::size_t maxChars = (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
    path.assign(detail->DevicePath, wcsnlen(detail->DevicePath, maxChars));
  }
  std::free(detail);
  return path;
}

// As the station looks for a pair: an ID of 0 takes any value.
bool PairMatches(std::uint16_t wantVid, std::uint16_t wantPid, std::uint16_t vid, std::uint16_t pid) {
  if (wantVid == RomCodeVid && wantPid == RomCodePid) return false;
  return (wantVid == 0 || wantVid == vid) && (wantPid == 0 || wantPid == pid);
}

bool Matches(const ConfiguredDevices& c, std::uint16_t vid, std::uint16_t pid) {
  if (vid == RomCodeVid && pid == RomCodePid) return false;
  if (PairMatches(c.Vid, c.Pid, vid, pid)) return true;
  for (const auto& e : c.List) {
    if (PairMatches(e.Vid, e.Pid, vid, pid)) return true;
  }
  return false;
}

void Survey(const GUID& cls, const wchar_t* className, const ConfiguredDevices& configured,
            std::vector<SeenDevice>& seen) {
  auto& api = vk::platform::Api();
  HDEVINFO set = api.SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == nullptr || set == reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE)) return;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!api.SetupDiEnumDeviceInterfaces(set, nullptr, &cls, index, &data)) break;
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    const std::wstring path = InterfacePathOf(api, set, data, info);
    const std::wstring instance = InstanceIdOf(api, set, info);
    const std::wstring hardware = Upper(HardwareIdOf(api, set, info));

    SeenDevice d;
    d.InstanceId = instance.empty() ? path : instance;
    d.Port = PortOf(api, set, info);
    const std::wstring ids = hardware.empty() ? Upper(path) : hardware;
    HexAfter(ids, L"VID_", d.Vid);
    HexAfter(ids, L"PID_", d.Pid);
    const std::size_t rev = hardware.find(L"REV_");
    if (rev != std::wstring::npos) d.Revision = hardware.substr(rev + 4, 4);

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
    d.Role = d.Vid == RomCodeVid && d.Pid == RomCodePid ? SeenRole::RomCode
             : Matches(configured, d.Vid, d.Pid)        ? SeenRole::Configured
                                                         : SeenRole::Other;
    seen.push_back(std::move(d));
  }
  api.SetupDiDestroyDeviceInfoList(set);
}


}  // namespace

ConfiguredDevices ReadConfiguredDevices(const std::wstring& iniPath) {
  const vk::app::SettingsStore store(iniPath);
  auto text = [&](const std::wstring& key) { return store.Text(key); };
  ConfiguredDevices c;
  c.Vid = static_cast<std::uint16_t>(vk::app::ParseHexField(text(L"VendorId")) & 0xFFFF);
  c.Pid = static_cast<std::uint16_t>(vk::app::ParseHexField(text(L"DeviceId")) & 0xFFFF);
  const int quantity = store.Int(L"Quantity", 0);
  for (int n = 1; n <= quantity && n <= 1000; ++n) {
    vk::app::DeviceEntry e;
    e.Vid = static_cast<std::uint16_t>(vk::app::ParseHexField(text(L"VendorId*" + std::to_wstring(n))) & 0xFFFF);
    e.Pid = static_cast<std::uint16_t>(vk::app::ParseHexField(text(L"DeviceId*" + std::to_wstring(n))) & 0xFFFF);
    if (e.Vid == 0 && e.Pid == 0) e = {vk::app::UnsetEntryVid, vk::app::UnsetEntryPid};
    c.List.push_back(e);
  }
  return c;
}

std::vector<SeenDevice> SurveyDevices(const ConfiguredDevices& configured) {
  std::vector<SeenDevice> seen;
  Survey(UsbDeviceClass, L"USB", configured, seen);
  Survey(WinUsbClass, L"WinUSB", configured, seen);
  return seen;
}

std::string DescribeConfigured(const ConfiguredDevices& configured) {
  std::string text = "VID " + vk::os::ToUtf8(vk::os::Hex4(configured.Vid)) + " PID " + vk::os::ToUtf8(vk::os::Hex4(configured.Pid));
  for (std::size_t i = 0; i < configured.List.size(); ++i) {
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
    }
    out += "  [" + vk::os::ToUtf8(d.Classes) + "]";
    if (!d.Port.empty()) out += "  port " + vk::os::ToUtf8(d.Port);
    out += "\n";
  }
  return out;
}

std::string FormatDeviceList(const std::vector<SeenDevice>& devices, const ConfiguredDevices& configured) {
  return "configured: " + DescribeConfigured(configured) + "\n" + FormatDeviceRows(devices);
}

}  // namespace vk::station
