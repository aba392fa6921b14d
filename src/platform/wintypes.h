// The Windows types, constants and records that the device API table uses.
// Windows builds take them from the SDK headers; other builds get the same
// names from here, with the same layouts where a layout matters (records whose
// size the callers pass in a size field).
#pragma once

#ifdef _WIN32

#include <windows.h>
#include <cfgmgr32.h>
#include <dbt.h>
#include <setupapi.h>
#include <winusb.h>

#ifndef STRSAFE_E_INSUFFICIENT_BUFFER
// Same value as the constant in the other branch: the HRESULT form of Win32 error 122 (0x7A), so
// code that compares against it behaves alike on both. The guard lets an SDK header that already
// defines the name win.
#define STRSAFE_E_INSUFFICIENT_BUFFER ((HRESULT)0x8007007AL)
#endif

#else  // !_WIN32

#include <cstddef>
#include <cstdint>

using BOOL = int;
using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using PUCHAR = UCHAR*;
using WORD = std::uint16_t;
using USHORT = std::uint16_t;
using DWORD = std::uint32_t;
using PDWORD = DWORD*;
using ULONG = std::uint32_t;
using PULONG = ULONG*;
using LONG = std::int32_t;
using UINT = std::uint32_t;
using HRESULT = std::int32_t;
using WCHAR = wchar_t;
using PWSTR = WCHAR*;
using LPWSTR = WCHAR*;
using PCWSTR = const WCHAR*;
using LPCWSTR = const WCHAR*;
using PVOID = void*;
using LPVOID = void*;
using ULONG_PTR = std::uintptr_t;
using UINT_PTR = std::uintptr_t;
using LONG_PTR = std::intptr_t;
using WPARAM = UINT_PTR;
using LPARAM = LONG_PTR;
using LRESULT = LONG_PTR;

// Declared but never defined here, so a handle can be passed around but not looked into. Because
// HANDLE, HWND and SC_HANDLE point to different types, the compiler rejects one given for another;
// the handle types declared as PVOID have no such protection among themselves.
struct HANDLE__;
using HANDLE = HANDLE__*;
struct HWND__;
using HWND = HWND__*;
using HDEVINFO = PVOID;
using HDEVNOTIFY = PVOID;
struct SC_HANDLE__;
using SC_HANDLE = SC_HANDLE__*;
using WINUSB_INTERFACE_HANDLE = PVOID;
using DEVINST = DWORD;
using PDEVINST = DEVINST*;
using DEVINSTID_W = WCHAR*;
using CONFIGRET = DWORD;

// Only pointers to this type and to OVERLAPPED can be used in these builds. Code that fills in or
// reads such a record needs a full definition and must stay in Windows builds.
struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

// Sizes 4 + 2 + 2 + 8 leave no padding, which the 16-byte check further down relies on.
struct GUID {
  std::uint32_t Data1;
  std::uint16_t Data2;
  std::uint16_t Data3;
  std::uint8_t Data4[8];
};
// Compares the scalar fields first and then the eight bytes one by one. These operators exist for
// the non-Windows branch only, since the SDK headers bring their own.
inline bool operator==(const GUID& a, const GUID& b) {
  if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
  for (int i = 0; i < 8; ++i) {
    if (a.Data4[i] != b.Data4[i]) return false;
  }
  return true;
}
inline bool operator!=(const GUID& a, const GUID& b) { return !(a == b); }

