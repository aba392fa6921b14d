// The bench command line: the warning of a daemon whose clock stands still,
// the daemon named by its address file and never by a token on the command
// line, and plug options that only a normal-mode boot can honour.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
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
    ASSERT_TRUE(served_.bench().LoadFlash(id_, 0, BuildFirmware(FirmwareSpec{})));
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    addrFile_ = (std::filesystem::temp_directory_path() / ("vk-cli-addr-" + std::to_string(stamp))).string();
    std::string error;
    ASSERT_TRUE(served_.server().WriteAddressFile(addrFile_, error)) << error;
  }
  void TearDown() override { std::filesystem::remove(addrFile_); }
  CliRun Plug(std::vector<std::string> options) {
    std::vector<std::string> args = {"--addr-file", addrFile_, "plug", std::to_string(id_)};
    args.insert(args.end(), options.begin(), options.end());
    return Cli(args);
  }

  testing::ServedBench served_;
  DeviceId id_ = 0;
  std::string addrFile_;
};

TEST_F(BenchCliPlug, TheDaemonIsNamedByItsAddressFile) {
  const CliRun r = Cli({"--addr-file", addrFile_, "status", std::to_string(id_)});
  EXPECT_EQ(r.rc, kExitOk) << r.err;
  const CliRun missing = Cli({"--addr-file", addrFile_ + ".missing", "status"});
  EXPECT_EQ(missing.rc, kExitUsage);
  EXPECT_NE(missing.err.find("cannot read the address file"), std::string::npos) << missing.err;
  // serve writes its own address file, named after the command.
  EXPECT_EQ(Cli({"--addr-file", addrFile_, "serve"}).rc, kExitUsage);
  const CliRun help = Cli({"--help"});
  EXPECT_NE(help.out.find("--addr-file FILE"), std::string::npos);
  EXPECT_NE(help.out.find("never"), std::string::npos) << help.out;
}

// Every local user can read a process's arguments: a token there is refused
// before anything is done, and the message says where it goes.
TEST_F(BenchCliPlug, ATokenOnTheCommandLineIsRefusedWithWhereToPutIt) {
  const std::string token = served_.Address().token;
  const std::string withToken = served_.AddressText();
  const std::vector<std::vector<std::string>> refused = {
      {"--bench", withToken, "plug", std::to_string(id_)},
      {"--bench=" + withToken, "plug", std::to_string(id_)},
      {"--bench", served_.Address().ToString(), "plug", std::to_string(id_)},
      {"--addr-file", withToken, "plug", std::to_string(id_)},
      {"plug", std::to_string(id_), withToken},
      {"serve", "--addr-file", withToken},
  };
  const std::atomic<bool> stop{true};  // a serve that wrongly starts returns at once
  for (std::size_t i = 0; i < refused.size(); ++i) {
    const auto& args = refused[i];
    SCOPED_TRACE("case " + std::to_string(i));
    const CliRun r = Cli(args, &stop);
    EXPECT_EQ(r.rc, kExitUsage);
    EXPECT_NE(r.err.find("--addr-file FILE"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("VARNOK_BENCH"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(token), std::string::npos) << "the message repeats the token";
    const auto status = served_.bench().Status(id_);
    ASSERT_TRUE(status.has_value());
    EXPECT_FALSE(status->present);
  }
}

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

// The port travels from the command line to the bench and back in status;
// a taken or malformed port is refused with who holds it or what is wrong.
TEST_F(BenchCliPlug, PlugIntoAPortAndStatusShowsIt) {
  const CliRun r = Plug({"--port", "1-2.3"});
  ASSERT_EQ(r.rc, kExitOk) << r.err;
  EXPECT_EQ(served_.bench().Location(id_).port, "1-2.3");
  const CliRun text = Cli({"--addr-file", addrFile_, "status", std::to_string(id_)});
  EXPECT_NE(text.out.find("port: 1-2.3, location PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3), Port_#0003.Hub_#0005"),
            std::string::npos)
      << text.out;
  const CliRun json = Cli({"--addr-file", addrFile_, "status", "--json"});
  EXPECT_NE(json.out.find("\"port\":\"1-2.3\""), std::string::npos) << json.out;

  const DeviceId other = served_.bench().AddDevice();
  struct Case {
    std::vector<std::string> options;
    int rc;
    const char* says;
  };
  const Case cases[] = {
      {{"--port", "1-2.3"}, kExitFailed, "port 1-2.3 holds device"},
      {{"--port", "1-2"}, kExitFailed, "port 1-2 holds a hub with device"},
      {{"--port", "1-2.3.1"}, kExitFailed, "port 1-2.3 holds device"},
      {{"--port", "1-16"}, kExitUsage, "bad port path \"1-16\""},
      {{"--port"}, kExitUsage, "missing port path"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.back());
    std::vector<std::string> args = {"--addr-file", addrFile_, "plug", std::to_string(other)};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const CliRun refused = Cli(args);
    EXPECT_EQ(refused.rc, c.rc);
    EXPECT_NE(refused.err.find(c.says), std::string::npos) << refused.err;
    EXPECT_FALSE(served_.bench().Status(other)->present);
  }
  // A plain plug takes a free port of its own.
  const CliRun plain = Cli({"--addr-file", addrFile_, "plug", std::to_string(other)});
  ASSERT_EQ(plain.rc, kExitOk) << plain.err;
  EXPECT_EQ(served_.bench().Location(other).port, "1-1");
}

}  // namespace
}  // namespace vk::bench
