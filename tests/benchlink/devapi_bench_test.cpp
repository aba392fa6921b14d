// The bench backend of the device API table answers as Windows does.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench.h"
#include "bench/firmware.h"
#include "benchlink/devapi_bench.h"
#include "platform/os/os.h"

namespace vk::benchlink {
namespace {

namespace b = vk::bench;
using namespace vk::platform;

// Calls the bench's device API table the way a Windows program would and checks return values
// together with the last error. The fixture holds the bench and a table built on it: tests change
// devices through the bench and observe the effect through the table. Paths lists the interfaces
// of one class, and the tests open what it returns. From there one road leads through WinUSB
// handles and the other through a kernel service, its control device and control codes. Handles
// stay open across an unplug, so the tests also fix which error each road then gives.
const GUID kWinUsb = {0x8FE6D4D7, 0x49DD, 0x41E7, {0x94, 0x86, 0x49, 0xAF, 0xC6, 0xBF, 0xE4, 0x70}};
const GUID kUsbDevice = {0xA5DCBF10, 0x6530, 0x11D2, {0x90, 0x1F, 0x00, 0xC0, 0x4F, 0xB9, 0x51, 0xED}};
const GUID kAudio = {0x6994AD04, 0x93EF, 0x11D0, {0xA3, 0xCC, 0x00, 0xA0, 0xC9, 0x22, 0x31, 0x96}};

// W and N convert character by character, which is right only for ASCII text such as the paths and
// IDs used here.
std::wstring W(const std::string& s) { return std::wstring(s.begin(), s.end()); }
std::string N(const WCHAR* s) {
  std::string r;
  for (; *s; ++s) r.push_back(static_cast<char>(*s));
  return r;
}

// The record layout of this process's pointer width.
std::vector<std::uint8_t> NativeRecord(const b::VendorRequest& r) {
  // The record carries the address of the caller's buffer, so its layout depends on the pointer
  // width and a process must use the one that matches its own.
  if (sizeof(void*) == 8) {
    const auto a = b::EncodeVendorRequest64(r);
    return {a.begin(), a.end()};
  }
  const auto a = b::EncodeVendorRequest32(r);
  return {a.begin(), a.end()};
}

// Stands in for the window system: it accepts any handle as a window and stores posts instead of
// delivering them. The mutex guards posts, so readers take it as well.
class RecordingWindows final : public WindowPort {
 public:
  BOOL IsWindow(HWND) override { return TRUE; }
  BOOL PostMessageW(HWND w, UINT m, WPARAM wp, LPARAM) override {
    std::lock_guard<std::mutex> l(mu);
    posts.push_back({w, m, wp});
    return TRUE;
  }
  struct Post {
    HWND window;
    UINT message;
    WPARAM wParam;
  };
  std::mutex mu;
  std::vector<Post> posts;
};

class DevApiBench : public ::testing::Test {
 protected:
  DevApiBench() : bench(std::make_shared<b::ManualClock>()), api(MakeBenchDeviceApi(bench)) {}

  // The firmware is in flash before the plug, so the device comes up under the identity set here,
  // 0BDA:4A01, and not under that of the ROM code.
  b::DeviceId PlugNormal() {
    b::FirmwareSpec s;
    s.bank1.id = b::MakeIdentity(0x0BDA, 0x4A01, 0x0110);
    const b::DeviceId id = bench.AddDevice();
    bench.LoadFlash(id, 0, b::BuildFirmware(s));
    bench.Plug(id);
    return id;
  }
  // With no firmware loaded the device comes up in ROM-code mode, as 7A3E:0069 with a WinUSB
  // interface.
  b::DeviceId PlugRom() {
    const b::DeviceId id = bench.AddDevice();
    bench.Plug(id);
    return id;
  }

  // All interface paths of a class, read the way the device library reads them.
  std::vector<std::string> Paths(const GUID& cls, DWORD* endError = nullptr) {
    std::vector<std::string> out;
    HDEVINFO set = api->SetupDiGetClassDevsW(&cls, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    EXPECT_NE(set, INVALID_HANDLE_VALUE);
    for (DWORD i = 0;; ++i) {
      SP_DEVICE_INTERFACE_DATA d{};
      // SetupAPI structures carry their own size, and it has to be set before the call.
      d.cbSize = sizeof d;
      if (!api->SetupDiEnumDeviceInterfaces(set, nullptr, &cls, i, &d)) {
        // The error is read straight after the failed call, because the destroy call below may
        // change it.
        if (endError) *endError = api->GetLastError();
        break;
      }
      DWORD need = 0;
      // The first call passes no buffer and has to fail, but it reports the bytes needed. The
      // second call then gets a buffer of exactly that size.
      EXPECT_FALSE(api->SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &need, nullptr));
      EXPECT_EQ(api->GetLastError(), ERROR_INSUFFICIENT_BUFFER);
      std::vector<std::uint8_t> buf(need);
      auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
      // cbSize is the size of the fixed structure, not of the buffer, although the path runs on
      // past the structure's end.
      detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
      EXPECT_TRUE(api->SetupDiGetDeviceInterfaceDetailW(set, &d, detail, need, nullptr, nullptr));
      out.push_back(N(detail->DevicePath));
    }
    api->SetupDiDestroyDeviceInfoList(set);
    return out;
  }