// The caller sets cbSize to sizeof of this record before handing it to SetupAPI, which uses the
// value to recognise the layout. Adding or reordering fields therefore changes the interface, not
// just this struct.
struct SP_DEVINFO_DATA {
  DWORD cbSize;
  GUID ClassGuid;
  DWORD DevInst;
  ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

// Has the same size as SP_DEVINFO_DATA, so cbSize cannot tell the two apart; only the pointer type
// does. Flags carries bits such as SPINT_ACTIVE.
struct SP_DEVICE_INTERFACE_DATA {
  DWORD cbSize;
  GUID InterfaceClassGuid;
  DWORD Flags;
  ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

struct SP_DEVICE_INTERFACE_DETAIL_DATA_W {
  DWORD cbSize;
  WCHAR DevicePath[1];
};
using PSP_DEVICE_INTERFACE_DETAIL_DATA_W = SP_DEVICE_INTERFACE_DETAIL_DATA_W*;

constexpr DWORD MAX_PATH = 260;

struct SP_DEVINSTALL_PARAMS_W {
  DWORD cbSize;
  DWORD Flags;
  DWORD FlagsEx;
  HWND hwndParent;
  PVOID InstallMsgHandler;
  PVOID InstallMsgHandlerContext;
  PVOID FileQueue;
  ULONG_PTR ClassInstallReserved;
  DWORD Reserved;
  WCHAR DriverPath[MAX_PATH];
};
using PSP_DEVINSTALL_PARAMS_W = SP_DEVINSTALL_PARAMS_W*;

// Only ever passed as a null pointer here (the selected driver).
struct SP_DRVINFO_DATA_W;
using PSP_DRVINFO_DATA_W = SP_DRVINFO_DATA_W*;

#pragma pack(push, 1)
// The fields sit at offsets 0, 1, 2, 4 and 6, just as they travel in a USB control transfer. The
// packing keeps it so whatever the default alignment of the build is.
struct WINUSB_SETUP_PACKET {
  UCHAR RequestType;
  UCHAR Request;
  USHORT Value;
  USHORT Index;
  USHORT Length;
};
#pragma pack(pop)

struct SERVICE_STATUS {
  DWORD dwServiceType;
  DWORD dwCurrentState;
  DWORD dwControlsAccepted;
  DWORD dwWin32ExitCode;
  DWORD dwServiceSpecificExitCode;
  DWORD dwCheckPoint;
  DWORD dwWaitHint;
};

// The string pointers refer to text that the service query places in the same buffer behind the
// record. Allocate the size the query asks for, not sizeof, and copy the strings before the buffer
// goes away: a copy of the record alone still points into the old buffer.
struct QUERY_SERVICE_CONFIGW {
  DWORD dwServiceType;
  DWORD dwStartType;
  DWORD dwErrorControl;
  LPWSTR lpBinaryPathName;
  LPWSTR lpLoadOrderGroup;
  DWORD dwTagId;
  LPWSTR lpDependencies;
  LPWSTR lpServiceStartName;
  LPWSTR lpDisplayName;
};

// Common start of the device notification records. Check dbch_devicetype first, and cast to the
// longer record only when it is DBT_DEVTYP_DEVICEINTERFACE.
struct DEV_BROADCAST_HDR {
  DWORD dbch_size;
  DWORD dbch_devicetype;
  DWORD dbch_reserved;
};

// The first three fields must match DEV_BROADCAST_HDR in type and order, since a pointer to one is
// read as the other. dbcc_name is the first character of a longer, zero-terminated name.
struct DEV_BROADCAST_DEVICEINTERFACE_W {
  DWORD dbcc_size;
  DWORD dbcc_devicetype;
  DWORD dbcc_reserved;
  GUID dbcc_classguid;
  WCHAR dbcc_name[1];
};

// BOOL is a plain int, and Windows calls report success as any nonzero value, so test results
// against FALSE or as a condition, not for equality with TRUE.
constexpr BOOL TRUE = 1;
constexpr BOOL FALSE = 0;
// All bits set, which is not the null pointer: a handle from a file open has to be compared with
// this value, as a null test would let a failure through. It is const and not constexpr because a
// reinterpret_cast cannot appear in a constant expression.
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1));

