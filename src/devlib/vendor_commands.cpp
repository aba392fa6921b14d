// USB vendor requests on both transports: flash and register transfers,
// erases and their status wait, raw requests, the boot-mode switch and the
// progress counter.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "devlib/devlib_internal.h"
#include "platform/devapi/devapi.h"

namespace vk::devlib {

using vk::platform::Api;

namespace {

constexpr std::uint32_t DriverPiece = 64;
constexpr std::uint32_t WinUsbPiece = 16;
constexpr std::uint32_t RegisterPiece = 16;
constexpr std::uint32_t AccessPieceDriver = 16;
constexpr std::uint32_t AccessMaxWinUsb = 30;
constexpr int WinUsbFlashAttempts = 11;
constexpr std::uint32_t DriverPiecePauseMs = 2;
constexpr std::uint32_t StatusPauseMs = 10;
constexpr std::uint32_t WinUsbWritePauseMs = 300;
constexpr UCHAR HostToDevice = wire::kRequestTypeVendorOut;
constexpr UCHAR DeviceToHost = wire::kRequestTypeVendorIn;
constexpr std::uint16_t SectorEraseKind = wire::kEraseSector;
constexpr std::uint16_t ChipEraseKind = wire::kEraseChip;
constexpr std::uint32_t BootModeRegister = 0x1C5;

enum class Transport { None, Driver, WinUsb };

Transport CurrentTransport() {
  SharedStateLock lock;
  if (DriverTransport) return Transport::Driver;
  if (WinUsbTransport) return Transport::WinUsb;
  return Transport::None;
}

VendorRequest MakeRequest(std::uint8_t request, std::uint8_t direction, std::uint16_t index, std::uint16_t value,
                          std::uint32_t length, void* buffer) {
  VendorRequest r;
  r.kind = wire::kVendorRequestKind;
  r.request = request;
  r.direction = direction;
  r.index = index;
  r.value = value;
  r.length = length;
  r.buffer = static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(buffer));
  return r;
}

// Erases what a write of `length` bytes at `address` needs. Only an erase that
// never ends fails the write; other erase outcomes show up in the read-back.
bool EraseForWrite(std::uint32_t address, std::uint32_t length, int eraseMode) {
  if (eraseMode == EraseSectors) {
    std::uint32_t first = address & ~0xFFFu;
    std::uint32_t count = ((length - 1) >> 12) + 1;
    for (std::uint32_t i = 0; i < count; ++i) {
      if (EraseAndWait(false, first + i * 0x1000) == EraseWait::TimedOut) return false;
    }
  } else if (eraseMode == EraseWholeFlash) {
    if (EraseAndWait(true, 0) == EraseWait::TimedOut) return false;
  }
  return true;
}

// The entry checks of the WinUSB flash and register operations, with their debug lines.
bool CheckWinUsbEntry(const wchar_t* name, std::uint32_t length) {
  WINUSB_INTERFACE_HANDLE handle;
  BOOL open;
  bool monitor;
  {
    SharedStateLock lock;
    handle = WinUsbDevice.WinusbHandle;
    open = WinUsbDevice.HandlesOpen;
    monitor = g_bMonitor.load() != 0;
  }
  if (!handle || !open) {
    Debug(L"[Pelu] " + std::wstring(name) + L" WinusbHandle:0x" + PointerText(handle) +
          Format(L" HandlesOpen:%d\n", static_cast<int>(open)));
    return false;
  }
  if (!monitor) {
    Debug(L"[Pelu] " + std::wstring(name) + L" !g_bMonitor\n");
    return false;
  }
  if (length == 0) {
    Debug(L"[Pelu] " + std::wstring(name) + L" 0 == size\n");
    return false;
  }
  return true;
}

// After an erase a piece of only 0xFF is already in flash: it is not sent
// (the read-back compare still checks every byte of it).
bool SkipErasedPiece(int eraseMode, const std::uint8_t* bytes, std::uint32_t n) {
  if (eraseMode != EraseSectors && eraseMode != EraseWholeFlash) return false;
  return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0xFF; });
}

