// What is plugged in: the one walk over the present interfaces of the two
// classes the tool follows, the port binding every search honours, and the
// system calls around it (re-enumeration, device-change notifications).
#include <cstddef>
#include <cstdlib>
#include <cwchar>
#include <cstring>
#include <cwctype>
#include <mutex>

#include "devlib/devlib_internal.h"
#include "platform/devapi/devapi.h"

namespace vk::devlib {

using vk::platform::Api;

namespace {

std::mutex g_portLock;
std::wstring g_port;

HDEVINFO InvalidSet() { return reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE); }

int HexDigit(wchar_t c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

bool StartsWithNoCase(std::wstring_view text, std::size_t at, const wchar_t* tag) {
  for (std::size_t i = 0; tag[i] != 0; ++i) {
    if (at + i >= text.size()) return false;
    if (std::towupper(static_cast<wint_t>(text[at + i])) != static_cast<wint_t>(tag[i])) return false;
  }
  return true;
}

// The four characters after the first `tag` (upper case) as leading hex
// digits; false when the tag or its four characters are missing.
bool ReadIdField(std::wstring_view text, const wchar_t* tag, std::uint16_t* out) {
  for (std::size_t at = 0; at + 8 <= text.size(); ++at) {
    if (!StartsWithNoCase(text, at, tag)) continue;
    unsigned value = 0;
    for (std::size_t i = at + 4; i < at + 8; ++i) {
      const int d = HexDigit(text[i]);
      if (d < 0) break;
      value = value * 16 + static_cast<unsigned>(d);
    }
    if (out) *out = static_cast<std::uint16_t>(value);
    return true;
  }
  return false;
}

std::wstring InstanceIdOf(vk::platform::DeviceApi& api, HDEVINFO set, SP_DEVINFO_DATA& info) {
  DWORD needed = 0;
  api.SetupDiGetDeviceInstanceIdW(set, &info, nullptr, 0, &needed);
  if (needed == 0 || needed > 4096) return L"";
  std::wstring id(needed, L'\0');
  if (!api.SetupDiGetDeviceInstanceIdW(set, &info, id.data(), needed, nullptr)) return L"";
  id.resize(wcsnlen(id.c_str(), needed));
  return id;
}

// The first string of a multi-string property, or empty.
std::wstring FirstStringOf(vk::platform::DeviceApi& api, HDEVINFO set, SP_DEVINFO_DATA& info, DWORD property) {
  DWORD type = 0;
  DWORD size = 0;
  api.SetupDiGetDeviceRegistryPropertyW(set, &info, property, &type, nullptr, 0, &size);
  if (size < sizeof(wchar_t) || size > 4096) return L"";
  std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
  if (!api.SetupDiGetDeviceRegistryPropertyW(set, &info, property, &type, reinterpret_cast<BYTE*>(buffer.data()),
                                             size, nullptr)) {
    return L"";
  }
  return std::wstring(buffer.c_str());
}

}  // namespace

std::wstring LocationPathOf(HDEVINFO set, SP_DEVINFO_DATA& info) {
  return FirstStringOf(Api(), set, info, LocationPathsProperty);
}

bool rmOnBoundPort(const std::wstring& port) { return OnBoundPort(port); }

bool OnBoundPort(const std::wstring& port) {
  std::lock_guard lock(g_portLock);
  // A hub plugged into the slot's port keeps its devices in the slot.
  return g_port.empty() || port == g_port ||
         (port.size() > g_port.size() && port.compare(0, g_port.size(), g_port) == 0 && port[g_port.size()] == L'.');
}

bool rmParseVidPid(std::wstring_view text, std::uint16_t* vid, std::uint16_t* pid) {
  const bool v = ReadIdField(text, L"VID_", vid);
  const bool p = ReadIdField(text, L"PID_", pid);
  return v || p;
}

std::vector<PluggedInterface> ListInterfaces(const GUID& interfaceClass) {
  std::vector<PluggedInterface> found;
  auto& api = Api();
  HDEVINFO set = api.SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == InvalidSet() || set == nullptr) return found;
  const bool winUsb = std::memcmp(&interfaceClass, &WinUsbInterfaceClass, sizeof(GUID)) == 0;
  for (DWORD index = 0;; ++index) {
    SP_DEVICE_INTERFACE_DATA data{};
    data.cbSize = sizeof data;
    if (!api.SetupDiEnumDeviceInterfaces(set, nullptr, &interfaceClass, index, &data)) break;

    DWORD required = 0;
    if (api.SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr)) break;
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)) break;
    auto* detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(std::calloc(1, required));
    if (!detail) continue;
    detail->cbSize = InterfaceDetailSizeField();
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!api.SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, &info)) {
      std::free(detail);
      break;
    }
    PluggedInterface d;
    // The path ends at its terminator or at the end of what was returned.
    const std::size_t maxChars = (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
    d.Path.assign(detail->DevicePath, wcsnlen(detail->DevicePath, maxChars));
    std::free(detail);

    d.WinUsbClass = winUsb;
    d.InstanceId = InstanceIdOf(api, set, info);
    const std::wstring hardware = FirstStringOf(api, set, info, SPDRP_HARDWAREID);
    if (!rmParseVidPid(d.Path, &d.Vid, &d.Pid)) rmParseVidPid(hardware, &d.Vid, &d.Pid);
    for (std::size_t at = 0; at + 4 <= hardware.size(); ++at) {
      if (StartsWithNoCase(hardware, at, L"REV_")) {
        d.Revision = hardware.substr(at + 4, 4);
        break;
      }
    }
    d.Mode = d.Vid == RomCodeVid && d.Pid == RomCodePid ? DeviceMode::RomCode : DeviceMode::Normal;
    d.LocationPath = FirstStringOf(api, set, info, LocationPathsProperty);
    d.Port = vk::platform::PortPathFromLocationPath(d.LocationPath);
    found.push_back(std::move(d));
  }
  api.SetupDiDestroyDeviceInfoList(set);
  return found;
}

