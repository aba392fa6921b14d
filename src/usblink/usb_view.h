// The USB devices as Windows' device manager would list them: device nodes
// with instance IDs, hardware IDs (with REV_), location paths, and device
// interfaces with their paths under the interface classes the tool asks for.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "usblink/usb_host.h"

namespace vk::usblink {

struct UsbNode {
  std::string instanceId;
  std::vector<std::string> hardwareIds;
  std::vector<std::string> compatibleIds;
  std::string description;
  std::string service;
  std::string locationPath;  // PCIROOT(0)#PCI(0000)#USBROOT(bus-1)#USB(port)...
  std::size_t device = 0;    // index into the device list the view was built from
};

struct UsbInterfacePath {
  std::string classGuid;  // brace form, upper case
  std::string path;       // \\?\usb#vid_...#...#{guid}
  std::string instanceId;
  std::size_t device = 0;
};

struct UsbView {
  std::vector<UsbDeviceInfo> devices;
  std::vector<UsbNode> nodes;
  std::vector<UsbInterfacePath> interfaces;
};

// Hubs are left out. A normal-mode device: its node under the generic USB
// device class and, with an audio interface, an audio node under the audio
// class. The ROM-code device: its interface 1 under the generic class, as on
// Windows once its driver package is applied (nothing binds a driver here);
// while this user may not open it, under the WinUSB class, as on Windows
// before its package: the recovery then runs the package step, which says
// what to do.
UsbView BuildUsbView(std::vector<UsbDeviceInfo> devices);

bool SameText(const std::string& a, const std::string& b);  // without regard to case

}  // namespace vk::usblink