bool DriverUsable() {
  SharedStateLock lock;
  return DriverHandle != INVALID_HANDLE_VALUE && g_bMonitor.load() != 0;
}

}  // namespace

std::vector<std::uint8_t> EncodeVendorRequest(const VendorRequest& request) {
  if constexpr (sizeof(void*) == 8) {
    auto b = wire::EncodeVendorRequest64(request);
    return {b.begin(), b.end()};
  } else {
    auto b = wire::EncodeVendorRequest32(request);
    return {b.begin(), b.end()};
  }
}

BOOL SendVendorRequest(const VendorRequest& request) {
  std::vector<std::uint8_t> record = EncodeVendorRequest(request);
  SharedStateLock lock;
  if (!ConnectionStillCurrent() || DriverHandle == INVALID_HANDLE_VALUE) return FALSE;
  DWORD returned = 0;
  return Api().DeviceIoControl(DriverHandle, IoctlVendorRequest, record.data(), static_cast<DWORD>(record.size()),
                               nullptr, 0, &returned, nullptr);
}

BOOL SendControlTransfer(UCHAR requestType, UCHAR request, USHORT value, USHORT index, UCHAR* buffer,
                         USHORT length) {
  SharedStateLock lock;
  if (!ConnectionStillCurrent() || !WinUsbDevice.HandlesOpen || !WinUsbDevice.WinusbHandle) return FALSE;
  WINUSB_SETUP_PACKET setup{};
  setup.RequestType = requestType;
  setup.Request = request;
  setup.Value = value;
  setup.Index = index;
  setup.Length = length;
  ULONG transferred = 0;
  return Api().WinUsb_ControlTransfer(WinUsbDevice.WinusbHandle, setup, buffer, length, &transferred, nullptr);
}

EraseWait EraseAndWait(bool chip, std::uint32_t address) {
  OperationScope scope;
  Transport transport = CurrentTransport();
  if (transport == Transport::None) return EraseWait::RequestFailed;
  std::uint16_t value = chip ? 0 : AddressValue(address);
  std::uint16_t index = chip ? ChipEraseKind : static_cast<std::uint16_t>(AddressIndex(address) | SectorEraseKind);

  if (transport == Transport::Driver) {
    SendVendorRequest(MakeRequest(wire::kRequestErase, 1, index, value, 0, nullptr));
  } else {
    // A chip erase is polled here too: the 300 ms pause before a write is far
    // shorter than a chip erase, and a busy chip ignores the writes.
    SendControlTransfer(HostToDevice, wire::kRequestErase, value, index, nullptr, 0);
  }

  std::uint8_t status = 0;
  for (std::uint32_t polls = 0; polls < EraseStatusPollLimit; ++polls) {
    BOOL ok = transport == Transport::Driver
                  ? SendVendorRequest(MakeRequest(wire::kRequestEraseStatus, 0, 0, 0, 1, &status))
                  : SendControlTransfer(DeviceToHost, wire::kRequestEraseStatus, 0, 0, &status, 1);
    Pause(StatusPauseMs);
    if (!ok) return EraseWait::RequestFailed;
    if (status == 0) return EraseWait::Idle;
  }
  return EraseWait::TimedOut;
}

int EraseSector(std::uint32_t address) { return EraseAndWait(false, address) == EraseWait::Idle ? 1 : 0; }

int rmEraseFlash() { return EraseAndWait(true, 0) == EraseWait::Idle ? 1 : 0; }

int DriverFlashTransfer(int write, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length,
                        int eraseMode) {
  OperationScope scope;
  if (!DriverUsable() || length == 0) return 0;
  if (write && !EraseForWrite(address, length, eraseMode)) return 0;

  std::uint8_t piece[DriverPiece];
  std::uint32_t a = address;
  std::uint32_t done = 0;
  BOOL ok = FALSE;
  while (done < length) {
    std::uint32_t n = std::min(length - done, DriverPiece);
    std::memset(piece, 0, sizeof piece);
    if (write && SkipErasedPiece(eraseMode, buffer + done, n)) {
      ok = TRUE;
      ProgressCount.fetch_add(n);
      a += n;
      done += n;
      continue;
    }
    if (write) {
      std::memcpy(piece, buffer + done, n);
      ok = SendVendorRequest(MakeRequest(wire::kRequestFlashWrite, 1, AddressIndex(a), AddressValue(a), n, piece));
    } else {
      ok = SendVendorRequest(MakeRequest(wire::kRequestFlashRead, 0, AddressIndex(a), AddressValue(a), n, piece));
    }
    if (!ok) return 0;
    Pause(DriverPiecePauseMs);
    if (!write) std::memcpy(buffer + done, piece, n);
    ProgressCount.fetch_add(n);
    a += n;
    done += n;
  }
  return ok ? 1 : 0;
}

