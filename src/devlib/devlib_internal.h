// Internals of the device access library: its process-wide state, the lock
// that guards it, the vendor command driver interface, and the helpers that
// the rm operations are built from. Used by the library's own sources and
// its tests; the rest of the tool includes rmlib.h only.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "devlib/rmlib.h"
#include "platform/wintypes.h"
#include "wire/vendor_record.h"
#include "wire/win_codes.h"

namespace vk::devlib {

// ---- vendor command driver interface ----

inline constexpr DWORD IoctlOpenDevice = wire::kIoctlOpenDevice;        // in: UTF-16LE "\??\..." path + NUL
inline constexpr DWORD IoctlReleaseDevice = wire::kIoctlReleaseDevice;  // no buffers
inline constexpr DWORD IoctlVendorRequest = wire::kIoctlVendorRequest;  // in: one VendorRequest record
inline constexpr DWORD IoctlBusyQuery = wire::kIoctlBusyQuery;          // out: 1 byte, non-zero = busy

// One USB vendor request for the driver. A 32-bit process sends the 16-byte
// record with a 32-bit buffer address; a 64-bit process the 24-byte record
// with a 64-bit address (layouts in wire/vendor_record.h, shared with the
// bench's driver model).
using VendorRequest = wire::VendorRequest;
std::vector<std::uint8_t> EncodeVendorRequest(const VendorRequest& request);
// The path handed over with IoctlOpenDevice: UTF-16LE with its terminating zero.
std::vector<std::uint8_t> EncodeDevicePath(const WCHAR* path);

inline constexpr const wchar_t* ServiceName = L"QX_VENDER_CMD";
inline constexpr const wchar_t* ControlDevicePath = L"\\\\.\\QX_VENDER_CMD";
inline constexpr const wchar_t* DriverFile32 = L"QXVC.sys";
inline constexpr const wchar_t* DriverFile64 = L"QXVC64.sys";

// ---- interface classes ----

inline constexpr GUID WinUsbInterfaceClass = platform::ToGuid(wire::kWinUsbInterfaceClass);
inline constexpr GUID UsbDeviceInterfaceClass = platform::ToGuid(wire::kUsbDeviceInterfaceClass);
inline constexpr GUID AudioInterfaceClass = platform::ToGuid(wire::kAudioInterfaceClass);

// ---- library state ----

inline constexpr std::size_t DevicePathChars = 1024;
inline constexpr std::size_t InterfacePathChars = 260;

struct WinUsbDeviceRecord {
  BOOL HandlesOpen = FALSE;
  WINUSB_INTERFACE_HANDLE WinusbHandle = nullptr;
  HANDLE FileHandle = INVALID_HANDLE_VALUE;
  WCHAR InterfacePath[InterfacePathChars] = {};
};

// The state below is guarded by StateLock(): operations that open, close or
// replace handles and flags (connect, disconnect, initialise, uninitialise)
// hold it exclusively; every single vendor request holds it shared and checks,
// under it, that its connection is still the one it started on.
extern HANDLE DriverHandle;
extern std::int32_t DriverReady;
extern std::int32_t DriverTransport;
extern std::int32_t WinUsbTransport;
extern std::atomic<std::int32_t> g_bMonitor;
extern WCHAR DriverDevicePath[DevicePathChars];
extern WinUsbDeviceRecord WinUsbDevice;
extern std::uint16_t TargetVid;
extern std::uint16_t TargetPid;
extern HWND NotifyWindow;
extern NotifyCallback NotifyCallbackFn;
extern UINT ConnectMessage;
extern UINT DisconnectMessage;
extern HDEVNOTIFY NotifyHandle;
extern std::atomic<std::uint32_t> ProgressCount;
extern std::int32_t System64Bit;
extern std::wstring DriverFilePath;

std::shared_mutex& StateLock();

// The lock as the rm operations take it. A writer first takes a turnstile
// that every reader passes, so a job's back-to-back requests cannot keep a
// disconnect waiting for the rest of the burn.
class SharedStateLock {
 public:
  SharedStateLock();

 private:
  std::shared_lock<std::shared_mutex> lock_;
};
class ExclusiveStateLock {
 public:
  ExclusiveStateLock();

