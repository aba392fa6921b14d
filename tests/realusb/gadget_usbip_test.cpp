// varnok-gadget's USB/IP transport against a peer that speaks as vhci_hcd
// does, over a socket pair: the device model's answers in RET_SUBMIT, stalls
// and bus errors as errors, unlinks answered, and the device leaving the bus.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <string>
#include <thread>
#include <vector>

#include "bench/device.h"
#include "gadget/gadget_device.h"
#include "gadget/usbip_bus.h"
#include "wire/vendor_record.h"

namespace vk::gadget {
namespace {

void Put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (std::size_t i = 0; i < 4; ++i) b[at + i] = static_cast<std::uint8_t>(v >> (24 - 8 * i));
}
std::uint32_t Get32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

struct Ret {
  std::uint32_t command = 0, seqnum = 0;
  std::int32_t status = 0, actual = 0;
  std::vector<std::uint8_t> data;
  bool ok = false;  // a whole reply arrived
};

// The host's side of the connection, as vhci_hcd writes and reads it.
class Host {
 public:
  explicit Host(int fd) : fd_(fd) {}

  void Submit(std::uint32_t seq, const bench::SetupPacket& s, const std::vector<std::uint8_t>& out = {},
              std::uint32_t ep = 0) {
    const bool in = (s.bmRequestType & 0x80) != 0;
    std::vector<std::uint8_t> h(48, 0);
    Put32(h, 0, 1);
    Put32(h, 4, seq);
    Put32(h, 8, 0x10001);
    Put32(h, 12, in ? 1 : 0);
    Put32(h, 16, ep);
    Put32(h, 24, s.wLength);
    const std::uint8_t setup[8] = {s.bmRequestType, s.bRequest, static_cast<std::uint8_t>(s.wValue),
                                   static_cast<std::uint8_t>(s.wValue >> 8), static_cast<std::uint8_t>(s.wIndex),
                                   static_cast<std::uint8_t>(s.wIndex >> 8), static_cast<std::uint8_t>(s.wLength),
                                   static_cast<std::uint8_t>(s.wLength >> 8)};
    std::copy(setup, setup + 8, h.begin() + 40);
    if (!in) h.insert(h.end(), out.begin(), out.end());
    ASSERT_EQ(write(fd_, h.data(), h.size()), static_cast<ssize_t>(h.size()));
  }
  void Unlink(std::uint32_t seq, std::uint32_t victim) {
    std::vector<std::uint8_t> h(48, 0);
    Put32(h, 0, 2);
    Put32(h, 4, seq);
    Put32(h, 20, victim);
    ASSERT_EQ(write(fd_, h.data(), h.size()), static_cast<ssize_t>(h.size()));
  }
  // The next reply; `ok` false when none comes (the device left, or a bound of
  // seconds passed so that a broken transport fails instead of hanging).
  Ret Next(bool in) {
    Ret r;
    std::uint8_t h[48];
    if (!Read(h, sizeof h)) return r;
    r.command = Get32(h);
    r.seqnum = Get32(h + 4);
    r.status = static_cast<std::int32_t>(Get32(h + 20));
    r.actual = static_cast<std::int32_t>(Get32(h + 24));
    if (r.command == 3 && in && r.actual > 0) {
      r.data.resize(static_cast<std::size_t>(r.actual));
      if (!Read(r.data.data(), r.data.size())) return r;
    }
    r.ok = true;
    return r;
  }
  // Whether the device side has closed its end.
  bool Closed() {
    std::uint8_t c;
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 10000) == 1 && read(fd_, &c, 1) == 0;
  }

 private:
  bool Read(std::uint8_t* buf, std::size_t n) {
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 10000) != 1) return false;
      const ssize_t got = read(fd_, buf, n);
      if (got <= 0) return false;
      buf += got;
      n -= static_cast<std::size_t>(got);
    }
    return true;
  }
  int fd_;
};

// A device model served over one end of a socket pair on a thread of its own.
class GadgetUsbip : public ::testing::Test {
 protected:
  void Start(bench::BootRequest boot, GadgetFaults faults = {}) {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
    model_.Boot(boot);
    device_ = std::make_unique<GadgetDevice>(model_, faults);
    model_.SetFaults(faults.model, 0);
    server_ = std::thread([this] {
      leave_ = ServeUsbip(*device_, fds_[0], stop_, replug_);
      close(fds_[0]);
    });
  }
  void TearDown() override {
    stop_ = true;
    if (server_.joinable()) server_.join();
    if (fds_[1] >= 0) close(fds_[1]);
  }
  Leave Finish() {
    stop_ = true;
    server_.join();
    return leave_;
  }

  bench::Device model_;
  std::unique_ptr<GadgetDevice> device_;
  int fds_[2] = {-1, -1};
  std::atomic<bool> stop_{false}, replug_{false};
  std::thread server_;
  Leave leave_ = Leave::Error;
};

constexpr std::uint8_t kVendorOut = wire::kRequestTypeVendorOut;
constexpr std::uint8_t kVendorIn = wire::kRequestTypeVendorIn;