  // The table is built on this bench, so the bench must be declared first: members are constructed
  // in order of declaration and destroyed in reverse.
  b::Bench bench;
  std::unique_ptr<DeviceApi> api;
};

TEST_F(DevApiBench, InterfaceEnumerationWithSizeHandshakeEndsWithNoMoreItems) {
  PlugNormal();
  PlugRom();
  DWORD end = 0;
  const auto usb = Paths(kUsbDevice, &end);
  EXPECT_EQ(end, ERROR_NO_MORE_ITEMS);
  // Two devices are plugged but only one is listed here: the normal-mode device shows up in the
  // USB device class, the ROM-code one in the WinUSB class.
  ASSERT_EQ(usb.size(), 1u);
  // rfind with start position 0 can match only at the beginning, so this tests for a prefix.
  EXPECT_EQ(usb[0].rfind("\\\\?\\usb#vid_0bda&pid_4a01#", 0), 0u) << usb[0];
  const auto winusb = Paths(kWinUsb);
  ASSERT_EQ(winusb.size(), 1u);
  EXPECT_NE(winusb[0].find("vid_7a3e&pid_0069&mi_01"), std::string::npos);
  EXPECT_EQ(Paths(kAudio).size(), 1u);
}

TEST_F(DevApiBench, DetailSizeFieldCheckedAsWindowsDoes) {
  PlugRom();
  HDEVINFO set = api->SetupDiGetClassDevsW(&kWinUsb, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA d{};
  d.cbSize = sizeof d;
  ASSERT_TRUE(api->SetupDiEnumDeviceInterfaces(set, nullptr, &kWinUsb, 0, &d));
  DWORD need = 0;
  api->SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 0, &need, nullptr);
  std::vector<std::uint8_t> buf(need);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buf.data());
  // 6 is right only in a 32-bit process, 8 only in a 64-bit one (or where WCHAR is 4 bytes).
  const DWORD right = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  // Picks the size that belongs to the other pointer width: 8 if 6 is right here, otherwise 6.
  const DWORD wrong = right == 6 ? 8 : 6;
  struct Case {
    DWORD cbSize;
    BOOL ok;
    DWORD error;
  };
  for (const Case& c : {Case{wrong, FALSE, ERROR_INVALID_USER_BUFFER}, Case{0, FALSE, ERROR_INVALID_USER_BUFFER},
                        Case{right, TRUE, ERROR_SUCCESS}}) {
    detail->cbSize = c.cbSize;
    // Clearing the error first keeps a value from the previous case out of the check, and lets the
    // successful case show ERROR_SUCCESS.
    api->SetLastError(0);
    EXPECT_EQ(api->SetupDiGetDeviceInterfaceDetailW(set, &d, detail, need, nullptr, nullptr), c.ok) << c.cbSize;
    EXPECT_EQ(api->GetLastError(), c.error) << c.cbSize;
  }
  // Right size field, buffer one byte short.
  detail->cbSize = right;
  // The size field is now correct, so the length is the only thing left to refuse.
  EXPECT_FALSE(api->SetupDiGetDeviceInterfaceDetailW(set, &d, detail, need - 1, nullptr, nullptr));
  EXPECT_EQ(api->GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // No buffer but a size: a user buffer error.
  EXPECT_FALSE(api->SetupDiGetDeviceInterfaceDetailW(set, &d, nullptr, 10, nullptr, nullptr));
  EXPECT_EQ(api->GetLastError(), ERROR_INVALID_USER_BUFFER);
  EXPECT_TRUE(api->SetupDiDestroyDeviceInfoList(set));
  // The first call ended the set, so the same handle is invalid the second time.
  EXPECT_FALSE(api->SetupDiDestroyDeviceInfoList(set));
  EXPECT_EQ(api->GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DevApiBench, DeviceInfoInstanceIdsAndHardwareIds) {
  PlugNormal();
  PlugRom();
  // Without DIGCF_DEVICEINTERFACE the set lists device nodes instead of interfaces, and
  // DIGCF_ALLCLASSES allows the class to be null.
  HDEVINFO set = api->SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  int withoutIds = 0;
  bool foundRom = false;
  DWORD i = 0;
  for (;; ++i) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!api->SetupDiEnumDeviceInfo(set, i, &info)) {
      EXPECT_EQ(api->GetLastError(), ERROR_NO_MORE_ITEMS);
      break;
    }
    DWORD chars = 0;
    ASSERT_FALSE(api->SetupDiGetDeviceInstanceIdW(set, &info, nullptr, 0, &chars));
    ASSERT_EQ(api->GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    std::vector<WCHAR> id(chars);
    ASSERT_TRUE(api->SetupDiGetDeviceInstanceIdW(set, &info, id.data(), chars, nullptr));
    // The reported length counts the terminator, so a buffer of that many characters is just
    // enough.
    EXPECT_EQ(N(id.data()).size() + 1, chars);

    DWORD size = 0;
    if (!api->SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_HARDWAREID, nullptr, nullptr, 0, &size)) {
      const DWORD e = api->GetLastError();
      // ERROR_INVALID_DATA means that the node has no such property, while
      // ERROR_INSUFFICIENT_BUFFER means that it has one and size now holds its length. Treating
      // both alike would hide the root node.
      if (e == ERROR_INVALID_DATA) {
        ++withoutIds;
        continue;
      }
      ASSERT_EQ(e, ERROR_INSUFFICIENT_BUFFER);
    }
    std::vector<BYTE> buf(size);
    DWORD type = 0;
    ASSERT_TRUE(api->SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_HARDWAREID, &type, buf.data(), size, &size));
    EXPECT_EQ(type, REG_MULTI_SZ);
    const auto* w = reinterpret_cast<const WCHAR*>(buf.data());
    // size is in bytes, and WCHAR may be 2 or 4 bytes wide, so it is divided to get characters.
    const std::size_t count = size / sizeof(WCHAR);
    ASSERT_GE(count, 2u);
    EXPECT_EQ(w[count - 1], 0);
    EXPECT_EQ(w[count - 2], 0) << "a multi-string ends with an empty string";
    // Walks the strings one after another. Each step skips the text and its terminator, and the
    // empty string at the end stops the loop.
    for (std::size_t k = 0; k < count && w[k];) {
      const std::string h = N(w + k);
      foundRom = foundRom || h == "USB\\VID_7A3E&PID_0069&MI_01";
      k += h.size() + 1;
    }
  }
  // The loop left i at the index that failed, which equals the number of nodes listed.
  EXPECT_GE(i, 5u);
  EXPECT_EQ(withoutIds, 1) << "the root node lists no hardware IDs";
  EXPECT_TRUE(foundRom);
  api->SetupDiDestroyDeviceInfoList(set);
}