// Error codes.
constexpr DWORD ERROR_SUCCESS = 0;
constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
constexpr DWORD ERROR_ACCESS_DENIED = 5;
constexpr DWORD ERROR_INVALID_HANDLE = 6;
constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
constexpr DWORD ERROR_INVALID_DATA = 13;
constexpr DWORD ERROR_BAD_COMMAND = 22;
constexpr DWORD ERROR_GEN_FAILURE = 31;
constexpr DWORD ERROR_SHARING_VIOLATION = 32;
constexpr DWORD ERROR_NOT_SUPPORTED = 50;
constexpr DWORD ERROR_INVALID_PARAMETER = 87;
constexpr DWORD ERROR_CALL_NOT_IMPLEMENTED = 120;
constexpr DWORD ERROR_SEM_TIMEOUT = 121;
constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
constexpr DWORD ERROR_BUSY = 170;
constexpr DWORD ERROR_ALREADY_EXISTS = 183;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
constexpr DWORD ERROR_IO_PENDING = 997;
constexpr DWORD ERROR_INVALID_FLAGS = 1004;
constexpr DWORD ERROR_SERVICE_REQUEST_TIMEOUT = 1053;
constexpr DWORD ERROR_SERVICE_ALREADY_RUNNING = 1056;
constexpr DWORD ERROR_SERVICE_DISABLED = 1058;
constexpr DWORD ERROR_SERVICE_DOES_NOT_EXIST = 1060;
constexpr DWORD ERROR_SERVICE_CANNOT_ACCEPT_CTRL = 1061;
constexpr DWORD ERROR_SERVICE_NOT_ACTIVE = 1062;
constexpr DWORD ERROR_SERVICE_MARKED_FOR_DELETE = 1072;
constexpr DWORD ERROR_SERVICE_EXISTS = 1073;
constexpr DWORD ERROR_DEVICE_NOT_CONNECTED = 1167;
constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;
constexpr DWORD ERROR_TIMEOUT = 1460;
constexpr DWORD ERROR_INVALID_USER_BUFFER = 1784;
constexpr DWORD ERROR_NO_SUCH_DEVINST = 0xE000020B;
constexpr DWORD ERROR_NO_DRIVER_SELECTED = 0xE0000203;
constexpr DWORD ERROR_NO_COMPAT_DRIVERS = 0xE0000228;
constexpr DWORD ERROR_NO_SUCH_DEVICE_INTERFACE = 0xE0000225;

// HRESULTs.
constexpr HRESULT S_OK = 0;
// Its low word is 14, not the 8 of ERROR_NOT_ENOUGH_MEMORY, so converting that error gives
// 0x80070008 and does not compare equal to this.
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000EU);
// Low word 0x57 is 87, so this equals HRESULT_FROM_WIN32(ERROR_INVALID_PARAMETER).
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057U);
constexpr HRESULT STRSAFE_E_INSUFFICIENT_BUFFER = static_cast<HRESULT>(0x8007007AU);
// Zero stays S_OK and a value that is already negative passes through, so converting twice does no
// harm. A positive code keeps its low 16 bits under 0x8007: 122 becomes 0x8007007A.
inline HRESULT HRESULT_FROM_WIN32(DWORD e) {
  return static_cast<HRESULT>(e) <= 0 ? static_cast<HRESULT>(e)
                                      : static_cast<HRESULT>((e & 0x0000FFFFU) | 0x80070000U);
}
inline bool SUCCEEDED(HRESULT hr) { return hr >= 0; }
inline bool FAILED(HRESULT hr) { return hr < 0; }

// Files.
constexpr DWORD GENERIC_READ = 0x80000000U;
constexpr DWORD GENERIC_WRITE = 0x40000000U;
constexpr DWORD FILE_SHARE_READ = 0x1;
constexpr DWORD FILE_SHARE_WRITE = 0x2;
constexpr DWORD OPEN_EXISTING = 3;
constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
// Has the same bits as GENERIC_WRITE but belongs in the flags argument of a file open, not in the
// access mask. Since both are DWORD, the compiler does not notice a swap.
constexpr DWORD FILE_FLAG_OVERLAPPED = 0x40000000U;

// SetupAPI.
constexpr DWORD DIGCF_DEFAULT = 0x1;
constexpr DWORD DIGCF_PRESENT = 0x2;
constexpr DWORD DIGCF_ALLCLASSES = 0x4;
constexpr DWORD DIGCF_PROFILE = 0x8;
constexpr DWORD DIGCF_DEVICEINTERFACE = 0x10;
constexpr DWORD SPDRP_HARDWAREID = 0x1;
constexpr DWORD SPDRP_LOCATION_PATHS = 0x23;
constexpr DWORD DI_ENUMSINGLEINF = 0x00010000;
constexpr DWORD SPDIT_COMPATDRIVER = 0x2;
// A list of zero-terminated strings closed by one more zero, the form in which hardware IDs
// arrive. Reading it as a single string yields only the first entry.
constexpr DWORD REG_MULTI_SZ = 7;
constexpr DWORD SPINT_ACTIVE = 0x1;

