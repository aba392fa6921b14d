// One bench device model on a gadgetfs controller: it comes onto the bus
// with the model's descriptors, answers every control request through the
// model (vendor requests 1-6, string descriptor 50), leaves the bus and comes
// back in ROM-code mode (or booting its flash) when the model's boot switch
// says so, and can be told to misbehave.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "bench/device.h"

namespace vk::gadget {

struct GadgetFaults {
  std::uint32_t unplugAtTransfer = 0;  // N > 0: the device leaves the bus at its Nth vendor request
  std::uint32_t unplugAtWrite = 0;     // N > 0: the device leaves the bus at its Nth flash write request
  std::uint32_t unplugForMs = 1000;    // and comes back (booting its flash) this long after
  std::uint32_t corruptReadAt = 0;     // N > 0: the Nth flash read answers with one byte flipped
  // The model's own faults (stuck cells, slow or endless erase, a bus error at
  // the Nth transfer, no return from the switch to ROM-code mode, a switch
  // that is ignored), set on the model when the device first comes up. A bus
  // error is answered with a stall: gadgetfs can give the host no other error.
  bench::FaultPlan model;
};

class GadgetDevice {
 public:
  GadgetDevice(std::string ep0Path, bench::Device& model, GadgetFaults faults)
      : ep0Path_(std::move(ep0Path)), model_(model), faults_(faults) {}

  // Runs until `stop` is set; `replug` asks for a leave and a fresh boot.
  // Returns a process exit code.
  int Run(std::atomic<bool>& stop, std::atomic<bool>& replug);

 private:
  int Open();
  // Serves one connection; returns what made the device leave the bus.
  enum class Leave { BootSwitch, Replug, Unplug, Stop, Error };
  Leave Serve(int fd, std::atomic<bool>& stop, std::atomic<bool>& replug);
  std::uint64_t NowUs() const;

  std::string ep0Path_;
  bench::Device& model_;
  GadgetFaults faults_;
  std::uint32_t vendorRequests_ = 0;
  // This connection's vendor requests and the time from the first to the last.
  std::uint32_t served_ = 0;
  std::uint64_t firstUs_ = 0, lastUs_ = 0;
  std::uint32_t flashReads_ = 0;
  std::uint32_t flashWrites_ = 0;
  std::uint8_t pendingBoot_ = 0;
};

}  // namespace vk::gadget
