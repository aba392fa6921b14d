// Faults on demand, reproducible from their seed.
#include "bench_fixture.h"

namespace vk::bench::test {
namespace {

// Each test sets a fault plan on a plugged bench device, drives transfers or the bench clock, and
// checks the status, flash and time that result. Trace builds its own bench, so two runs with one
// plan start from the same state and can be compared as text. The write cases also take a new
// bench each, while the other tests work on the fixture's bench. In all of them the plan goes in
// after the plug.
class Faults : public BenchTest {
 protected:
  // Runs 200 reads of 16 bytes and records what each returned.
  std::vector<std::string> Trace(const FaultPlan& plan) {
    Bench b;
    const DeviceId id = b.AddDevice();
    // The 200 reads end at 200 * 16 = 0xC80, inside this 0x1000-byte fill, so an undisturbed read
    // returns sixteen times 0x5A, which is 90 in decimal.
    b.LoadFlash(id, 0, std::vector<std::uint8_t>(0x1000, 0x5A));
    b.Plug(id);
    b.SetFaults(id, plan);
    std::vector<std::string> t;
    for (int i = 0; i < 200; ++i) {
      auto o = b.DeviceControl(id, In(4, static_cast<std::uint16_t>(i * 16), 0, 16), {}, Transport::WinUsb);
      // Status and bytes go into one string, so a failure, a short read and a flipped bit each
      // make it differ from "0:90,90,...".
      std::string s = std::to_string(static_cast<int>(o.status)) + ":";
      for (auto c : o.data) s += std::to_string(c) + ",";
      t.push_back(s);
    }
    return t;
  }
};

TEST_F(Faults, SameSeedSameFaultsOtherSeedOtherFaults) {
  FaultPlan p;
  p.failProbability = 0.1;
  p.shortReadProbability = 0.1;
  p.bitFlipProbability = 0.1;
  p.seed = 42;
  const auto a = Trace(p);
  EXPECT_EQ(a, Trace(p));
  int differing = 0;
  const std::string good = [] {
    std::string s = "0:";
    for (int i = 0; i < 16; ++i) s += "90,";
    return s;
  }();
  for (const auto& s : a) differing += s != good;
  // If the three faults strike independently, a read is disturbed with probability 1 - 0.9^3 =
  // 0.271, about 54 of 200, so both bounds leave a wide margin.
  EXPECT_GT(differing, 20);
  EXPECT_LT(differing, 120);
  p.seed = 43;
  EXPECT_NE(a, Trace(p));
}

TEST_F(Faults, UnplugAtTheNthTransfer) {
  const DeviceId id = PlugRomCode();
  FaultPlan p;
  p.unplugAtTransfer = 3;
  bench.SetFaults(id, p);
  EXPECT_EQ(Send(id, In(6, 0, 0, 1)).status, TransferStatus::Ok);
  EXPECT_EQ(Send(id, In(6, 0, 0, 1)).status, TransferStatus::Ok);
  // The count starts at 1: two reads pass and the third finds the device gone.
  EXPECT_EQ(Send(id, In(6, 0, 0, 1)).status, TransferStatus::Gone);
  EXPECT_FALSE(bench.Status(id)->present);
  EXPECT_TRUE(bench.Interfaces(kWinUsbClassGuid).empty());
}

TEST_F(Faults, UnplugAfterADelay) {
  const DeviceId id = PlugRomCode();
  FaultPlan p;
  p.unplugAfterUs = 100'000;
  bench.SetFaults(id, p);
  bench.AdvanceUs(99'000);
  EXPECT_TRUE(bench.Status(id)->present);
  // 99,000 + 1,000 reaches the delay exactly, so the device must leave at the deadline and not one
  // step later.
  bench.AdvanceUs(1'000);
  EXPECT_FALSE(bench.Status(id)->present);
}

TEST_F(Faults, WritesThatDoNotProgram) {
  struct Case {
    const char* name;
    FaultPlan plan;
    std::vector<std::uint8_t> expected;
  };
  FaultPlan ignored;
  ignored.writesIgnored = true;
  FaultPlan partial;
  partial.partialWriteBytes = 2;
  FaultPlan stuck;
  // The write starts at 0x100, so only its second byte is stuck and stays 0xFF.
  stuck.stuckAddresses = {0x101};
  const std::vector<Case> cases = {
      {"ignored", ignored, {0xFF, 0xFF, 0xFF, 0xFF}},
      {"partial", partial, {0x01, 0x02, 0xFF, 0xFF}},
      {"stuck", stuck, {0x01, 0xFF, 0x03, 0x04}},
  };
  for (const auto& c : cases) {
    Bench b;
    const DeviceId id = b.AddDevice();
    b.Plug(id);
    b.SetFaults(id, c.plan);
    auto o = b.DeviceControl(id, Out(3, 0x100, 0, 4), {1, 2, 3, 4}, Transport::Driver);
    EXPECT_EQ(o.status, TransferStatus::Ok) << c.name << ": the device reports success";
    // The status is Ok in all three cases, so only reading the flash back shows which bytes were
    // lost.
    EXPECT_EQ(b.DumpFlash(id, 0x100, 4), c.expected) << c.name;
  }
}

TEST_F(Faults, SlowAndEndlessErase) {
  const DeviceId id = PlugRomCode();
  FaultPlan slow;
  slow.eraseTimeFactor = 10;
  bench.SetFaults(id, slow);
  const auto t0 = bench.NowUs();
  Send(id, Out(5, 0, 2, 0));
  ASSERT_GT(WaitErase(id), 0);
  EXPECT_GE(bench.NowUs() - t0, 10 * Timing{}.sectorEraseUs);

  FaultPlan endless;
  endless.eraseNeverEnds = true;
  bench.SetFaults(id, endless);
  Send(id, Out(5, 0, 2, 0));
  EXPECT_EQ(WaitErase(id, Transport::Driver, 500), -1);
  // A re-plug (power loss) ends it.
  bench.Unplug(id);
  bench.Plug(id);
  // The endless plan is not withdrawn here, so the result must come from the re-plug ending the
  // running erase.
  EXPECT_EQ(WaitErase(id), 1);
}

TEST_F(Faults, NoReturnFromTheBootSwitch) {
  const DeviceId id = PlugWith(BankedFirmware(1, 0xFF));
  FaultPlan p;
  p.noReturnFromBootSwitch = true;
  bench.SetFaults(id, p);
  Send(id, Out(1, kBootModeRegister, 0, 1), {kBootToRomCode});
  bench.AdvanceUs(60'000'000);
  EXPECT_FALSE(bench.Status(id)->present);
  // No pending arrival after a minute of bench time means the device is not merely late.
  EXPECT_FALSE(bench.Status(id)->pendingArrival);
}

TEST_F(Faults, FailAtTransferAndTimeouts) {
  const DeviceId id = PlugRomCode();
  FaultPlan p;
  p.failAtTransfer = 2;
  bench.SetFaults(id, p);
  EXPECT_EQ(Send(id, In(6, 0, 0, 1)).status, TransferStatus::Ok);
  EXPECT_EQ(Send(id, In(6, 0, 0, 1)).status, TransferStatus::Failed);
  // The third read succeeds, so the planned failure hits one transfer and does not persist.
  EXPECT_EQ(Send(id, In(6, 0, 0, 1)).status, TransferStatus::Ok);
  FaultPlan t;
  t.timeoutProbability = 1.0;
  bench.SetFaults(id, t);
  const auto t0 = bench.NowUs();
  EXPECT_EQ(Send(id, In(6, 0, 0, 1)).status, TransferStatus::Timeout);
  EXPECT_GE(bench.NowUs() - t0, 5'000'000u) << "a timeout costs the host's wait";
}

}  // namespace
}  // namespace vk::bench::test