int DriverRegisterTransfer(int write, std::uint16_t address, std::uint8_t* buffer, std::uint32_t length) {
  OperationScope scope;
  if (!DriverUsable() || length > RegisterPiece) return 0;
  std::uint8_t local[RegisterPiece] = {};
  if (write && length) std::memcpy(local, buffer, length);
  const std::uint8_t request = write ? wire::kRequestRegisterWrite : wire::kRequestRegisterRead;
  BOOL ok = SendVendorRequest(MakeRequest(request, write ? 1 : 0, 0, address, length, local));
  if (ok && !write && length) std::memcpy(buffer, local, length);
  return ok ? 1 : 0;
}

int rmBurnFlash(int write, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length, int eraseMode) {
  OperationScope scope;
  if (!CheckWinUsbEntry(L"rmBurnFlash", length)) return 0;
  if (write) {
    if (!EraseForWrite(address, length, eraseMode)) return 0;
    Pause(WinUsbWritePauseMs);
  }
  std::uint8_t piece[64];
  std::uint32_t a = address;
  std::uint32_t done = 0;
  BOOL ok = FALSE;
  while (done < length) {
    std::uint32_t n = std::min(length - done, WinUsbPiece);
    if (write && SkipErasedPiece(eraseMode, buffer + done, n)) {
      ok = TRUE;
      ProgressCount.fetch_add(n);
      a += n;
      done += n;
      continue;
    }
    if (write) {
      std::memset(piece, 0, sizeof piece);
      std::memcpy(piece, buffer + done, n);
      ok = FALSE;
      for (int attempt = 0; attempt < WinUsbFlashAttempts && !ok; ++attempt) {
        ok = SendControlTransfer(HostToDevice, wire::kRequestFlashWrite, AddressValue(a), AddressIndex(a), piece,
                                 static_cast<USHORT>(n));
      }
      // A written piece counts whatever its outcome.
      ProgressCount.fetch_add(n);
      a += n;
      done += n;
      if (!ok) return 0;
    } else {
      ok = FALSE;
      for (int attempt = 0; attempt < WinUsbFlashAttempts && !ok; ++attempt) {
        ok = SendControlTransfer(DeviceToHost, wire::kRequestFlashRead, AddressValue(a), AddressIndex(a), piece,
                                 static_cast<USHORT>(n));
      }
      if (!ok) return 0;
      std::memcpy(buffer + done, piece, n);
      ProgressCount.fetch_add(n);
      a += n;
      done += n;
    }
  }
  return ok ? 1 : 0;
}

int rmBurnRegister(int write, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) {
  OperationScope scope;
  if (!CheckWinUsbEntry(L"rmBurnRegister", length)) return 0;
  std::uint8_t piece[RegisterPiece];
  std::uint32_t r = address;
  std::uint32_t done = 0;
  BOOL ok = FALSE;
  while (done < length) {
    std::uint32_t n = std::min(length - done, RegisterPiece);
    std::memset(piece, 0, sizeof piece);
    if (write) {
      std::memcpy(piece, buffer + done, n);
      ok = SendControlTransfer(HostToDevice, wire::kRequestRegisterWrite, AddressValue(r), AddressIndex(r), piece,
                               static_cast<USHORT>(n));
    } else {
      ok = SendControlTransfer(DeviceToHost, wire::kRequestRegisterRead, AddressValue(r), AddressIndex(r), piece,
                               static_cast<USHORT>(n));
      std::memcpy(buffer + done, piece, n);
    }
    r += n;
    done += n;
    if (!ok) break;
  }
  return ok ? 1 : 0;
}

