// Discovery and connection: interface paths, transports, messages,
// notifications, and the WinUSB open path with its debug lines.
#include "devlib_fixture.h"

namespace vk::devlib::test {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Counters 0x01 and 0xFF make bank 1 the current one, since 0xFF is not a valid counter. Its
// version 0x0100 is the one the revision test expects, not the 0x0200 of bank 2.
std::vector<std::uint8_t> NormalFlash(std::uint16_t vid = 0x1234, std::uint16_t pid = 0x5678) {
  return bench::BuildFirmware(SmallBanks(0x01, 0xFF, 0x0100, 0x0200, vid, pid));
}

struct VidPidCase {
  const wchar_t* path;
  int vid;  // -1: left untouched
  int pid;
};

TEST(ParseVidPidTest, ReadsTheFieldsWhereTheyAre) {
  // The prefix has 26 characters, so the path has 266 and is over the limit, although both fields
  // stand near its start.
  const std::wstring longPath = L"\\\\?\\usb#vid_1234&pid_5678#" + std::wstring(240, L'x');
  const VidPidCase cases[] = {
      {L"\\\\?\\usb#vid_1234&pid_5678#5&2b7f3a1c&0&1#{a5dcbf10-6530-11d2-901f-00c04fb951ed}", 0x1234, 0x5678},
      {L"\\\\?\\USB#VID_ABCD&PID_EF01#x", 0xABCD, 0xEF01},
      {L"\\\\?\\usb#pid_0069&vid_7a3e#x", 0x7A3E, 0x0069},
      {L"\\\\?\\usb#vid_12g4&pid_5678#x", 0x12, 0x5678},  // leading hex digits only
      {L"\\\\?\\usb#pid_5678#vid_12", -1, 0x5678},         // fewer than 8 characters from "VID_"
      {L"\\\\?\\usb#vid_1234&pid_", 0x1234, -1},
      {L"\\\\?\\hid#something", -1, -1},
      {longPath.c_str(), -1, -1},  // 260 characters or more: no fields at all
  };
  for (const auto& c : cases) {
    // ParseVidPid returns 1 even when it finds nothing, so its result does not tell a caller
    // whether a field was read. The 0xEEEE preset is what shows that an output was left alone.
    std::uint16_t vid = 0xEEEE;
    std::uint16_t pid = 0xEEEE;
    EXPECT_EQ(ParseVidPid(c.path, &vid, &pid), 1);
    EXPECT_EQ(vid, c.vid < 0 ? 0xEEEE : c.vid) << Narrow(c.path);
    EXPECT_EQ(pid, c.pid < 0 ? 0xEEEE : c.pid) << Narrow(c.path);
  }
}

TEST(InterfaceDetailTest, SizeFieldIsTheFixedPartOfThisBuild) {
  EXPECT_EQ(InterfaceDetailSizeField(), sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W));
#ifdef _WIN32
  // A 4-byte size field and one WCHAR make 6 bytes when packed, as in 32-bit builds; 64-bit builds
  // align the structure to 8. Windows rejects the detail call when this field is wrong.
  EXPECT_EQ(InterfaceDetailSizeField(), sizeof(void*) == 8 ? 8u : 6u);
#endif
}

class Discovery : public DevlibTest {};

