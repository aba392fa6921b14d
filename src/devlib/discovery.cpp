// Looking for devices by vendor and product ID: interface paths, presence and
// the firmware revision in the hardware ID.
#include <cstddef>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <mutex>
#include <new>

#include "devlib/devlib_internal.h"
#include "platform/devapi/devapi.h"

namespace vk::devlib {

using vk::platform::Api;

namespace {

HDEVINFO InvalidSet() { return reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE); }

}  // namespace

DWORD InterfaceDetailSizeField() { return static_cast<DWORD>(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)); }

int ParseVidPid(const WCHAR* path, std::uint16_t* vid, std::uint16_t* pid) {
  if (!path) return 1;
  std::size_t len = std::wcslen(path);
  // The working buffer holds 260 characters with the terminator.
  if (len >= InterfacePathChars) return 1;
  rmParseVidPid(std::wstring_view(path, len), vid, pid);
  return 1;
}

int FindDevicePath(const GUID& interfaceClass, std::uint16_t vid, std::uint16_t pid) {
  int result = 0;
  for (const PluggedInterface& d : ListInterfaces(interfaceClass)) {
    if (!OnBoundPort(d.Port)) continue;
    // A field missing from the path leaves 0, which no non-zero ID equals.
    std::uint16_t foundVid = 0;
    std::uint16_t foundPid = 0;
    ParseVidPid(d.Path.c_str(), &foundVid, &foundPid);
    bool match = (vid == 0 || foundVid == vid) && (pid == 0 || foundPid == pid);
    if (match && d.Path.size() < DevicePathChars) {
      std::wmemcpy(DriverDevicePath, d.Path.c_str(), d.Path.size() + 1);
      // \\?\ becomes \??\, the object-manager form the driver opens.
      if (d.Path.size() > 1) DriverDevicePath[1] = L'?';
      result = 1;
    }
  }
  return result;
}

int rmIsDevicePresent(int selector, std::uint16_t vid, std::uint16_t pid) {
  const GUID* cls = selector == PresentGenericClass ? &UsbDeviceInterfaceClass
                    : selector == PresentWinUsbClass ? &WinUsbInterfaceClass
                                                     : nullptr;
  if (!cls) return 0;
  ExclusiveStateLock lock;
  // A presence check keeps the connected device's path: the ledger and the
  // production log name the device from it, and another present device that
  // matches would otherwise take its place there.
  if (!DriverTransport) return FindDevicePath(*cls, vid, pid);
  WCHAR kept[DevicePathChars];
  std::wmemcpy(kept, DriverDevicePath, DevicePathChars);
  const int found = FindDevicePath(*cls, vid, pid);
  std::wmemcpy(DriverDevicePath, kept, DevicePathChars);
  return found;
}

int rmGetDeviceRevision(std::uint16_t vid, std::uint16_t pid, wchar_t* out, int selector) {
  constexpr std::size_t PatternChars = 260;
  WCHAR pattern[PatternChars] = {};
  std::swprintf(pattern, PatternChars, L"USB\\VID_%04X&PID_%04X", static_cast<unsigned>(vid),
                static_cast<unsigned>(pid));
  if (!out) return 0;
  auto& api = Api();
  const GUID& cls = selector == RevisionGenericClass ? UsbDeviceInterfaceClass : AudioInterfaceClass;
  HDEVINFO set = api.SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == InvalidSet() || set == nullptr) return 0;

  int result = 0;
  for (DWORD index = 0;; ++index) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!api.SetupDiEnumDeviceInfo(set, index, &info)) break;

    DWORD needed = 0;
    BOOL ok = api.SetupDiGetDeviceInstanceIdW(set, &info, nullptr, 0, &needed);
    if (ok || api.GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
      result = ok;
      break;
    }
    auto* id = new (std::nothrow) WCHAR[needed]();
    if (!id) {
      result = 0;
      break;
    }
    if (!api.SetupDiGetDeviceInstanceIdW(set, &info, id, needed, nullptr)) {
      delete[] id;
      result = 0;
      break;
    }
    result = 1;
    std::wstring instance(id, wcsnlen(id, needed));
    delete[] id;
    if (instance.find(pattern) == std::wstring::npos) continue;
    if (!OnBoundPort(vk::platform::PortPathFromLocationPath(LocationPathOf(set, info)))) continue;

    // The hardware-ID list is read into the pattern's buffer: first with half
    // of it to learn the size, then with the size needed, if it fits.
    for (auto& c : pattern) c = 0;
    auto* bytes = reinterpret_cast<BYTE*>(pattern);
    DWORD type = 0;
    DWORD size = 0;
    api.SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_HARDWAREID, &type, bytes, sizeof pattern / 2, &size);
    if (size == 0) break;  // nothing to read: the result stays as it was
    if (size > sizeof pattern) {
      result = 0;
      break;
    }
    for (auto& c : pattern) c = 0;
    if (!api.SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_HARDWAREID, &type, bytes, size, nullptr)) {
      result = 0;
      break;
    }
    pattern[PatternChars - 1] = 0;
    const WCHAR* rev = std::wcsstr(pattern, L"REV_");
    if (!rev) {
      result = 0;  // no revision in the hardware ID: nothing to report
      break;
    }
    rev += 4;
    for (int i = 0; i < 4 && rev[i] != 0; ++i) out[i] = rev[i];
    break;
  }
  api.SetupDiDestroyDeviceInfoList(set);
  return result;
}

}  // namespace vk::devlib
