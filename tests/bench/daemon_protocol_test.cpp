/*
 * Checks the byte codec that carries bench values between the daemon and its clients, and the
 * parser for the daemon's address text. Encode and Decode wrap the codec for one type; MakeCase
 * hides that type behind two functions, so that one table from Cases feeds both the round-trip and
 * the truncation test. Comparing encoded bytes spares the value types an equality operator. The
 * remaining tests work outside the table: they patch single bytes, drive Reader and Writer by
 * hand, and parse address strings.
 */
#include <gtest/gtest.h>

#include <functional>

#include "bench/protocol.h"
#include "bench/remote_socket.h"

namespace vk::bench {
namespace {

using wire::Reader;
using wire::Writer;

// Every field differs from its default, so a codec that drops or swaps a
// field changes the re-encoded bytes.
DeviceStatus SampleStatus() {
  DeviceStatus s;
  s.id = 7;
  s.present = true;
  s.pendingArrival = true;
  s.mode = Mode::Normal;
  s.vid = 0x1234;
  s.pid = 0x5678;
  s.revision = 0x0203;
  s.bootReason = "bank 2, counter 5";
  s.binding = RomBinding::VendorPackage;
  s.eraseBusy = true;
  s.transfers = 99;
  s.instanceIds = {"USB\\VID_1234&PID_5678\\5&1", "second"};
  s.interfaces = {{"{A5DCBF10-6530-11D2-901F-00C04FB951ED}", "\\\\?\\usb#vid_1234&pid_5678#x", "USB\\X", 7}};
  return s;
}

FaultPlan SamplePlan() {
  FaultPlan p;
  // Eight different bytes, so a seed cut to 32 bits or put together in the wrong byte order comes
  // back changed.
  p.seed = 0x1122334455667788ull;
  p.unplugAtTransfer = 3;
  p.unplugAfterUs = 400;
  p.failAtTransfer = 5;
  // The fractions in this plan are sums of powers of two, such as 3.5 = 2 + 1 + 0.5, so they have
  // exact floating-point forms and rounding cannot disturb a comparison.
  p.failProbability = 0.25;
  p.timeoutProbability = 0.125;
  p.shortReadProbability = 0.5;
  p.bitFlipProbability = 0.0625;
  p.writesIgnored = true;
  p.partialWriteBytes = 9;
  p.stuckAddresses = {0x10, 0x7FFFF};
  p.eraseTimeFactor = 3.5;
  p.eraseNeverEnds = true;
  p.noReturnFromBootSwitch = true;
  return p;
}

template <typename T>
std::vector<std::uint8_t> Encode(const T& v) {
  Writer w;
  wire::Put(w, v);
  return w.Data();
}

// AtEnd is the only check, so it has to be false for leftover bytes and also after a failed read.
// The enumeration test depends on the second: its messages have the right length and just one bad
// byte.
template <typename T>
std::optional<T> Decode(const std::vector<std::uint8_t>& bytes) {
  Reader r(bytes);
  T v{};
  wire::Get(r, v);
  if (!r.AtEnd()) return std::nullopt;
  return v;
}

struct Case {
  const char* name;
  std::function<std::vector<std::uint8_t>()> encode;
  // Decodes and encodes again; nothing when decoding failed.
  std::function<std::optional<std::vector<std::uint8_t>>(const std::vector<std::uint8_t>&)> roundTrip;
};

// The value is copied into the encode function, so a case outlives the local it was made from. The
// other function captures nothing; it knows the type from T alone.
template <typename T>
Case MakeCase(const char* name, T value) {
  return {name, [value] { return Encode(value); },
          [](const std::vector<std::uint8_t>& b) -> std::optional<std::vector<std::uint8_t>> {
            // In the optional cases T is itself an optional, so v is nested: an unset v means
            // decoding failed, while a decoded empty optional is a set v that holds nothing and is
            // encoded again.
            auto v = Decode<T>(b);
            if (!v) return std::nullopt;
            return Encode(*v);
          }};
}

std::vector<Case> Cases() {
  PlugOptions plug;
  plug.boot = BootRequest::Normal;
  plug.vid = 0xABCD;
  plug.revision = 0x0001;
  plug.binding = RomBinding::WinUsb;
  plug.arrivalDelayUs = 12345;
  DeviceOptions dev;
  dev.speed = Speed::High;
  dev.romRevision = 0x0207;
  dev.acceptQxMarker = true;
  dev.romString = "ROM \"50\"";
  IoctlRequest ioctl{0x101, 0x222148, {1, 2, 3}, 24, {9, 8}};
  IoctlResult ioctlOut{31, {4, 5}, {6}, 2};
  ControlResult control{121, {0xFF, 0x00, 0x7F}, 3};
  TransferOutcome outcome{TransferStatus::Timeout, {1}, 1, 1000};
  ServiceState svc{true, true, true, {"QXVC", "Vendor", 1, 3, 1, "C:\\QXVC64.sys"}, 2};
  DevNode node{"USB\\VID_7A3E&PID_0069&MI_01\\6&1", {"a", "b"}, {"USB\\Class_FF"}, "desc", "WinUSB", 4};
  DeviceChange change{42, false, "{GUID}", "\\\\?\\p", 3};
  return {
      MakeCase("DeviceStatus", SampleStatus()),
      MakeCase("FaultPlan", SamplePlan()),
      MakeCase("PlugOptions", plug),
      MakeCase("DeviceOptions", dev),
      MakeCase("IoctlRequest", ioctl),
      MakeCase("IoctlResult", ioctlOut),
      MakeCase("ControlResult", control),
      MakeCase("TransferOutcome", outcome),
      MakeCase("ServiceState", svc),
      MakeCase("DevNode", node),
      MakeCase("DeviceChange", change),
      MakeCase("SetupPacket", SetupPacket{0xC3, 4, 0x1234, 0x0700, 16}),
      MakeCase("OpenResult", OpenResult{32, 0x100}),
      MakeCase("optional status", std::optional<DeviceStatus>(SampleStatus())),
      MakeCase("empty optional", std::optional<DeviceStatus>()),
  };
}

TEST(DaemonProtocol, EveryValueSurvivesTheRoundTrip) {
  for (const auto& c : Cases()) {
    const auto bytes = c.encode();
    const auto again = c.roundTrip(bytes);
    ASSERT_TRUE(again.has_value()) << c.name;
    EXPECT_EQ(*again, bytes) << c.name;
  }
}

// Holds only while no shorter prefix of a message is itself a complete message. A trailing field
// that a reader may find missing would break this rule.
TEST(DaemonProtocol, EveryTruncationIsRefused) {
  for (const auto& c : Cases()) {
    const auto bytes = c.encode();
    for (std::size_t n = 0; n < bytes.size(); ++n) {
      std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      EXPECT_FALSE(c.roundTrip(cut).has_value()) << c.name << " cut to " << n << " bytes";
    }
  }
}

// Equal bytes after a round trip do not show a field that neither direction carries. Comparing
// with the sample's own numbers does, for the fields named here.
TEST(DaemonProtocol, DecodedFieldsAreTheOnesSent) {
  const auto s = Decode<DeviceStatus>(Encode(SampleStatus()));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->vid, 0x1234);
  EXPECT_EQ(s->pid, 0x5678);
  EXPECT_EQ(s->mode, Mode::Normal);
  EXPECT_EQ(s->binding, RomBinding::VendorPackage);
  ASSERT_EQ(s->interfaces.size(), 1u);
  EXPECT_EQ(s->interfaces[0].path, "\\\\?\\usb#vid_1234&pid_5678#x");
  const auto p = Decode<FaultPlan>(Encode(SamplePlan()));
  ASSERT_TRUE(p);
  EXPECT_EQ(p->seed, 0x1122334455667788ull);
  EXPECT_EQ(p->stuckAddresses, (std::vector<std::uint32_t>{0x10, 0x7FFFF}));
  EXPECT_DOUBLE_EQ(p->eraseTimeFactor, 3.5);
}

TEST(DaemonProtocol, UnknownEnumerationValuesAreRefused) {
  struct Bad {
    const char* name;
    std::function<bool()> decodes;
  };
  // Takes the bytes by value, so status and plug stay intact for the next case, and at() throws if
  // an offset no longer lies inside the message.
  auto patched = [](std::vector<std::uint8_t> b, std::size_t at, std::uint8_t v) {
    b.at(at) = v;
    return b;
  };
  const auto status = Encode(SampleStatus());
  const auto plug = Encode(PlugOptions{});
  const Bad cases[] = {
      // DeviceStatus: id (4), present, pending, then the mode byte.
      {"mode", [&] { return Decode<DeviceStatus>(patched(status, 6, 2)).has_value(); }},
      {"bool", [&] { return Decode<DeviceStatus>(patched(status, 4, 2)).has_value(); }},
      // PlugOptions starts with the boot request.
      {"boot request", [&] { return Decode<PlugOptions>(patched(plug, 0, 3)).has_value(); }},
  };
  for (const auto& c : cases) EXPECT_FALSE(c.decodes()) << c.name;
}

// An empty string is also a valid value, so a caller has to ask Ok to tell it from a length that
// runs past the data.
TEST(DaemonProtocol, StringLengthBeyondTheDataIsRefused) {
  Writer w;
  w.U32(1000);  // claims 1000 bytes
  w.U8('x');
  Reader r(w.Data());
  EXPECT_EQ(r.Str(), "");
  EXPECT_FALSE(r.Ok());
}

// The lowest byte goes first: 0x01020304 becomes 04 03 02 01.
TEST(DaemonProtocol, FrameLengthIsLittleEndian) {
  std::uint8_t b[4];
  wire::PutFrameLength(b, 0x01020304);
  EXPECT_EQ(b[0], 0x04);
  EXPECT_EQ(b[3], 0x01);
  EXPECT_EQ(wire::FrameLength(b), 0x01020304u);
}

TEST(DaemonProtocol, BenchAddresses) {
  struct Row {
    const char* text;
    bool ok;
    const char* host;
    std::uint16_t port;
    // Rows whose text has no token leave this out and so expect an empty one.
    const char* token = "";
  };
  const Row rows[] = {
      {"0123456789abcdef0123456789ABCDEF@127.0.0.1:4000", true, "127.0.0.1", 4000,
       "0123456789abcdef0123456789ABCDEF"},
      {"0123456789abcdef@4000", true, "127.0.0.1", 4000, "0123456789abcdef"},
      {"0123456789abcde@127.0.0.1:4000", false, "", 0},   // token too short
      {"0123456789abcdeg@127.0.0.1:4000", false, "", 0},  // not hex
      {"@127.0.0.1:4000", false, "", 0},
      {"0123456789abcdef@10.0.0.1:4000", false, "", 0},
      {"127.0.0.1:4000", true, "127.0.0.1", 4000},
      {"localhost:65535", true, "127.0.0.1", 65535},
      {"127.5.6.7:1", true, "127.5.6.7", 1},
      {"4000", true, "127.0.0.1", 4000},
      {"10.0.0.1:4000", false, "", 0},     // not loopback
      {"example.com:4000", false, "", 0},  // names other than localhost
      {"127.1:4000", false, "", 0},
      {"127.0.0.256:4000", false, "", 0},
      {":4000", false, "", 0},
      {"127.0.0.1:0", false, "", 0},
      {"127.0.0.1:65536", false, "", 0},
      {"127.0.0.1:12ab", false, "", 0},
      {"", false, "", 0},
  };
  for (const auto& r : rows) {
    std::string error;
    const auto e = net::ParseEndpoint(r.text, error);
    // A wrong outcome ends the test, because host, port and token in the rows to be refused are
    // only fillers.
    ASSERT_EQ(e.has_value(), r.ok) << r.text;
    if (e) {
      EXPECT_EQ(e->host, r.host) << r.text;
      EXPECT_EQ(e->port, r.port) << r.text;
      EXPECT_EQ(e->token, r.token) << r.text;
    } else {
      EXPECT_FALSE(error.empty()) << r.text;
    }
  }
}

}  // namespace
}  // namespace vk::bench
