// The daemon serves only its owner and cannot be worn down by other
// connections; its clients give up on a daemon that stops answering.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "bench/remote_bench.h"
#include "daemon_test_util.h"

namespace vk::bench {
namespace {

using testing::Eventually;
using testing::ServedBench;

// Talks to a daemon over sockets, through RemoteBench and with frames built by hand, to check who
// is admitted, how many connections are held and how long each side waits. Hello builds the
// greeting payload (opcode, magic, version, token), which must be accepted before other requests,
// so that tests can send it whole or cut short. Dial opens a bare connection and Ended reports
// that the daemon closed it. The last test swaps the roles: SilentDaemon plays the server and the
// timeouts of RemoteBench are what is measured.
std::vector<std::uint8_t> Hello(const std::string& token) {
  wire::Writer w;
  w.U16(static_cast<std::uint16_t>(wire::Op::Hello));
  w.U32(wire::kMagic);
  w.U32(wire::kVersion);
  w.Str(token);
  return w.Data();
}

net::Socket Dial(const net::Endpoint& e) {
  std::string error;
  net::Socket s = net::Socket::Connect(e, error);
  EXPECT_TRUE(s.Valid()) << error;
  return s;
}

// True once the daemon has ended the connection (what it sent before is read and dropped).
bool Ended(net::Socket& s) {
  // Neither call inside the loop waits, as both have a timeout of 0: each round drains what has
  // arrived and leaves the waiting to Eventually.
  return Eventually([&] {
    std::uint8_t b;
    // Readable with nothing to read: the peer's end.
    while (s.WaitReadable(0)) {
      if (!s.RecvAll(&b, 1, 0)) return true;
    }
    return false;
  });
}

TEST(DaemonOwner, OnlyTheTokenOfThisDaemonIsAdmitted) {
  ServedBench served;
  const DeviceId id = served.bench().AddDevice(DeviceOptions{});
  const net::Endpoint owner = served.Address();
  ASSERT_EQ(owner.token.size(), 32u);
  net::Endpoint noToken = owner;
  noToken.token.clear();
  net::Endpoint wrongToken = owner;
  // Picks a character that is sure to differ from the current one, so the length stays 32 and only
  // the content is wrong.
  wrongToken.token[0] = wrongToken.token[0] == 'a' ? 'b' : 'a';
  net::Endpoint otherLength = owner;
  // Keeps the right token as a prefix, so a comparison that stopped after 32 characters would
  // admit it.
  otherLength.token += "00";
  for (const net::Endpoint& stranger : {noToken, wrongToken, otherLength}) {
    SCOPED_TRACE(stranger.token);
    RemoteBench remote(stranger);
    EXPECT_FALSE(remote.Connect());
    EXPECT_NE(remote.Error().find("only its owner"), std::string::npos) << remote.Error();
    // Nothing a stranger asks reaches the bench.
    EXPECT_FALSE(remote.EraseFlashRaw(id));
    // Had this request got through, the owner's connection after the loop would find no daemon.
    EXPECT_FALSE(remote.Shutdown());
    EXPECT_TRUE(remote.Failed());
  }
  RemoteBench good(owner);
  ASSERT_TRUE(good.Connect()) << good.Error();
  EXPECT_EQ(good.Devices(), std::vector<DeviceId>{id});
  EXPECT_EQ(served.bench().DumpFlash(id, 0, 4), (std::vector<std::uint8_t>(4, 0xFF)));
}

TEST(DaemonOwner, TheAddressFileHoldsTheTokenForTheOwnerOnly) {
  ServedBench served;
  // The random part keeps test runs that share the temp directory apart.
  const auto dir = std::filesystem::temp_directory_path() / ("vk-addr-" + net::NewToken());
  std::filesystem::create_directories(dir);
  const auto path = dir / "addr";
#ifndef _WIN32
  // A link planted at the temporary name is replaced, not written through.
  std::ofstream(dir / "victim") << "keep";
  // Points the temporary name at another file. If the server opened it and wrote through the link,
  // the victim file read further down would hold the address instead of "keep".
  std::filesystem::create_symlink(dir / "victim", dir / "addr.tmp");
#endif
  std::string error;
  ASSERT_TRUE(served.server().WriteAddressFile(path.string(), error)) << error;
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  // The file must hold the exact text that ParseEndpoint turns back into the same token, since a
  // client has only this line to go by.
  EXPECT_EQ(line, served.Address().WithToken());
  const auto endpoint = net::ParseEndpoint(line, error);
  ASSERT_TRUE(endpoint) << error;
  EXPECT_EQ(endpoint->token, served.Address().token);
  RemoteBench remote(*endpoint);
  EXPECT_TRUE(remote.Connect()) << remote.Error();
#ifndef _WIN32
  // Exact equality: any right for group or others, or an execute bit, fails the test.
  EXPECT_EQ(std::filesystem::status(path).permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::ifstream v(dir / "victim");
  std::string victim;
  std::getline(v, victim);
  EXPECT_EQ(victim, "keep");
  EXPECT_FALSE(std::filesystem::exists(dir / "addr.tmp"));
  v.close();
#endif
  f.close();  // Windows removes no file that is still open
  std::filesystem::remove_all(dir);
}

TEST(DaemonOwner, EveryDaemonHasItsOwnToken) {
  ServedBench a;
  ServedBench b;
  EXPECT_NE(a.Address().token, b.Address().token);
  // The token is well formed and valid at the other daemon, so a refusal shows that each daemon
  // compares with its own.
  net::Endpoint crossed = b.Address();
  crossed.token = a.Address().token;
  RemoteBench remote(crossed);
  EXPECT_FALSE(remote.Connect());
}

TEST(DaemonOwner, ConnectionsBeyondTheCapAreTurnedAway) {
  DaemonServer::Limits limits;
  limits.maxConnections = 3;
  ServedBench served(limits);
  std::vector<net::Socket> idle;
  // These connections never greet, yet they use up the cap: a slot is taken when the connection is
  // accepted, not when it is admitted.
  for (int i = 0; i < 3; ++i) idle.push_back(Dial(served.Address()));
  // A connect can succeed before the daemon has counted the connection, so the test waits until
  // all three slots are taken.
  ASSERT_TRUE(Eventually([&] { return served.server().OpenConnections() == 3; }));
  for (int i = 0; i < 5; ++i) {
    net::Socket extra = Dial(served.Address());
    std::vector<std::uint8_t> answer;
    // The daemon may close before the greeting is sent or the answer is read, so a missing answer
    // is accepted. If one arrives it must be Refused, and in either case the connection must end.
    if (net::SendFrame(extra, Hello(served.Address().token)) &&
        net::RecvFrame(extra, answer, wire::kMaxFrame, 10000)) {
      ASSERT_FALSE(answer.empty());
      EXPECT_EQ(answer[0], static_cast<std::uint8_t>(wire::Reply::Refused));
    }
    EXPECT_TRUE(Ended(extra));
  }
  EXPECT_EQ(served.server().OpenConnections(), 3u);
  // Closing one idle socket frees its slot, but only once the daemon notices, which is why the
  // owner's connect is retried.
  idle.pop_back();
  RemoteBench owner(served.Address());
  EXPECT_TRUE(Eventually([&] { return owner.Connect(); })) << owner.Error();
}

TEST(DaemonOwner, AConnectionThatDoesNotGreetInTimeIsEnded) {
  DaemonServer::Limits limits;
  limits.greetingTimeoutMs = 50;
  ServedBench served(limits);
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
  };
  const auto hello = Hello(served.Address().token);
  // A frame starts with its length in four little-endian bytes; the greeting is short enough to
  // fit the first. The prefix promises all of it, but only six bytes follow: the opcode (2) and
  // the magic (4).
  std::vector<std::uint8_t> half = {static_cast<std::uint8_t>(hello.size()), 0, 0, 0};
  half.insert(half.end(), hello.begin(), hello.begin() + 6);
  // Read as little-endian lengths, 00 00 01 00 promises 65,536 bytes and 00 00 80 00 promises
  // 8,388,608. No case ever completes a greeting, so each must be ended by the daemon, not by the
  // test closing its side.
  const Case cases[] = {
      {"nothing", {}},
      {"half a greeting", half},
      {"a frame longer than any greeting", {0x00, 0x00, 0x01, 0x00, 0x01, 0x00}},
      {"the longest frame", {0x00, 0x00, 0x80, 0x00}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net::Socket s = Dial(served.Address());
    if (!c.sent.empty()) {
      ASSERT_TRUE(s.SendAll(c.sent.data(), c.sent.size()));
    }
    EXPECT_TRUE(Ended(s));
  }
  EXPECT_TRUE(Eventually([&] { return served.server().OpenConnections() == 0; }));
}

TEST(DaemonOwner, AFrameLeftHalfSentEndsTheConnection) {
  DaemonServer::Limits limits;
  // Only the frame limit is shortened. The test greets properly first, so the connection is past
  // the greeting stage when the half frame arrives.
  limits.frameTimeoutMs = 50;
  ServedBench served(limits);
  net::Socket s = Dial(served.Address());
  std::vector<std::uint8_t> answer;
  ASSERT_TRUE(net::SendFrame(s, Hello(served.Address().token)));
  ASSERT_TRUE(net::RecvFrame(s, answer, wire::kMaxFrame));
  ASSERT_EQ(answer[0], static_cast<std::uint8_t>(wire::Reply::Ok));
  const std::uint8_t part[] = {0x00, 0x10, 0x00, 0x00, 0x0C, 0x00};  // 4 KB promised, 2 bytes sent
  ASSERT_TRUE(s.SendAll(part, sizeof part));
  EXPECT_TRUE(Ended(s));
  EXPECT_TRUE(Eventually([&] { return served.server().OpenConnections() == 0; }));
}

TEST(DaemonOwner, AFrameLengthAloneReservesNoMemory) {
  std::string error;
  // Port 0 lets the system choose a free port, which LocalPort then reports. No daemon takes part
  // here: the test holds both ends and calls RecvFrame itself.
  net::Socket listener = net::Socket::Listen(0, error);
  ASSERT_TRUE(listener.Valid()) << error;
  net::Socket client = net::Socket::Connect({"127.0.0.1", listener.LocalPort(), ""}, error);
  ASSERT_TRUE(client.Valid()) << error;
  net::Socket server = listener.Accept(5000);
  ASSERT_TRUE(server.Valid());
  const std::uint8_t claim[] = {0x00, 0x00, 0x80, 0x00, 1, 2, 3};  // 8 MB promised, 3 bytes sent
  ASSERT_TRUE(client.SendAll(claim, sizeof claim));
  // With the peer gone, RecvFrame can fail as soon as the three bytes are used up instead of
  // waiting out its 5 seconds.
  client.Close();
  std::vector<std::uint8_t> payload;
  EXPECT_FALSE(net::RecvFrame(server, payload, wire::kMaxFrame, 5000));
  // The buffer may grow only with the data received. Resizing it to the promised length up front
  // would leave a capacity of 8 MB, far above this bound.
  EXPECT_LE(payload.capacity(), 128u * 1024);
}

// A program on the bench's port that greets (or not) and then says nothing.
class SilentDaemon {
 public:
  explicit SilentDaemon(bool greets) {
    std::string error;
    // Listening starts before the thread does, so Address already gives a usable port when the
    // constructor returns.
    listener_ = net::Socket::Listen(0, error);
    EXPECT_TRUE(listener_.Valid()) << error;
    thread_ = std::thread([this, greets] {
      // Keeps accepted sockets open. Closing them would show the client an ended connection
      // instead of a silent one.
      std::vector<net::Socket> held;
      while (!stop_) {
        // The short timeout lets the loop look at stop_ again about every 20 ms, so the destructor
        // is not stuck behind a blocked accept.
        net::Socket c = listener_.Accept(20);
        if (!c.Valid()) continue;
        std::vector<std::uint8_t> hello;
        if (greets && net::RecvFrame(c, hello, wire::kMaxFrame, 1000)) {
          wire::Writer w;
          // The reply has the shape of an accepted greeting: a status byte, then magic and
          // version. The token in the hello is not looked at.
          w.U8(0);
          w.U32(wire::kMagic);
          w.U32(wire::kVersion);
          net::SendFrame(c, w.Data());
        }
        held.push_back(std::move(c));
      }
    });
  }
  ~SilentDaemon() {
    // The flag must be set before the join, or the loop would never end. The join must finish
    // before the members go, because the thread uses listener_ and stop_.
    stop_ = true;
    thread_.join();
  }
  net::Endpoint Address() const { return {"127.0.0.1", listener_.LocalPort(), std::string(32, '0')}; }

 private:
  net::Socket listener_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST(RemoteBenchTimeouts, ADaemonThatStopsAnsweringIsGivenUpOn) {
  // Both waits are shortened so that the test ends quickly; the request limit also appears in the
  // error text checked below.
  RemoteBench::Timeouts t;
  t.greetingMs = 100;
  t.requestMs = 100;
  {
    SilentDaemon silent(false);
    RemoteBench remote(silent.Address(), 20, t);
    EXPECT_FALSE(remote.Connect());
    EXPECT_NE(remote.Error().find("did not answer"), std::string::npos) << remote.Error();
  }
  {
    SilentDaemon silent(true);
    RemoteBench remote(silent.Address(), 20, t);
    ASSERT_TRUE(remote.Connect()) << remote.Error();
    // A failed request also yields an empty list, so only Failed tells it apart from a bench
    // without devices.
    EXPECT_TRUE(remote.Devices().empty());
    EXPECT_TRUE(remote.Failed());
    EXPECT_NE(remote.Error().find("did not answer within 100 ms"), std::string::npos) << remote.Error();
    // The next request starts afresh: a new connection, greeted again, and again no answer.
    EXPECT_EQ(remote.OpenPath("\\\\?\\usb#vid_7a3e&pid_0069", 3).error, winerr::kFileNotFound);
    EXPECT_TRUE(remote.Failed());
  }
}

}  // namespace
}  // namespace vk::bench
