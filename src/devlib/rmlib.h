// The device access library: finds, opens and drives the USB audio device on
// one of two transports (the vendor command driver or WinUSB), burns and
// verifies firmware, and loads and releases the vendor command driver.
//
// Plain functions over process-wide state. Every operation returns an
// integer: non-zero (mostly 1) for success, 0 for failure, or a small code
// where noted. The state is guarded inside the library, so a disconnect on one
// thread while another thread is in the middle of a burn makes the burn fail
// cleanly (its next request sees the connection gone) instead of using a
// released handle.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/os/clock.h"
#include "platform/wintypes.h"

namespace vk::devlib {

// Window messages the burn station hands to rmConnect.
inline constexpr UINT UWM_REFRESH = WM_USER + 100;          // 0x0464
inline constexpr UINT UWM_DEVICE_DETACHED = WM_USER + 101;  // 0x0465

// EraseMode of the flash write operations.
inline constexpr int EraseNone = 0;
inline constexpr int EraseSectors = 1;     // the 4096-byte sectors of the range
inline constexpr int EraseWholeFlash = 2;  // chip erase first

// rmConnect results.
inline constexpr int ConnectFoundGeneric = 1;  // generic USB device interface class only
inline constexpr int ConnectFoundWinUsb = 2;   // WinUSB interface class
inline constexpr int ConnectNotFound = 3;

// rmIsDevicePresent class selectors.
inline constexpr int PresentGenericClass = 1;
inline constexpr int PresentWinUsbClass = 2;

// rmGetDeviceRevision class selectors.
inline constexpr int RevisionGenericClass = 0;
inline constexpr int RevisionAudioClass = 1;

// Flash size: a write must end at or below this address.
inline constexpr std::uint32_t FlashSize = 0x80000;

// Result of rmBurnFirmware.
enum BurnResult : std::int32_t {
  BurnNotRun = 0,
  BurnSuccess = 1,
  BurnWriteFailed = 2,
  BurnReadFailed = 3,
  BurnCompareFailed = 4,
  BurnDeviceFormatError = 5,  // never returned here; the station has a text for it
  BurnNoSpace = 6,
  BurnFormatError = 7,
  BurnFatInconsistent = 8,
};

// The 13-byte identity block of a firmware, copied as stored: six 16-bit
// little-endian words, then one byte.
struct FirmwareInfo {
  std::uint8_t Bytes[13] = {};

