// USB vendor requests on both transports: flash and register transfers,
// erases and their status wait, raw requests, the boot-mode switch and the
// progress counter.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "devlib/devlib_internal.h"
#include "platform/devapi/devapi.h"

namespace vk::devlib {

using vk::platform::Api;

namespace {

constexpr std::uint32_t StatusPauseMs = 10;
constexpr UCHAR HostToDevice = wire::kRequestTypeVendorOut;
constexpr UCHAR DeviceToHost = wire::kRequestTypeVendorIn;
constexpr std::uint16_t SectorEraseKind = wire::kEraseSector;
constexpr std::uint16_t ChipEraseKind = wire::kEraseChip;
constexpr std::uint32_t BootModeRegister = wire::kBootModeRegister;
constexpr std::uint32_t RegisterMaxDriver = 16;
constexpr std::uint32_t AccessMaxWinUsb = 30;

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

// One request on one transport: direction, number, wValue, wIndex and the
// data stage. Only its success is looked at.
using SendPiece = BOOL (*)(bool write, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                           std::uint8_t* data, std::uint32_t length);

BOOL SendDriverPiece(bool write, std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint8_t* data,
                     std::uint32_t length) {
  return SendVendorRequest(MakeRequest(request, write ? 1 : 0, index, value, length, data));
}

BOOL SendWinUsbPiece(bool write, std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint8_t* data,
                     std::uint32_t length) {
  return SendControlTransfer(write ? HostToDevice : DeviceToHost, request, value, index, data,
                             static_cast<USHORT>(length));
}

SendPiece TransportSend(Transport transport) {
  return transport == Transport::Driver ? SendDriverPiece : SendWinUsbPiece;
}

// What one kind of transfer does around its pieces.
struct TransferKind {
  SendPiece send;
  std::uint32_t pieceBytes;              // data stage of each request
  int attempts = 1;                      // per piece, repeated at once while it fails
  std::uint32_t pauseBeforeWriteMs = 0;  // once, after the erase, before the first written piece
  std::uint32_t pauseAfterPieceMs = 0;   // after each piece that went through
  bool counted = false;                  // pieces that went through add to ProgressCount
  bool failedWriteCounted = false;       // a written piece counts even when it failed
  bool failedReadCopied = false;         // a read piece reaches the caller even when it failed
};

constexpr std::uint32_t MaxPieceBytes = 64;

// The range rmWatchFlashWrites watches, and whether a write reached it.
std::atomic<std::uint32_t> WatchStart{0};
std::atomic<std::uint32_t> WatchLength{0};
std::atomic<int> WatchSeen{0};

void NoteFlashWrite(std::uint8_t request, std::uint32_t address, std::uint32_t n) {
  if (request != wire::kRequestFlashWrite || n == 0) return;
  const std::uint64_t start = WatchStart.load();
  const std::uint64_t end = start + WatchLength.load();
  if (address < end && address + static_cast<std::uint64_t>(n) > start) WatchSeen.store(1);
}

std::uint8_t FlashRequest(int write) { return write ? wire::kRequestFlashWrite : wire::kRequestFlashRead; }
std::uint8_t RegisterRequest(int write) { return write ? wire::kRequestRegisterWrite : wire::kRequestRegisterRead; }

constexpr TransferKind DriverFlash{.send = SendDriverPiece, .pieceBytes = 64, .pauseAfterPieceMs = 2, .counted = true};
constexpr TransferKind WinUsbFlash{.send = SendWinUsbPiece,
                                   .pieceBytes = 16,
                                   .attempts = 11,
                                   .pauseBeforeWriteMs = 300,
                                   .counted = true,
                                   .failedWriteCounted = true};
// One request: the caller refuses more than RegisterMaxDriver bytes.
constexpr TransferKind DriverRegister{.send = SendDriverPiece, .pieceBytes = RegisterMaxDriver};
constexpr TransferKind WinUsbRegister{.send = SendWinUsbPiece, .pieceBytes = 16, .failedReadCopied = true};
constexpr TransferKind DriverAccess{.send = SendDriverPiece, .pieceBytes = 16};
// One request: the caller refuses more than AccessMaxWinUsb bytes.
constexpr TransferKind WinUsbAccess{.send = SendWinUsbPiece, .pieceBytes = AccessMaxWinUsb};

static_assert(DriverFlash.pieceBytes <= MaxPieceBytes && WinUsbFlash.pieceBytes <= MaxPieceBytes &&
              DriverRegister.pieceBytes <= MaxPieceBytes && WinUsbRegister.pieceBytes <= MaxPieceBytes &&
              DriverAccess.pieceBytes <= MaxPieceBytes && WinUsbAccess.pieceBytes <= MaxPieceBytes);

// The one piece loop. Each piece's wValue and wIndex come from its address,
// unless a wIndex is given. A write first erases as asked; at least one
// request is sent, so a raw request of length 0 still goes out. A piece that
// still fails after its attempts ends the transfer with 0; otherwise the
// result is the success of the last piece.
int RunTransfer(const TransferKind& kind, bool write, std::uint8_t request, std::uint32_t address,
                std::uint8_t* buffer, std::uint32_t length, int eraseMode = EraseNone,
                std::optional<std::uint16_t> fixedIndex = std::nullopt) {
  if (write) {
    if (!EraseForWrite(address, length, eraseMode)) return 0;
    if (kind.pauseBeforeWriteMs) Pause(kind.pauseBeforeWriteMs);
  }
  std::uint8_t piece[MaxPieceBytes];
  std::uint32_t a = address;
  std::uint32_t done = 0;
  BOOL ok = FALSE;
  do {
    const std::uint32_t n = std::min(length - done, kind.pieceBytes);
    std::uint8_t* bytes = buffer + done;
    if (write && SkipErasedPiece(eraseMode, bytes, n)) {
      ok = TRUE;
      if (kind.counted) ProgressCount.fetch_add(n);
    } else {
      // Cleared for reads too: a short read leaves zeros, never old bytes.
      std::memset(piece, 0, sizeof piece);
      if (write && n) std::memcpy(piece, bytes, n);
      const std::uint16_t index = fixedIndex ? *fixedIndex : AddressIndex(a);
      ok = FALSE;
      if (write) NoteFlashWrite(request, a, n);
      for (int attempt = 0; attempt < kind.attempts && !ok; ++attempt) {
        ok = kind.send(write, request, AddressValue(a), index, piece, n);
      }
      if (ok && kind.pauseAfterPieceMs) Pause(kind.pauseAfterPieceMs);
      if (!write && n && (ok || kind.failedReadCopied)) std::memcpy(bytes, piece, n);
      if (kind.counted && (ok || (write && kind.failedWriteCounted))) ProgressCount.fetch_add(n);
      if (!ok) return 0;
    }
    a += n;
    done += n;
  } while (done < length);
  return ok ? 1 : 0;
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
  const SendPiece send = TransportSend(transport);
  std::uint16_t value = chip ? 0 : AddressValue(address);
  std::uint16_t index = chip ? ChipEraseKind : static_cast<std::uint16_t>(AddressIndex(address) | SectorEraseKind);

  // A chip erase is polled on WinUSB too: the 300 ms pause before a write is
  // far shorter than a chip erase, and a busy chip ignores the writes.
  send(true, wire::kRequestErase, value, index, nullptr, 0);

  std::uint8_t status = 0;
  for (std::uint32_t polls = 0; polls < EraseStatusPollLimit; ++polls) {
    BOOL ok = send(false, wire::kRequestEraseStatus, 0, 0, &status, 1);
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
  return RunTransfer(DriverFlash, write != 0, FlashRequest(write), address, buffer, length, eraseMode);
}

int DriverRegisterTransfer(int write, std::uint16_t address, std::uint8_t* buffer, std::uint32_t length) {
  OperationScope scope;
  if (!DriverUsable() || length > RegisterMaxDriver) return 0;
  // A 16-bit register address: wIndex stays 0.
  return RunTransfer(DriverRegister, write != 0, RegisterRequest(write), address, buffer, length);
}

int rmBurnFlash(int write, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length, int eraseMode) {
  OperationScope scope;
  if (!CheckWinUsbEntry(L"rmBurnFlash", length)) return 0;
  return RunTransfer(WinUsbFlash, write != 0, FlashRequest(write), address, buffer, length, eraseMode);
}

int rmBurnRegister(int write, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) {
  OperationScope scope;
  if (!CheckWinUsbEntry(L"rmBurnRegister", length)) return 0;
  return RunTransfer(WinUsbRegister, write != 0, RegisterRequest(write), address, buffer, length);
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
  if (viaDriver) result = RunTransfer(DriverAccess, write != 0, request, address, buffer, length);
  if (viaWinUsb) {
    result = 0;
    // The caller's wIndex, not one from the address.
    if (winUsbReady && length <= AccessMaxWinUsb) {
      result = RunTransfer(WinUsbAccess, write != 0, request, address, buffer, length, EraseNone, windex);
    }
  }
  return result;
}

int rmProgramFlash(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length) {
  return rmAccessFlash(1, wire::kRequestFlashWrite, address, 0, buffer, length);
}

int rmSetBootMode(int flag) {
  OperationScope scope;
  Transport transport;
  {
    SharedStateLock lock;
    if (DriverHandle == INVALID_HANDLE_VALUE || !g_bMonitor.load()) return 0;
    transport = DriverTransport ? Transport::Driver : WinUsbTransport ? Transport::WinUsb : Transport::None;
  }
  std::uint8_t value = flag ? wire::kBootToRomCode : wire::kBootToFirmware;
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

void rmWatchFlashWrites(std::uint32_t address, std::uint32_t length) {
  WatchLength.store(0);
  WatchStart.store(address);
  WatchSeen.store(0);
  WatchLength.store(length);
}

int rmFlashWritesSeen() { return WatchSeen.load(); }

std::uint32_t rmGetProgress(int reset) {
  if (reset) {
    ProgressCount = 0;
    return 0;
  }
  return ProgressCount.load();
}

}  // namespace vk::devlib
