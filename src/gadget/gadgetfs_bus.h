// The gadgetfs transport: the device on a device controller's ep0 file
// (dummy_hcd's in the real-stack tests), one device per controller.
#pragma once

#include <string>

#include "gadget/gadget_device.h"

namespace vk::gadget {

class GadgetfsBus : public Bus {
 public:
  explicit GadgetfsBus(std::string ep0Path) : ep0Path_(std::move(ep0Path)) {}
  bool Attach(GadgetDevice& device) override;
  Leave Serve(GadgetDevice& device, std::atomic<bool>& stop, std::atomic<bool>& replug) override;
  void Detach() override;

 private:
  std::string ep0Path_;
  int fd_ = -1;
};

}  // namespace vk::gadget
