#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "bench/daemon_state.h"
#include "bench/local_port.h"
#include "bench/remote_bench.h"
#include "daemon_test_util.h"

namespace vk::bench {
namespace {

using testing::Eventually;
using testing::ServedBench;

const std::string kRomHardwareId = "USB\\VID_7a3e&PID_0069&MI_01";

// Reduces interfaces to their paths, so that two lists can be compared in content and order with
// one check.
std::vector<std::string> Paths(const std::vector<DevInterface>& v) {
  std::vector<std::string> p;
  for (const auto& i : v) p.push_back(i.path);
  return p;
}

TEST(DaemonRemote, ClientSeesTheDaemonsBench) {
  ServedBench served;
  RemoteBench remote(served.Address());
  ASSERT_TRUE(remote.Connect()) << remote.Error();

  // Id 0 means that no device was added.
  const DeviceId id = remote.AddDevice(DeviceOptions{});
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(remote.Plug(id, PlugOptions{}));
  // What the client sees is what the bench in the daemon holds.
  EXPECT_EQ(remote.Devices(), served.bench().Devices());
  const auto winusb = remote.Interfaces(kWinUsbClassGuid);
  ASSERT_EQ(winusb.size(), 1u);
  EXPECT_EQ(Paths(winusb), Paths(served.bench().Interfaces(kWinUsbClassGuid)));
  EXPECT_EQ(remote.DevNodes().size(), served.bench().DevNodes().size());
  const auto st = remote.Status(id);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->mode, Mode::RomCode);
  EXPECT_EQ(st->vid, kRomCodeVid);
  // An unknown id is a normal answer without a value, not a failed call, which is why Failed stays
  // false below.
  EXPECT_FALSE(remote.Status(id + 100).has_value());
  EXPECT_FALSE(remote.Failed());

  // A driver package moves the ROM-code interface to the generic class.
  EXPECT_EQ(remote.ApplyDriverPackage(kRomHardwareId, "C:\\drv\\qx.inf"), 1u);
  EXPECT_TRUE(remote.Interfaces(kWinUsbClassGuid).empty());
  EXPECT_EQ(remote.Interfaces(kUsbDeviceClassGuid).size(), 1u);

  // Flash through the client lands in the daemon's bench.
  ASSERT_TRUE(remote.LoadFlash(id, 0x100, {1, 2, 3}));
  EXPECT_EQ(served.bench().DumpFlash(id, 0x100, 3), (std::vector<std::uint8_t>{1, 2, 3}));
  // The fourth byte was not loaded and reads as erased flash, 0xFF.
  EXPECT_EQ(remote.DumpFlash(id, 0x100, 4), (std::vector<std::uint8_t>{1, 2, 3, 0xFF}));