  std::uint16_t Word(int i) const {
    return static_cast<std::uint16_t>(Bytes[2 * i] | (Bytes[2 * i + 1] << 8));
  }
  std::uint16_t VendorId() const { return Word(1); }
  std::uint16_t ProductId() const { return Word(2); }
  std::uint16_t Version() const { return Word(4); }
};

// Receives the connect and disconnect messages when no window does: (message, 0, 0).
using NotifyCallback = void (*)(UINT message, WPARAM wParam, LPARAM lParam);

// ---- what is plugged in ----

// The device in its ROM-code (boot) mode.
inline constexpr std::uint16_t RomCodeVid = 0x7A3E;
inline constexpr std::uint16_t RomCodePid = 0x0069;

enum class DeviceMode { Normal, RomCode };

// One present interface of the generic USB device class or the WinUSB class.
// A device listed under both classes gives two entries with one InstanceId.
struct PluggedInterface {
  std::wstring Path;          // the interface path as listed ("\\?\...")
  std::wstring InstanceId;    // the device node's; empty when it could not be read
  bool WinUsbClass = false;   // else the generic USB device class
  std::uint16_t Vid = 0;      // from the interface path, else the hardware ID; 0 when absent
  std::uint16_t Pid = 0;
  std::wstring Revision;      // the four characters after "REV_" of the first hardware ID, or empty
  DeviceMode Mode = DeviceMode::Normal;
  std::wstring LocationPath;  // the node's first location path, where the system gives one
  std::wstring Port;          // its port path ("1-2.3"), or empty
};

// The interfaces present, generic class first. Only those on the bound port
// (rmSetPort) unless allPorts.
std::vector<PluggedInterface> rmListDevices(bool allPorts = false);

// Binds this process to one port path: every search of the library (connect,
// presence, revision, rmListDevices) then sees only devices on it or behind
// a hub on it ("1-3" holds "1-3.2"), in either mode, so a device is followed
// across its boot switch by its port. Empty unbinds.
void rmSetPort(const std::wstring& port);
std::wstring rmBoundPort();
// True when a device on `port` is this process's: no port bound, or `port` is
// the bound one or lies behind a hub on it.
bool rmOnBoundPort(const std::wstring& port);
// True when `port` reads as a port path: a bus number, '-', port numbers joined by '.'.
bool rmIsPortPath(std::wstring_view port);

// Asks the system to look at the bus again (the configuration manager's
// re-enumeration from the root); what it finds arrives as device changes.
void rmRescanDevices();
// Window notifications of arrival and removal on both interface classes, for
// a window that follows devices also while none is open. Returns the handles
// for rmUnregisterDeviceChanges.
std::vector<void*> rmRegisterDeviceChanges(HWND window);
void rmUnregisterDeviceChanges(std::vector<void*>& handles);

// The interface path of the open device (the driver's "\??\" form or the
// WinUSB path), or empty when none is open.
std::wstring rmConnectedDevicePath();

// Reads the "VID_xxxx" and "PID_xxxx" fields of a path or hardware ID (any
// case; leading hex digits of the four characters). A missing field leaves
// its output as it was; false when neither was there.
bool rmParseVidPid(std::wstring_view text, std::uint16_t* vid, std::uint16_t* pid);

// ---- transport and discovery ----

// Looks for the device (vid/pid 0 = any) under the WinUSB class, then the
// generic USB device class, and opens it. Result 2 (WinUSB), 1 (generic) or 3
// (neither); whether it answered is in the connect/disconnect message.
int rmConnect(std::uint16_t vid, std::uint16_t pid, HWND window, NotifyCallback callback,
              UINT connectMessage, UINT disconnectMessage);
// Closes the open device; the result of the driver's release request, else 0.
int rmDisconnect();
// 1 when a present interface of the class (1 generic, 2 WinUSB) matches.
int rmIsDevicePresent(int selector, std::uint16_t vid, std::uint16_t pid);
// Copies the 4 characters after "REV_" of the device's first hardware ID into
// `out` (no terminator). Non-zero on success.
int rmGetDeviceRevision(std::uint16_t vid, std::uint16_t pid, wchar_t* out, int selector);
// 1 while a device is open on a transport and answered.
int rmIsMonitoring();

// ---- vendor commands ----

int rmTransferFlash(int write, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length,
                    int eraseMode);
int rmBurnFlash(int write, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length,
                int eraseMode);
int rmBurnRegister(int write, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);
int rmEraseFlash();
int rmAccessFlash(int write, std::uint8_t request, std::uint32_t address, std::uint16_t windex,
                  std::uint8_t* buffer, std::uint32_t length);
// Programs bytes as they are (no erase: programming only clears bits) with
// the raw flash-write request, on whichever transport is open. 1 when the
// request went through; what the flash holds is for the caller to read back.
int rmProgramFlash(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);
// Writes the boot-mode register: 1 when the device took the write, else 0.
int rmSetBootMode(int flag);
// Reset non-zero: clears the counter and returns 0; else the bytes moved so far.
std::uint32_t rmGetProgress(int reset);
// Watches the flash range [address, address + length) for program requests
// (length 0 stops watching): rmFlashWritesSeen() is 1 from the first flash
// write request sent to a byte of it, whether or not the request went through
// (a device that left in the middle of one may have programmed it), and 0 while
// none was. Tells a caller whether a burn cut short could have reached it.
void rmWatchFlashWrites(std::uint32_t address, std::uint32_t length);
int rmFlashWritesSeen();

// A read whose bytes decide what is erased or written: read until two reads
// in a row agree, at most a few times. 1 with the agreed bytes, 0 when no two
// reads could be had that agree (the buffer is then left as it was).
int rmReadFlashVerified(std::uint32_t address, std::uint8_t* buffer, std::uint32_t length);

// ---- firmware ----

int rmBurnFirmware(const std::uint8_t* image, std::uint32_t size);
// Looks at an image alone, no device needed: BurnSuccess when the device
// could boot it after some burn (a FAT image whose chosen bank lies in the
// flash with a live counter and an identity block, as a bank update writes
// it, or in which some bank would boot when the image is written whole at 0;
// a plain image with a start marker and an identity block); BurnNotRun when
// the file ends before what its own layout describes (cut short); else
// BurnFormatError. rmBurnFirmware checks again for the burn it plans.
int rmCheckFirmwareImage(const std::uint8_t* image, std::uint32_t size);
// The same, for the burn this device would get: a FAT image that boots only
// when written whole is refused (BurnFormatError) when the device's FAT
// header reads as present, since the burn is then a bank update. Reads the
// device only for such an image; an unreadable header leaves it to the burn.
int rmCheckFirmwareImageForDevice(const std::uint8_t* image, std::uint32_t size);
// image null: read the identity block from the device.
int rmGetFirmwareInfo(const std::uint8_t* image, std::uint32_t size, FirmwareInfo* out);

// ---- vendor command driver ----

int rmInitialize();
int rmUninitialize();

// ---- waiting ----

// Every pause of the library (the 2 ms and 10 ms paces, the 300 ms before a
// WinUSB write) sleeps on this clock; nullptr restores the real one. The
// clock must outlive its use by the library.
void rmSetClock(vk::os::Clock* clock);

}  // namespace vk::devlib
