// Opening and closing the ROM-code device through WinUSB.
#include <cstddef>
#include <cstdlib>
#include <cwchar>

#include "devlib/devlib_internal.h"
#include "platform/devapi/devapi.h"

namespace vk::devlib {

using vk::platform::Api;

namespace {

// Bounded copy: cut and terminated when it does not fit.
HRESULT CopyPath(const WCHAR* path, std::size_t len, WCHAR* buffer, DWORD bufferBytes) {
  std::size_t capacity = bufferBytes / sizeof(WCHAR);
  if (capacity == 0 || !buffer) return E_INVALIDARG;
  if (len < capacity) {
    std::wmemcpy(buffer, path, len);
    buffer[len] = 0;
    return S_OK;
  }
  std::wmemcpy(buffer, path, capacity - 1);
  buffer[capacity - 1] = 0;
  return STRSAFE_E_INSUFFICIENT_BUFFER;
}

// With a port bound, the first WinUSB interface on it: a device on another
// port is another slot's.
HRESULT RetrieveDevicePathOnPort(WCHAR* buffer, DWORD bufferBytes, BOOL* notFound) {
  for (const PluggedInterface& d : ListInterfaces(WinUsbInterfaceClass)) {
    if (OnBoundPort(d.Port)) return CopyPath(d.Path.c_str(), d.Path.size(), buffer, bufferBytes);
  }
  Debug(L"[Pelu] RetrieveDevicePath no WinUSB interface on the bound port\n");
  if (notFound) *notFound = TRUE;
  Api().SetLastError(ERROR_NO_MORE_ITEMS);
  return HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS);
}

}  // namespace

HRESULT RetrieveDevicePath(WCHAR* buffer, DWORD bufferBytes, BOOL* notFound) {
  auto& api = Api();
  if (notFound) *notFound = FALSE;
  if (!rmBoundPort().empty()) return RetrieveDevicePathOnPort(buffer, bufferBytes, notFound);
  HDEVINFO set = api.SetupDiGetClassDevsW(&WinUsbInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  if (set == reinterpret_cast<HDEVINFO>(INVALID_HANDLE_VALUE) || set == nullptr) {
    DWORD e = api.GetLastError();
    Debug(Format(L"[Pelu] RetrieveDevicePath SetupDiGetClassDevs GetLastError:0x%x\n", e));
    return HRESULT_FROM_WIN32(e);
  }

  HRESULT hr = S_OK;
  SP_DEVICE_INTERFACE_DETAIL_DATA_W* detail = nullptr;
  // Only the first interface of the class: its IDs are checked by the probe.
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  DWORD required = 0;
  if (!api.SetupDiEnumDeviceInterfaces(set, nullptr, &WinUsbInterfaceClass, 0, &data)) {
    DWORD e = api.GetLastError();
    Debug(Format(L"[Pelu] RetrieveDevicePath SetupDiEnumDeviceInterfaces GetLastError:0x%x\n", e));
    if (e == ERROR_NO_MORE_ITEMS && notFound) *notFound = TRUE;
    hr = HRESULT_FROM_WIN32(e);
  } else if (!api.SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr) &&
             api.GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
    DWORD e = api.GetLastError();
    Debug(Format(L"[Pelu] RetrieveDevicePath SetupDiGetDeviceInterfaceDetail GetLastError:0x%x\n", e));
    hr = HRESULT_FROM_WIN32(e);
  } else if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) ||
             !(detail = static_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(std::calloc(1, required)))) {
    Debug(L"[Pelu] RetrieveDevicePath NULL == detailData\n");
    hr = E_OUTOFMEMORY;
  } else {
    detail->cbSize = InterfaceDetailSizeField();
    if (!api.SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr)) {
      DWORD e = api.GetLastError();
      Debug(Format(L"[Pelu] RetrieveDevicePath SetupDiGetDeviceInterfaceDetail2 GetLastError:0x%x\n", e));
      hr = HRESULT_FROM_WIN32(e);
    } else {
      std::size_t maxChars = (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(WCHAR);
      hr = CopyPath(detail->DevicePath, wcsnlen(detail->DevicePath, maxChars), buffer, bufferBytes);
    }
  }
  std::free(detail);
  // Keep the failure's error for the caller's debug line.
  DWORD error = api.GetLastError();
  api.SetupDiDestroyDeviceInfoList(set);
  api.SetLastError(error);
  return hr;
}