  // A request the daemon refuses fails that call only; the connection goes on.
  EXPECT_TRUE(remote.DumpFlash(id, 0, kFlashSize + 1).empty());
  EXPECT_TRUE(remote.Failed());
  EXPECT_TRUE(remote.Refused());
  // Failed speaks of the latest call only: this good call clears what the refused one set.
  EXPECT_EQ(remote.Devices(), std::vector<DeviceId>{id});
  EXPECT_FALSE(remote.Failed());
}

// There is no explicit Connect here; the calls work without one. The device is set up directly on
// the bench, so only the handle calls go through the client.
TEST(DaemonRemote, WinUsbHandlesWorkThroughTheDaemon) {
  ServedBench served;
  RemoteBench remote(served.Address());
  const DeviceId id = served.bench().AddDevice(DeviceOptions{});
  served.bench().Plug(id, PlugOptions{});
  const auto ifs = remote.Interfaces(kWinUsbClassGuid);
  ASSERT_EQ(ifs.size(), 1u);
  const OpenResult file = remote.OpenPath(ifs[0].path, kFileShareRead | kFileShareWrite);
  ASSERT_EQ(file.error, winerr::kSuccess);
  // WinUSB needs two handles, one for the opened file and one for the interface made from it. They
  // are given back in the reverse order at the end.
  const OpenResult usb = remote.WinUsbInitialize(file.handle);
  ASSERT_EQ(usb.error, winerr::kSuccess);
  // The ROM-code device answers string descriptor 50.
  const ControlResult d = remote.WinUsbGetDescriptor(usb.handle, 3, kRomCodeStringIndex, 0x0409, 255);
  EXPECT_EQ(d.error, winerr::kSuccess);
  // The first two bytes of a USB string descriptor are its length and type, so more than two means
  // that there is text.
  EXPECT_GT(d.transferred, 2u);
  // A register write and read back over the vendor requests.
  SetupPacket w{0x43, 1, 0x0200, 0, 1};
  EXPECT_EQ(remote.WinUsbControlTransfer(usb.handle, w, {0x5A}).error, winerr::kSuccess);
  // 0xC3 is 0x43 with the top bit set, which turns the USB transfer towards the host. The third
  // field, 0x0200, is the register address and the last is the byte count.
  SetupPacket r{0xC3, 2, 0x0200, 0, 1};
  const ControlResult back = remote.WinUsbControlTransfer(usb.handle, r, {});
  EXPECT_EQ(back.error, winerr::kSuccess);
  EXPECT_EQ(back.data, (std::vector<std::uint8_t>{0x5A}));
  // Reads the same register past the USB requests, so a write and a read that were wrong in the
  // same way could not hide each other.
  EXPECT_EQ(remote.ReadRegister(id, 0x200), std::optional<std::uint8_t>(0x5A));
  EXPECT_EQ(remote.WinUsbFree(usb.handle), winerr::kSuccess);
  EXPECT_EQ(remote.CloseHandle(file.handle), winerr::kSuccess);
  // The client's handle number is the bench's own, so it can be looked up there directly.
  EXPECT_FALSE(served.bench().IsOpen(file.handle));
}

// A client that goes away without closing its handles (a crashed tool) must
// not keep the vendor driver's control device: its handles are closed as
// Windows closes those of an ended process.
TEST(DaemonRemote, HandlesOfAVanishedClientAreClosed) {
  ServedBench served;
  // The driver file exists only as a name here, and a service whose file is not found does not
  // start.
  served.bench().SetFileExistsHook([](const std::string&) { return true; });
  // Lives outside the block below, because it has to try the control device both while the first
  // client holds it and after that client is gone.
  RemoteBench second(served.Address());
  HandleId service = 0, control = 0;
  {
    RemoteBench first(served.Address());
    ASSERT_EQ(first.ScmOpenManager(), winerr::kSuccess);
    ServiceConfig c;
    c.name = "QXVC";
    c.displayName = "QX vendor command driver";
    c.binaryPath = "C:\\tool\\QXVC64.sys";
    const OpenResult svc = first.ScmCreateService(c);
    ASSERT_EQ(svc.error, winerr::kSuccess);
    service = svc.handle;
    ASSERT_EQ(first.ScmStartService(svc.handle), winerr::kSuccess);
    const OpenResult open = first.OpenPath("\\\\.\\QX_VENDER_CMD", 0);  // exclusive
    ASSERT_EQ(open.error, winerr::kSuccess);
    control = open.handle;
    EXPECT_EQ(second.OpenPath("\\\\.\\QX_VENDER_CMD", 0).error, winerr::kSharingViolation);
    EXPECT_EQ(served.bench().Service("QXVC").openHandles, 1u);
  }  // the first client's connection ends here, handles still open
  // The server notices the closed connection on its own thread, some time after the client's
  // destructor has returned, so the test has to wait for it.
  ASSERT_TRUE(Eventually([&] { return !served.bench().IsOpen(control); }));
  EXPECT_TRUE(Eventually([&] { return served.bench().Service("QXVC").openHandles == 0; }));
  // The service itself stays, running, as on Windows.
  EXPECT_TRUE(served.bench().Service("QXVC").running);
  // An exclusive open succeeds only when no other handle is left on the control device.
  const OpenResult again = second.OpenPath("\\\\.\\QX_VENDER_CMD", 0);
  EXPECT_EQ(again.error, winerr::kSuccess);
  (void)service;
}

TEST(DaemonRemote, ListenersHearArrivalsAndStopAfterRemoval) {
  ServedBench served;
  RemoteBench remote(served.Address(), 2);
  // Changes from before the listener are not delivered.
  const DeviceId before = served.bench().AddDevice(DeviceOptions{});
  served.bench().Plug(before, PlugOptions{});
  std::mutex mu;
  std::vector<DeviceChange> heard;
  // The callback runs on a thread of the client, so each access to heard takes the mutex.
  const auto id = remote.AddListener([&](const DeviceChange& c) {
    std::lock_guard<std::mutex> l(mu);
    heard.push_back(c);
  });
  const DeviceId dev = served.bench().AddDevice(DeviceOptions{});
  served.bench().Plug(dev, PlugOptions{});
  ASSERT_TRUE(Eventually([&] {
    std::lock_guard<std::mutex> l(mu);
    return !heard.empty();
  }));
  {
    std::lock_guard<std::mutex> l(mu);
    // A change for the device plugged before the listener was added would carry another id and
    // fail here.
    for (const auto& c : heard) EXPECT_EQ(c.device, dev);
    EXPECT_TRUE(heard.front().arrival);
    EXPECT_EQ(heard.front().classGuid, kWinUsbClassGuid);
  }
  remote.RemoveListener(id);
  // RemoveListener has returned, so this number is final; growth after it would mean a call to a
  // removed listener.
  std::size_t count = 0;
  {
    std::lock_guard<std::mutex> l(mu);
    count = heard.size();
  }
  served.bench().Unplug(dev);
  // Another listener proves the poller has seen the removal; the first heard nothing more.
  std::atomic<int> later{0};
  remote.AddListener([&](const DeviceChange&) { ++later; });
  served.bench().Plug(dev, PlugOptions{});
  ASSERT_TRUE(Eventually([&] { return later.load() > 0; }));
  std::lock_guard<std::mutex> l(mu);
  EXPECT_EQ(heard.size(), count);
}

// The query's config travels after its result and reaches the caller only
// with success; a failed query leaves the caller's config as it was.
TEST(DaemonRemote, QueriedServiceConfigReachesTheCallerOnlyOnSuccess) {
  ServedBench served;
  RemoteBench remote(served.Address());
  ASSERT_TRUE(remote.Connect()) << remote.Error();
  ServiceConfig config;
  config.name = "QXVC";
  config.displayName = "Vendor command driver";
  // Differs from demand start, which a config gets when nothing is set, so a start type lost on
  // the way would show.
  config.startType = kServiceDisabled;
  config.binaryPath = "C:\\Windows\\System32\\drivers\\qxvc64.sys";
  const OpenResult created = remote.ScmCreateService(config);
  ASSERT_EQ(created.error, winerr::kSuccess);

  ServiceConfig queried;
  EXPECT_EQ(remote.ScmQueryConfig(created.handle, queried), winerr::kSuccess);
  EXPECT_EQ(queried.name, config.name);
  EXPECT_EQ(queried.displayName, config.displayName);
  EXPECT_EQ(queried.startType, config.startType);
  EXPECT_EQ(queried.binaryPath, config.binaryPath);

  ServiceConfig untouched;
  untouched.name = "as it was";
  // A handle number that was not given out. The bench's error code comes back as an ordinary
  // answer, so Failed stays false although the query did not succeed.
  EXPECT_EQ(remote.ScmQueryConfig(created.handle + 1000, untouched), winerr::kInvalidHandle);
  EXPECT_EQ(untouched.name, "as it was");
  EXPECT_FALSE(remote.Failed());
}

TEST(DaemonRemote, WithoutADaemonTheBusIsEmpty) {
  // Keeps the address beyond the inner block. The server ends with that block, so nothing listens
  // on the port any more.
  net::Endpoint nowhere;
  {
    ServedBench served;  // a port that was free a moment ago
    nowhere = served.Address();
  }
  RemoteBench remote(nowhere);
  EXPECT_FALSE(remote.Connect());
  EXPECT_FALSE(remote.Error().empty());
  EXPECT_TRUE(remote.Interfaces(kWinUsbClassGuid).empty());
  EXPECT_TRUE(remote.Failed());
  // Without a connection each call returns an error that fits its own interface, so the caller
  // meets a missing device or service and not a special code for a missing daemon.
  EXPECT_EQ(remote.OpenPath("\\\\?\\usb#vid_7a3e&pid_0069", 3).error, winerr::kFileNotFound);
  EXPECT_EQ(remote.ScmOpenManager(), 1722u);  // RPC server unavailable
  EXPECT_EQ(remote.WinUsbControlTransfer(5, SetupPacket{}, {}).error, winerr::kDeviceNotConnected);
  EXPECT_EQ(remote.DeviceControl(1, SetupPacket{}, {}, Transport::WinUsb).status, TransferStatus::Gone);
  // False lets a caller that waits for installs to finish stop waiting.
  EXPECT_FALSE(remote.InstallsPending());
  EXPECT_NE(remote.Reenumerate(), 0u);
}

// Stop joins the server's thread, so Run has returned before the late client tries the same
// address. The destructor of ServedBench calls Stop again, which is harmless because the thread is
// no longer joinable.
TEST(DaemonRemote, ShutdownEndsTheServer) {
  ServedBench served;
  RemoteBench remote(served.Address());
  ASSERT_TRUE(remote.Shutdown());
  served.Stop();  // returns because the server has ended
  RemoteBench late(served.Address());
  EXPECT_FALSE(late.Connect());
}

// Raw connections: the daemon answers only its own clients and survives bad ones.
class RawClient {
 public:
  explicit RawClient(const net::Endpoint& e) {
    std::string error;
    s_ = net::Socket::Connect(e, error);
    // The check does not end the test, since gtest's ASSERT macros cannot be used in a
    // constructor.
    EXPECT_TRUE(s_.Valid()) << error;
  }
  // Sends one frame and waits for one frame. No value means that the connection failed or was
  // closed, while a refusal is an answer whose first byte says so.
  std::optional<std::vector<std::uint8_t>> Ask(const std::vector<std::uint8_t>& payload) {
    std::vector<std::uint8_t> answer;
    if (!net::SendFrame(s_, payload) || !net::RecvFrame(s_, answer, wire::kMaxFrame)) return std::nullopt;
    return answer;
  }
  net::Socket& socket() { return s_; }

