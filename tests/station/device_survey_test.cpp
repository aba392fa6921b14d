// What --list and the no-device hint show: the devices on the bus with their
// IDs, revision and mode, marked by what the INI file configures, read
// without opening a device or writing a file.
#include "station/device_survey.h"

#include <map>

#include "devlib/devlib_fixture.h"
#include "platform/os/text.h"
#include "station_core_fixture.h"

namespace vk::station::test {
namespace {

class DeviceSurvey : public StationCoreTest {
 protected:
  std::string IniText() {
    std::ifstream in(IniFile(), std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

TEST_F(DeviceSurvey, MarksTheConfiguredDeviceTheListEntryAndTheRomCodeDevice) {
  WriteIni({{"Quantity", "2"}, {"VendorId*1", "abcd"}, {"DeviceId*1", "0001"}});
  PlugNormal(0x0102);                                // 1234/5678: the configured pair
  PlugNormal(0x0300, L"", 0xABCD, 0x0001);           // entry 1
  PlugNormal(0x0101, L"", 0x4321, 0x8765);           // another model
  PlugRomCode(bench::RomBinding::WinUsb);            // a device in its boot mode
  const std::string before = IniText();

  const ConfiguredDevices configured = ReadConfiguredDevices(IniFile().wstring());
  EXPECT_EQ(configured.Vid, 0x1234);
  EXPECT_EQ(configured.Pid, 0x5678);
  // Entry 2 has no keys: it stands for no device, as the configuration read makes it.
  ASSERT_EQ(configured.List.size(), 2u);
  EXPECT_EQ(configured.List[0], (app::DeviceEntry{0xABCD, 0x0001}));
  EXPECT_EQ(configured.List[1], (app::DeviceEntry{app::UnsetEntryVid, app::UnsetEntryPid}));

  const std::vector<SeenDevice> seen = SurveyDevices(configured);
  auto find = [&](std::uint16_t vid, std::uint16_t pid) -> const SeenDevice* {
    for (const auto& d : seen) {
      if (d.Vid == vid && d.Pid == pid) return &d;
    }
    return nullptr;
  };
  ASSERT_EQ(seen.size(), 4u);
  ASSERT_TRUE(find(0x1234, 0x5678));
  EXPECT_EQ(find(0x1234, 0x5678)->Role, SeenRole::Configured);
  EXPECT_EQ(find(0x1234, 0x5678)->Revision, L"0102");
  ASSERT_TRUE(find(0xABCD, 0x0001));
  EXPECT_EQ(find(0xABCD, 0x0001)->Role, SeenRole::Configured);
  EXPECT_EQ(find(0xABCD, 0x0001)->Revision, L"0300");
  ASSERT_TRUE(find(0x4321, 0x8765));
  EXPECT_EQ(find(0x4321, 0x8765)->Role, SeenRole::Other);
  ASSERT_TRUE(find(RomCodeVid, RomCodePid));
  EXPECT_EQ(find(RomCodeVid, RomCodePid)->Role, SeenRole::RomCode);
  EXPECT_EQ(find(RomCodeVid, RomCodePid)->Classes, L"WinUSB");

  const std::string list = FormatDeviceList(seen, configured);
  EXPECT_NE(list.find("* VID 1234  PID 5678  REV 0102  normal mode    the configured device"), std::string::npos)
      << list;
  EXPECT_NE(list.find("  VID 4321  PID 8765  REV 0101  normal mode    not configured"), std::string::npos) << list;
  EXPECT_NE(list.find("  VID 7A3E  PID 0069"), std::string::npos) << list;
  EXPECT_NE(list.find("ROM-code mode"), std::string::npos) << list;

  // Nothing was written: the INI file is as it was and no repair copy exists.
  EXPECT_EQ(IniText(), before);
  EXPECT_FALSE(std::filesystem::exists(dir / "IniBackup.ini"));
}

// With a port bound, every device shows its port and those of other ports
// are another slot's, whatever their IDs.
TEST_F(DeviceSurvey, BoundPortMarksTheDevicesOfOtherPorts) {
  WriteIni({});
  std::map<bench::DeviceId, int> ports;
  devlib::test::RecordingApi located(*benchApi);
  devlib::test::AnswerLocationPaths(located, bench, [&](bench::DeviceId id) -> std::wstring {
    if (!ports.count(id)) return L"";
    return L"PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(" + std::to_wstring(ports[id]) + L")";
  });
  platform::SetApi(&located);
  ports[PlugNormal(0x0102)] = 1;
  ports[PlugNormal(0x0103)] = 4;
  ports[PlugRomCode(bench::RomBinding::WinUsb)] = 4;
  devlib::rmSetPort(L"1-2.1");

  const ConfiguredDevices configured = ReadConfiguredDevices(IniFile().wstring());
  const std::string list = FormatDeviceList(SurveyDevices(configured), configured);
  EXPECT_EQ(list,
            "configured: VID 1234 PID 5678\n"
            "port: 1-2.1 (this tool burns only there)\n"
            "* VID 1234  PID 5678  REV 0102  normal mode    the configured device  [USB]  port 1-2.1\n"
            "  VID 1234  PID 5678  REV 0103  another port   another slot's (ignored)  [USB]  port 1-2.4\n"
            "  VID 7A3E  PID 0069  REV 0100  another port   another slot's (ignored)  [WinUSB]  port 1-2.4\n");
  platform::SetApi(benchApi.get());
}

TEST_F(DeviceSurvey, EmptyBusSaysSo) {
  WriteIni({});
  const ConfiguredDevices configured = ReadConfiguredDevices(IniFile().wstring());
  const auto seen = SurveyDevices(configured);
  EXPECT_TRUE(seen.empty());
  EXPECT_EQ(FormatDeviceList(seen, configured), "configured: VID 1234 PID 5678\nno device present\n");
}

}  // namespace
}  // namespace vk::station::test
