// The bench command line: the warning of a daemon whose clock stands still,
// and plug options that only a normal-mode boot can honour.
#include <gtest/gtest.h>

#include <atomic>
#include <sstream>
#include <string>
#include <vector>

#include "bench/daemon_cli.h"
#include "bench/firmware.h"
#include "daemon_test_util.h"

namespace vk::bench {
namespace {

// Runs the bench command line inside the test process through RunBenchCli and judges it by exit
// code and captured text. The serve test passes a stop flag that is already set, so the command
// ends by itself. The plug tests start a ServedBench, point the command at its address and then
// ask the bench object directly, so that both the message and the effect on the device are
// checked.
struct CliRun {
  int rc = -1;
  std::string out, err;
};

// Only serve needs the stop flag; the plug commands run with a null one.
CliRun Cli(const std::vector<std::string>& args, const std::atomic<bool>* stop = nullptr) {
  std::ostringstream out, err;
  CliRun r;
  r.rc = RunBenchCli(args, out, err, stop);
  r.out = out.str();
  r.err = err.str();
  return r;
}

TEST(BenchCliServe, WarnsOnlyWhenTheClockMovesByAdvanceAlone) {
  const std::atomic<bool> stop{true};  // serve returns as soon as it listens
  const CliRun manual = Cli({"serve"}, &stop);
  EXPECT_EQ(manual.rc, kExitOk) << manual.err;
  EXPECT_NE(manual.err.find("without --realtime"), std::string::npos) << manual.err;
  EXPECT_NE(manual.err.find("advance"), std::string::npos) << manual.err;

  const CliRun realtime = Cli({"serve", "--realtime"}, &stop);
  EXPECT_EQ(realtime.rc, kExitOk) << realtime.err;
  EXPECT_EQ(realtime.err.find("warning"), std::string::npos) << realtime.err;
}

class BenchCliPlug : public ::testing::Test {
 protected:
  void SetUp() override {
    id_ = served_.bench().AddDevice();
    // The device gets bootable flash but is left unplugged, so a later present state can come only
    // from the command under test.
    ASSERT_TRUE(served_.bench().LoadFlash(id_, 0, BuildFirmware(FirmwareSpec{})));
  }
  CliRun Plug(std::vector<std::string> options) {
    std::vector<std::string> args = {"--bench", served_.AddressText(), "plug", std::to_string(id_)};
    args.insert(args.end(), options.begin(), options.end());
    return Cli(args);
  }

  testing::ServedBench served_;
  DeviceId id_ = 0;
};

TEST_F(BenchCliPlug, ForcedIdsWithoutNormalModeAreRefusedAndLeaveTheDeviceUnplugged) {
  // The first three rows give no mode at all, the last two a mode other than normal; forced IDs
  // are refused in both situations.
  const std::vector<std::vector<std::string>> refused = {
      {"--vid", "ABCD"},
      {"--pid", "0001"},
      {"--rev", "0300"},
      {"--mode", "auto", "--vid", "ABCD"},
      {"--mode", "romcode", "--pid", "0001"},
  };
  for (const auto& options : refused) {
    const CliRun r = Plug(options);
    EXPECT_EQ(r.rc, kExitUsage) << options[0] << " " << options[1];
    EXPECT_NE(r.err.find("--mode normal"), std::string::npos) << r.err;
    const auto status = served_.bench().Status(id_);
    ASSERT_TRUE(status.has_value());
    // The exit code alone would not show whether the device was plugged before the options were
    // refused.
    EXPECT_FALSE(status->present) << options[0] << " " << options[1];
  }
}

TEST_F(BenchCliPlug, ForcedIdsWithNormalModeAreTheIdsTheDeviceShows) {
  // The IDs are read as hexadecimal without a prefix: ABCD becomes 0xABCD.
  const CliRun r = Plug({"--mode", "normal", "--vid", "ABCD", "--pid", "0001"});
  ASSERT_EQ(r.rc, kExitOk) << r.err;
  const auto status = served_.bench().Status(id_);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->vid, 0xABCD);
  EXPECT_EQ(status->pid, 0x0001);
}

}  // namespace
}  // namespace vk::bench