 private:
  net::Socket s_;
};

// A request is a 16-bit operation number followed by its arguments. Without an args function the
// payload is just those two bytes.
std::vector<std::uint8_t> Request(wire::Op op, const std::function<void(wire::Writer&)>& args = {}) {
  wire::Writer w;
  w.U16(static_cast<std::uint16_t>(op));
  if (args) args(w);
  return w.Data();
}

TEST(DaemonRemote, BadConnectionsAreRefusedAndOthersGoOn) {
  ServedBench served;
  const DeviceId id = served.bench().AddDevice(DeviceOptions{});
  {
    // No greeting first: refused, connection ended.
    RawClient raw(served.Address());
    const auto a = raw.Ask(Request(wire::Op::Devices));
    ASSERT_TRUE(a);
    EXPECT_EQ((*a)[0], static_cast<std::uint8_t>(wire::Reply::Refused));
    // The same request again now gets no answer at all, which shows that the refusal also closed
    // the connection.
    EXPECT_FALSE(raw.Ask(Request(wire::Op::Devices)));
  }
  {
    // Greeted, then malformed and unknown requests: refused, the connection stays.
    RawClient raw(served.Address());
    // The greeting is the magic number, the version and the token, in that order; after it the
    // connection takes other requests.
    ASSERT_TRUE(raw.Ask(Request(wire::Op::Hello, [&](wire::Writer& w) {
      w.U32(wire::kMagic);
      w.U32(wire::kVersion);
      w.Str(served.Address().token);
    })));
    // Two bytes of argument, where a device id takes four.
    const auto shortArgs = raw.Ask(Request(wire::Op::Status, [](wire::Writer& w) { w.U16(1); }));
    ASSERT_TRUE(shortArgs);
    EXPECT_EQ((*shortArgs)[0], static_cast<std::uint8_t>(wire::Reply::Refused));
    const auto unknown = raw.Ask(Request(static_cast<wire::Op>(9999)));
    ASSERT_TRUE(unknown);
    EXPECT_EQ((*unknown)[0], static_cast<std::uint8_t>(wire::Reply::Refused));
    // The device exists and the offset is valid, so the length alone causes the refusal.
    const auto tooLong = raw.Ask(Request(wire::Op::DumpFlash, [&](wire::Writer& w) {
      w.U32(id);
      w.U32(0);
      w.U32(0xFFFFFFFF);
    }));
    ASSERT_TRUE(tooLong);
    EXPECT_EQ((*tooLong)[0], static_cast<std::uint8_t>(wire::Reply::Refused));
    const auto fine = raw.Ask(Request(wire::Op::Devices));
    ASSERT_TRUE(fine);
    EXPECT_EQ((*fine)[0], static_cast<std::uint8_t>(wire::Reply::Ok));
  }
  {
    // A frame longer than any request: the connection is dropped unread.
    RawClient raw(served.Address());
    // Only the length field is sent, announcing 4294967295 bytes, so the server has to decide
    // before any payload arrives.
    const std::uint8_t huge[4] = {0xFF, 0xFF, 0xFF, 0xFF};
    ASSERT_TRUE(raw.socket().SendAll(huge, 4));
    std::uint8_t b;
    EXPECT_FALSE(raw.socket().RecvAll(&b, 1));
  }
  // A normal client still finds the device, so neither the server nor its bench was harmed by the
  // three connections above.
  RemoteBench good(served.Address());
  EXPECT_EQ(good.Devices(), std::vector<DeviceId>{id});
}

TEST(DaemonState, StateFileBringsTheBenchBack) {
  std::vector<std::uint8_t> image(kFlashSize, 0xFF);
  image[0] = 0x11;
  image[kFlashSize - 1] = 0x22;
  SavedState saved;
  {
    ServedBench served;
    RemoteBench remote(served.Address());
    DeviceOptions fast;
    fast.speed = Speed::High;
    const DeviceId a = remote.AddDevice(fast);
    const DeviceId b = remote.AddDevice(DeviceOptions{});
    ASSERT_TRUE(remote.LoadFlash(a, 0, image));
    ASSERT_TRUE(remote.PlugAt(b, PlugOptions{}, "2-3.1"));
    remote.ApplyDriverPackage(kRomHardwareId, "C:\\drv\\qx.inf");
    LocalPort port(served.bench());
    const auto bytes = EncodeState(CaptureState(port, served.server().KnownState()));
    std::string error;
    auto decoded = DecodeState(bytes, error);
    ASSERT_TRUE(decoded) << error;
    saved = *decoded;
  }
  Bench fresh;
  LocalPort port(fresh);
  const auto ids = RestoreState(port, nullptr, saved);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(ids[0].first, ids[0].second);
  EXPECT_EQ(fresh.DumpFlash(ids[0].second, 0, kFlashSize), image);
  EXPECT_FALSE(fresh.Status(ids[0].second)->present);
  // The plugged ROM-code device is back, with its driver package applied.
  EXPECT_TRUE(fresh.Status(ids[1].second)->present);
  EXPECT_EQ(fresh.Location(ids[1].second).port, "2-3.1") << "on the port it was on";
  EXPECT_TRUE(fresh.Interfaces(kWinUsbClassGuid).empty());
  EXPECT_EQ(fresh.Interfaces(kUsbDeviceClassGuid).size(), 1u);
  EXPECT_EQ(saved.devices[0].options.speed, Speed::High);
}

TEST(DaemonState, AFileOfTheFirstVersionHasNoPorts) {
  wire::Writer w;
  w.U32(0x53424B56);
  w.U32(1);
  w.U32(1);
  w.U32(7);
  wire::Put(w, DeviceOptions{});
  w.Bool(true);
  w.Bytes({0xAB, 0xCD});
  w.U32(0);
  std::string error;
  const auto s = DecodeState(w.Data(), error);
  ASSERT_TRUE(s) << error;
  ASSERT_EQ(s->devices.size(), 1u);
  EXPECT_TRUE(s->devices[0].plugged);
  EXPECT_TRUE(s->devices[0].port.empty());
  Bench fresh;
  LocalPort port(fresh);
  const auto ids = RestoreState(port, nullptr, *s);
  EXPECT_EQ(fresh.Location(ids.at(0).second).port, "1-1") << "a plain plug";
}

TEST(DaemonState, DamagedStateFilesAreRefused) {
  SavedState s;
  s.devices.push_back(SavedDevice{1, DeviceOptions{}, true, std::vector<std::uint8_t>(16, 0xAB), "1-1"});
  const auto bytes = EncodeState(s);
  std::string error;
  ASSERT_TRUE(DecodeState(bytes, error));
  for (std::size_t n : {std::size_t{0}, std::size_t{3}, std::size_t{8}, bytes.size() - 1}) {
    std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    error.clear();
    EXPECT_FALSE(DecodeState(cut, error)) << n;
    EXPECT_FALSE(error.empty()) << n;
  }
  auto other = bytes;
  other[0] ^= 1;
  EXPECT_FALSE(DecodeState(other, error));
}

}  // namespace
}  // namespace vk::bench
