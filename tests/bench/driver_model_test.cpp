// The vendor command driver model: its service, its control device, the four
// control codes and the VendorRequest record in both layouts.
#include "bench_fixture.h"

namespace vk::bench::test {
namespace {

// Widens each char to two bytes, low byte first, and ends with a two-byte zero: "A" becomes 41 00
// 00 00. This is correct UTF-16 for ASCII text only.
std::vector<std::uint8_t> Utf16z(const std::string& s) {
  std::vector<std::uint8_t> b;
  for (char c : s) {
    b.push_back(static_cast<std::uint8_t>(c));
    b.push_back(0);
  }
  b.push_back(0);
  b.push_back(0);
  return b;
}

// Gives each test a bench on which exactly one driver file exists, and helpers that talk to the
// driver through its control device. A test starts the driver first, then hands it a device with
// OpenDevice, and only then can Vendor reach that device.
class DriverModel : public BenchTest {
 protected:
  void SetUp() override {
    // Reads driverFile at the time of each call, so a test that changes the member also changes
    // which file exists.
    bench.SetFileExistsHook([this](const std::string& p) { return p == driverFile; });
  }
  // Creates and starts the driver service; returns the control handle.
  HandleId StartDriver(std::uint32_t share = kFileShareRead | kFileShareWrite) {
    ServiceConfig c;
    c.name = "QX_VENDER_CMD";
    c.binaryPath = driverFile;
    auto h = bench.ScmCreateService(c);
    EXPECT_EQ(h.error, 0u);
    EXPECT_EQ(bench.ScmStartService(h.handle), 0u);
    // Closing the service handle does not stop the driver; the control device can still be opened
    // afterwards.
    bench.ScmCloseHandle(h.handle);
    auto f = bench.OpenPath("\\\\.\\QX_VENDER_CMD", share);
    EXPECT_EQ(f.error, 0u);
    return f.handle;
  }
  IoctlResult Vendor(HandleId h, const VendorRequest& r, std::vector<std::uint8_t> data = {}, bool rec64 = true) {
    IoctlRequest q;
    q.handle = h;
    q.code = kIoctlVendorRequest;
    if (rec64) {
      auto b = EncodeVendorRequest64(r);
      q.input.assign(b.begin(), b.end());
    } else {
      auto b = EncodeVendorRequest32(r);
      q.input.assign(b.begin(), b.end());
    }
    // The bytes travel beside the record, because the record's buffer field is only an address
    // number.
    q.data = std::move(data);
    return bench.DriverIoControl(q);
  }
  std::uint32_t OpenDevice(HandleId h, const std::string& path) {
    IoctlRequest q;
    q.handle = h;
    q.code = kIoctlOpenDevice;
    q.input = Utf16z(path);
    return bench.DriverIoControl(q).error;
  }
  static std::string ObjectForm(std::string path) {
    path[1] = '?';
    return path;
  }