// Each node's location paths and location information, read with the size
// handshake; the port path comes back out of the location path.
TEST_F(DevApiBench, NodesTellTheirLocationAndThePortPathRoundTrips) {
  const b::DeviceId rom = bench.AddDevice();
  ASSERT_TRUE(bench.PlugAt(rom, {}, "1-2.3"));
  const b::DeviceId normal = PlugNormal();
  ASSERT_EQ(bench.Location(normal).port, "1-1");
  HDEVINFO set = api->SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  // Reads a string property; empty when the node has none.
  const auto property = [&](SP_DEVINFO_DATA& info, DWORD which, DWORD expectType) {
    DWORD size = 0, type = 0;
    if (api->SetupDiGetDeviceRegistryPropertyW(set, &info, which, &type, nullptr, 0, &size)) return std::string("?");
    if (api->GetLastError() != ERROR_INSUFFICIENT_BUFFER) return std::string();
    std::vector<BYTE> buf(size);
    EXPECT_TRUE(api->SetupDiGetDeviceRegistryPropertyW(set, &info, which, &type, buf.data(), size, &size));
    EXPECT_EQ(type, expectType);
    return N(reinterpret_cast<const WCHAR*>(buf.data()));
  };
  std::map<std::string, std::pair<std::string, std::string>> byNode;
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    if (!api->SetupDiEnumDeviceInfo(set, i, &info)) break;
    WCHAR id[512];
    ASSERT_TRUE(api->SetupDiGetDeviceInstanceIdW(set, &info, id, 512, nullptr));
    byNode[N(id)] = {property(info, 0x23, REG_MULTI_SZ), property(info, 0x0D, 1)};
  }
  api->SetupDiDestroyDeviceInfoList(set);
  struct Case {
    std::string node;
    const char* path;
    const char* information;
    const wchar_t* port;
  };
  const auto romNodes = bench.Status(rom)->instanceIds;
  const auto normalNodes = bench.Status(normal)->instanceIds;
  ASSERT_EQ(romNodes.size(), 2u);
  ASSERT_EQ(normalNodes.size(), 2u);
  const Case cases[] = {
      {romNodes[0], "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)", "Port_#0003.Hub_#0005", L"1-2.3"},
      {romNodes[1], "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)#USBMI(1)", "0000.0014.0000.002.003.000.000.000.000",
       L"1-2.3"},
      {normalNodes[0], "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)", "Port_#0001.Hub_#0001", L"1-1"},
      {normalNodes[1], "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)#USBMI(0)", "0000.0014.0000.001.000.000.000.000.000",
       L"1-1"},
      {"HTREE\\ROOT\\0", "", "", L""},  // the system nodes tell no USB port
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    ASSERT_TRUE(byNode.count(c.node));
    EXPECT_EQ(byNode[c.node].first, c.path);
    EXPECT_EQ(byNode[c.node].second, c.information);
    EXPECT_EQ(PortPathFromLocationPath(W(byNode[c.node].first)), c.port);
  }
}

