#include "gadget/usbip_bus.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "wire/big_endian.h"

namespace vk::gadget {

namespace {

// The commands and the header of the USB/IP protocol (big-endian words; the
// setup packet as on the bus).
constexpr std::uint32_t kCmdSubmit = 1;
constexpr std::uint32_t kCmdUnlink = 2;
constexpr std::uint32_t kRetSubmit = 3;
constexpr std::uint32_t kRetUnlink = 4;
constexpr std::uint32_t kDirOut = 0;
constexpr std::size_t kHeaderSize = 48;
constexpr std::size_t kSetupOffset = 40;
constexpr std::int32_t kLargestTransfer = 65536;
constexpr int kSpeedFull = 2;  // enum usb_device_speed
constexpr int kPortFree = 4;   // VDEV_ST_NULL in vhci_hcd's status file

using wire::GetBe32;
using wire::PutBe32;

bool ReadAll(int fd, std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t got = read(fd, buf, n);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    buf += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

bool WriteAll(int fd, const std::uint8_t* buf, std::size_t n) {
  while (n > 0) {
    const ssize_t put = send(fd, buf, n, MSG_NOSIGNAL);
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) return false;
    buf += put;
    n -= static_cast<std::size_t>(put);
  }
  return true;
}

// A reply's header (and its IN data) in one write, so the host reads it whole.
bool SendReply(int fd, std::uint32_t command, std::uint32_t seqnum, std::int32_t status, std::int32_t actual,
               const std::vector<std::uint8_t>& data) {
  std::vector<std::uint8_t> msg(kHeaderSize, 0);
  PutBe32(&msg[0], command);
  PutBe32(&msg[4], seqnum);
  PutBe32(&msg[20], static_cast<std::uint32_t>(status));
  if (command == kRetSubmit) PutBe32(&msg[24], static_cast<std::uint32_t>(actual));
  msg.insert(msg.end(), data.begin(), data.end());
  return WriteAll(fd, msg.data(), msg.size());
}

}  // namespace

Leave ServeUsbip(GadgetDevice& device, int fd, std::atomic<bool>& stop, std::atomic<bool>& replug) {
  for (;;) {
    if (stop.load()) return Leave::Stop;
    if (replug.exchange(false)) return Leave::Replug;
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 100);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    std::uint8_t h[kHeaderSize];
    if (!ReadAll(fd, h, sizeof h)) {
      GadgetDevice::Log("the host ended the USB/IP connection");
      return Leave::Error;
    }
    const std::uint32_t command = GetBe32(h);
    const std::uint32_t seqnum = GetBe32(h + 4);
    if (command == kCmdUnlink) {
      // Requests are answered in their order, so the one it names has had its
      // answer: nothing left to cancel (status 0).
      if (!SendReply(fd, kRetUnlink, seqnum, 0, 0, {})) return Leave::Error;
      continue;
    }
    if (command != kCmdSubmit) {
      GadgetDevice::Log("unknown USB/IP command " + std::to_string(command));
      return Leave::Error;
    }
    const bool out = GetBe32(h + 12) == kDirOut;
    const std::uint32_t ep = GetBe32(h + 16);
    const auto length = static_cast<std::int32_t>(GetBe32(h + 24));
    if (length < 0 || length > kLargestTransfer) {
      GadgetDevice::Log("USB/IP transfer of " + std::to_string(length) + " bytes");
      return Leave::Error;
    }
    std::vector<std::uint8_t> data;
    if (out && length > 0) {
      data.resize(static_cast<std::size_t>(length));
      if (!ReadAll(fd, data.data(), data.size())) {
        GadgetDevice::Log("the host ended the USB/IP connection");
        return Leave::Error;
      }
    }
    if (ep != 0) {  // the device's requests are all control transfers
      GadgetDevice::Log("a transfer to endpoint " + std::to_string(ep) + " refused");
      if (!SendReply(fd, kRetSubmit, seqnum, -EPIPE, 0, {})) return Leave::Error;
      continue;
    }
    const std::uint8_t* s = h + kSetupOffset;
    const bench::SetupPacket setup{s[0], s[1], static_cast<std::uint16_t>(s[2] | s[3] << 8),
                                   static_cast<std::uint16_t>(s[4] | s[5] << 8),
                                   static_cast<std::uint16_t>(s[6] | s[7] << 8)};
    if (const auto leave = device.BeforeData(setup)) return *leave;
    Reply reply = device.Answer(setup, data);
    if (reply.kind == Reply::Kind::None) return *reply.leave;
    std::int32_t status = 0, actual = 0;
    std::vector<std::uint8_t> in;
    switch (reply.kind) {
      case Reply::Kind::Ack:
        actual = out ? length : 0;
        break;
      case Reply::Kind::Data:
        in = std::move(reply.data);
        if (in.size() > static_cast<std::size_t>(length)) in.resize(static_cast<std::size_t>(length));
        actual = static_cast<std::int32_t>(in.size());
        break;
      case Reply::Kind::Stall:
        status = -EPIPE;
        break;
      case Reply::Kind::BusError:
        status = -EPROTO;
        break;
      case Reply::Kind::None:
        break;
    }
    if (!SendReply(fd, kRetSubmit, seqnum, status, actual, in)) {
      GadgetDevice::Log(std::string("answer lost: ") + std::strerror(errno));
      return Leave::Error;
    }
    if (reply.leave) return *reply.leave;
  }
}

