#include "gadget/gadgetfs_bus.h"

#include <fcntl.h>
#include <linux/usb/ch9.h>
#include <linux/usb/gadgetfs.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vk::gadget {

namespace {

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

bool GadgetfsBus::Attach(GadgetDevice& device) {
  fd_ = open(ep0Path_.c_str(), O_RDWR);
  if (fd_ < 0) {
    GadgetDevice::Log("cannot open " + ep0Path_ + ": " + std::strerror(errno));
    return false;
  }
  // The model's own configuration descriptor, for full and high speed alike.
  const auto config = device.ConfigDescriptor();
  const auto desc = device.DeviceDescriptor();
  std::vector<std::uint8_t> buf(4, 0);  // the format tag 0
  buf.insert(buf.end(), config.begin(), config.end());
  buf.insert(buf.end(), config.begin(), config.end());
  buf.insert(buf.end(), desc.begin(), desc.end());
  if (write(fd_, buf.data(), buf.size()) != static_cast<ssize_t>(buf.size())) {
    GadgetDevice::Log(std::string("descriptors refused: ") + std::strerror(errno));
    Detach();
    return false;
  }
  return true;
}

void GadgetfsBus::Detach() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

Leave GadgetfsBus::Serve(GadgetDevice& device, std::atomic<bool>& stop, std::atomic<bool>& replug) {
  const int fd = fd_;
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
      GadgetDevice::Log(std::string("ep0: ") + std::strerror(errno));
      return Leave::Error;
    }
    for (ssize_t k = 0; k < n / static_cast<ssize_t>(sizeof events[0]); ++k) {
      if (events[k].type != GADGETFS_SETUP) continue;
      const usb_ctrlrequest& s = events[k].u.setup;
      const bool in = (s.bRequestType & USB_DIR_IN) != 0;
      bench::SetupPacket setup{s.bRequestType, s.bRequest, le16toh(s.wValue), le16toh(s.wIndex), le16toh(s.wLength)};
      if (const auto leave = device.BeforeData(setup)) return *leave;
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
          GadgetDevice::Log(std::string("data stage lost: ") + std::strerror(errno));
          continue;
        }
      }
      const Reply reply = device.Answer(setup, out);
      switch (reply.kind) {
        case Reply::Kind::None:
          return *reply.leave;
        case Reply::Kind::Stall:
        case Reply::Kind::BusError:  // gadgetfs can give the host no other error
          if (in || setup.wLength == 0) Stall(fd, in);  // an OUT data stage is already taken
          break;
        case Reply::Kind::Data:
          if (write(fd, reply.data.data(), reply.data.size()) != static_cast<ssize_t>(reply.data.size())) {
            GadgetDevice::Log(std::string("answer lost: ") + std::strerror(errno));
          }
          break;
        case Reply::Kind::Ack:
          if (setup.wLength == 0) Ack(fd);  // an OUT data stage read is its status stage
          break;
      }
      if (reply.leave) return *reply.leave;
    }
  }
}

}  // namespace vk::gadget
