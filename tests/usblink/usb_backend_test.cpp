// The USB backend of the device API table over a fake USB host whose devices
// are the bench's device model: the Windows shapes it lists, and the device
// library driving a device through it as it would through libusb.
#include <gtest/gtest.h>

#include <algorithm>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/device.h"
#include "devlib/devlib_internal.h"
#include "devlib/rmlib.h"
#include "platform/devapi/devapi.h"
#include "platform/os/os.h"
#include "support/devlib_reset.h"
#include "support/manual_clock.h"
#include "usblink/devapi_usb.h"
#include "usblink/usb_view.h"

namespace vk::usblink {
namespace {

constexpr std::uint16_t kVid = 0x1234;
constexpr std::uint16_t kPid = 0x5678;

// One device on the fake bus: the bench's model behind a place (bus, ports).
struct FakeDevice {
  UsbDeviceInfo info;
  bench::Device model;
  bool present = true;
  bool denyOpen = false;  // this user may not open this device
  int generation = 0;     // a new one each time the device comes onto the bus
};

class FakeHost final : public UsbHost {
 public:
  explicit FakeHost(os::Clock& clock) : clock_(clock) {}

  FakeDevice& AddNormal(std::uint8_t bus, std::vector<std::uint8_t> ports, std::uint16_t revision = 0x0102) {
    auto d = std::make_unique<FakeDevice>();
    d->info.bus = bus;
    d->info.ports = std::move(ports);
    d->info.interfaces = {{0, 1}, {1, 1}};  // audio control and streaming
    d->model.Boot(bench::BootRequest::Normal, kVid, kPid, revision);
    Arrive(*d);
    devices_.push_back(std::move(d));
    return *devices_.back();
  }
  FakeDevice& AddRomCode(std::uint8_t bus, std::vector<std::uint8_t> ports) {
    auto d = std::make_unique<FakeDevice>();
    d->info.bus = bus;
    d->info.ports = std::move(ports);
    d->model.Boot(bench::BootRequest::RomCode);
    Arrive(*d);
    devices_.push_back(std::move(d));
    return *devices_.back();
  }
  void AddHub(std::uint8_t bus) {
    auto d = std::make_unique<FakeDevice>();
    d->info.bus = bus;
    d->info.deviceClass = 9;
    d->info.vid = 0x1D6B;
    d->info.pid = 0x0002;
    devices_.push_back(std::move(d));
  }

  std::vector<UsbDeviceInfo> Devices() override {
    std::vector<UsbDeviceInfo> v;
    for (auto& d : devices_) {
      if (d->present) v.push_back(d->info);
    }
    return v;
  }

  int Open(const UsbDeviceInfo& want, std::unique_ptr<UsbDeviceHandle>& out) override {
    for (auto& d : devices_) {
      if (!d->present || d->info.bus != want.bus || d->info.address != want.address) continue;
      if (denyOpen || d->denyOpen) return kUsbErrorAccess;
      out = std::make_unique<Handle>(*this, *d);
      return 0;
    }
    return kUsbErrorNoDevice;
  }

  bool denyOpen = false;

 private:
  class Handle final : public UsbDeviceHandle {
   public:
    Handle(FakeHost& host, FakeDevice& d) : host_(host), d_(d), generation_(d.generation) {}
    int Control(std::uint8_t type, std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint8_t* data,
                std::uint16_t length, unsigned) override {
      if (!d_.present || d_.generation != generation_) return kUsbErrorNoDevice;
      bench::SetupPacket s{type, request, value, index, length};
      const bool out = (type & 0x80) == 0;
      std::vector<std::uint8_t> bytes;
      if (out && length) bytes.assign(data, data + length);
      const auto o = d_.model.Control(s, bytes, bench::Transport::Driver, host_.clock_.NowMs() * 1000);
      const std::uint8_t boot = d_.model.TakeBootSwitch();
      if (boot == 7) {
        // Leaves the bus and comes back on the same port as the ROM-code device.
        d_.model.Boot(bench::BootRequest::RomCode);
        host_.Arrive(d_);
      }
      switch (o.status) {
        case bench::TransferStatus::Ok: break;
        case bench::TransferStatus::Stall: return kUsbErrorPipe;
        case bench::TransferStatus::Gone: return kUsbErrorNoDevice;
        case bench::TransferStatus::Timeout: return kUsbErrorTimeout;
        case bench::TransferStatus::Failed: return kUsbErrorIo;
      }
      if (out) return length;
      std::memcpy(data, o.data.data(), o.data.size());
      return static_cast<int>(o.data.size());
    }

   private:
    FakeHost& host_;
    FakeDevice& d_;
    int generation_;
  };

