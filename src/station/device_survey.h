// What is on the bus, as the tool sees it, without opening or changing
// anything: the USB devices under the generic USB device class and the WinUSB
// class, with their IDs, firmware revision and mode, and whether the INI file
// configures them. Used by --list and by the hints after a run that found no
// device.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/burn_config.h"

namespace vk::station {

// The accepted devices of an INI file, read without the repair or any write.
struct ConfiguredDevices {
  std::uint16_t Vid = 0;
  std::uint16_t Pid = 0;
  std::vector<vk::app::DeviceEntry> List;  // the numbered entries, as many as "Quantity" says
};
ConfiguredDevices ReadConfiguredDevices(const std::wstring& iniPath);

enum class SeenRole {
  Configured,  // the configured device or a numbered entry
  RomCode,     // a device in ROM-code mode, which the tool takes up
  Other,       // present, but not one the INI file names
  OtherPort,   // on another port than the one this process is bound to
};

struct SeenDevice {
  std::uint16_t Vid = 0;
  std::uint16_t Pid = 0;
  std::wstring Revision;   // the four characters after "REV_", or empty
  std::wstring Classes;    // "USB", "WinUSB" or both
  std::wstring InstanceId;
  std::wstring Port;       // the port path ("1-1.3") when the device API gives a location path
  SeenRole Role = SeenRole::Other;
};

// One entry per device node, in the order the classes list them.
std::vector<SeenDevice> SurveyDevices(const ConfiguredDevices& configured);

// One line per device ("*" marks a configured one), or a line saying there is none.
std::string FormatDeviceRows(const std::vector<SeenDevice>& devices);
// The list printed by --list: the configured IDs, then the rows.
std::string FormatDeviceList(const std::vector<SeenDevice>& devices, const ConfiguredDevices& configured);
// "VID 1234 PID 5678" and the numbered entries, for messages.
std::string DescribeConfigured(const ConfiguredDevices& configured);

}  // namespace vk::station
