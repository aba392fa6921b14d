// One bench device model on a USB bus: it comes onto the bus with the
// model's descriptors, answers every control request through the model
// (vendor requests 1-6, string descriptor 50), leaves the bus and comes back
// in ROM-code mode (or booting its flash) when the model's boot switch says
// so, and can be told to misbehave. The bus is a transport (gadgetfs on a
// device controller, or USB/IP on vhci_hcd); the answers are the device's.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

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
  // error is a stall on gadgetfs (it can give the host no other error) and a
  // protocol error on USB/IP.
  bench::FaultPlan model;
};

// What made the device leave the bus.
enum class Leave { BootSwitch, Replug, Unplug, Stop, Error };

// The device's answer to one control request, for a transport to carry.
struct Reply {
  enum class Kind {
    Ack,       // the status stage (OUT, or IN without data)
    Data,      // IN data, at most wLength bytes
    Stall,     // the request is refused
    BusError,  // the model's injected bus error
    None,      // no answer: the device leaves the bus at this request (`leave` says why)
  };
  Kind kind = Kind::Ack;
  std::vector<std::uint8_t> data;
  // Set when the device leaves the bus after this answer (or instead of it).
  std::optional<Leave> leave;
};

class GadgetDevice;

// A way onto a real USB bus.
class Bus {
 public:
  virtual ~Bus() = default;
  // Comes onto the bus with the device's current identity; false when it cannot (said on stderr).
  virtual bool Attach(GadgetDevice& device) = 0;
  // Carries requests to `device` until it leaves the bus.
  virtual Leave Serve(GadgetDevice& device, std::atomic<bool>& stop, std::atomic<bool>& replug) = 0;
  // Leaves the bus.
  virtual void Detach() = 0;
};

class GadgetDevice {
 public:
  GadgetDevice(bench::Device& model, GadgetFaults faults) : model_(model), faults_(faults) {}

  // Runs until `stop` is set; `replug` asks for a leave and a fresh boot.
  // Returns a process exit code.
  int Run(Bus& bus, std::atomic<bool>& stop, std::atomic<bool>& replug);

  // One control request in two steps. BeforeData comes first, before an OUT
  // data stage is taken: set when a fault makes the device leave the bus
  // there. Answer gives the device's reply to the whole request.
  std::optional<Leave> BeforeData(const bench::SetupPacket& setup);
  Reply Answer(const bench::SetupPacket& setup, const std::vector<std::uint8_t>& out);

  // The device's own descriptors as it is now.
  std::vector<std::uint8_t> DeviceDescriptor() const;
  std::vector<std::uint8_t> ConfigDescriptor();

  static void Log(const std::string& text);

 private:
  std::uint64_t NowUs() const;

  bench::Device& model_;
  GadgetFaults faults_;
  std::uint32_t vendorRequests_ = 0;
  // This connection's vendor requests and the time from the first to the last.
  std::uint32_t served_ = 0;
  std::uint64_t firstUs_ = 0, lastUs_ = 0;
  std::uint32_t flashReads_ = 0;
  std::uint32_t flashWrites_ = 0;
  std::uint8_t pendingBoot_ = 0;
  std::uint8_t configuration_ = 0;  // as set by the host since the device came onto the bus
};

}  // namespace vk::gadget
