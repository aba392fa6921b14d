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

int HexDigit(WCHAR c) {
  if (c >= L'0' && c <= L'9') return c - L'0';
  if (c >= L'A' && c <= L'F') return c - L'A' + 10;
  if (c >= L'a' && c <= L'f') return c - L'a' + 10;
  return -1;
}

// Reads the 4 characters after a "VID_"/"PID_" tag as a hexadecimal number
// (leading hex digits only, as the C library reads them).
bool ReadIdField(const std::wstring& upper, const wchar_t* tag, std::uint16_t* out) {
  std::size_t at = upper.find(tag);
  if (at == std::wstring::npos || upper.size() - at < 8) return false;
  unsigned value = 0;
  for (std::size_t i = at + 4; i < at + 8; ++i) {
    int d = HexDigit(upper[i]);
    if (d < 0) break;
    value = value * 16 + static_cast<unsigned>(d);
  }
  if (out) *out = static_cast<std::uint16_t>(value);
  return true;
}

}  // namespace

DWORD InterfaceDetailSizeField() { return static_cast<DWORD>(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W)); }

int ParseVidPid(const WCHAR* path, std::uint16_t* vid, std::uint16_t* pid) {
  if (!path) return 1;
  std::size_t len = std::wcslen(path);
  // The working buffer holds 260 characters with the terminator.
  if (len >= InterfacePathChars) return 1;
  std::wstring upper(path, len);
  for (auto& c : upper) c = static_cast<wchar_t>(std::towupper(static_cast<wint_t>(c)));
  ReadIdField(upper, L"VID_", vid);
  ReadIdField(upper, L"PID_", pid);
  return 1;
}

int FindDevicePath(const GUID& interfaceClass, std::uint16_t vid, std::uint16_t pid) {
  auto& api = Api();
  HDEVINFO set = api.SetupDiGetClassDevsW(&interfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == InvalidSet() || set == nullptr) return 0;

  int result = 0;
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
    // The path ends at its terminator or at the end of what was returned.
    std::size_t maxChars = (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
    std::wstring path(detail->DevicePath, wcsnlen(detail->DevicePath, maxChars));
    std::free(detail);

    // A field missing from the path leaves 0, which no non-zero ID equals.
    std::uint16_t foundVid = 0;
    std::uint16_t foundPid = 0;
    ParseVidPid(path.c_str(), &foundVid, &foundPid);
    bool match = (vid == 0 || foundVid == vid) && (pid == 0 || foundPid == pid);
    if (match && path.size() < DevicePathChars) {
      std::wmemcpy(DriverDevicePath, path.c_str(), path.size() + 1);
      // \\?\ becomes \??\, the object-manager form the driver opens.
      if (path.size() > 1) DriverDevicePath[1] = L'?';
      result = 1;
    }
  }
  api.SetupDiDestroyDeviceInfoList(set);
  return result;
}

int rmIsDevicePresent(int selector, std::uint16_t vid, std::uint16_t pid) {
  const GUID* cls = selector == PresentGenericClass ? &UsbDeviceInterfaceClass
                    : selector == PresentWinUsbClass ? &WinUsbInterfaceClass
                                                     : nullptr;
  if (!cls) return 0;
  ExclusiveStateLock lock;
  return FindDevicePath(*cls, vid, pid);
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