// Overwrites the record's handles without closing them, so an open record must go through
// CloseWinUsbDevice first.
HRESULT OpenDevice(WinUsbDeviceRecord& device, BOOL* notFound) {
  auto& api = Api();
  device.HandlesOpen = FALSE;
  HRESULT hr = RetrieveDevicePath(device.InterfacePath, sizeof device.InterfacePath, notFound);
  if (FAILED(hr)) {
    Debug(Format(L"[Pelu] OpenDevice RetrieveDevicePath GetLastError:0x%x\n", api.GetLastError()));
    return hr;
  }
  // WinUSB requires a file handle opened for overlapped access.
  device.FileHandle = api.CreateFileW(device.InterfacePath, GENERIC_READ | GENERIC_WRITE,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  if (device.FileHandle == INVALID_HANDLE_VALUE) {
    DWORD e = api.GetLastError();
    Debug(Format(L"[Pelu] OpenDevice CreateFile GetLastError:0x%x\n", e));
    return HRESULT_FROM_WIN32(e);
  }
  if (!api.WinUsb_Initialize(device.FileHandle, &device.WinusbHandle)) {
    // Read before CloseHandle, which may replace the last error.
    DWORD e = api.GetLastError();
    api.CloseHandle(device.FileHandle);
    device.FileHandle = INVALID_HANDLE_VALUE;
    device.WinusbHandle = nullptr;
    Debug(Format(L"[Pelu] OpenDevice WinUsb_Initialize bResult:0x%x GetLastError:0x%x\n", 0u, e));
    return HRESULT_FROM_WIN32(e);
  }
  device.HandlesOpen = TRUE;
  return S_OK;
}

void CloseWinUsbDevice(WinUsbDeviceRecord& device) {
  // Makes a second close, or a close after a failed open, do nothing.
  if (!device.HandlesOpen) return;
  auto& api = Api();
  // The WinUSB handle is built on the file handle, so it is released first.
  api.WinUsb_Free(device.WinusbHandle);
  api.CloseHandle(device.FileHandle);
  device.WinusbHandle = nullptr;
  device.FileHandle = INVALID_HANDLE_VALUE;
  device.HandlesOpen = FALSE;
}

// On a return of 1 the handles stay open in WinUsbDevice, and the caller has to close them.
int ProbeWinUsbDevice(std::uint16_t vid, std::uint16_t pid) {
  auto& api = Api();
  BOOL notFound = FALSE;
  if (FAILED(OpenDevice(WinUsbDevice, &notFound))) return 0;

  UCHAR descriptor[18] = {};
  ULONG got = 0;
  if (!api.WinUsb_GetDescriptor(WinUsbDevice.WinusbHandle, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, descriptor,
                                sizeof descriptor, &got) ||
      got != sizeof descriptor) {
    CloseWinUsbDevice(WinUsbDevice);
    return 0;
  }
  // USB sends the low byte first: bytes 0x3E, 0x7A give 0x7A3E. The full-length check above
  // ensures that these bytes were received.
  std::uint16_t idVendor = static_cast<std::uint16_t>(descriptor[8] | (descriptor[9] << 8));
  std::uint16_t idProduct = static_cast<std::uint16_t>(descriptor[10] | (descriptor[11] << 8));
  // A zero in either argument turns off the whole comparison, not just its own half.
  if (vid != 0 && pid != 0 && (idVendor != vid || idProduct != pid)) {
    CloseWinUsbDevice(WinUsbDevice);
    return 0;
  }
  // String descriptor 50: only that the ROM code answers it counts.
  UCHAR text[40] = {};
  got = 0;
  BOOL ok = api.WinUsb_GetDescriptor(WinUsbDevice.WinusbHandle, USB_STRING_DESCRIPTOR_TYPE, 50, 0x0409, text,
                                     sizeof text, &got);
  return ok ? 1 : 0;
}

}  // namespace vk::devlib