TEST_F(DevApiBench, WinUsbHandlesStopWorkingAfterUnplug) {
  const b::DeviceId id = PlugRom();
  const auto path = W(Paths(kWinUsb).at(0));
  // WinUsb_Initialize needs a file handle opened with FILE_FLAG_OVERLAPPED.
  HANDLE f = api->CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  WINUSB_INTERFACE_HANDLE h = nullptr;
  ASSERT_TRUE(api->WinUsb_Initialize(f, &h));
  UCHAR desc[18] = {};
  ULONG got = 0;
  ASSERT_TRUE(api->WinUsb_GetDescriptor(h, USB_DEVICE_DESCRIPTOR_TYPE, 0, 0, desc, sizeof desc, &got));
  EXPECT_EQ(got, 18u);
  EXPECT_EQ(desc[8] | (desc[9] << 8), 0x7A3E);
  UCHAR str[40] = {};
  EXPECT_TRUE(api->WinUsb_GetDescriptor(h, USB_STRING_DESCRIPTOR_TYPE, 50, 0x0409, str, sizeof str, &got));

  // Write and read one flash piece.
  UCHAR data[16] = {1, 2, 3, 4};
  // wValue 0x2345 and wIndex 0x0100 address flash byte 0x12345. Sixteen bytes is the most that one
  // WinUSB write may carry, and the 17-byte packet below stalls.
  WINUSB_SETUP_PACKET w{0x43, 3, 0x2345, 0x0100, 16};
  ASSERT_TRUE(api->WinUsb_ControlTransfer(h, w, data, 16, &got, nullptr));
  UCHAR back[16] = {};
  WINUSB_SETUP_PACKET r{0xC3, 4, 0x2345, 0x0100, 16};
  ASSERT_TRUE(api->WinUsb_ControlTransfer(h, r, back, 16, &got, nullptr));
  EXPECT_EQ(got, 16u);
  // Compares all 16 bytes, so the twelve zeros after 1, 2, 3, 4 must have been programmed as well.
  EXPECT_EQ(std::memcmp(back, data, 16), 0);
  WINUSB_SETUP_PACKET big{0x43, 3, 0, 0, 17};
  UCHAR big17[17] = {};
  EXPECT_FALSE(api->WinUsb_ControlTransfer(h, big, big17, 17, &got, nullptr));
  EXPECT_EQ(api->GetLastError(), ERROR_GEN_FAILURE) << "a stall";

  bench.Unplug(id);
  // The handle itself is still open, so the call fails with ERROR_BAD_COMMAND. Opening the path
  // anew gives a different error, because the interface no longer exists.
  EXPECT_FALSE(api->WinUsb_ControlTransfer(h, r, back, 16, &got, nullptr));
  EXPECT_EQ(api->GetLastError(), ERROR_BAD_COMMAND);
  EXPECT_EQ(api->CreateFileW(path.c_str(), GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr), INVALID_HANDLE_VALUE);
  EXPECT_EQ(api->GetLastError(), ERROR_FILE_NOT_FOUND);
  // Handles outlive the device and still have to be released, the WinUSB handle before the file it
  // was made from.
  EXPECT_TRUE(api->WinUsb_Free(h));
  EXPECT_TRUE(api->CloseHandle(f));
  EXPECT_FALSE(api->CloseHandle(f));
  EXPECT_EQ(api->GetLastError(), ERROR_INVALID_HANDLE);
}

