// The USB backend of the device API table: real USB devices, reached through
// libusb, answered with Windows' shapes (SetupAPI enumeration, the vendor
// command driver's control codes, WinUSB, device notifications, the service
// manager), so that the device library runs unchanged on a Linux station.
// Only program entry points and tests choose it.
#pragma once

#include <memory>
#include <string>

#include "platform/devapi/devapi.h"
#include "usblink/usb_host.h"

namespace vk::usblink {

class UsbDeviceApi : public platform::DeviceApi {
 public:
  // Looks at the bus once for device arrivals and removals (the watcher
  // thread calls it; tests call it themselves). Returns the messages posted.
  virtual int PollDeviceChanges() = 0;
};

// A device API over a host; the host must outlive it. `watch` starts the
// thread that polls for device changes while a notification is registered.
std::unique_ptr<UsbDeviceApi> MakeUsbDeviceApi(UsbHost& host, bool watch = true);

// The entry point's choice: when VARNOK_BENCH is not set, real USB devices
// through libusb. Returns true when real USB is chosen; false with `error`
// empty when a bench is named (nothing changed), or with `error` saying why
// libusb cannot be used.
bool SelectRealUsbUnlessBench(std::string& error);

}  // namespace vk::usblink
