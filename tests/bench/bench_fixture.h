// Shared helpers of the bench tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "bench/bench.h"
#include "bench/firmware.h"

namespace vk::bench::test {

// Gives the bench tests their setup packets, a two-bank flash image with chosen counters and
// identity, and a fixture that owns a Bench running on a ManualClock. A test plugs a device
// through PlugWith or PlugRomCode, keeps the returned id and hands it to Send, which passes the
// packet to bench.DeviceControl. WaitErase builds on Send and advances the bench time itself
// between polls.
inline SetupPacket Out(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint16_t length) {
  return {0x43, request, value, index, length};
}
// 0xC3 is 0x43 with bit 7 set, which in USB marks a data stage from device to host.
inline SetupPacket In(std::uint8_t request, std::uint16_t value, std::uint16_t index, std::uint16_t length) {
  return {0xC3, request, value, index, length};
}
// ValueOf carries bits 0-15 of an address and IndexOf bits 16-23 in its high byte: 0x00012345
// becomes value 0x2345 and index 0x0100. Bits 24 and up are dropped.
inline std::uint16_t ValueOf(std::uint32_t a) { return static_cast<std::uint16_t>(a & 0xFFFF); }
inline std::uint16_t IndexOf(std::uint32_t a) { return static_cast<std::uint16_t>(((a >> 16) & 0xFF) << 8); }

// A banked firmware with a given device identity and counters.
inline std::vector<std::uint8_t> BankedFirmware(std::uint8_t c1, std::uint8_t c2, std::uint16_t vid = 0x1234,
                                                std::uint16_t pid = 0x5678, std::uint16_t v1 = 0x0101,
                                                std::uint16_t v2 = 0x0202) {
  FirmwareSpec s;
  s.bank1.counter = c1;
  s.bank1.id = MakeIdentity(vid, pid, v1);
  s.bank2.counter = c2;
  s.bank2.id = MakeIdentity(vid, pid, v2);
  return BuildFirmware(s);
}

class BenchTest : public ::testing::Test {
 protected:
  BenchTest() : clock(std::make_shared<ManualClock>()), bench(clock) {}

  DeviceId PlugWith(const std::vector<std::uint8_t>& flash, PlugOptions o = {}) {
    const DeviceId id = bench.AddDevice();
    // EXPECT rather than ASSERT, because gtest's ASSERT macros need a function that returns void.
    EXPECT_TRUE(bench.LoadFlash(id, 0, flash));
    EXPECT_TRUE(bench.Plug(id, o));
    return id;
  }
  DeviceId PlugRomCode() {
    const DeviceId id = bench.AddDevice();
    EXPECT_TRUE(bench.Plug(id));
    return id;
  }
  TransferOutcome Send(DeviceId id, const SetupPacket& s, std::vector<std::uint8_t> out = {},
                       Transport t = Transport::Driver) {
    return bench.DeviceControl(id, s, out, t);
  }
  // Polls the erase status until idle; returns the number of polls.
  int WaitErase(DeviceId id, Transport t = Transport::Driver, int limit = 100000) {
    for (int i = 1; i <= limit; ++i) {
      auto o = Send(id, In(6, 0, 0, 1), {}, t);
      if (o.status != TransferStatus::Ok) return -1;
      // at() throws on an empty answer, so an Ok without data fails the test instead of reading
      // past the end.
      if (o.data.at(0) == 0) return i;
      bench.AdvanceUs(10'000);
    }
    return -1;
  }

  // Must stay declared before bench: members are built in this order, and bench is built from
  // clock.
  std::shared_ptr<ManualClock> clock;
  Bench bench;
};

}  // namespace vk::bench::test
