// A disconnect (or a reconnect) on another thread while a burn is running:
// the burn waits for nothing, fails cleanly, and not one of its requests
// reaches the device API after the disconnect returned.
#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "devlib_fixture.h"

namespace vk::devlib::test {
namespace {

class Concurrency : public DevlibTest {
 protected:
  std::vector<std::uint8_t> oldFlash = bench::BuildFirmware(SmallBanks(0x01, 0xFF, 0x0101, 0x0202));
  std::vector<std::uint8_t> newImage = bench::BuildFirmware(SmallBanks(0x02, 0x01, 0x0303, 0x0404));

  // Runs a burn on a job thread; when its `at`-th request is in flight the
  // test thread runs `interrupt`. Returns the burn's result and how many of
  // the job's requests reached the API after `interrupt` returned.
  std::pair<int, int> BurnInterrupted(int at, const std::function<void()>& interrupt) {
    std::atomic<int> seen{0};
    std::atomic<bool> done{false};
    std::atomic<int> late{0};
    std::promise<void> inFlight;
    std::atomic<std::thread::id> job{};
    auto onRequest = [&] {
      if (std::this_thread::get_id() != job.load()) return;
      if (done) ++late;
      if (++seen == at) {
        inFlight.set_value();
        // Hold the request a moment so that the interrupt meets it in flight.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    };
    api.beforeIoctl = [&](DWORD) { onRequest(); };
    api.beforeControl = [&](const WINUSB_SETUP_PACKET&) { onRequest(); };
    std::promise<int> result;
    std::thread t([&] {
      job = std::this_thread::get_id();
      result.set_value(rmBurnFirmware(newImage.data(), static_cast<std::uint32_t>(newImage.size())));
    });
    inFlight.get_future().wait();
    interrupt();
    done = true;
    const int r = result.get_future().get();
    t.join();
    api.beforeIoctl = nullptr;
    api.beforeControl = nullptr;
    return {r, late.load()};
  }
  std::uint16_t Replug(bench::DeviceId id) {
    rmDisconnect();
    bench.Unplug(id);
    bench.Plug(id);
    auto st = bench.Status(id);
    return st && st->mode == bench::Mode::Normal ? st->revision : 0;
  }
};

TEST_F(Concurrency, DisconnectDuringADriverBurn) {
  ASSERT_EQ(rmInitialize(), 1);
  auto id = PlugNormal(oldFlash);
  ASSERT_EQ(rmConnect(0x1234, 0x5678, nullptr, nullptr, 0, 0), 1);
  int released = -1;
  auto [r, late] = BurnInterrupted(200, [&] { released = rmDisconnect(); });
  EXPECT_EQ(r, BurnWriteFailed);
  EXPECT_EQ(late, 0);
  EXPECT_EQ(released, 1);
  EXPECT_EQ(rmIsMonitoring(), 0);
  EXPECT_EQ(Replug(id), 0x0101);
}

TEST_F(Concurrency, DisconnectDuringAWinUsbBurnNeverUsesTheFreedHandles) {
  ASSERT_EQ(rmInitialize(), 1);
  auto id = PlugRomCode(bench::RomBinding::WinUsb, oldFlash);
  ASSERT_EQ(rmConnect(0x7A3E, 0x0069, nullptr, nullptr, 0, 0), 2);
  auto [r, late] = BurnInterrupted(1500, [&] { rmDisconnect(); });
  EXPECT_EQ(r, BurnWriteFailed);  // the 1500th request is one of the 2048 write pieces
  EXPECT_EQ(late, 0);
  EXPECT_EQ(WinUsbDevice.HandlesOpen, FALSE);
  EXPECT_EQ(Replug(id), 0x0101);
}

TEST_F(Concurrency, AJobDoesNotCarryOnIntoANewConnection) {
  ASSERT_EQ(rmInitialize(), 1);
  PlugNormal(oldFlash);
  ASSERT_EQ(rmConnect(0x1234, 0x5678, nullptr, nullptr, 0, 0), 1);
  auto [r, late] = BurnInterrupted(300, [&] {
    rmDisconnect();
    EXPECT_EQ(rmConnect(0x1234, 0x5678, nullptr, nullptr, 0, 0), 1);  // connected again at once
  });
  EXPECT_EQ(r, BurnWriteFailed);
  EXPECT_EQ(late, 0);
  EXPECT_EQ(rmIsMonitoring(), 1);  // the new connection stands
}

TEST_F(Concurrency, ProgressIsReadWhileABurnRuns) {
  ASSERT_EQ(rmInitialize(), 1);
  PlugNormal(oldFlash);
  ASSERT_EQ(rmConnect(0x1234, 0x5678, nullptr, nullptr, 0, 0), 1);
  rmGetProgress(1);
  std::atomic<bool> stop{false};
  std::uint32_t last = 0;
  bool monotonic = true;
  std::thread reader([&] {
    while (!stop) {
      std::uint32_t v = rmGetProgress(0);
      monotonic = monotonic && v >= last;
      last = v;
    }
  });
  EXPECT_EQ(rmBurnFirmware(newImage.data(), static_cast<std::uint32_t>(newImage.size())), BurnSuccess);
  stop = true;
  reader.join();
  EXPECT_TRUE(monotonic);
  // Reads that must agree count the bytes asked for once: the header, the
  // counters (planned, then checked again), the bank written and read back,
  // the counter written and read back.
  EXPECT_EQ(rmGetProgress(0), 59u + 2u + 2u + 2u * 0x8000u + 1u + 1u);
}

}  // namespace
}  // namespace vk::devlib::test