std::vector<PluggedInterface> rmListDevices(bool allPorts) {
  std::vector<PluggedInterface> all;
  {
    ExclusiveStateLock lock;
    all = ListInterfaces(UsbDeviceInterfaceClass);
    for (auto& d : ListInterfaces(WinUsbInterfaceClass)) all.push_back(std::move(d));
  }
  if (allPorts) return all;
  std::vector<PluggedInterface> seen;
  for (auto& d : all) {
    if (OnBoundPort(d.Port)) seen.push_back(std::move(d));
  }
  return seen;
}

bool rmIsPortPath(std::wstring_view port) {
  // bus "-" port ("." port)*, every number 1 to 5 digits
  std::size_t i = 0;
  auto number = [&]() {
    const std::size_t start = i;
    while (i < port.size() && port[i] >= L'0' && port[i] <= L'9') ++i;
    return i > start && i - start <= 5;
  };
  if (!number() || i >= port.size() || port[i++] != L'-' || !number()) return false;
  while (i < port.size()) {
    if (port[i++] != L'.' || !number()) return false;
  }
  return true;
}

void rmSetPort(const std::wstring& port) {
  std::lock_guard lock(g_portLock);
  g_port = port;
}

std::wstring rmBoundPort() {
  std::lock_guard lock(g_portLock);
  return g_port;
}

void rmRescanDevices() {
  auto& api = Api();
  DEVINST root = 0;
  if (api.CM_Locate_DevNodeW(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL) == CR_SUCCESS) api.CM_Reenumerate_DevNode(root, 0);
}

std::vector<void*> rmRegisterDeviceChanges(HWND window) {
  std::vector<void*> handles;
  for (const GUID& cls : {UsbDeviceInterfaceClass, WinUsbInterfaceClass}) {
    DEV_BROADCAST_DEVICEINTERFACE_W filter{};
    filter.dbcc_size = sizeof filter;
    filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    filter.dbcc_classguid = cls;
    HDEVNOTIFY h = Api().RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(window), &filter,
                                                     DEVICE_NOTIFY_WINDOW_HANDLE);
    if (h) handles.push_back(h);
  }
  return handles;
}

void rmUnregisterDeviceChanges(std::vector<void*>& handles) {
  for (void* h : handles) Api().UnregisterDeviceNotification(h);
  handles.clear();
}

std::wstring rmConnectedDevicePath() {
  SharedStateLock lock;
  if (DriverTransport) return DriverDevicePath;
  if (WinUsbTransport) return WinUsbDevice.InterfacePath;
  return L"";
}

}  // namespace vk::devlib