int rmTransferFlash(int write, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length, int eraseMode) {
  OperationScope scope;
  switch (CurrentTransport()) {
    case Transport::Driver:
      return DriverFlashTransfer(write, address, buffer, length, eraseMode);
    case Transport::WinUsb:
      return rmBurnFlash(write, address, buffer, length, eraseMode);
    default:
      return 0;
  }
}

int rmAccessFlash(int write, std::uint8_t request, std::uint32_t address, std::uint16_t windex, std::uint8_t* buffer,
                  std::uint32_t length) {
  OperationScope scope;
  bool viaDriver;
  bool viaWinUsb;
  bool winUsbReady;
  {
    SharedStateLock lock;
    bool monitor = g_bMonitor.load() != 0;
    viaDriver = DriverTransport && DriverHandle != INVALID_HANDLE_VALUE && monitor;
    viaWinUsb = WinUsbTransport != 0;
    winUsbReady = WinUsbDevice.WinusbHandle && WinUsbDevice.HandlesOpen && monitor;
  }
  int result = 0;
  if (viaDriver) {
    std::uint8_t local[AccessPieceDriver];
    std::uint32_t a = address;
    std::uint32_t done = 0;
    BOOL ok = FALSE;
    do {
      std::uint32_t n = std::min(length - done, AccessPieceDriver);
      std::memset(local, 0, sizeof local);
      if (write && n) std::memcpy(local, buffer + done, n);
      ok = SendVendorRequest(MakeRequest(request, write ? 1 : 0, AddressIndex(a), AddressValue(a), n, local));
      if (!ok) break;
      if (!write && n) std::memcpy(buffer + done, local, n);
      a += n;
      done += n;
    } while (done < length);
    result = ok ? 1 : 0;
  }
  if (viaWinUsb) {
    result = 0;
    if (winUsbReady && length <= AccessMaxWinUsb) {
      std::uint8_t local[AccessMaxWinUsb] = {};
      if (write && length) std::memcpy(local, buffer, length);
      BOOL ok = SendControlTransfer(write ? HostToDevice : DeviceToHost, request, AddressValue(address), windex,
                                    local, static_cast<USHORT>(length));
      if (ok && !write && length) std::memcpy(buffer, local, length);
      result = ok ? 1 : 0;
    }
  }
  return result;
}

int rmSetBootMode(int flag) {
  OperationScope scope;
  Transport transport;
  {
    SharedStateLock lock;
    if (DriverHandle == INVALID_HANDLE_VALUE || !g_bMonitor.load()) return 0;
    transport = DriverTransport ? Transport::Driver : WinUsbTransport ? Transport::WinUsb : Transport::None;
  }
  std::uint8_t value = flag ? 7 : 1;
  // A write the device did not take is reported: the caller would otherwise
  // wait for a restart that never comes.
  if (transport == Transport::Driver) {
    return DriverRegisterTransfer(1, static_cast<std::uint16_t>(BootModeRegister), &value, 1) ? 1 : 0;
  }
  if (transport == Transport::WinUsb) return rmBurnRegister(1, BootModeRegister, &value, 1) ? 1 : 0;
  return 0;
}

int rmReadFlashVerified(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) {
  OperationScope scope;
  if (!buffer || length == 0) return 0;
  std::vector<std::uint8_t> previous;
  std::vector<std::uint8_t> current(length);
  bool havePrevious = false;
  // One read more than the attempts: each attempt is a read compared with the one before it.
  for (int read = 0; read <= VerifiedReadAttempts; ++read) {
    std::fill(current.begin(), current.end(), std::uint8_t{0});
    if (!rmTransferFlash(0, address, current.data(), length, EraseNone)) {
      havePrevious = false;
      continue;
    }
    if (havePrevious && current == previous) {
      std::memcpy(buffer, current.data(), length);
      return 1;
    }
    previous = current;
    havePrevious = true;
  }
  return 0;
}

std::uint32_t rmGetProgress(int reset) {
  if (reset) {
    ProgressCount = 0;
    return 0;
  }
  return ProgressCount.load();
}

}  // namespace vk::devlib
