#include "gadget/gadget_device.h"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "wire/vendor_record.h"

namespace vk::gadget {

namespace {

void Log(const std::string& text) { std::fprintf(stderr, "gadget: %s\n", text.c_str()); }

std::string Hex4(unsigned v) {
  char t[8];
  std::snprintf(t, sizeof t, "%04x", v & 0xFFFF);
  return t;
}

// Answers the status stage of a request without data, or stalls it (gadgetfs
// stalls ep0 when asked to move data the wrong way).
void Ack(int fd) {
  char c;
  [[maybe_unused]] auto r = read(fd, &c, 0);
}
void Stall(int fd, bool in) {
  char c = 0;
  if (in) {
    [[maybe_unused]] auto r = read(fd, &c, 0);
  } else {
    [[maybe_unused]] auto r = write(fd, &c, 0);
  }
}

}  // namespace

std::uint64_t GadgetDevice::NowUs() const {
  using namespace std::chrono;
  static const auto start = steady_clock::now();
  return static_cast<std::uint64_t>(duration_cast<microseconds>(steady_clock::now() - start).count());
}

int GadgetDevice::Open() {
  const int fd = open(ep0Path_.c_str(), O_RDWR);
  if (fd < 0) {
    Log("cannot open " + ep0Path_ + ": " + std::strerror(errno));
    return -1;
  }
  // The model's own configuration descriptor, for full and high speed alike.
  bench::SetupPacket get{0x80, 6, 0x0200, 0, 255};
  const auto config = model_.Control(get, {}, bench::Transport::Driver, NowUs()).data;
  const auto device = model_.DeviceDescriptor();
  std::vector<std::uint8_t> buf(4, 0);  // the format tag 0
  buf.insert(buf.end(), config.begin(), config.end());
  buf.insert(buf.end(), config.begin(), config.end());
  buf.insert(buf.end(), device.begin(), device.end());
  if (write(fd, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
    Log(std::string("descriptors refused: ") + std::strerror(errno));
    close(fd);
    return -1;
  }
  const auto& id = model_.Id();
  Log("on the bus as " + Hex4(id.vid) + ":" + Hex4(id.pid) + " rev " + Hex4(id.revision) +
      (id.mode == bench::Mode::RomCode ? " (ROM-code mode)" : " (normal mode)"));
  return fd;
}

GadgetDevice::Leave GadgetDevice::Serve(int fd, std::atomic<bool>& stop, std::atomic<bool>& replug) {
  for (;;) {
    if (stop.load()) return Leave::Stop;
    if (replug.exchange(false)) return Leave::Replug;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    usb_gadgetfs_event events[5];
    const ssize_t n = read(fd, events, sizeof events);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Log(std::string("ep0: ") + std::strerror(errno));
      return Leave::Error;
    }
    for (ssize_t k = 0; k < n / static_cast<ssize_t>(sizeof events[0]); ++k) {
      if (events[k].type != GADGETFS_SETUP) continue;
      const usb_ctrlrequest& s = events[k].u.setup;
      const bool in = (s.bRequestType & USB_DIR_IN) != 0;
      bench::SetupPacket setup{s.bRequestType, s.bRequest, le16toh(s.wValue), le16toh(s.wIndex), le16toh(s.wLength)};
      const unsigned kind = s.bRequestType & USB_TYPE_MASK;
      if (kind == USB_TYPE_STANDARD && !in &&
          (s.bRequest == USB_REQ_SET_CONFIGURATION || s.bRequest == USB_REQ_SET_INTERFACE)) {
        Ack(fd);
        continue;
      }
      const bool vendor = kind == USB_TYPE_VENDOR;
      if (!vendor && !(in && s.bRequest == USB_REQ_GET_DESCRIPTOR)) {
        Log("standard request " + std::to_string(s.bRequest) + " (type " + Hex4(s.bRequestType) + ")");
      }
      if (vendor && ++vendorRequests_ == faults_.unplugAtTransfer) {
        Log("leaving the bus at vendor request " + std::to_string(vendorRequests_) + " (fault)");
        return Leave::Unplug;
      }
      if (vendor && !in && setup.bRequest == wire::kRequestFlashWrite && ++flashWrites_ == faults_.unplugAtWrite) {
        Log("leaving the bus at flash write " + std::to_string(flashWrites_) + " (fault)");
        return Leave::Unplug;
      }
      std::vector<std::uint8_t> out;
      if (!in && setup.wLength > 0) {
        out.resize(setup.wLength);
        ssize_t got = read(fd, out.data(), out.size());
        // gadgetfs can take the next setup for a timed-out one while the status
        // stage of an IN request is still completing, and then refuses the
        // first read of this data stage with EIDRM; it clears that flag as it
        // refuses, so the data is read again.
        for (int again = 0; got < 0 && errno == EIDRM && again < 2; ++again) got = read(fd, out.data(), out.size());
        if (got != static_cast<ssize_t>(out.size())) {
          Log(std::string("data stage lost: ") + std::strerror(errno));
          continue;
        }
      }
      const std::uint64_t at = NowUs();
      if (vendor) {
        if (served_++ == 0) firstUs_ = at;
        lastUs_ = at;
      }
      bench::TransferOutcome o = model_.Control(setup, out, bench::Transport::Driver, at);
      if (model_.TakeFaultUnplug()) {
        Log("leaving the bus at transfer " + std::to_string(model_.TransferCount()) + " (model fault)");
        return Leave::Unplug;
      }
      if (vendor && in && setup.bRequest == wire::kRequestFlashRead && o.status == bench::TransferStatus::Ok &&
          !o.data.empty() && ++flashReads_ == faults_.corruptReadAt) {
        o.data[0] ^= 0x01;  // the deliberately wrong answer
        Log("flash read " + std::to_string(flashReads_) + " answered with a flipped bit (fault)");
      }
      if (o.status == bench::TransferStatus::Failed || o.status == bench::TransferStatus::Timeout) {
        Log("request " + std::to_string(setup.bRequest) + " answered with a bus error (model fault)");
      }
      if (o.status != bench::TransferStatus::Ok) {
        if (vendor && o.status == bench::TransferStatus::Stall) {
          Log("request " + std::to_string(setup.bRequest) + " (type " + Hex4(setup.bmRequestType) + ", wLength " +
              std::to_string(setup.wLength) + ") refused by the model");
        }
        if (in || setup.wLength == 0) Stall(fd, in);  // an OUT data stage is already taken
      } else if (in) {
        const std::size_t len = std::min<std::size_t>(o.data.size(), setup.wLength);
        if (write(fd, o.data.data(), len) != static_cast<ssize_t>(len)) {
          Log(std::string("answer lost: ") + std::strerror(errno));
        }
      } else if (setup.wLength == 0) {
        Ack(fd);
      }
      const std::uint8_t boot = model_.TakeBootSwitch();
      if (boot != 0) {
        pendingBoot_ = boot;
        return Leave::BootSwitch;
      }
    }
  }
}

int GadgetDevice::Run(std::atomic<bool>& stop, std::atomic<bool>& replug) {
  model_.SetFaults(faults_.model, NowUs());
  for (;;) {
    const int fd = Open();
    if (fd < 0) return 1;
    served_ = 0;
    const Leave why = Serve(fd, stop, replug);
    close(fd);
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
