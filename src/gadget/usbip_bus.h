// The USB/IP transport: the device served to the kernel's virtual host
// controller (vhci_hcd) over a loopback TCP connection, attached on a root-hub
// port of its own. vhci_hcd has several ports, so several devices (one
// process each) share one kernel, which gadgetfs (one device per controller
// and mount) does not give.
#pragma once

#include <string>

#include "gadget/gadget_device.h"

namespace vk::gadget {

// Carries USB/IP commands arriving on the connected stream socket `fd` to
// `device` (control transfers on ep0; requests to other endpoints are
// refused) until the device leaves the bus, `stop` or `replug` is set, or the
// host ends the connection (Leave::Error).
Leave ServeUsbip(GadgetDevice& device, int fd, std::atomic<bool>& stop, std::atomic<bool>& replug);

class UsbipBus : public Bus {
 public:
  // `port`: the root-hub port as the port path numbers it (1: "BUS-1"); vhci's
  // attach file counts its high-speed ports from 0.
  UsbipBus(int port, std::string vhciDir = "/sys/devices/platform/vhci_hcd.0")
      : port_(port), vhciDir_(std::move(vhciDir)) {}
  bool Attach(GadgetDevice& device) override;
  Leave Serve(GadgetDevice& device, std::atomic<bool>& stop, std::atomic<bool>& replug) override;
  // Ends the connection: the host reads what was answered before it sees the
  // device leave, and frees the port.
  void Detach() override;

 private:
  bool WaitPortFree();
  std::string PortPath() const;

  int port_;
  std::string vhciDir_;
  int fd_ = -1;
};

}  // namespace vk::gadget