TEST_F(DevApiBench, VendorDriverRoadThroughServiceAndControlCodes) {
  const b::DeviceId id = PlugNormal();
  // Only this path counts as existing on the bench, so the test needs no driver file on disk.
  bench.SetFileExistsHook([](const std::string& p) { return p == "C:\\tool\\QXVC64.sys"; });
  SC_HANDLE m = api->OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS);
  ASSERT_NE(m, nullptr);
  SC_HANDLE s = api->CreateServiceW(m, L"QX_VENDER_CMD", L"QX_VENDER_CMD", SERVICE_ALL_ACCESS, SERVICE_KERNEL_DRIVER,
                                    SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL, L"C:\\tool\\QXVC64.sys", nullptr,
                                    nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(s, nullptr);
  // Everything but the service name differs from the first call, so the name alone causes the
  // refusal.
  EXPECT_EQ(api->CreateServiceW(m, L"QX_VENDER_CMD", L"x", 0, 1, 3, 1, L"y", nullptr, nullptr, nullptr, nullptr,
                                nullptr),
            nullptr);
  EXPECT_EQ(api->GetLastError(), ERROR_SERVICE_EXISTS);
  ASSERT_TRUE(api->StartServiceW(s, 0, nullptr));
  EXPECT_FALSE(api->StartServiceW(s, 0, nullptr));
  EXPECT_EQ(api->GetLastError(), ERROR_SERVICE_ALREADY_RUNNING);

  DWORD need = 0;
  EXPECT_FALSE(api->QueryServiceConfigW(s, nullptr, 0, &need));
  EXPECT_EQ(api->GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  // The strings of the configuration lie in the same buffer behind the structure, so it must be
  // allocated by the reported size and outlive cfg.
  std::vector<std::uint8_t> cfgBuf(need);
  auto* cfg = reinterpret_cast<QUERY_SERVICE_CONFIGW*>(cfgBuf.data());
  ASSERT_TRUE(api->QueryServiceConfigW(s, cfg, need, &need));
  EXPECT_EQ(cfg->dwStartType, SERVICE_DEMAND_START);
  EXPECT_EQ(N(cfg->lpBinaryPathName), "C:\\tool\\QXVC64.sys");
  EXPECT_EQ(N(cfg->lpDisplayName), "QX_VENDER_CMD");

  // Share mode 0 makes this open exclusive, so the second open fails although it offers to share
  // reading and writing itself.
  HANDLE drv = api->CreateFileW(L"\\\\.\\QX_VENDER_CMD", GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(drv, INVALID_HANDLE_VALUE);
  EXPECT_EQ(api->CreateFileW(L"\\\\.\\QX_VENDER_CMD", GENERIC_READ, 3, nullptr, OPEN_EXISTING, 0, nullptr),
            INVALID_HANDLE_VALUE);
  EXPECT_EQ(api->GetLastError(), ERROR_SHARING_VIOLATION);

  // Hand the device path over, as UTF-16LE with its terminator, in \??\ form.
  std::string path = Paths(kUsbDevice).at(0);
  path[1] = '?';
  std::vector<std::uint8_t> in;
  // The bytes are laid out by hand because WCHAR may be 4 bytes wide here, while the driver
  // expects two per character. The zero high byte is right because the path is ASCII.
  for (char c : path) {
    in.push_back(static_cast<std::uint8_t>(c));
    in.push_back(0);
  }
  in.push_back(0);
  in.push_back(0);
  DWORD ret = 0;
  ASSERT_TRUE(api->DeviceIoControl(drv, b::kIoctlOpenDevice, in.data(), static_cast<DWORD>(in.size()), nullptr, 0,
                                   &ret, nullptr));

  // Read the FAT magic with a record of this process's layout.
  std::uint8_t piece[64] = {};
  // The index comes before the value here, the reverse of a setup packet, so this reads 6 bytes at
  // flash address 0x0800. The third field is the direction, 0 for a read and 1 for the write
  // further down.
  b::VendorRequest rq{3, 4, 0, 0x0000, 0x0800, 6, reinterpret_cast<std::uintptr_t>(piece)};
  std::vector<std::uint8_t> rec = NativeRecord(rq);
  // No output buffer is passed: the data arrives through the address inside the record, so piece
  // must stay alive as long as rec is used.
  ASSERT_TRUE(api->DeviceIoControl(drv, b::kIoctlVendorRequest, rec.data(), static_cast<DWORD>(rec.size()), nullptr, 0,
                                   &ret, nullptr));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(piece), 6), "fat@QX");
  // The other layout carries no usable address in this process: refused, nothing touched.
  std::vector<std::uint8_t> foreign;
  if (sizeof(void*) == 8) {
    const auto a = b::EncodeVendorRequest32(rq);
    foreign.assign(a.begin(), a.end());
  } else {
    const auto a = b::EncodeVendorRequest64(rq);
    foreign.assign(a.begin(), a.end());
  }
  EXPECT_FALSE(api->DeviceIoControl(drv, b::kIoctlVendorRequest, foreign.data(), static_cast<DWORD>(foreign.size()),
                                    nullptr, 0, &ret, nullptr));
  EXPECT_EQ(api->GetLastError(), ERROR_INVALID_PARAMETER);

  // A write travels from the caller's buffer.
  std::uint8_t w[2] = {0x12, 0x34};
  b::VendorRequest wq{3, 3, 1, 0x0100, 0x2345, 2, reinterpret_cast<std::uintptr_t>(w)};
  auto wrec = NativeRecord(wq);
  // Programming only clears bits, so both bytes are set to 0xFF first. Otherwise the firmware
  // image could mask part of the written value.
  bench.LoadFlash(id, 0x12345, {0xFF, 0xFF});
  ASSERT_TRUE(api->DeviceIoControl(drv, b::kIoctlVendorRequest, wrec.data(), static_cast<DWORD>(wrec.size()), nullptr,
                                   0, &ret, nullptr));
  EXPECT_EQ(bench.DumpFlash(id, 0x12345, 2), (std::vector<std::uint8_t>{0x12, 0x34}));

  // Busy query.
  std::uint8_t busy = 0;
  bench.SetDriverBusy(true);
  // Unlike the vendor request, the busy query returns its one byte through the output buffer, and
  // ret holds the count.
  ASSERT_TRUE(api->DeviceIoControl(drv, b::kIoctlBusyQuery, nullptr, 0, &busy, 1, &ret, nullptr));
  EXPECT_EQ(busy, 1);
  EXPECT_EQ(ret, 1u);

  bench.Unplug(id);
  // This is the same record that read the magic above, so the only thing that has changed is the
  // device.
  EXPECT_FALSE(api->DeviceIoControl(drv, b::kIoctlVendorRequest, rec.data(), static_cast<DWORD>(rec.size()), nullptr,
                                    0, &ret, nullptr));
  EXPECT_EQ(api->GetLastError(), ERROR_DEVICE_NOT_CONNECTED);

  // The driver cannot stop while its control device is open.
  SERVICE_STATUS st{};
  EXPECT_FALSE(api->ControlService(s, SERVICE_CONTROL_STOP, &st));
  // The order matters from here on: the control device is closed so that the driver can stop, then
  // the service is deleted and its last handle closed. After that the name can no longer be
  // opened.
  api->CloseHandle(drv);
  EXPECT_TRUE(api->ControlService(s, SERVICE_CONTROL_STOP, &st));
  EXPECT_EQ(st.dwCurrentState, SERVICE_STOPPED);
  EXPECT_TRUE(api->DeleteService(s));
  EXPECT_TRUE(api->CloseServiceHandle(s));
  EXPECT_EQ(api->OpenServiceW(m, L"QX_VENDER_CMD", SERVICE_ALL_ACCESS), nullptr);
  EXPECT_EQ(api->GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_TRUE(api->CloseServiceHandle(m));
}

TEST_F(DevApiBench, NotificationsReachRegisteredWindowsOfTheClass) {
  RecordingWindows windows;
  // The port is installed before anything is posted, and it refers to a local object, so it is set
  // back at the end of the test.
  SetWindowPort(&windows);
  const b::DeviceId id = PlugNormal();
  DEV_BROADCAST_DEVICEINTERFACE_W f{};
  f.dbcc_size = sizeof f;
  f.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  f.dbcc_classguid = kWinUsb;
  // An invented handle is enough, since the recording port accepts any value and nothing reaches a
  // real window.
  HWND wnd = reinterpret_cast<HWND>(0x1234);
  HDEVNOTIFY n = api->RegisterDeviceNotificationW(reinterpret_cast<HANDLE>(wnd), &f, DEVICE_NOTIFY_WINDOW_HANDLE);
  ASSERT_NE(n, nullptr);
  // Boot switch: the normal-mode interfaces leave (not WinUSB class), the ROM-code one arrives under WinUSB.
  ASSERT_EQ(bench.DeviceControl(id, {0x43, 1, 0x1C5, 0, 1}, {7}, b::Transport::Driver).status, b::TransferStatus::Ok);
  // The device needs time to return after the boot switch, and the bench clock moves only when it
  // is advanced.
  bench.AdvanceUs(5'000'000);
  {
    // The lock is confined to this block because PostMessageW takes the same non-recursive mutex.
    // Holding it across the unplug could deadlock.
    std::lock_guard<std::mutex> l(windows.mu);
    // Exactly one post is expected: the departure of the normal-mode interfaces belongs to other
    // classes and is filtered out.
    ASSERT_EQ(windows.posts.size(), 1u);
    EXPECT_EQ(windows.posts[0].window, wnd);
    EXPECT_EQ(windows.posts[0].message, WM_DEVICECHANGE);
    EXPECT_EQ(windows.posts[0].wParam, DBT_DEVICEARRIVAL);
  }
  bench.Unplug(id);
  {
    std::lock_guard<std::mutex> l(windows.mu);
    ASSERT_EQ(windows.posts.size(), 2u);
    EXPECT_EQ(windows.posts[1].wParam, DBT_DEVICEREMOVECOMPLETE);
  }
  EXPECT_TRUE(api->UnregisterDeviceNotification(n));
  bench.Plug(id);
  std::lock_guard<std::mutex> l(windows.mu);
  // The re-plug brings the WinUSB interface back, but the count stays at 2 because the
  // registration has ended.
  EXPECT_EQ(windows.posts.size(), 2u);
  SetWindowPort(nullptr);
}

TEST_F(DevApiBench, LastErrorIsPerThread) {
  api->SetLastError(77);
  DWORD other = 1;
  std::thread t([&] {
    other = api->GetLastError();
    api->SetLastError(5);
  });
  t.join();
  // The new thread starts with error 0 instead of seeing 77, and the 5 it sets must not reach this
  // thread.
  EXPECT_EQ(other, 0u);
  EXPECT_EQ(api->GetLastError(), 77u);
}

TEST_F(DevApiBench, PendingInstallsReenumerationAndDriverUpdate) {
  bench.SetPendingInstallWindowUs(50'000);
  PlugRom();
  EXPECT_EQ(api->CMP_WaitNoPendingInstallEvents(0), WAIT_TIMEOUT);
  // Nothing in the loop advances the bench, so the polls themselves must use up the 50,000 us
  // window. The bounds below allow 11 to 99 of them.
  int polls = 1;
  while (api->CMP_WaitNoPendingInstallEvents(0) == WAIT_TIMEOUT) ++polls;
  EXPECT_GT(polls, 10);
  EXPECT_LT(polls, 100);

  DEVINST root = 0;
  // A null device ID asks for the root of the device tree.
  ASSERT_EQ(api->CM_Locate_DevNodeW(&root, nullptr, CM_LOCATE_DEVNODE_NORMAL), CR_SUCCESS);
  EXPECT_EQ(api->CM_Reenumerate_DevNode(root, CM_REENUMERATE_NORMAL), CR_SUCCESS);
  EXPECT_EQ(bench.ReenumerateCount(), 1u);
  DEVINST none = 0;
  // The parameter is not const, so the literal needs a cast.
  EXPECT_EQ(api->CM_Locate_DevNodeW(&none, const_cast<WCHAR*>(L"USB\\VID_0000&PID_0000\\1"), 0), CR_NO_SUCH_DEVNODE);

  // The INF has to exist on disk, as the nope.inf case shows. The temporary stream below closes at
  // the end of its statement, so the text is written before the first update call.
  const auto inf = std::filesystem::temp_directory_path() / ("vk_devapi_bench_" + std::to_string(std::rand()) + ".inf");
  { std::ofstream(inf) << "[Version]\n"; }
  const std::wstring infW = inf.wstring();
  // Starts as TRUE so that the check for FALSE proves that the call wrote the value.
  BOOL reboot = TRUE;
  // The INF exists but no device has this hardware ID. The next call reverses that, with a present
  // device and a missing INF, so each error has one cause.
  EXPECT_FALSE(api->UpdateDriverForPlugAndPlayDevicesW(nullptr, L"USB\\VID_1111&PID_2222", infW.c_str(), 0, &reboot));
  EXPECT_EQ(api->GetLastError(), ERROR_NO_SUCH_DEVINST);
  EXPECT_FALSE(api->UpdateDriverForPlugAndPlayDevicesW(nullptr, L"USB\\VID_7a3e&PID_0069&MI_01", L"nope.inf", 0, &reboot));
  EXPECT_EQ(api->GetLastError(), ERROR_FILE_NOT_FOUND);
  // The ID is given as 7a3e while the device lists 7A3E, so matching must ignore case.
  ASSERT_TRUE(api->UpdateDriverForPlugAndPlayDevicesW(nullptr, L"USB\\VID_7a3e&PID_0069&MI_01", infW.c_str(), 0, &reboot));
  EXPECT_FALSE(reboot);
  std::filesystem::remove(inf);
  // The update moved the device to another driver: its interface left the WinUSB class and now
  // shows up in the USB device class, where a ROM-code device was not listed before.
  EXPECT_TRUE(Paths(kWinUsb).empty());
  EXPECT_EQ(Paths(kUsbDevice).size(), 1u);
  EXPECT_EQ(api->CMP_WaitNoPendingInstallEvents(INFINITE), WAIT_OBJECT_0);
}

// A driver installed on one node the way the system does it per device: the
// install parameters name the one INF, the compatible list is built from it,
// the best driver selected and installed. Only that node's device moves to the
// generic class; each step out of order fails as Windows fails it.
TEST_F(DevApiBench, DriverInstalledOnOneNodeMovesOnlyItsDevice) {
  const b::DeviceId mine = bench.AddDevice(), other = bench.AddDevice();
  ASSERT_TRUE(bench.PlugAt(mine, {}, "1-1"));
  ASSERT_TRUE(bench.PlugAt(other, {}, "2-3"));
  const auto inf = std::filesystem::temp_directory_path() / ("vk_devapi_one_" + std::to_string(std::rand()) + ".inf");
  { std::ofstream(inf) << "[Version]\n"; }
  HDEVINFO set = api->SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
  ASSERT_NE(set, INVALID_HANDLE_VALUE);
  // The interface-1 node of the device on port 1-1.
  SP_DEVINFO_DATA node{};
  for (DWORD i = 0;; ++i) {
    SP_DEVINFO_DATA info{};
    info.cbSize = sizeof info;
    ASSERT_TRUE(api->SetupDiEnumDeviceInfo(set, i, &info)) << "no ROM-code node on 1-1";
    WCHAR text[512] = {};
    ASSERT_TRUE(api->SetupDiGetDeviceInstanceIdW(set, &info, text, 512, nullptr));
    if (N(text).find("&MI_01") == std::string::npos) continue;
    DWORD size = 0;
    ASSERT_TRUE(api->SetupDiGetDeviceRegistryPropertyW(set, &info, SPDRP_LOCATION_PATHS, nullptr,
                                                       reinterpret_cast<BYTE*>(text), sizeof text, &size));
    if (PortPathFromLocationPath(text) == L"1-1") {
      node = info;
      break;
    }
  }
  const std::wstring infW = inf.wstring();
  SP_DEVINSTALL_PARAMS_W params{};
  params.cbSize = sizeof params - 1;
  EXPECT_FALSE(api->SetupDiGetDeviceInstallParamsW(set, &node, &params));
  EXPECT_EQ(api->GetLastError(), ERROR_INVALID_USER_BUFFER);
  params.cbSize = sizeof params;
  ASSERT_TRUE(api->SetupDiGetDeviceInstallParamsW(set, &node, &params));
  BOOL reboot = TRUE;
  EXPECT_FALSE(api->DiInstallDevice(nullptr, set, &node, nullptr, 0, &reboot));
  EXPECT_EQ(api->GetLastError(), ERROR_NO_DRIVER_SELECTED);
  // Without DI_ENUMSINGLEINF the INF is not searched; a missing INF holds no driver.
  std::wcsncpy(params.DriverPath, infW.c_str(), MAX_PATH - 1);
  ASSERT_TRUE(api->SetupDiSetDeviceInstallParamsW(set, &node, &params));
  ASSERT_TRUE(api->SetupDiBuildDriverInfoList(set, &node, SPDIT_COMPATDRIVER));
  EXPECT_FALSE(api->SetupDiSelectBestCompatDrv(set, &node));
  EXPECT_EQ(api->GetLastError(), ERROR_NO_COMPAT_DRIVERS);
  params.Flags |= DI_ENUMSINGLEINF;
  std::wcsncpy(params.DriverPath, (infW + L".missing").c_str(), MAX_PATH - 1);
  ASSERT_TRUE(api->SetupDiSetDeviceInstallParamsW(set, &node, &params));
  ASSERT_TRUE(api->SetupDiBuildDriverInfoList(set, &node, SPDIT_COMPATDRIVER));
  EXPECT_FALSE(api->SetupDiSelectBestCompatDrv(set, &node));
  EXPECT_EQ(api->GetLastError(), ERROR_NO_COMPAT_DRIVERS);
  EXPECT_EQ(Paths(kWinUsb).size(), 2u) << "a failed step applied something";

  std::memset(params.DriverPath, 0, sizeof params.DriverPath);
  std::wcsncpy(params.DriverPath, infW.c_str(), MAX_PATH - 1);
  ASSERT_TRUE(api->SetupDiSetDeviceInstallParamsW(set, &node, &params));
  SP_DEVINSTALL_PARAMS_W back{};
  back.cbSize = sizeof back;
  ASSERT_TRUE(api->SetupDiGetDeviceInstallParamsW(set, &node, &back));
  EXPECT_EQ(back.Flags & DI_ENUMSINGLEINF, DI_ENUMSINGLEINF);
  EXPECT_EQ(std::wstring(back.DriverPath), infW);
  ASSERT_TRUE(api->SetupDiBuildDriverInfoList(set, &node, SPDIT_COMPATDRIVER));
  ASSERT_TRUE(api->SetupDiSelectBestCompatDrv(set, &node));
  ASSERT_TRUE(api->DiInstallDevice(nullptr, set, &node, nullptr, 0, &reboot));
  EXPECT_FALSE(reboot);
  api->SetupDiDestroyDeviceInfoList(set);
  std::filesystem::remove(inf);

  const auto generic = Paths(kUsbDevice), winusb = Paths(kWinUsb);
  ASSERT_EQ(generic.size(), 1u);
  ASSERT_EQ(winusb.size(), 1u);
  const auto deviceOf = [&](const std::string& path) {
    for (const char* cls : {b::kUsbDeviceClassGuid, b::kWinUsbClassGuid}) {
      for (const auto& i : bench.Interfaces(cls)) {
        if (i.path == path) return i.device;
      }
    }
    return b::DeviceId{0};
  };
  EXPECT_EQ(deviceOf(generic[0]), mine);
  EXPECT_EQ(deviceOf(winusb[0]), other) << "the device on the other port was bound too";
}

// What the tool prints about VARNOK_BENCH names the address, never the token.
TEST(ProbeBench, TheAddressItReportsCarriesNoToken) {
  const std::wstring saved = vk::os::GetEnvironmentValue(L"VARNOK_BENCH");
  const std::string token = "0123456789abcdef0123456789abcdef";
  struct Case {
    std::string value;
    BenchProbe::State outcome;
    std::string address;
  } cases[] = {
      {token + "@127.0.0.1:1", BenchProbe::State::Unreachable, "127.0.0.1:1"},
      {token + "@10.1.2.3:4000", BenchProbe::State::BadAddress, "TOKEN@10.1.2.3:4000"},
      {token + "xyz@127.0.0.1:1", BenchProbe::State::BadAddress, "TOKEN@127.0.0.1:1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.address);
    ASSERT_TRUE(vk::os::SetEnvironmentValue(L"VARNOK_BENCH", vk::os::FromUtf8(c.value)));
    const BenchProbe probe = ProbeBench();
    EXPECT_EQ(probe.Outcome, c.outcome);
    EXPECT_EQ(probe.Address, c.address);
    EXPECT_EQ(probe.Error.find(token), std::string::npos) << probe.Error;
  }
  if (saved.empty()) {
    vk::os::UnsetEnvironmentValue(L"VARNOK_BENCH");
  } else {
    vk::os::SetEnvironmentValue(L"VARNOK_BENCH", saved);
  }
}

}  // namespace
}  // namespace vk::benchlink