// Configuration manager.
constexpr CONFIGRET CR_SUCCESS = 0x0;
// CONFIGRET is a number space of its own, though it is a DWORD like the Win32 errors: 0x5 is
// CR_INVALID_DEVNODE here but ERROR_ACCESS_DENIED there, and 0xD is CR_NO_SUCH_DEVNODE here but
// ERROR_INVALID_DATA there. Keep the two apart when passing results on.
constexpr CONFIGRET CR_FAILURE = 0x13;
constexpr CONFIGRET CR_INVALID_POINTER = 0x3;
constexpr CONFIGRET CR_INVALID_DEVNODE = 0x5;
constexpr CONFIGRET CR_NO_SUCH_DEVNODE = 0xD;
constexpr ULONG CM_LOCATE_DEVNODE_NORMAL = 0x0;
constexpr ULONG CM_REENUMERATE_NORMAL = 0x0;
constexpr ULONG CM_REENUMERATE_SYNCHRONOUS = 0x1;

// Waits.
constexpr DWORD WAIT_OBJECT_0 = 0;
// Shares its value with INFINITE; this one is the result of a wait, the other a time-out argument.
constexpr DWORD WAIT_FAILED = 0xFFFFFFFFU;
constexpr DWORD INFINITE = 0xFFFFFFFFU;

// Service Control Manager.
constexpr DWORD SC_MANAGER_ALL_ACCESS = 0xF003F;
constexpr DWORD SERVICE_ALL_ACCESS = 0xF01FF;
constexpr DWORD SERVICE_KERNEL_DRIVER = 0x1;
// Zero is a real start type, so a zero-filled configuration record reads as a boot-start driver
// and not as "unset".
constexpr DWORD SERVICE_BOOT_START = 0x0;
constexpr DWORD SERVICE_SYSTEM_START = 0x1;
constexpr DWORD SERVICE_AUTO_START = 0x2;
constexpr DWORD SERVICE_DEMAND_START = 0x3;
constexpr DWORD SERVICE_DISABLED = 0x4;
constexpr DWORD SERVICE_ERROR_NORMAL = 0x1;
constexpr DWORD SERVICE_CONTROL_STOP = 0x1;
// A state found in dwCurrentState. It has the same number as SERVICE_CONTROL_STOP, which is a
// request sent to a service.
constexpr DWORD SERVICE_STOPPED = 0x1;
constexpr DWORD SERVICE_RUNNING = 0x4;

// Window messages and device notifications.
constexpr UINT WM_USER = 0x0400;
constexpr UINT WM_CLOSE = 0x0010;
constexpr UINT WM_DEVICECHANGE = 0x0219;
constexpr WPARAM DBT_DEVICEARRIVAL = 0x8000;
constexpr WPARAM DBT_DEVICEREMOVECOMPLETE = 0x8004;
// Comes without a record, with lParam 0, unlike arrival and removal, so a handler must look at
// wParam before it follows lParam.
constexpr WPARAM DBT_DEVNODES_CHANGED = 0x0007;
constexpr DWORD DBT_DEVTYP_DEVICEINTERFACE = 5;
constexpr DWORD DEVICE_NOTIFY_WINDOW_HANDLE = 0;

// USB descriptors.
constexpr UCHAR USB_DEVICE_DESCRIPTOR_TYPE = 0x01;
constexpr UCHAR USB_STRING_DESCRIPTOR_TYPE = 0x03;

// Driver update.
constexpr DWORD INSTALLFLAG_FORCE = 0x1;

#endif  // _WIN32

// ---------------------------------------------------------------------------
// What both declarations (the SDK's and ours) must agree on: the records whose
// sizes callers pass in size fields, and the error numbers that the tool and
// the bench share through the wire format. A slip fails the build on every
// target instead of failing every enumeration at run time.
// ---------------------------------------------------------------------------
#include <cstddef>

#include "wire/win_codes.h"

// The fields add up without padding: 4 + 16 + 4 + 8 = 32 bytes with 8-byte pointers, and 28 with
// 4-byte ones.
static_assert(sizeof(SP_DEVINFO_DATA) == (sizeof(void*) == 8 ? 32 : 28), "SP_DEVINFO_DATA: 28 / 32 bytes");
static_assert(sizeof(SP_DEVICE_INTERFACE_DATA) == (sizeof(void*) == 8 ? 32 : 28),
              "SP_DEVICE_INTERFACE_DATA: 28 / 32 bytes");
#ifdef _WIN32
// SetupAPI packs its records to 1 byte in 32-bit builds: the fixed part of the
// detail record is 6 bytes there, 8 in 64-bit builds.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == (sizeof(void*) == 8 ? 8 : 6),
              "SP_DEVICE_INTERFACE_DETAIL_DATA_W: 6 / 8 bytes");