  void Arrive(FakeDevice& d) {
    const auto& id = d.model.Id();
    d.info.vid = id.vid;
    d.info.pid = id.pid;
    d.info.bcdDevice = id.revision;
    d.info.address = nextAddress_++;
    if (id.mode == bench::Mode::RomCode) d.info.interfaces = {{0, 0xFF}, {1, 0xFF}};
    ++d.generation;
  }

  os::Clock& clock_;
  std::vector<std::unique_ptr<FakeDevice>> devices_;
  std::uint8_t nextAddress_ = 2;
};

class RecordingWindows final : public platform::WindowPort {
 public:
  BOOL IsWindow(HWND w) override { return w == window; }
  BOOL PostMessageW(HWND w, UINT message, WPARAM wParam, LPARAM) override {
    if (w != window) return FALSE;
    posted.push_back({message, wParam});
    return TRUE;
  }
  HWND window = reinterpret_cast<HWND>(0x4242);
  std::vector<std::pair<UINT, WPARAM>> posted;
};

class UsbBackendTest : public ::testing::Test {
 protected:
  UsbBackendTest() : host(clock), api(MakeUsbDeviceApi(host, /*watch=*/false)) {}
  void SetUp() override {
    devlib::ResetLibraryStateForTest();
    platform::SetApi(api.get());
    platform::SetWindowPort(&windows);
    devlib::rmSetClock(&clock);
  }
  void TearDown() override {
    devlib::ResetLibraryStateForTest();
    devlib::rmSetClock(nullptr);
    platform::SetApi(nullptr);
    platform::SetWindowPort(nullptr);
  }

