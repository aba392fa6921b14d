#include "gadget/gadget_device.h"

#include <linux/usb/ch9.h>

#include <chrono>
#include <cstdio>
#include <thread>

#include "wire/vendor_record.h"

namespace vk::gadget {

namespace {

std::string Hex4(unsigned v) {
  char t[8];
  std::snprintf(t, sizeof t, "%04x", v & 0xFFFF);
  return t;
}

}  // namespace

void GadgetDevice::Log(const std::string& text) { std::fprintf(stderr, "gadget: %s\n", text.c_str()); }

std::uint64_t GadgetDevice::NowUs() const {
  using namespace std::chrono;
  static const auto start = steady_clock::now();
  return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now() - start).count());
}

std::vector<std::uint8_t> GadgetDevice::DeviceDescriptor() const { return model_.DeviceDescriptor(); }

std::vector<std::uint8_t> GadgetDevice::ConfigDescriptor() {
  bench::SetupPacket get{USB_DIR_IN, USB_REQ_GET_DESCRIPTOR, USB_DT_CONFIG << 8, 0, 255};
  return model_.Control(get, {}, bench::Transport::Driver, NowUs()).data;
}

std::optional<Leave> GadgetDevice::BeforeData(const bench::SetupPacket& setup) {
  if ((setup.bmRequestType & USB_TYPE_MASK) != USB_TYPE_VENDOR) return std::nullopt;
  const bool in = (setup.bmRequestType & USB_DIR_IN) != 0;
  if (++vendorRequests_ == faults_.unplugAtTransfer) {
    Log("leaving the bus at vendor request " + std::to_string(vendorRequests_) + " (fault)");
    return Leave::Unplug;
  }
  if (!in && setup.bRequest == wire::kRequestFlashWrite && ++flashWrites_ == faults_.unplugAtWrite) {
    Log("leaving the bus at flash write " + std::to_string(flashWrites_) + " (fault)");
    return Leave::Unplug;
  }
  return std::nullopt;
}

Reply GadgetDevice::Answer(const bench::SetupPacket& setup, const std::vector<std::uint8_t>& out) {
  const bool in = (setup.bmRequestType & USB_DIR_IN) != 0;
  const unsigned kind = setup.bmRequestType & USB_TYPE_MASK;
  Reply reply;
  if (kind == USB_TYPE_STANDARD) {
    // What a device controller's gadget stack answers on the device's behalf
    // (gadgetfs does; over USB/IP every request comes here).
    switch (setup.bRequest) {
      case USB_REQ_SET_CONFIGURATION:
        if (in) break;
        configuration_ = static_cast<std::uint8_t>(setup.wValue);
        return reply;
      case USB_REQ_SET_INTERFACE:
      case USB_REQ_CLEAR_FEATURE:
      case USB_REQ_SET_FEATURE:
        if (in) break;
        return reply;
      case USB_REQ_GET_STATUS:
      case USB_REQ_GET_CONFIGURATION:
      case USB_REQ_GET_INTERFACE:
        if (!in) break;
        reply.kind = Reply::Kind::Data;
        if (setup.bRequest == USB_REQ_GET_STATUS) reply.data = {0, 0};  // bus-powered, no remote wake-up
        if (setup.bRequest == USB_REQ_GET_CONFIGURATION) reply.data = {configuration_};
        if (setup.bRequest == USB_REQ_GET_INTERFACE) reply.data = {0};
        if (reply.data.size() > setup.wLength) reply.data.resize(setup.wLength);
        return reply;
      default:
        break;
    }
  }
  const bool vendor = kind == USB_TYPE_VENDOR;
  if (!vendor && !(in && setup.bRequest == USB_REQ_GET_DESCRIPTOR)) {
    Log("standard request " + std::to_string(setup.bRequest) + " (type " + Hex4(setup.bmRequestType) + ")");
  }
  const std::uint64_t at = NowUs();
  if (vendor) {
    if (served_++ == 0) firstUs_ = at;
    lastUs_ = at;
  }
  bench::TransferOutcome o = model_.Control(setup, out, bench::Transport::Driver, at);
  if (model_.TakeFaultUnplug()) {
    Log("leaving the bus at transfer " + std::to_string(model_.TransferCount()) + " (model fault)");
    reply.kind = Reply::Kind::None;
    reply.leave = Leave::Unplug;
    return reply;
  }
  if (vendor && in && setup.bRequest == wire::kRequestFlashRead && o.status == bench::TransferStatus::Ok &&
      !o.data.empty() && ++flashReads_ == faults_.corruptReadAt) {
    o.data[0] ^= 0x01;  // the deliberately wrong answer
    Log("flash read " + std::to_string(flashReads_) + " answered with a flipped bit (fault)");
  }
  if (o.status == bench::TransferStatus::Failed || o.status == bench::TransferStatus::Timeout) {
    Log("request " + std::to_string(setup.bRequest) + " answered with a bus error (model fault)");
    reply.kind = Reply::Kind::BusError;
  } else if (o.status != bench::TransferStatus::Ok) {
    if (vendor && o.status == bench::TransferStatus::Stall) {
      Log("request " + std::to_string(setup.bRequest) + " (type " + Hex4(setup.bmRequestType) + ", wLength " +
          std::to_string(setup.wLength) + ") refused by the model");
    }
    reply.kind = Reply::Kind::Stall;
  } else if (in) {
    reply.kind = Reply::Kind::Data;
    reply.data = std::move(o.data);
    if (reply.data.size() > setup.wLength) reply.data.resize(setup.wLength);
  }
  const std::uint8_t boot = model_.TakeBootSwitch();
  if (boot != 0) {
    pendingBoot_ = boot;
    reply.leave = Leave::BootSwitch;
  }
  return reply;
}

