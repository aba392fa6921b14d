// What is plugged in: the one list of interfaces, and the port binding that
// every search of the library honours.
#include <map>

#include "platform/os/text.h"

#include "devlib_fixture.h"

namespace vk::devlib::test {
namespace {

std::vector<std::uint8_t> Image(std::uint16_t vid, std::uint16_t pid, std::uint16_t version = 0x0100) {
  return bench::BuildFirmware(SmallBanks(0x01, 0xFF, version, 0x0200, vid, pid));
}

std::wstring Location(int port) {
  return L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(" + std::to_wstring(port) + L")";
}

// Devices answer a location path on the port given when they were plugged.
class Enumeration : public DevlibTest {
 protected:
  void SetUp() override {
    DevlibTest::SetUp();
    AnswerLocationPaths(api, bench, [this](bench::DeviceId id) { return ports.count(id) ? Location(ports[id]) : L""; });
  }
  bench::DeviceId Normal(int port, std::uint16_t vid = 0x1234, std::uint16_t version = 0x0100) {
    const bench::DeviceId id = PlugNormal(Image(vid, 0x5678, version));
    if (port) ports[id] = port;
    return id;
  }
  bench::DeviceId RomCode(int port) {
    const bench::DeviceId id = PlugRomCode();
    ports[id] = port;
    return id;
  }
  std::string PathOf(bench::DeviceId id, const char* cls) {
    for (const auto& i : bench.Interfaces(cls)) {
      if (i.device == id) return i.path;
    }
    return "";
  }
  std::map<bench::DeviceId, int> ports;
};

TEST_F(Enumeration, ListsEveryInterfaceWithItsIdsModeAndPort) {
  const auto a = Normal(3, 0x1234, 0x0105);
  const auto rom = RomCode(4);
  const auto loose = Normal(0, 0x4444);  // no location path

  const auto list = rmListDevices();
  ASSERT_EQ(list.size(), 3u);
  // Generic class first, then WinUSB.
  EXPECT_EQ(Narrow(list[0].Path), PathOf(a, bench::kUsbDeviceClassGuid));
  EXPECT_FALSE(list[0].WinUsbClass);
  EXPECT_EQ(list[0].Vid, 0x1234);
  EXPECT_EQ(list[0].Pid, 0x5678);
  EXPECT_EQ(list[0].Revision, L"0105");
  EXPECT_EQ(list[0].Mode, DeviceMode::Normal);
  EXPECT_EQ(list[0].LocationPath, Location(3));
  EXPECT_EQ(list[0].Port, L"1-3");
  EXPECT_FALSE(list[0].InstanceId.empty());

  EXPECT_EQ(Narrow(list[1].Path), PathOf(loose, bench::kUsbDeviceClassGuid));
  EXPECT_EQ(list[1].Vid, 0x4444);
  EXPECT_EQ(list[1].Port, L"");

  EXPECT_EQ(Narrow(list[2].Path), PathOf(rom, bench::kWinUsbClassGuid));
  EXPECT_TRUE(list[2].WinUsbClass);
  EXPECT_EQ(list[2].Vid, RomCodeVid);
  EXPECT_EQ(list[2].Pid, RomCodePid);
  EXPECT_EQ(list[2].Mode, DeviceMode::RomCode);
  EXPECT_EQ(list[2].Port, L"1-4");
  EXPECT_EQ(api.CountCalls("SetupDiGetClassDevsW"), api.CountCalls("SetupDiDestroyDeviceInfoList"));
}

TEST_F(Enumeration, BoundPortIsAllEverySearchSees) {
  // Two identical devices, the bound one listed first: unbound, the library
  // keeps the last match, so only the binding makes it pick port 2.
  const auto mine = Normal(2, 0x1234, 0x0102);
  Normal(1, 0x1234, 0x0101);
  const auto otherRom = RomCode(1);

  rmSetPort(L"1-2");
  EXPECT_EQ(rmBoundPort(), L"1-2");
  {
    ExclusiveStateLock lock;
    EXPECT_EQ(FindDevicePath(UsbDeviceInterfaceClass, 0x1234, 0x5678), 1);
  }
  std::string expected = PathOf(mine, bench::kUsbDeviceClassGuid);
  expected[1] = '?';
  EXPECT_EQ(Narrow(DevicePath()), expected);
  wchar_t rev[8] = {};
  EXPECT_NE(rmGetDeviceRevision(0x1234, 0x5678, rev, RevisionGenericClass), 0);
  EXPECT_EQ(std::wstring(rev), L"0102");
  // The ROM-code device on port 1 is another slot's.
  EXPECT_EQ(rmIsDevicePresent(PresentWinUsbClass, RomCodeVid, RomCodePid), 0);
  WCHAR path[260];
  BOOL notFound = FALSE;
  EXPECT_TRUE(FAILED(RetrieveDevicePath(path, sizeof path, &notFound)));
  EXPECT_EQ(notFound, TRUE);
  ASSERT_EQ(rmListDevices().size(), 1u);
  EXPECT_EQ(rmListDevices(true).size(), 3u);

  // The same device once it is in its ROM-code mode on this port.
  const auto myRom = RomCode(2);
  EXPECT_EQ(rmIsDevicePresent(PresentWinUsbClass, RomCodeVid, RomCodePid), 1);
  EXPECT_EQ(RetrieveDevicePath(path, sizeof path, &notFound), S_OK);
  EXPECT_EQ(Narrow(path), PathOf(myRom, bench::kWinUsbClassGuid));

  // Unbound: the first ROM-code interface again, whatever its port.
  rmSetPort(L"");
  EXPECT_EQ(RetrieveDevicePath(path, sizeof path, &notFound), S_OK);
  EXPECT_EQ(Narrow(path), PathOf(otherRom, bench::kWinUsbClassGuid));
}

TEST(PortPathTest, ReadsBusDashPortsJoinedByDots) {
  const struct {
    const wchar_t* text;
    bool ok;
  } cases[] = {
      {L"1-2", true},   {L"1-2.3", true},   {L"12-1.4.2", true}, {L"", false},       {L"1", false},
      {L"1-", false},   {L"-2", false},     {L"1-2.", false},    {L"1-2..3", false}, {L"1-2/3", false},
      {L"a-1", false},  {L"1-2 ", false},   {L"..\\x", false},   {L"1-123456", false},
  };
  for (const auto& c : cases) EXPECT_EQ(rmIsPortPath(c.text), c.ok) << Narrow(c.text);
}

// A slot's port holds what is plugged into it, a hub's devices included.
TEST(PortPathTest, TheBoundPortHoldsWhatIsBehindItsHub) {
  const struct {
    const wchar_t* port;
    bool held;
  } cases[] = {{L"1-3", true}, {L"1-3.2", true}, {L"1-3.2.1", true}, {L"1-30", false},
               {L"1-2", false}, {L"2-3", false},  {L"", false}};
  rmSetPort(L"1-3");
  for (const auto& c : cases) EXPECT_EQ(rmOnBoundPort(c.port), c.held) << Narrow(c.port);
  rmSetPort(L"");
  for (const auto& c : cases) EXPECT_TRUE(rmOnBoundPort(c.port)) << Narrow(c.port);
}

}  // namespace
}  // namespace vk::devlib::test