// Windows text is UTF-16, so byte sizes are character counts times two there; use sizeof(WCHAR)
// and not a fixed 2, as the other branch has wider characters.
static_assert(sizeof(WCHAR) == 2);
#else
// Our WCHAR is the host's wchar_t (4 bytes), so the fixed part is the size
// field and one character, 8 bytes.
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) == 8, "SP_DEVICE_INTERFACE_DETAIL_DATA_W: 8 bytes");
#endif
// The path starts right behind the size field, at byte 4, in both branches.
static_assert(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) == sizeof(DWORD));
static_assert(sizeof(WINUSB_SETUP_PACKET) == 8, "WINUSB_SETUP_PACKET: the 8 bytes of a setup packet");
static_assert(sizeof(GUID) == 16);

// The casts bring the SDK's macros, which are signed longs, to the same unsigned type as the
// constants above. Only the numbers listed here are compared, so a code added to the wire list
// needs a line of its own to be covered.
static_assert(static_cast<DWORD>(ERROR_SUCCESS) == vk::wire::winerr::kSuccess &&
              static_cast<DWORD>(ERROR_FILE_NOT_FOUND) == vk::wire::winerr::kFileNotFound &&
              static_cast<DWORD>(ERROR_ACCESS_DENIED) == vk::wire::winerr::kAccessDenied &&
              static_cast<DWORD>(ERROR_INVALID_HANDLE) == vk::wire::winerr::kInvalidHandle &&
              static_cast<DWORD>(ERROR_INVALID_DATA) == vk::wire::winerr::kInvalidData &&
              static_cast<DWORD>(ERROR_BAD_COMMAND) == vk::wire::winerr::kBadCommand &&
              static_cast<DWORD>(ERROR_GEN_FAILURE) == vk::wire::winerr::kGenFailure &&
              static_cast<DWORD>(ERROR_SHARING_VIOLATION) == vk::wire::winerr::kSharingViolation &&
              static_cast<DWORD>(ERROR_NOT_SUPPORTED) == vk::wire::winerr::kNotSupported &&
              static_cast<DWORD>(ERROR_INVALID_PARAMETER) == vk::wire::winerr::kInvalidParameter &&
              static_cast<DWORD>(ERROR_CALL_NOT_IMPLEMENTED) == vk::wire::winerr::kCallNotImplemented &&
              static_cast<DWORD>(ERROR_SEM_TIMEOUT) == vk::wire::winerr::kSemTimeout &&
              static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER) == vk::wire::winerr::kInsufficientBuffer &&
              static_cast<DWORD>(ERROR_NO_MORE_ITEMS) == vk::wire::winerr::kNoMoreItems &&
              static_cast<DWORD>(ERROR_INVALID_FLAGS) == vk::wire::winerr::kInvalidFlags &&
              static_cast<DWORD>(ERROR_SERVICE_ALREADY_RUNNING) == vk::wire::winerr::kServiceAlreadyRunning &&
              static_cast<DWORD>(ERROR_SERVICE_DOES_NOT_EXIST) == vk::wire::winerr::kServiceDoesNotExist &&
              static_cast<DWORD>(ERROR_SERVICE_NOT_ACTIVE) == vk::wire::winerr::kServiceNotActive &&
              static_cast<DWORD>(ERROR_SERVICE_MARKED_FOR_DELETE) == vk::wire::winerr::kServiceMarkedForDelete &&
              static_cast<DWORD>(ERROR_SERVICE_EXISTS) == vk::wire::winerr::kServiceExists &&
              static_cast<DWORD>(ERROR_DEVICE_NOT_CONNECTED) == vk::wire::winerr::kDeviceNotConnected &&
              static_cast<DWORD>(ERROR_INVALID_USER_BUFFER) == vk::wire::winerr::kInvalidUserBuffer &&
              static_cast<DWORD>(ERROR_NO_SUCH_DEVINST) == vk::wire::winerr::kNoSuchDevInst,
              "Windows error numbers differ from the wire format's list");

namespace vk::platform {
// A wire-format GUID as the Windows record.
constexpr GUID ToGuid(const wire::Guid& g) {
  // The eight bytes are spelled out because an array member cannot be initialised from another
  // array, and this form keeps the function usable in constant expressions.
  return GUID{g.data1, g.data2, g.data3,
              {g.data4[0], g.data4[1], g.data4[2], g.data4[3], g.data4[4], g.data4[5], g.data4[6], g.data4[7]}};
}
}  // namespace vk::platform