TEST_F(GadgetUsbip, AnswersEachRequestOfTheTableInRetSubmit) {
  GadgetFaults faults;
  faults.model.failAtTransfer = 9;  // the 9th of the table's requests that reach the model
  Start(bench::BootRequest::RomCode, faults);
  Host host(fds_[1]);
  struct Row {
    std::string what;
    bench::SetupPacket setup;
    std::vector<std::uint8_t> out;
    std::uint32_t ep;
    std::int32_t status;
    std::vector<std::uint8_t> begins;  // the IN data starts with these
    std::int32_t actual;               // -1: the size of the data returned
  };
  const std::vector<Row> rows = {
      {"device descriptor, first 8 bytes", {0x80, 6, 0x0100, 0, 8}, {}, 0, 0, {18, 1, 0x00, 0x02}, 8},
      {"device descriptor: the ROM-code IDs", {0x80, 6, 0x0100, 0, 18}, {}, 0, 0,
       {18, 1, 0x00, 0x02, 0, 0, 0, 64, 0x3E, 0x7A, 0x69, 0x00}, 18},
      {"configuration descriptor", {0x80, 6, 0x0200, 0, 255}, {}, 0, 0, {9, 2, 27, 0}, 27},
      {"string 50 in ROM-code mode", {0x80, 6, 0x0332, 0x0409, 255}, {}, 0, 0, {24, 3, 'Q', 0, 'X', 0}, 24},
      {"set configuration 1", {0x00, 9, 1, 0, 0}, {}, 0, 0, {}, 0},
      {"get configuration", {0x80, 8, 0, 0, 1}, {}, 0, 0, {1}, 1},
      {"register write (device/other recipient)", {kVendorOut, wire::kRequestRegisterWrite, 0x0100, 0, 2}, {0xAB, 0xCD},
       0, 0, {}, 2},
      {"register read gives it back", {kVendorIn, wire::kRequestRegisterRead, 0x0100, 0, 2}, {}, 0, 0, {0xAB, 0xCD}, 2},
      {"unknown vendor request: a stall", {kVendorIn, 9, 0, 0, 4}, {}, 0, -EPIPE, {}, 0},
      {"vendor read with the wrong type: a stall", {0xC0, wire::kRequestRegisterRead, 0x0100, 0, 1}, {}, 0, -EPIPE,
       {}, 0},
      {"a transfer to endpoint 1: refused", {0x80, 6, 0x0100, 0, 18}, {}, 1, -EPIPE, {}, 0},
      {"the model's bus error at its 9th transfer: a protocol error", {0x80, 6, 0x0100, 0, 18}, {}, 0, -EPROTO, {}, 0},
  };
  std::uint32_t seq = 100;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const bool in = (row.setup.bmRequestType & 0x80) != 0;
    host.Submit(++seq, row.setup, row.out, row.ep);
    const Ret r = host.Next(in);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(r.command, 3u);
    EXPECT_EQ(r.seqnum, seq);
    EXPECT_EQ(r.status, row.status);
    EXPECT_EQ(r.actual, row.actual);
    ASSERT_GE(r.data.size(), row.begins.size());
    EXPECT_TRUE(std::equal(row.begins.begin(), row.begins.end(), r.data.begin()));
  }
  // An unlink of a request already answered: RET_UNLINK with its own seqnum, status 0.
  const std::uint32_t answered = seq++;
  host.Unlink(seq, answered);
  const Ret u = host.Next(false);
  ASSERT_TRUE(u.ok);
  EXPECT_EQ(u.command, 4u);
  EXPECT_EQ(u.seqnum, seq);
  EXPECT_EQ(u.status, 0);
  EXPECT_EQ(Finish(), Leave::Stop);
}

TEST_F(GadgetUsbip, TheBootSwitchIsAnsweredBeforeTheDeviceLeaves) {
  Start(bench::BootRequest::Auto);
  Host host(fds_[1]);
  host.Submit(1, {kVendorOut, wire::kRequestRegisterWrite, wire::kBootModeRegister, 0, 1}, {wire::kBootToRomCode});
  const Ret r = host.Next(false);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.actual, 1);
  server_.join();
  EXPECT_EQ(leave_, Leave::BootSwitch);
}

TEST_F(GadgetUsbip, AnUnplugAtAFlashWriteLeavesWithoutAnAnswer) {
  GadgetFaults faults;
  faults.unplugAtWrite = 2;
  Start(bench::BootRequest::RomCode, faults);
  Host host(fds_[1]);
  const std::vector<std::uint8_t> piece(64, 0x5A);
  host.Submit(1, {kVendorOut, wire::kRequestFlashWrite, 0x0000, 0, 64}, piece);
  ASSERT_TRUE(host.Next(false).ok);
  host.Submit(2, {kVendorOut, wire::kRequestFlashWrite, 0x0040, 0, 64}, piece);
  EXPECT_TRUE(host.Closed());  // no RET_SUBMIT: the end of the connection comes instead
  server_.join();
  EXPECT_EQ(leave_, Leave::Unplug);
  EXPECT_EQ(model_.Flash().Read(0x40, 1, 0)[0], 0xFF);  // the second piece never reached the flash
  EXPECT_EQ(model_.Flash().Read(0x00, 1, 0)[0], 0x5A);
}

TEST_F(GadgetUsbip, TheHostEndingTheConnectionEndsTheServe) {
  Start(bench::BootRequest::Auto);
  close(fds_[1]);
  fds_[1] = -1;
  server_.join();
  EXPECT_EQ(leave_, Leave::Error);
}

}  // namespace
}  // namespace vk::gadget