 private:
  std::unique_lock<std::mutex> turnstile_;
  std::unique_lock<std::shared_mutex> lock_;
};

// Bumped whenever the open connection or the driver handle is replaced. An rm
// operation notes it on entry; its requests fail once it has moved on, so a
// job never carries on into a device that was connected after it started.
extern std::atomic<std::uint64_t> ConnectionGeneration;

// Marks the span of one rm operation on this thread (nesting: the outermost
// one counts).
class OperationScope {
 public:
  OperationScope();
  ~OperationScope();
  OperationScope(const OperationScope&) = delete;
  OperationScope& operator=(const OperationScope&) = delete;
};
// True when this thread's operation may still use the connection (call with
// StateLock held).
bool ConnectionStillCurrent();

// ---- debug output, pauses ----

void Debug(const std::wstring& line);
std::wstring Format(const wchar_t* format, ...);
// A pointer as Windows' %p prints it: upper-case hex, zero-padded to the pointer width.
std::wstring PointerText(const void* p);
// Captures the library's debug lines instead of the OS debug output (tests);
// empty restores the default.
void SetDebugSink(std::function<void(const std::wstring&)> sink);
void Pause(std::uint32_t ms);

// ---- discovery (callers hold StateLock exclusively) ----

inline constexpr DWORD LocationPathsProperty = 0x23;  // SPDRP_LOCATION_PATHS

// The present interfaces of one class, every port (enumerate.cpp).
std::vector<PluggedInterface> ListInterfaces(const GUID& interfaceClass);
// True when no port is bound or `port` is the bound one.
bool OnBoundPort(const std::wstring& port);
// The node's first location path, or empty.
std::wstring LocationPathOf(HDEVINFO set, SP_DEVINFO_DATA& info);

int FindDevicePath(const GUID& interfaceClass, std::uint16_t vid, std::uint16_t pid);
int ParseVidPid(const WCHAR* path, std::uint16_t* vid, std::uint16_t* pid);
int ProbeWinUsbDevice(std::uint16_t vid, std::uint16_t pid);
HRESULT OpenDevice(WinUsbDeviceRecord& device, BOOL* notFound);
HRESULT RetrieveDevicePath(WCHAR* buffer, DWORD bufferBytes, BOOL* notFound);
void CloseWinUsbDevice(WinUsbDeviceRecord& device);
// The size field of SP_DEVICE_INTERFACE_DETAIL_DATA_W as this build's
// SetupAPI checks it: 6 in a 32-bit process, 8 in a 64-bit one.
DWORD InterfaceDetailSizeField();

// ---- vendor requests ----

// One request on each transport. They take StateLock shared, and fail
// without touching the device when the connection is gone or has changed.
BOOL SendVendorRequest(const VendorRequest& request);
BOOL SendControlTransfer(UCHAR requestType, UCHAR request, USHORT value, USHORT index, UCHAR* buffer,
                         USHORT length);

inline std::uint16_t AddressValue(std::uint32_t a) { return static_cast<std::uint16_t>(a & 0xFFFF); }
inline std::uint16_t AddressIndex(std::uint32_t a) { return static_cast<std::uint16_t>(((a >> 16) & 0xFF) << 8); }

int DriverFlashTransfer(int write, std::uint32_t address, std::uint8_t* buffer, std::uint32_t length,
                        int eraseMode);
int DriverRegisterTransfer(int write, std::uint16_t address, std::uint8_t* buffer, std::uint32_t length);
int EraseSector(std::uint32_t address);

// How the erase-status wait ended.
enum class EraseWait { Idle, RequestFailed, TimedOut };
// A sector erase (address) or a chip erase (chip) followed by the status wait.
EraseWait EraseAndWait(bool chip, std::uint32_t address);

// The erase-status wait gives up after this many status requests: each one is
// followed by a 10 ms pause, so at least 60 s, six times the longest chip
// erase of the 4 Mbit SPI NOR parts the device carries (about 10 s worst case;
// a 4 KB sector takes at most 0.4 s).
inline constexpr std::uint32_t EraseStatusPollLimit = 6000;

// ---- firmware image and flash layout ----

// A 16-bit big-endian number, as the image and the flash store them.
inline std::uint16_t Be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

inline constexpr std::uint32_t FatOffset = 0x800;
inline constexpr std::uint32_t FatSize = 59;
inline constexpr std::uint32_t CounterOffset = 0xFF0;

struct FatHeader {
  std::uint8_t MagicFat[4] = {};
  std::uint8_t MagicQx[2] = {};
  std::uint8_t Attributes[5] = {};
  std::uint32_t Bank1Start = 0;
  std::uint32_t Bank1Size = 0;
  std::uint32_t Bank2Start = 0;
  std::uint32_t Bank2Size = 0;
  std::uint8_t Region3Attribute = 0;
  std::uint32_t Region3Start = 0;
  std::uint32_t Region3Size = 0;
  std::uint8_t Region4Attribute = 0;
  std::uint32_t Region4Start = 0;
  std::uint32_t Region4Size = 0;
  std::uint8_t Region5Attribute = 0;
  std::uint32_t Region5Start = 0;
  std::uint32_t Region5Size = 0;
  std::uint8_t RecordAttribute = 0;
  std::uint32_t RecordAddress = 0;