bool UsbipBus::WaitPortFree() {
  // After a leave vhci_hcd frees the port once it has taken the connection
  // down; the status file lists its high-speed ports as "hs  0000 004 ...".
  const std::string index = std::to_string(port_ - 1);
  for (int tries = 0; tries < 100; ++tries) {
    std::ifstream f(vhciDir_ + "/status");
    if (!f) {
      GadgetDevice::Log("cannot read " + vhciDir_ + "/status: is vhci-hcd loaded?");
      return false;
    }
    std::string line;
    while (std::getline(f, line)) {
      std::istringstream words(line);
      std::string hub, port, state;
      words >> hub >> port >> state;
      if (hub != "hs" || port.empty() || std::stoi(port) != port_ - 1) continue;
      if (std::stoi(state) == kPortFree) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  GadgetDevice::Log("vhci_hcd port " + index + " stays in use");
  return false;
}

std::string UsbipBus::PortPath() const {
  // The high-speed root hub's bus (vhci_hcd's first; the second is its
  // SuperSpeed one).
  std::string bus = "?";
  if (DIR* d = opendir(vhciDir_.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string name = e->d_name;
      if (name.rfind("usb", 0) != 0 || name.size() < 4) continue;
      std::ifstream speed(vhciDir_ + "/" + name + "/speed");
      std::string mbps;
      if (speed >> mbps && mbps == "480") bus = name.substr(3);
    }
    closedir(d);
  }
  return bus + "-" + std::to_string(port_);
}

bool UsbipBus::Attach(GadgetDevice&) {
  if (!WaitPortFree()) return false;
  // A connected pair on the loopback: the kernel takes one end, this
  // process serves the other.
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int client = -1, server = -1;
  if (listener >= 0 && bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      listen(listener, 1) == 0 && getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client >= 0 && connect(client, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    }
  }
  const int err = errno;
  if (listener >= 0) close(listener);
  if (server < 0) {
    GadgetDevice::Log(std::string("no loopback connection for USB/IP: ") + std::strerror(err));
    if (client >= 0) close(client);
    return false;
  }
  // Each request is a small message answered before the next: no waiting to coalesce.
  const int one = 1;
  setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(server, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

  char line[64];
  const unsigned devid = 0x10000u | static_cast<unsigned>(port_);
  std::snprintf(line, sizeof line, "%d %d %u %d", port_ - 1, client, devid, kSpeedFull);
  const int attach = open((vhciDir_ + "/attach").c_str(), O_WRONLY | O_CLOEXEC);
  const bool attached = attach >= 0 && write(attach, line, std::strlen(line)) == static_cast<ssize_t>(std::strlen(line));
  const int attachErr = errno;
  if (attach >= 0) close(attach);
  close(client);  // the kernel holds its own reference
  if (!attached) {
    GadgetDevice::Log("attach on vhci_hcd port " + std::to_string(port_ - 1) + " refused: " + std::strerror(attachErr));
    close(server);
    return false;
  }
  fd_ = server;
  GadgetDevice::Log("attached on vhci_hcd port " + std::to_string(port_ - 1) + ", port path " + PortPath());
  return true;
}

Leave UsbipBus::Serve(GadgetDevice& device, std::atomic<bool>& stop, std::atomic<bool>& replug) {
  return ServeUsbip(device, fd_, stop, replug);
}

void UsbipBus::Detach() {
  if (fd_ < 0) return;
  // Our end closes first, after the answers already written; vhci_hcd reads
  // them, then the end, and takes the device off its port. What it still
  // sent is read and dropped, so the close loses nothing of ours.
  shutdown(fd_, SHUT_WR);
  std::uint8_t sink[512];
  for (int waited = 0; waited < 3000; waited += 100) {
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    const ssize_t got = read(fd_, sink, sizeof sink);
    if (got <= 0 && !(got < 0 && errno == EINTR)) break;
  }
  close(fd_);
  fd_ = -1;
}

}  // namespace vk::gadget