TEST_F(Discovery, FindDevicePathStoresTheObjectManagerFormOfTheLastMatch) {
  PlugNormal(NormalFlash(0x1234, 0x5678));
  PlugNormal(NormalFlash(0x1234, 0x5678));
  PlugNormal(NormalFlash(0x4444, 0x5678));
  const auto ifaces = bench.Interfaces(bench::kUsbDeviceClassGuid);
  ASSERT_EQ(ifaces.size(), 3u);

  EXPECT_EQ(FindDevicePath(UsbDeviceInterfaceClass, 0x1234, 0x5678), 1);
  std::string expected = ifaces[1].path;
  expected[1] = '?';
  EXPECT_EQ(Narrow(DevicePath()), expected);
  EXPECT_EQ(DevicePath().substr(0, 4), L"\\??\\");

  // Wildcards: every interface matches, the last one is kept.
  EXPECT_EQ(FindDevicePath(UsbDeviceInterfaceClass, 0, 0), 1);
  expected = ifaces[2].path;
  expected[1] = '?';
  EXPECT_EQ(Narrow(DevicePath()), expected);
  EXPECT_EQ(FindDevicePath(UsbDeviceInterfaceClass, 0x4444, 0), 1);
  EXPECT_EQ(FindDevicePath(UsbDeviceInterfaceClass, 0, 0x5678), 1);

  EXPECT_EQ(FindDevicePath(UsbDeviceInterfaceClass, 0x1234, 0x9999), 0);
  EXPECT_EQ(FindDevicePath(WinUsbInterfaceClass, 0, 0), 0);
  // Every set that was opened was destroyed.
  EXPECT_EQ(api.CountCalls("SetupDiGetClassDevsW"), api.CountCalls("SetupDiDestroyDeviceInfoList"));
}

// Selector 1 looks in the generic USB class and 2 in the WinUSB class. The ROM code device shows
// up as 0x7A3E/0x0069 under WinUSB, so it is found with 2 and not with 1.
TEST_F(Discovery, IsDevicePresentBySelector) {
  PlugNormal(NormalFlash());
  PlugRomCode();
  EXPECT_EQ(rmIsDevicePresent(1, 0x1234, 0x5678), 1);
  EXPECT_EQ(rmIsDevicePresent(2, 0x1234, 0x5678), 0);
  EXPECT_EQ(rmIsDevicePresent(2, 0x7A3E, 0x0069), 1);
  EXPECT_EQ(rmIsDevicePresent(1, 0x7A3E, 0x0069), 0);
  api.Clear();
  EXPECT_EQ(rmIsDevicePresent(3, 0, 0), 0);
  EXPECT_THAT(api.Calls(), IsEmpty());  // no search at all
}

TEST_F(Discovery, DeviceRevisionFromTheFirstHardwareId) {
  PlugNormal(NormalFlash());  // the bench takes REV_ from the firmware version (0x0100)
  wchar_t out[8] = {};
  EXPECT_NE(rmGetDeviceRevision(0x1234, 0x5678, out, RevisionGenericClass), 0);
  EXPECT_EQ(std::wstring(out), L"0100");

  wchar_t audio[8] = {};
  EXPECT_NE(rmGetDeviceRevision(0x1234, 0x5678, audio, RevisionAudioClass), 0);
  EXPECT_EQ(std::wstring(audio), L"0100");

  // A set with devices but none matching: non-zero, the buffer untouched.
  wchar_t none[8] = {L'z', 0};
  // Non-zero does not mean that the device was found, just that the class had devices to look at.
  // A caller has to preset the buffer and inspect it afterwards.
  EXPECT_NE(rmGetDeviceRevision(0x1234, 0x9999, none, RevisionGenericClass), 0);
  EXPECT_EQ(std::wstring(none), L"z");
  // Any non-zero selector is the audio class. No output buffer: 0.
  wchar_t other[8] = {};
  EXPECT_NE(rmGetDeviceRevision(0x1234, 0x5678, other, 5), 0);
  EXPECT_EQ(std::wstring(other), L"0100");
  EXPECT_EQ(rmGetDeviceRevision(0x1234, 0x5678, nullptr, RevisionGenericClass), 0);
}

// Nothing is plugged in, so the device set itself is empty; that gives 0, unlike a set whose
// devices do not match.
TEST_F(Discovery, DeviceRevisionOfAnEmptyClassIsZero) {
  wchar_t out[8] = {};
  EXPECT_EQ(rmGetDeviceRevision(0x1234, 0x5678, out, RevisionGenericClass), 0);
}

class Connect : public DevlibTest {
 protected:
  // ASSERT in a helper leaves the helper, not the test, so after a failed start the test body
  // still runs on.
  void StartDriver() { ASSERT_EQ(rmInitialize(), 1); }
};