  friend bool operator==(const FatHeader&, const FatHeader&) = default;
};

// Decodes 59 bytes; false (and `out` zero) when the magic does not match.
bool DecodeFatHeader(const std::uint8_t* bytes, FatHeader& out);
int ReadDeviceFat(FatHeader& out);
// What a checked read of the device's header found. Absent only from reads
// that succeeded and agree; a failed or disagreeing read is Unreadable.
enum class DeviceFatRead { Present, Absent, Unreadable };
// Which burn an image is checked for: a bank update (only the chosen bank is
// written), a whole-flash write at 0, or either.
enum class ImagePlan { Any, BankUpdate, WholeFlash };
int CheckFirmwareImageFor(const std::uint8_t* image, std::uint32_t size, ImagePlan plan);
DeviceFatRead ReadDeviceFatChecked(FatHeader& out);
// The device's current bank by the newest-bank rule, from counters read
// consistently; false when they could not be.
bool DeviceCurrentBank(const FatHeader& device, int& current, std::uint8_t& c1, std::uint8_t& c2);
// Reads that decide a burn are tried this many times before giving up.
inline constexpr int VerifiedReadAttempts = 4;
int ParseImageFat(const std::uint8_t* image, std::uint32_t size, FatHeader& out);
std::uint32_t UsedFlashEnd(const FatHeader& device);
// The same, with the record's length byte read checked: false when it cannot be read.
bool UsedFlashEndChecked(const FatHeader& device, std::uint32_t& end);

// Newest-bank rule: 1 or 2 for the current bank, 0 for none.
int NewestBank(std::uint8_t c1, std::uint8_t c2);
// Image-bank rule: 1 or 2 for the chosen bank, 0 for equal counters.
int ImageBank(std::uint8_t c1, std::uint8_t c2);
// The counter that follows c: 0xFE is followed by 1.
std::uint8_t NextCounter(std::uint8_t c);

struct BurnPlan {
  std::int32_t deviceFormat = 0;
  std::int32_t imageFormat = 0;
  std::uint32_t currentStart = 0;
  std::uint32_t currentSize = 0;
  std::uint32_t sourceOffset = 0;
  std::uint32_t length = 0;
  std::uint32_t targetAddress = 0;
  std::int32_t deviceBank1Current = 0;
  std::int32_t deviceBank2Current = 0;
  std::uint8_t nextCounter = 0;
  std::int32_t imageBank1 = 0;
  std::int32_t imageBank2 = 0;
  FatHeader deviceFat;
  FatHeader imageFat;
  std::int32_t wholeFlash = 0;
  std::int32_t failed = 0;
  std::int32_t errorCode = 0;
};

BurnPlan PlanBurn(const std::uint8_t* image, std::uint32_t size);

// ---- burn and identity ----

// image null: the device. Entry 1-6 or 16, kind 1 (start) or 2 (size/value).
int QueryFatEntry(const std::uint8_t* image, std::uint32_t size, int entry, int kind, std::uint32_t* out);

// ---- driver lifecycle ----

int IsSystem64Bit();
int RemoveDriverService();
// Overrides what IsSystem64Bit reports (tests): -1 restores the real answer.
void SetSystem64BitOverride(int value);

}  // namespace vk::devlib