  os::ManualClock clock;
  FakeHost host;
  std::unique_ptr<UsbDeviceApi> api;
  RecordingWindows windows;
};

TEST(UsbView, ListsDevicesInWindowsShapesWithTheirPlace) {
  std::vector<UsbDeviceInfo> devices(3);
  devices[0].bus = 1;  // the root hub: not listed
  devices[0].deviceClass = 9;
  devices[1] = {1, {1}, 5, kVid, kPid, 0x0102, 0, {{0, 1}, {1, 1}}};
  devices[2] = {2, {1, 3}, 7, 0x7A3E, 0x0069, 0x0100, 0, {{0, 0xFF}, {1, 0xFF}}};
  const UsbView v = BuildUsbView(devices);

  struct Row {
    std::string instancePrefix, firstHardwareId, classGuid, pathPrefix, port;
  };
  const std::vector<Row> rows = {
      {"USB\\VID_1234&PID_5678\\5&", "USB\\VID_1234&PID_5678&REV_0102", "{A5DCBF10-6530-11D2-901F-00C04FB951ED}",
       "\\\\?\\usb#vid_1234&pid_5678#5&", "1-1"},
      {"USB\\VID_1234&PID_5678&MI_00\\6&", "USB\\VID_1234&PID_5678&REV_0102&MI_00",
       "{6994AD04-93EF-11D0-A3CC-00A0C9223196}", "\\\\?\\usb#vid_1234&pid_5678&mi_00#6&", "1-1"},
      {"USB\\VID_7A3E&PID_0069&MI_01\\6&", "USB\\VID_7A3E&PID_0069&REV_0100&MI_01",
       "{A5DCBF10-6530-11D2-901F-00C04FB951ED}", "\\\\?\\usb#vid_7a3e&pid_0069&mi_01#6&", "2-1.3"},
  };
  ASSERT_EQ(v.interfaces.size(), rows.size());
  for (std::size_t k = 0; k < rows.size(); ++k) {
    SCOPED_TRACE(rows[k].instancePrefix);
    const auto& i = v.interfaces[k];
    EXPECT_EQ(i.instanceId.rfind(rows[k].instancePrefix, 0), 0u) << i.instanceId;
    EXPECT_EQ(i.classGuid, rows[k].classGuid);
    EXPECT_EQ(i.path.rfind(rows[k].pathPrefix, 0), 0u) << i.path;
    const UsbNode* node = nullptr;
    for (const auto& n : v.nodes) {
      if (n.instanceId == i.instanceId) node = &n;
    }
    ASSERT_NE(node, nullptr);
    EXPECT_EQ(node->hardwareIds.front(), rows[k].firstHardwareId);
    EXPECT_EQ(os::ToUtf8(platform::PortPathFromLocationPath(os::FromUtf8(node->locationPath))), rows[k].port);
  }
  // The same place gives the same instance ID after a re-enumeration with a new address.
  devices[1].address = 9;
  EXPECT_EQ(BuildUsbView(devices).interfaces[0].instanceId, v.interfaces[0].instanceId);
}

TEST(UsbView, PortPathOfLocationPaths) {
  const std::vector<std::pair<std::wstring, std::wstring>> cases = {
      {L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(1)", L"1-1"},
      {L"PCIROOT(0)#PCI(1400)#USBROOT(1)#USB(2)#USB(3)#USBMI(1)", L"2-2.3"},
      {L"PCIROOT(0)#PCI(1400)#USBROOT(0)", L""},
      {L"ACPI(_SB_)#ACPI(PCI0)", L""},
      {L"PCIROOT(0)#USBROOT(0)#USB(x)", L""},
  };
  for (const auto& [location, port] : cases) EXPECT_EQ(platform::PortPathFromLocationPath(location), port) << location;
}

// The whole road through the library: found under the generic class with its
// revision, driven through the vendor command driver, the boot switch, and
// the ROM-code device on the same port driven again.
TEST_F(UsbBackendTest, TheDeviceLibraryDrivesADeviceAcrossTheBootSwitch) {
  host.AddHub(1);
  FakeDevice& dev = host.AddNormal(1, {2});
  ASSERT_EQ(devlib::rmInitialize(), 1);
  EXPECT_EQ(devlib::rmConnect(kVid, kPid, windows.window, nullptr, 0x464, 0x465), devlib::ConnectFoundGeneric);
  EXPECT_EQ(devlib::g_bMonitor.load(), 1);
  ASSERT_EQ(windows.posted.size(), 1u);
  EXPECT_EQ(windows.posted[0].first, 0x464u);

  wchar_t revision[8] = {};
  EXPECT_NE(devlib::rmGetDeviceRevision(kVid, kPid, revision, 0), 0);
  EXPECT_EQ(std::wstring(revision), L"0102");
  EXPECT_NE(devlib::rmGetDeviceRevision(kVid, kPid, revision, 1), 0);  // the audio class

  std::vector<std::uint8_t> data(200);
  for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 7 + 1);
  ASSERT_NE(devlib::rmTransferFlash(1, 0x30010, data.data(), static_cast<std::uint32_t>(data.size()), 1), 0);
  std::vector<std::uint8_t> back(data.size());
  ASSERT_NE(devlib::rmTransferFlash(0, 0x30010, back.data(), static_cast<std::uint32_t>(back.size()), 0), 0);
  EXPECT_EQ(back, data);

  windows.posted.clear();
  const std::uint32_t place = dev.info.address;
  EXPECT_EQ(devlib::rmSetBootMode(1), 1);
  EXPECT_EQ(api->PollDeviceChanges(), 2);  // the normal-mode interface went, the ROM-code one came
  ASSERT_EQ(windows.posted.size(), 2u);
  EXPECT_EQ(windows.posted[0].second, DBT_DEVICEREMOVECOMPLETE);
  EXPECT_EQ(windows.posted[1].second, DBT_DEVICEARRIVAL);
  EXPECT_NE(dev.info.address, place);
  // The held device left: its next request fails instead of reaching the new one.
  EXPECT_EQ(devlib::rmTransferFlash(0, 0x30010, back.data(), 16, 0), 0);

  EXPECT_EQ(devlib::rmIsDevicePresent(devlib::PresentGenericClass, kVid, kPid), 0);
  EXPECT_EQ(devlib::rmIsDevicePresent(devlib::PresentGenericClass, 0x7A3E, 0x0069), 1);
  EXPECT_EQ(devlib::rmConnect(0x7A3E, 0x0069, windows.window, nullptr, 0x464, 0x465), devlib::ConnectFoundGeneric);
  EXPECT_EQ(devlib::g_bMonitor.load(), 1);
  std::fill(back.begin(), back.end(), 0);
  ASSERT_NE(devlib::rmTransferFlash(0, 0x30010, back.data(), static_cast<std::uint32_t>(back.size()), 0), 0);
  EXPECT_EQ(back, data);
  EXPECT_EQ(devlib::rmDisconnect(), 1);
  EXPECT_EQ(devlib::rmUninitialize(), 1);
}

// Bound to a port, the library follows its device across the boot switch by
// the port the location path gives, beside another slot's devices.
TEST_F(UsbBackendTest, ABoundPortFollowsItsDeviceAcrossTheBootSwitch) {
  host.AddHub(1);
  FakeDevice& mine = host.AddNormal(1, {3, 1});
  host.AddNormal(1, {2});
  devlib::rmSetPort(L"1-3.1");
  ASSERT_EQ(devlib::rmInitialize(), 1);
  const auto listed = devlib::rmListDevices(true);
  std::vector<std::wstring> ports;
  for (const auto& d : listed) ports.push_back(d.Port);
  EXPECT_NE(std::find(ports.begin(), ports.end(), L"1-2"), ports.end());
  ASSERT_EQ(devlib::rmListDevices().size(), 1u);
  EXPECT_EQ(devlib::rmListDevices()[0].Port, L"1-3.1");

  // Unbound, the other device (listed last) would be the one connected.
  ASSERT_EQ(devlib::rmConnect(kVid, kPid, windows.window, nullptr, 0x464, 0x465), devlib::ConnectFoundGeneric);
  std::vector<std::uint8_t> data(64, 0x5C);
  ASSERT_NE(devlib::rmTransferFlash(1, 0x30010, data.data(), 64, 1), 0);
  EXPECT_EQ(devlib::rmSetBootMode(1), 1);
  host.AddRomCode(1, {2, 4});  // another slot's device in its ROM-code mode, listed after mine
  api->PollDeviceChanges();
  EXPECT_EQ(mine.model.Id().mode, bench::Mode::RomCode);

  ASSERT_EQ(devlib::rmConnect(0x7A3E, 0x0069, windows.window, nullptr, 0x464, 0x465), devlib::ConnectFoundGeneric);
  std::vector<std::uint8_t> back(64);
  ASSERT_NE(devlib::rmTransferFlash(0, 0x30010, back.data(), 64, 0), 0);
  EXPECT_EQ(back, data);  // the flash written before the switch: the same device
  EXPECT_EQ(devlib::rmDisconnect(), 1);
  EXPECT_EQ(devlib::rmUninitialize(), 1);
}

TEST_F(UsbBackendTest, ADeviceThisUserMayNotOpenIsFoundButNotConnected) {
  host.AddRomCode(1, {1});
  host.denyOpen = true;
  ASSERT_EQ(devlib::rmInitialize(), 1);
  // Listed as Windows lists it before its driver package: under the WinUSB class.
  EXPECT_EQ(devlib::rmConnect(0x7A3E, 0x0069, nullptr, nullptr, 0, 0), devlib::ConnectFoundWinUsb);
  EXPECT_EQ(devlib::g_bMonitor.load(), 0);
  EXPECT_EQ(devlib::rmIsDevicePresent(devlib::PresentGenericClass, 0x7A3E, 0x0069), 0);

  // The driver package step says why: the device cannot be opened.
  const std::wstring inf = os::ModulePath();  // any file that exists
  BOOL reboot = TRUE;
  EXPECT_FALSE(api->UpdateDriverForPlugAndPlayDevicesW(nullptr, L"USB\\VID_7a3e&PID_0069&MI_01", inf.c_str(), 1,
                                                       &reboot));
  EXPECT_EQ(api->GetLastError(), ERROR_ACCESS_DENIED);
  host.denyOpen = false;
  EXPECT_TRUE(api->UpdateDriverForPlugAndPlayDevicesW(nullptr, L"USB\\VID_7a3e&PID_0069&MI_01", inf.c_str(), 1,
                                                      &reboot));
  // Once it may be opened (the udev rule), it is under the generic class and connects.
  EXPECT_EQ(devlib::rmConnect(0x7A3E, 0x0069, nullptr, nullptr, 0, 0), devlib::ConnectFoundGeneric);
  EXPECT_EQ(devlib::g_bMonitor.load(), 1);
  EXPECT_FALSE(api->UpdateDriverForPlugAndPlayDevicesW(nullptr, L"USB\\VID_1111&PID_2222", inf.c_str(), 1, &reboot));
  EXPECT_EQ(api->GetLastError(), 0xE000020Bu);  // no such device
}

// The driver package installed on one node, as the installer does it for a
// slot's port: on Linux that is the check that the device on that port can be
// opened, whatever the devices on other ports allow.
TEST_F(UsbBackendTest, ThePackageOnOneNodeChecksOnlyThatNodesDevice) {
  host.AddRomCode(1, {1});
  host.AddRomCode(1, {2}).denyOpen = true;
  const std::wstring inf = os::ModulePath();  // any file that exists
  // The last error of the install on the interface-1 node on `port`.
  const auto installOn = [&](const std::wstring& port) -> DWORD {
    HDEVINFO set = api->SetupDiGetClassDevsW(nullptr, nullptr, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT);
    DWORD result = ERROR_NO_MORE_ITEMS;
    for (DWORD i = 0;; ++i) {
      SP_DEVINFO_DATA info{};
      info.cbSize = sizeof info;
      if (!api->SetupDiEnumDeviceInfo(set, i, &info)) break;
      WCHAR text[512] = {};
      if (!api->SetupDiGetDeviceInstanceIdW(set, &info, text, 512, nullptr) ||
          std::wstring(text).find(L"&MI_01") == std::wstring::npos) {
        continue;
      }
      if (!api->SetupDiGetDeviceRegistryPropertyW(set, &info, 0x23, nullptr, reinterpret_cast<BYTE*>(text),
                                                  sizeof text, nullptr) ||
          platform::PortPathFromLocationPath(text) != port) {
        continue;
      }
      SP_DEVINSTALL_PARAMS_W params{};
      params.cbSize = sizeof params;
      EXPECT_TRUE(api->SetupDiGetDeviceInstallParamsW(set, &info, &params));
      params.Flags |= DI_ENUMSINGLEINF;
      std::wcsncpy(params.DriverPath, inf.c_str(), MAX_PATH - 1);
      EXPECT_TRUE(api->SetupDiSetDeviceInstallParamsW(set, &info, &params));
      EXPECT_TRUE(api->SetupDiBuildDriverInfoList(set, &info, SPDIT_COMPATDRIVER));
      EXPECT_TRUE(api->SetupDiSelectBestCompatDrv(set, &info));
      BOOL reboot = TRUE;
      result = api->DiInstallDevice(nullptr, set, &info, nullptr, 0, &reboot) ? ERROR_SUCCESS : api->GetLastError();
      if (result == ERROR_SUCCESS) {
        EXPECT_FALSE(reboot);
      }
      break;
    }
    api->SetupDiDestroyDeviceInfoList(set);
    return result;
  };
  EXPECT_EQ(installOn(L"1-1"), ERROR_SUCCESS) << "the other port's device may not be opened, this one may";
  EXPECT_EQ(installOn(L"1-2"), ERROR_ACCESS_DENIED);
  EXPECT_EQ(installOn(L"1-3"), ERROR_NO_MORE_ITEMS) << "no node on that port";
}

TEST_F(UsbBackendTest, WinUsbCallsAreControlTransfersOnTheDevice) {
  host.AddRomCode(1, {4});
  auto& a = *api;
  const GUID generic = platform::ToGuid(wire::kUsbDeviceInterfaceClass);
  HDEVINFO set = a.SetupDiGetClassDevsW(&generic, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
  SP_DEVICE_INTERFACE_DATA data{};
  data.cbSize = sizeof data;
  ASSERT_TRUE(a.SetupDiEnumDeviceInterfaces(set, nullptr, &generic, 0, &data));
  DWORD required = 0;
  EXPECT_FALSE(a.SetupDiGetDeviceInterfaceDetailW(set, &data, nullptr, 0, &required, nullptr));
  EXPECT_EQ(a.GetLastError(), ERROR_INSUFFICIENT_BUFFER);
  std::vector<BYTE> buffer(required);
  auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(buffer.data());
  detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
  ASSERT_TRUE(a.SetupDiGetDeviceInterfaceDetailW(set, &data, detail, required, nullptr, nullptr));
  EXPECT_FALSE(a.SetupDiEnumDeviceInterfaces(set, nullptr, &generic, 1, &data));
  EXPECT_EQ(a.GetLastError(), ERROR_NO_MORE_ITEMS);
  a.SetupDiDestroyDeviceInfoList(set);

  HANDLE file = a.CreateFileW(detail->DevicePath, GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  WINUSB_INTERFACE_HANDLE usb = nullptr;
  ASSERT_TRUE(a.WinUsb_Initialize(file, &usb));
  UCHAR descriptor[18] = {};
  ULONG got = 0;
  ASSERT_TRUE(a.WinUsb_GetDescriptor(usb, 1, 0, 0, descriptor, sizeof descriptor, &got));
  EXPECT_EQ(got, 18u);
  EXPECT_EQ(descriptor[8] | (descriptor[9] << 8), 0x7A3E);
  UCHAR text[40] = {};
  EXPECT_TRUE(a.WinUsb_GetDescriptor(usb, 3, 50, 0x0409, text, sizeof text, &got));
  // A request the device does not know stalls: a failed call, as WinUSB reports it.
  WINUSB_SETUP_PACKET unknown{0xC3, 99, 0, 0, 4};
  UCHAR in[4] = {};
  EXPECT_FALSE(a.WinUsb_ControlTransfer(usb, unknown, in, sizeof in, &got, nullptr));
  EXPECT_EQ(a.GetLastError(), ERROR_GEN_FAILURE);
  EXPECT_TRUE(a.WinUsb_Free(usb));
  EXPECT_TRUE(a.CloseHandle(file));
}

}  // namespace
}  // namespace vk::usblink