TEST_F(Connect, NormalDeviceThroughTheDriver) {
  StartDriver();
  PlugNormal(NormalFlash());
  ClearRecords();
  // The result tells where the device was found: 1 is the generic class, used through the driver,
  // 2 is WinUSB and 3 is nowhere. Whether it is open is a separate question, answered by
  // rmIsMonitoring.
  EXPECT_EQ(rmConnect(0x1234, 0x5678, window, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 1);
  EXPECT_EQ(rmIsMonitoring(), 1);
  EXPECT_EQ(DriverTransport, 1);
  EXPECT_EQ(WinUsbTransport, 0);
  EXPECT_THAT(windows.Messages(), ElementsAre(UWM_REFRESH));

  // WinUSB class searched first, then the generic class.
  auto classes = api.ClassSearches();
  ASSERT_EQ(classes.size(), 2u);
  EXPECT_TRUE(SameGuid(classes[0], WinUsbInterfaceClass));
  EXPECT_TRUE(SameGuid(classes[1], UsbDeviceInterfaceClass));

  // The path went to the driver as UTF-16LE with its terminator.
  auto ioctls = api.Ioctls();
  ASSERT_EQ(ioctls.size(), 1u);
  EXPECT_EQ(ioctls[0].code, IoctlOpenDevice);
  const std::wstring path = DevicePath();
  // A path of n characters gives 2n + 2 bytes: two for each UTF-16 unit and two for the
  // terminator. The high bytes are 0 because the path is plain ASCII.
  ASSERT_EQ(ioctls[0].input.size(), 2 * path.size() + 2);
  for (std::size_t i = 0; i < path.size(); ++i) {
    EXPECT_EQ(ioctls[0].input[2 * i], static_cast<std::uint8_t>(path[i]));
    EXPECT_EQ(ioctls[0].input[2 * i + 1], 0);
  }
  EXPECT_EQ(ioctls[0].input[2 * path.size()], 0);

  // One registration for the generic class, with the filter as Windows wants it.
  auto filters = api.Filters();
  ASSERT_EQ(filters.size(), 1u);
  // Three 4-byte fields, a 16-byte GUID and one WCHAR give 30 bytes, padded to 32 for 4-byte
  // alignment.
  EXPECT_EQ(filters[0].dbcc_size, 32u);
  EXPECT_EQ(filters[0].dbcc_devicetype, 5u);
  EXPECT_EQ(filters[0].dbcc_reserved, 0u);
  EXPECT_TRUE(SameGuid(filters[0].dbcc_classguid, UsbDeviceInterfaceClass));
  EXPECT_NE(NotifyHandle, nullptr);

  EXPECT_EQ(rmDisconnect(), 1);  // the release request succeeded
  EXPECT_EQ(rmIsMonitoring(), 0);
  EXPECT_EQ(NotifyHandle, nullptr);
  EXPECT_THAT(windows.Messages(), ElementsAre(UWM_REFRESH));  // disconnect delivers nothing
}

TEST_F(Connect, PresenceCheckKeepsTheConnectedDevicesPath) {
  StartDriver();
  PlugNormal(NormalFlash());
  ASSERT_EQ(rmConnect(0x1234, 0x5678, window, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 1);
  ASSERT_EQ(DriverTransport, 1);
  const std::wstring connected = rmConnectedDevicePath();
  ASSERT_FALSE(connected.empty());

  // A second device with the same IDs arrives while the first is connected.
  PlugNormal(NormalFlash());
  ASSERT_EQ(bench.Interfaces(bench::kUsbDeviceClassGuid).size(), 2u);
  EXPECT_EQ(rmIsDevicePresent(PresentGenericClass, 0x1234, 0x5678), 1);
  EXPECT_EQ(rmConnectedDevicePath(), connected);

  // Once disconnected, the check stores what it found, as a connect does.
  EXPECT_EQ(rmDisconnect(), 1);
  EXPECT_EQ(rmIsDevicePresent(PresentGenericClass, 0x1234, 0x5678), 1);
  EXPECT_NE(DevicePath(), connected);
}

TEST_F(Connect, NormalDeviceWithoutTheDriverIsFoundButNotOpen) {
  PlugNormal(NormalFlash());
  // The same result 1 as with the driver running, so a caller that checks just the result would
  // take this device for connected. No open request is sent and no connect message follows.
  EXPECT_EQ(rmConnect(0x1234, 0x5678, window, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 1);
  EXPECT_EQ(rmIsMonitoring(), 0);
  EXPECT_EQ(DriverTransport, 1);
  EXPECT_THAT(windows.Messages(), IsEmpty());
  EXPECT_EQ(api.CountCalls("DeviceIoControl"), 0u);
}

TEST_F(Connect, RomCodeDeviceThroughWinUsb) {
  PlugRomCode();
  EXPECT_EQ(rmConnect(0x7A3E, 0x0069, window, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 2);
  EXPECT_EQ(rmIsMonitoring(), 1);
  EXPECT_EQ(WinUsbTransport, 1);
  EXPECT_EQ(WinUsbDevice.HandlesOpen, TRUE);
  EXPECT_THAT(windows.Messages(), ElementsAre(UWM_REFRESH));
  auto filters = api.Filters();
  ASSERT_EQ(filters.size(), 1u);
  EXPECT_TRUE(SameGuid(filters[0].dbcc_classguid, WinUsbInterfaceClass));

  // The return value is therefore no success flag: 0 is normal here, while the driver transport
  // gives 1.
  EXPECT_EQ(rmDisconnect(), 0);  // no release request on this transport
  EXPECT_EQ(WinUsbDevice.HandlesOpen, FALSE);
  EXPECT_EQ(api.CountCalls("WinUsb_Free"), 1u);
}

TEST_F(Connect, NothingFoundRegistersNothing) {
  EXPECT_EQ(rmConnect(0x1234, 0x5678, window, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 3);
  EXPECT_EQ(rmIsMonitoring(), 0);
  EXPECT_THAT(windows.Messages(), IsEmpty());
  EXPECT_EQ(api.CountCalls("RegisterDeviceNotificationW"), 0u);
}

TEST_F(Connect, DeviceUnderBothClassesGoesThroughWinUsb) {
  StartDriver();
  PlugRomCode(bench::RomBinding::WinUsb);
  PlugRomCode(bench::RomBinding::VendorPackage);  // the same IDs under the generic class
  // Checks the setup: the second device really is in the generic class, so the result 2 below
  // shows precedence and not a lack of choice.
  ASSERT_EQ(bench.Interfaces(bench::kUsbDeviceClassGuid).size(), 1u);
  api.Clear();
  EXPECT_EQ(rmConnect(0x7A3E, 0x0069, window, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 2);
  EXPECT_EQ(api.ClassSearches().size(), 2u);  // the WinUSB search and the open's own lookup
  for (const auto& g : api.ClassSearches()) EXPECT_TRUE(SameGuid(g, WinUsbInterfaceClass));
  EXPECT_EQ(rmIsMonitoring(), 1);
}

TEST_F(Connect, WildcardIdsMatchAnyDeviceAndSkipTheDescriptorCompare) {
  PlugRomCode();
  EXPECT_EQ(rmConnect(0, 0, window, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 2);
  EXPECT_EQ(rmIsMonitoring(), 1);
  EXPECT_EQ(TargetVid, 0);
  EXPECT_EQ(TargetPid, 0);
}

TEST_F(Connect, ProbeRejectsADescriptorWithOtherIds) {
  PlugRomCode();
  // The probe has to open the device before it can compare descriptor IDs, so a mismatch must
  // close it again; the single WinUsb_Free shows that it does.
  EXPECT_EQ(ProbeWinUsbDevice(0x1234, 0x5678), 0);
  EXPECT_EQ(WinUsbDevice.HandlesOpen, FALSE);
  EXPECT_EQ(api.CountCalls("WinUsb_Free"), 1u);
  // One zero ID skips the comparison.
  EXPECT_NE(ProbeWinUsbDevice(0x1234, 0), 0);
  // A successful probe leaves the device open, and closing it is up to the caller.
  CloseWinUsbDevice(WinUsbDevice);
}

TEST_F(Connect, ReconnectWhileConnected) {
  StartDriver();
  const auto id = PlugNormal(NormalFlash());
  ASSERT_EQ(rmConnect(0x1234, 0x5678, window, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 1);
  windows.Clear();
  // Device still there: torn down, found again, no message at all.
  EXPECT_EQ(rmConnect(0x1234, 0x5678, window, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 1);
  EXPECT_EQ(rmIsMonitoring(), 1);
  EXPECT_THAT(windows.Messages(), IsEmpty());
  // Device gone: result 3 and the disconnect message.
  bench.Unplug(id);
  // The detached message comes because a connection existed before this call;
  // NothingFoundRegistersNothing gets the same 3 without one and sees no message.
  EXPECT_EQ(rmConnect(0x1234, 0x5678, window, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 3);
  EXPECT_EQ(rmIsMonitoring(), 0);
  EXPECT_THAT(windows.Messages(), ElementsAre(UWM_DEVICE_DETACHED));
}

// The callback has no user argument, so messages are collected in a global that outlives the test
// and has to be cleared before use.
std::vector<UINT> g_callbackMessages;
void RecordCallback(UINT m, WPARAM w, LPARAM l) {
  EXPECT_EQ(w, 0u);
  EXPECT_EQ(l, 0);
  g_callbackMessages.push_back(m);
}

TEST_F(Connect, CallbackWhenTheWindowIsGone) {
  g_callbackMessages.clear();
  PlugRomCode();
  // The handle is still non-null but no longer live, which is enough to send the message to the
  // callback and to skip the registration.
  windows.Remove(window);
  EXPECT_EQ(rmConnect(0x7A3E, 0x0069, window, RecordCallback, UWM_REFRESH, UWM_DEVICE_DETACHED), 2);
  EXPECT_THAT(g_callbackMessages, ElementsAre(UWM_REFRESH));
  EXPECT_THAT(windows.Messages(), IsEmpty());
  EXPECT_EQ(api.CountCalls("RegisterDeviceNotificationW"), 0u);

  // Neither window nor callback: nothing delivered.
  g_callbackMessages.clear();
  // Disconnecting first matters: a reconnect while connected delivers nothing anyway, so the empty
  // list would prove nothing.
  rmDisconnect();
  EXPECT_EQ(rmConnect(0x7A3E, 0x0069, nullptr, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 2);
  EXPECT_THAT(g_callbackMessages, IsEmpty());
  rmDisconnect();

  // Connect message 0: a successful connection delivers nothing.
  EXPECT_EQ(rmConnect(0x7A3E, 0x0069, nullptr, RecordCallback, 0, UWM_DEVICE_DETACHED), 2);
  EXPECT_EQ(rmIsMonitoring(), 1);
  EXPECT_THAT(g_callbackMessages, IsEmpty());
}

TEST_F(Connect, ProbeFailingAtStringDescriptorIsClosedBeforeTheNextOpen) {
  PlugRomCode();
  // Type 3 is a string descriptor. Failing index 50 alone lets the open itself and the other
  // descriptor reads go through, so the probe stops with its handles already open.
  api.failDescriptor = [](UCHAR type, UCHAR index) { return type == 3 && index == 50; };
  EXPECT_EQ(rmConnect(0x7A3E, 0x0069, window, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 2);
  EXPECT_EQ(rmIsMonitoring(), 0);
  EXPECT_EQ(WinUsbDevice.HandlesOpen, TRUE);  // left open by the probe
  api.failDescriptor = nullptr;
  api.Clear();

  EXPECT_EQ(rmConnect(0x7A3E, 0x0069, window, nullptr, UWM_REFRESH, UWM_DEVICE_DETACHED), 2);
  EXPECT_EQ(rmIsMonitoring(), 1);
  // The leftover was freed before the new open.
  auto calls = api.Calls();
  auto freed = std::find(calls.begin(), calls.end(), "WinUsb_Free");
  auto opened = std::find(calls.begin(), calls.end(), "CreateFileW");
  ASSERT_NE(freed, calls.end());
  ASSERT_NE(opened, calls.end());
  EXPECT_LT(freed - calls.begin(), opened - calls.begin());
  // This one close is the leftover file handle; the handle of the new connection stays open.
  EXPECT_EQ(api.CountCalls("CloseHandle"), 1u);
}

TEST_F(Connect, OpenDeviceWithoutWinUsbDeviceWritesItsDebugLines) {
  BOOL notFound = FALSE;
  WinUsbDeviceRecord rec;
  const HRESULT hr = OpenDevice(rec, &notFound);
  // ERROR_NO_MORE_ITEMS is 259, the 0x103 in both debug lines. RetrieveDevicePath writes its line
  // before OpenDevice adds its own.
  EXPECT_EQ(hr, HRESULT_FROM_WIN32(ERROR_NO_MORE_ITEMS));
  EXPECT_EQ(notFound, TRUE);
  EXPECT_EQ(rec.HandlesOpen, FALSE);
  EXPECT_THAT(Debug(), ElementsAre(L"[Pelu] RetrieveDevicePath SetupDiEnumDeviceInterfaces GetLastError:0x103\n",
                                   L"[Pelu] OpenDevice RetrieveDevicePath GetLastError:0x103\n"));
  EXPECT_EQ(api.CountCalls("SetupDiGetClassDevsW"), api.CountCalls("SetupDiDestroyDeviceInfoList"));
}

TEST_F(Connect, RetrieveDevicePathCopiesBounded) {
  PlugRomCode();
  const std::string full = bench.Interfaces(bench::kWinUsbClassGuid).at(0).path;
  // The size is passed in bytes, and 16 WCHARs leave room for 15 characters and the terminator. A
  // longer path is cut and terminated but reported as an error, so the buffer must not then be
  // used as a path.
  WCHAR buf[16];
  // Preset to TRUE so that FALSE afterwards shows the function wrote it: an interface was found
  // even though its path did not fit.
  BOOL notFound = TRUE;
  EXPECT_EQ(RetrieveDevicePath(buf, sizeof buf, &notFound), STRSAFE_E_INSUFFICIENT_BUFFER);
  EXPECT_EQ(notFound, FALSE);
  EXPECT_EQ(Narrow(buf), full.substr(0, 15));
  // One byte cannot hold even a terminator, so this counts as an invalid argument and not as a
  // short buffer.
  EXPECT_EQ(RetrieveDevicePath(buf, sizeof(WCHAR) - 1, &notFound), E_INVALIDARG);
  WCHAR whole[260];
  EXPECT_EQ(RetrieveDevicePath(whole, sizeof whole, &notFound), S_OK);
  EXPECT_EQ(Narrow(whole), full);
}

TEST_F(Connect, OpenDeviceOpensBothHandlesAndCloseReleasesThem) {
  PlugRomCode();
  WinUsbDeviceRecord rec;
  BOOL notFound = TRUE;
  ASSERT_EQ(OpenDevice(rec, &notFound), S_OK);
  EXPECT_EQ(notFound, FALSE);
  EXPECT_EQ(rec.HandlesOpen, TRUE);
  EXPECT_NE(rec.WinusbHandle, nullptr);
  EXPECT_EQ(Narrow(rec.InterfacePath), bench.Interfaces(bench::kWinUsbClassGuid).at(0).path);
  CloseWinUsbDevice(rec);
  EXPECT_EQ(rec.HandlesOpen, FALSE);
  // The record owns two handles, the WinUSB one and the file handle under it, and each is released
  // once.
  EXPECT_EQ(api.CountCalls("WinUsb_Free"), 1u);
  EXPECT_EQ(api.CountCalls("CloseHandle"), 1u);
  CloseWinUsbDevice(rec);  // closing twice does nothing
  EXPECT_EQ(api.CountCalls("CloseHandle"), 1u);
}

}  // namespace
}  // namespace vk::devlib::test