int GadgetDevice::Run(Bus& bus, std::atomic<bool>& stop, std::atomic<bool>& replug) {
  model_.SetFaults(faults_.model, NowUs());
  for (;;) {
    configuration_ = 0;
    if (!bus.Attach(*this)) return 1;
    const auto& id = model_.Id();
    Log("on the bus as " + Hex4(id.vid) + ":" + Hex4(id.pid) + " rev " + Hex4(id.revision) +
        (id.mode == bench::Mode::RomCode ? " (ROM-code mode)" : " (normal mode)"));
    served_ = 0;
    const Leave why = bus.Serve(*this, stop, replug);
    bus.Detach();
    if (served_ > 1) {
      const std::uint64_t spanUs = lastUs_ - firstUs_;
      Log("this connection: " + std::to_string(served_) + " vendor requests in " + std::to_string(spanUs / 1000) +
          " ms (" + std::to_string(spanUs ? served_ * 1000000ull / spanUs : 0) + " per second)");
    }
    if (why == Leave::Stop) {
      Log("stopped after " + std::to_string(vendorRequests_) + " vendor requests");
      return 0;
    }
    if (why == Leave::Error) return 1;
    Log("left the bus after " + std::to_string(vendorRequests_) + " vendor requests");
    std::uint32_t awayMs = 300;
    bench::BootRequest boot = bench::BootRequest::Auto;
    if (why == Leave::BootSwitch && pendingBoot_ == wire::kBootToRomCode) boot = bench::BootRequest::RomCode;
    if (why == Leave::Unplug) {
      model_.PowerLoss();
      awayMs = faults_.unplugForMs;
      faults_.unplugAtTransfer = 0;  // once
      faults_.unplugAtWrite = 0;
    }
    if (why == Leave::Replug) model_.PowerLoss();
    if (why == Leave::BootSwitch && boot == bench::BootRequest::RomCode && model_.Faults().noReturnFromBootSwitch) {
      // Gone for good: only a re-plug (SIGUSR1) brings it back, booting its flash.
      Log("not coming back from the switch to ROM-code mode (fault)");
      while (!stop.load() && !replug.exchange(false)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
      if (stop.load()) return 0;
      model_.PowerLoss();
      boot = bench::BootRequest::Auto;
    }
    pendingBoot_ = 0;
    for (std::uint32_t waited = 0; waited < awayMs && !stop.load(); waited += 50) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (stop.load()) return 0;
    model_.Boot(boot);
  }
}

}  // namespace vk::gadget