  std::string driverFile = "C:\\tool\\QXVC64.sys";
};

TEST(VendorRecord, BothLayoutsRoundTrip) {
  // The first field keeps its default, 3, which is the first byte of the encoded record.
  VendorRequest r;
  r.request = 4;
  r.direction = 0;
  r.index = 0x0100;
  r.value = 0x2345;
  r.length = 64;
  r.buffer = 0x12345678;
  const auto b32 = EncodeVendorRequest32(r);
  // Index before value, little-endian.
  EXPECT_EQ((std::vector<std::uint8_t>(b32.begin(), b32.end())),
            (std::vector<std::uint8_t>{3, 0, 4, 0, 0x00, 0x01, 0x45, 0x23, 64, 0, 0, 0, 0x78, 0x56, 0x34, 0x12}));
  auto d32 = DecodeVendorRequest(b32);
  ASSERT_TRUE(d32);
  EXPECT_EQ(d32->buffer, 0x12345678u);
  // Does not fit in 32 bits, so only the 64-bit record can carry it back unchanged.
  r.buffer = 0x00007FF812345678ull;
  auto b64 = EncodeVendorRequest64(r);
  auto d64 = DecodeVendorRequest(b64);
  ASSERT_TRUE(d64);
  EXPECT_EQ(d64->buffer, r.buffer);
  EXPECT_EQ(d64->value, 0x2345);
  b64[12] = 1;  // reserved must stay 0
  EXPECT_FALSE(DecodeVendorRequest(b64));
  // The first byte is valid, so the size alone is wrong. The decoder is not told which layout it
  // gets, and 20 bytes match neither.
  std::vector<std::uint8_t> odd(20, 0);
  odd[0] = 3;
  EXPECT_FALSE(DecodeVendorRequest(odd));
  auto wrongKind = EncodeVendorRequest32(r);
  wrongKind[0] = 2;
  EXPECT_FALSE(DecodeVendorRequest(wrongKind));
}

TEST_F(DriverModel, ServiceLifecycleWithMarkedForDeletion) {
  ServiceConfig c;
  c.name = "QX_VENDER_CMD";
  c.binaryPath = driverFile;
  auto h = bench.ScmCreateService(c);
  ASSERT_EQ(h.error, 0u);
  // The first service keeps the name, whether or not it is running.
  EXPECT_EQ(bench.ScmCreateService(c).error, winerr::kServiceExists);
  ServiceConfig q;
  ASSERT_EQ(bench.ScmQueryConfig(h.handle, q), 0u);
  // Neither type was set above, so these are the defaults: a kernel driver that starts on demand.
  EXPECT_EQ(q.startType, kServiceDemandStart);
  EXPECT_EQ(q.serviceType, kServiceKernelDriver);
  EXPECT_EQ(q.binaryPath, driverFile);
  EXPECT_EQ(bench.ScmStopService(h.handle), winerr::kServiceNotActive);
  ASSERT_EQ(bench.ScmStartService(h.handle), 0u);
  EXPECT_EQ(bench.ScmStartService(h.handle), winerr::kServiceAlreadyRunning);
  EXPECT_TRUE(bench.ControlDeviceExists());
  // Deleting a running service only marks it; a new one of that name is refused.
  ASSERT_EQ(bench.ScmDeleteService(h.handle), 0u);
  EXPECT_EQ(bench.ScmDeleteService(h.handle), winerr::kServiceMarkedForDelete);
  EXPECT_EQ(bench.ScmCreateService(c).error, winerr::kServiceMarkedForDelete);
  // Service names are found without regard to letter case.
  EXPECT_TRUE(bench.Service("qx_vender_cmd").markedForDelete);
  // A marked service can still be stopped through an open handle. It disappears only when it is
  // stopped and its last handle is closed, and then its name is free again.
  ASSERT_EQ(bench.ScmStopService(h.handle), 0u);
  EXPECT_TRUE(bench.Service("QX_VENDER_CMD").exists) << "still open";
  bench.ScmCloseHandle(h.handle);
  EXPECT_FALSE(bench.Service("QX_VENDER_CMD").exists);
  EXPECT_EQ(bench.ScmOpenService("QX_VENDER_CMD").error, winerr::kServiceDoesNotExist);
  EXPECT_EQ(bench.ScmCreateService(c).error, 0u);
}

TEST_F(DriverModel, StartFailsWithoutTheDriverFileOrWithTheWrongBitness) {
  ServiceConfig c;
  c.name = "QX_VENDER_CMD";
  c.binaryPath = "C:\\tool\\missing\\QXVC64.sys";
  auto h = bench.ScmCreateService(c);
  EXPECT_EQ(bench.ScmStartService(h.handle), winerr::kFileNotFound);
  EXPECT_TRUE(bench.Service("QX_VENDER_CMD").exists) << "the created service stays registered";
  EXPECT_FALSE(bench.ControlDeviceExists());
  // Frees the name, so that the next create does not fail because the service exists.
  bench.ScmDeleteService(h.handle);
  bench.ScmCloseHandle(h.handle);

  // The hook says only whether a file exists, so the model has nothing but the path to tell a
  // 32-bit driver from a 64-bit one.
  driverFile = "C:\\tool\\QXVC.sys";
  c.binaryPath = driverFile;
  h = bench.ScmCreateService(c);
  EXPECT_EQ(bench.ScmStartService(h.handle), winerr::kBadExeFormat) << "32-bit driver on 64-bit Windows";
  // The service and its handle stay the same; only the bitness of Windows changes, and the start
  // now succeeds.
  bench.SetWindows64(false);
  EXPECT_EQ(bench.ScmStartService(h.handle), 0u);
}

TEST_F(DriverModel, ScmAccessDenied) {
  bench.SetScmAccessDenied(true);
  EXPECT_EQ(bench.ScmOpenManager(), winerr::kAccessDenied);
  ServiceConfig c;
  c.name = "X";
  // Creating a service checks access by itself and does not rely on the manager having been opened
  // first.
  EXPECT_EQ(bench.ScmCreateService(c).error, winerr::kAccessDenied);
}

TEST_F(DriverModel, ControlDeviceOpenRules) {
  EXPECT_EQ(bench.OpenPath("\\\\.\\QX_VENDER_CMD", 0).error, winerr::kFileNotFound) << "driver not running";
  const HandleId exclusive = StartDriver(0);
  // Offering to share does not help, because the handle already open shares nothing.
  EXPECT_EQ(bench.OpenPath("\\\\.\\qx_vender_cmd", kFileShareRead | kFileShareWrite).error,
            winerr::kSharingViolation);
  bench.CloseHandle(exclusive);
  const HandleId shared = bench.OpenPath("\\\\.\\QX_VENDER_CMD", kFileShareRead | kFileShareWrite).handle;
  ASSERT_NE(shared, 0u);
  // The rule works the other way too: an exclusive open is refused while any handle is open, even
  // a sharing one.
  EXPECT_EQ(bench.OpenPath("\\\\.\\QX_VENDER_CMD", 0).error, winerr::kSharingViolation);
  EXPECT_EQ(bench.OpenPath("\\\\.\\QX_VENDER_CMD", 3).error, 0u);
  // A driver whose control device is open does not stop.
  auto s = bench.ScmOpenService("QX_VENDER_CMD");
  // Two shared handles are still open at this point.
  EXPECT_EQ(bench.ScmStopService(s.handle), winerr::kInvalidServiceControl);
}

TEST_F(DriverModel, VendorRequestsThroughTheDriver) {
  const DeviceId id = PlugWith(BankedFirmware(1, 0xFF));
  const HandleId h = StartDriver();
  // The fields are kind, request, direction, index, value, length and buffer. Request 4 reads
  // flash, here 4 bytes from 0x00800. The buffer address need only be non-zero.
  VendorRequest rd{3, 4, 0, 0x0000, 0x0800, 4, 0x1000};
  EXPECT_EQ(Vendor(h, rd).error, winerr::kNotReady) << "no device handed over yet";
  const auto path = bench.Interfaces(kUsbDeviceClassGuid).at(0).path;
  EXPECT_EQ(OpenDevice(h, path), winerr::kBadPathname) << "\\\\?\\ is not an object-manager path";
  ASSERT_EQ(OpenDevice(h, ObjectForm(path)), 0u);

  auto r = Vendor(h, rd, {}, false);  // 32-bit record
  ASSERT_EQ(r.error, 0u);
  EXPECT_EQ(r.data, (std::vector<std::uint8_t>{'f', 'a', 't', '@'}));
  r = Vendor(h, rd);  // 64-bit record
  EXPECT_EQ(r.data.size(), 4u);

  // The upper byte of the index holds the address bits above 16: index 0x0100 gives 0x10000, and
  // value 0x2345 is added to it.
  VendorRequest wr{3, 3, 1, 0x0100, 0x2345, 2, 0x1000};  // 0x12345
  ASSERT_EQ(Vendor(h, wr, {0x00, 0x00}).error, 0u);
  EXPECT_EQ(bench.DumpFlash(id, 0x12345, 2), (std::vector<std::uint8_t>{0, 0}));
  EXPECT_EQ(Vendor(h, wr, {0x00}).error, winerr::kInvalidParameter) << "data must match the length";
  VendorRequest nullBuf{3, 4, 0, 0, 0, 4, 0};
  EXPECT_EQ(Vendor(h, nullBuf).error, winerr::kNoAccess);
  VendorRequest big{3, 4, 0, 0, 0, 65, 0x1000};
  EXPECT_EQ(Vendor(h, big).error, winerr::kGenFailure) << "the device stalls a 65-byte piece";
  // Request 4 reads, but direction 1 sends. The four data bytes match the length, so the driver
  // lets the request pass and the device refuses it.
  VendorRequest wrongDir{3, 4, 1, 0, 0, 4, 0x1000};
  EXPECT_EQ(Vendor(h, wrongDir, {1, 2, 3, 4}).error, winerr::kGenFailure);

  // Releasing puts the driver back to where it was before a device was handed over, with the same
  // error, while the control handle stays open.
  IoctlRequest rel;
  rel.handle = h;
  rel.code = kIoctlReleaseDevice;
  EXPECT_EQ(bench.DriverIoControl(rel).error, 0u);
  EXPECT_EQ(Vendor(h, rd).error, winerr::kNotReady);
}

TEST_F(DriverModel, OnlyGenericClassPathsOpen) {
  PlugRomCode();  // bound to WinUSB
  const HandleId h = StartDriver();
  const auto w = bench.Interfaces(kWinUsbClassGuid).at(0).path;
  // The path has the right form and names a present device; it fails only because its interface
  // belongs to the WinUSB class.
  EXPECT_EQ(OpenDevice(h, ObjectForm(w)), winerr::kFileNotFound);
  bench.ApplyDriverPackage("USB\\VID_7A3E&PID_0069&MI_01", "qx.inf");
  // Looked up again, since the package gave the device an interface in the other class.
  const auto g = bench.Interfaces(kUsbDeviceClassGuid).at(0).path;
  EXPECT_EQ(OpenDevice(h, ObjectForm(g)), 0u);
}

TEST_F(DriverModel, UnplugMakesRequestsFailUntilReopened) {
  const DeviceId id = PlugRomCode();
  bench.ApplyDriverPackage("USB\\VID_7A3E&PID_0069&MI_01", "qx.inf");
  const HandleId h = StartDriver();
  // Kept across the unplug: the same path opens the device again after it is plugged back in.
  const auto path = ObjectForm(bench.Interfaces(kUsbDeviceClassGuid).at(0).path);
  ASSERT_EQ(OpenDevice(h, path), 0u);
  VendorRequest st{3, 6, 0, 0, 0, 1, 0x1000};
  ASSERT_EQ(Vendor(h, st).error, 0u);
  bench.Unplug(id);
  // Not kNotReady: the driver still holds a device, but that device is gone.
  EXPECT_EQ(Vendor(h, st).error, winerr::kDeviceNotConnected);
  bench.Plug(id);
  EXPECT_EQ(Vendor(h, st).error, winerr::kDeviceNotConnected) << "a re-plugged device is a new device";
  ASSERT_EQ(OpenDevice(h, path), 0u);
  EXPECT_EQ(Vendor(h, st).error, 0u);
}

// Two slots' ROM-code devices: the second slot's driver package step leaves the
// first device, bound already and being burned, running under its open handle.
TEST_F(DriverModel, PackageAppliedAgainLeavesABoundDeviceRunning) {
  PlugRomCode();
  bench.ApplyDriverPackage("USB\\VID_7A3E&PID_0069&MI_01", "qx.inf");
  const HandleId h = StartDriver();
  ASSERT_EQ(OpenDevice(h, ObjectForm(bench.Interfaces(kUsbDeviceClassGuid).at(0).path)), 0u);
  VendorRequest st{3, 6, 0, 0, 0, 1, 0x1000};
  ASSERT_EQ(Vendor(h, st).error, 0u);
  EXPECT_EQ(bench.ApplyDriverPackage("USB\\VID_7A3E&PID_0069&MI_01", "qx.inf"), 1u);
  EXPECT_EQ(Vendor(h, st).error, 0u) << "the bound device was restarted under its handle";
}

// Two slots' ROM-code devices on their own ports, both on WinUSB: one slot's
// package step on its port restarts its device only; the other device keeps
// its binding and its open WinUSB handle. A port without such a device
// changes nothing, not even the driver store.
TEST_F(DriverModel, PackageOnOnePortLeavesTheOtherPortsDevice) {
  const std::string rom = "USB\\VID_7A3E&PID_0069&MI_01";
  const DeviceId mine = bench.AddDevice(), other = bench.AddDevice();
  ASSERT_TRUE(bench.PlugAt(mine, {}, "1-1"));
  ASSERT_TRUE(bench.PlugAt(other, {}, "1-2"));
  const auto pathOf = [&](DeviceId id, const char* cls) {
    for (const auto& i : bench.Interfaces(cls)) {
      if (i.device == id) return i.path;
    }
    return std::string();
  };
  const auto f = bench.OpenPath(pathOf(other, kWinUsbClassGuid), kFileShareRead | kFileShareWrite);
  ASSERT_EQ(f.error, 0u);
  const auto w = bench.WinUsbInitialize(f.handle);
  ASSERT_EQ(w.error, 0u);
  ASSERT_EQ(bench.WinUsbGetDescriptor(w.handle, 3, 50, 0x0409, 40).error, 0u);

  for (const char* wrong : {"1-3", "1-1.2", "1", ""}) {
    EXPECT_EQ(bench.ApplyDriverPackageAt(rom, "qx.inf", wrong), 0u) << wrong;
  }
  EXPECT_EQ(bench.ApplyDriverPackageAt("USB\\VID_7A3E&PID_0069&MI_00", "qx.inf", "1-1"), 0u) << "not listed there";
  EXPECT_EQ(bench.Interfaces(kWinUsbClassGuid).size(), 2u);
  const DeviceId later = bench.AddDevice();
  ASSERT_TRUE(bench.PlugAt(later, {}, "1-4"));
  EXPECT_NE(pathOf(later, kWinUsbClassGuid), "") << "the driver store learnt a package that was applied nowhere";
  ASSERT_TRUE(bench.Unplug(later));

  EXPECT_EQ(bench.ApplyDriverPackageAt(rom, "qx.inf", "1-1"), 1u);
  EXPECT_NE(pathOf(mine, kUsbDeviceClassGuid), "");
  EXPECT_EQ(pathOf(mine, kWinUsbClassGuid), "");
  EXPECT_NE(pathOf(other, kWinUsbClassGuid), "") << "the other port's device was bound too";
  EXPECT_EQ(pathOf(other, kUsbDeviceClassGuid), "");
  EXPECT_EQ(bench.WinUsbGetDescriptor(w.handle, 3, 50, 0x0409, 40).error, 0u)
      << "the other port's device was restarted under its handle";
  // The store has learnt the package: a device that arrives later comes up with it.
  ASSERT_TRUE(bench.Plug(later));
  EXPECT_NE(pathOf(later, kUsbDeviceClassGuid), "");
}

TEST_F(DriverModel, BusyQueryAndUnknownCodes) {
  const HandleId h = StartDriver();
  IoctlRequest q;
  q.handle = h;
  q.code = kIoctlBusyQuery;
  // The answer is a single byte, 1 for busy and 0 for idle, so one byte of room is enough and none
  // is too little.
  q.outputSize = 1;
  EXPECT_EQ(bench.DriverIoControl(q).output, (std::vector<std::uint8_t>{0}));
  bench.SetDriverBusy(true);
  EXPECT_EQ(bench.DriverIoControl(q).output, (std::vector<std::uint8_t>{1}));
  q.outputSize = 0;
  EXPECT_EQ(bench.DriverIoControl(q).error, winerr::kInsufficientBuffer);
  q.code = 0x222000;
  EXPECT_EQ(bench.DriverIoControl(q).error, winerr::kInvalidFunction);
  bench.CloseHandle(h);
  // Back to a valid code, so that the closed handle is the only reason for the error.
  q.code = kIoctlBusyQuery;
  EXPECT_EQ(bench.DriverIoControl(q).error, winerr::kInvalidHandle);
}

// Slots of a station share the driver: the busy query tells a slot that
// another still holds it, and each handle drives the device it was given.
TEST_F(DriverModel, SlotsShareTheDriverEachWithItsOwnDevice) {
  const HandleId first = StartDriver();
  const HandleId second = bench.OpenPath("\\\\.\\QX_VENDER_CMD", kFileShareRead | kFileShareWrite).handle;
  ASSERT_NE(second, 0u);
  const auto busy = [&](HandleId h) {
    IoctlRequest q;
    q.handle = h;
    q.code = kIoctlBusyQuery;
    q.outputSize = 1;
    return bench.DriverIoControl(q).output;
  };
  EXPECT_EQ(busy(first), (std::vector<std::uint8_t>{1}));
  EXPECT_EQ(busy(second), (std::vector<std::uint8_t>{1}));

  // Two ROM-code devices, a different byte at the same flash address.
  const DeviceId a = bench.AddDevice(), b = bench.AddDevice();
  ASSERT_TRUE(bench.LoadFlash(a, 0x100, {0xAA}));
  ASSERT_TRUE(bench.LoadFlash(b, 0x100, {0xBB}));
  ASSERT_TRUE(bench.ApplyDriverPackage("USB\\VID_7A3E&PID_0069&MI_01", "C:\\tool\\Driver\\rom.inf") == 0);
  ASSERT_TRUE(bench.PlugAt(a, {}, "1-1"));
  ASSERT_TRUE(bench.PlugAt(b, {}, "1-2"));
  const auto pathOf = [&](DeviceId id) { return ObjectForm(bench.Status(id)->interfaces.at(0).path); };
  ASSERT_EQ(OpenDevice(first, pathOf(a)), 0u);
  ASSERT_EQ(OpenDevice(second, pathOf(b)), 0u);
  VendorRequest read;
  read.request = kRequestFlashRead;
  read.direction = 0;
  read.value = 0x100;
  read.length = 1;
  read.buffer = 0x1000;
  EXPECT_EQ(Vendor(first, read).data, (std::vector<std::uint8_t>{0xAA}));
  EXPECT_EQ(Vendor(second, read).data, (std::vector<std::uint8_t>{0xBB}));

  // Alone again, the last slot may release it.
  ASSERT_EQ(bench.CloseHandle(second), 0u);
  EXPECT_EQ(busy(first), (std::vector<std::uint8_t>{0}));
}

TEST_F(DriverModel, WinUsbRoadAndStaleHandles) {
  const DeviceId id = PlugRomCode();
  const auto path = bench.Interfaces(kWinUsbClassGuid).at(0).path;
  auto f = bench.OpenPath(path, kFileShareRead | kFileShareWrite);
  ASSERT_EQ(f.error, 0u);
  auto w = bench.WinUsbInitialize(f.handle);
  ASSERT_EQ(w.error, 0u);
  // Descriptor type 1 is the USB device descriptor, which is 18 bytes long.
  auto d = bench.WinUsbGetDescriptor(w.handle, 1, 0, 0, 18);
  ASSERT_EQ(d.error, 0u);
  EXPECT_EQ(d.transferred, 18u);
  EXPECT_EQ(bench.WinUsbGetDescriptor(w.handle, 3, 50, 0x0409, 40).error, 0u);
  // The data matches the announced 17 bytes, so the stall comes from the device and not from a
  // check of the arguments.
  auto stall = bench.WinUsbControlTransfer(w.handle, Out(3, 0, 0, 17), std::vector<std::uint8_t>(17, 0));
  EXPECT_EQ(stall.error, winerr::kGenFailure);
  bench.Unplug(id);
  // A lost device shows as kBadCommand through WinUSB, where the vendor driver reports
  // kDeviceNotConnected.
  EXPECT_EQ(bench.WinUsbControlTransfer(w.handle, In(6, 0, 0, 1), {}).error, winerr::kBadCommand);
  bench.Plug(id);
  EXPECT_EQ(bench.WinUsbControlTransfer(w.handle, In(6, 0, 0, 1), {}).error, winerr::kBadCommand)
      << "a handle from before the unplug stays dead";
  // The device is plugged in again here, so the changed path alone makes the open fail.
  EXPECT_EQ(bench.OpenPath(path + "x", 3).error, winerr::kFileNotFound);
}

}  // namespace
}  // namespace vk::bench::test
