// The supervisor of a station's slots with a stand-in for the tool: a shell
// script that burns "devices" from a counter file, lists its port as the tool
// would, and waits for a device until it is interrupted.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "startup/slot_supervisor.h"
#include "platform/os/os.h"

namespace vk::station {
namespace {

namespace fs = std::filesystem;

// The stand-in: each run takes the next device from DEVICES (one verdict per
// line: PASS, FAIL, or CRASH for a process that dies mid-job), and once they
// are used up waits for a device until SIGINT, writing its pid to waiting.pid.
// "--list" shows the burned device at every odd look, and at every even one an
// empty port (or, with a file SWAP, the next unit already in its place).
constexpr const char* Script = R"sh(#!/bin/sh
dir="$(dirname "$0")"
if [ "$1" = "--list" ]; then
  n=$(cat "$dir/lists.$3" 2>/dev/null || echo 0); n=$((n + 1)); echo $n >"$dir/lists.$3"
  echo "configured: VID 1234 PID 5678"
  if [ $((n % 2)) -eq 1 ]; then echo "  VID 7A3E  PID 0069  REV 0100  ROM-code mode  port $3"
  elif [ -e "$dir/SWAP" ]; then echo "* VID 1234  PID 5678  REV 0102  normal mode  port $3"
  else echo "no device present"; fi
  exit 0
fi
set -- "$2" "$@"
echo "$*" >>"$dir/runs.$3"
runs=$(wc -l <"$dir/runs.$3")
verdict=$(sed -n "${runs}p" "$dir/DEVICES.$3")
if [ -z "$verdict" ]; then
  trap 'rm -f "$dir/waiting.$3"; exit 2' INT
  echo $$ >"$dir/waiting.$3"
  echo "varnok-burn: waiting up to 86400 s for a device (VID 1234 PID 5678); Ctrl-C ends the wait"
  while :; do sleep 0.05; done
fi
echo "varnok-burn: 0% boot switch"
echo "varnok-burn: 50% write"
case "$verdict" in
  PASS) echo "varnok-burn: PASS: re-plug"; echo "{\"result\":\"PASS\",\"serial_number\":\"VK-$3-$runs\"}"; exit 0 ;;
  FAIL) echo "varnok-burn: FAIL: Device not found."; echo "{\"result\":\"FAIL\",\"serial_number\":null}"; exit 1 ;;
  CRASH) kill -KILL $$ ;;
  CONFIG) echo "varnok-burn: INI format error"; exit 4 ;;
esac
)sh";

class SlotSupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("slot-supervisor-" + std::to_string(::getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    program_ = dir_ / "tool.sh";
    std::ofstream(program_) << Script;
    fs::permissions(program_, fs::perms::owner_all);
  }
  void TearDown() override { fs::remove_all(dir_); }

  void Devices(const std::string& port, const std::string& verdicts) {
    std::ofstream(dir_ / ("DEVICES." + port)) << verdicts;
  }
  std::string Read(const std::string& name) {
    std::ifstream f(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }

  // Runs a station until `done` holds for its slots (a hang is caught by ctest's timeout).
  std::vector<SlotStatus> RunUntil(const std::vector<std::wstring>& ports,
                                   const std::function<bool(const std::vector<SlotStatus>&)>& done) {
    SlotStationOptions options;
    options.Program = program_.wstring();
    options.Ports = ports;
    options.RemovalPollMs = 1;
    options.BusyRetryMs = 1;
    std::mutex m;
    std::condition_variable cv;
    SlotSupervisor* self = nullptr;
    bool finished = false;
    SlotSupervisor supervisor(options, [&](std::size_t) {
      std::lock_guard lock(m);
      if (self != nullptr && done(self->Snapshot())) {
        finished = true;
        cv.notify_all();
      }
    });
    {
      std::lock_guard lock(m);
      self = &supervisor;
    }
    supervisor.Start();
    {
      std::unique_lock lock(m);
      cv.wait(lock, [&] { return finished; });
    }
    supervisor.Stop();
    supervisor.Join();
    return supervisor.Snapshot();
  }

  fs::path dir_;
  fs::path program_;
};

bool AllWaiting(const std::vector<SlotStatus>& slots, const fs::path& dir) {
  for (const auto& s : slots) {
    if (s.State != SlotState::Waiting || !fs::exists(dir / ("waiting." + vk::os::ToUtf8(s.Port)))) return false;
  }
  return true;
}

// Two slots burn their devices side by side; a failing device and a process
// that dies mid-job count against their own slot only, and each next device
// is started for only after the last one left the port.
TEST_F(SlotSupervisorTest, EachSlotBurnsItsDevicesAndCountsItsOwnVerdicts) {
  Devices("1-1", "PASS\nPASS\nPASS\n");
  Devices("1-2", "PASS\nFAIL\nCRASH\nPASS\n");
  const auto slots = RunUntil({L"1-1", L"1-2"}, [&](const std::vector<SlotStatus>& s) { return AllWaiting(s, dir_); });
  ASSERT_EQ(slots.size(), 2u);
  EXPECT_EQ(slots[0].Passes, 3u);
  EXPECT_EQ(slots[0].Fails, 0u);
  EXPECT_EQ(slots[1].Passes, 2u);
  EXPECT_EQ(slots[1].Fails, 2u);
  EXPECT_EQ(slots[0].LastSerial, "VK-1-1-3");
  EXPECT_EQ(slots[1].LastSerial, "VK-1-2-4");
  // Each slot's process was bound to its port, and the port was looked at
  // twice after every job (the device still there, then gone).
  EXPECT_NE(Read("runs.1-1").find("--port 1-1 --json --wait 86400"), std::string::npos) << Read("runs.1-1");
  EXPECT_EQ(Read("lists.1-1"), "6\n");
  EXPECT_EQ(Read("lists.1-2"), "8\n");
}

// The next unit plugged in before the supervisor saw the port empty: it is
// told from the one the job left, and burned.
TEST_F(SlotSupervisorTest, UnitSwappedBetweenTwoLooksIsTheNextDevice) {
  std::ofstream(dir_ / "SWAP") << "";
  Devices("1-1", "PASS\nPASS\n");
  const auto slots = RunUntil({L"1-1"}, [&](const std::vector<SlotStatus>& s) { return AllWaiting(s, dir_); });
  EXPECT_EQ(slots[0].Passes, 2u);
  EXPECT_EQ(Read("lists.1-1"), "4\n");
}

// Ending the station interrupts a process that waits for a device; none is left behind.
TEST_F(SlotSupervisorTest, StopEndsEveryWaitingProcess) {
  Devices("1-1", "");
  Devices("1-2", "");
  std::string pids;
  RunUntil({L"1-1", L"1-2"}, [&](const std::vector<SlotStatus>& s) {
    if (!AllWaiting(s, dir_)) return false;
    pids = Read("waiting.1-1") + " " + Read("waiting.1-2");
    return true;
  });
  // The stand-in removes its pid file only from its SIGINT trap.
  EXPECT_FALSE(fs::exists(dir_ / "waiting.1-1"));
  EXPECT_FALSE(fs::exists(dir_ / "waiting.1-2"));
  std::istringstream in(pids);
  for (pid_t pid; in >> pid;) EXPECT_NE(::kill(pid, 0), 0) << "process " << pid << " still runs";
}

// A configuration error stops its slot for good (a restart would fail the same
// way), and the other slot goes on.
TEST_F(SlotSupervisorTest, ConfigurationErrorStopsOnlyItsSlot) {
  Devices("1-1", "CONFIG\n");
  Devices("1-2", "PASS\n");
  const auto slots = RunUntil({L"1-1", L"1-2"}, [&](const std::vector<SlotStatus>& s) {
    return s[0].State == SlotState::Stopped && s[1].State == SlotState::Waiting && s[1].Passes == 1;
  });
  EXPECT_EQ(slots[0].LastExitCode, 4);
  EXPECT_EQ(slots[0].LastNote, "varnok-burn: INI format error");
  EXPECT_EQ(Read("runs.1-1").size(), Read("runs.1-1").find('\n') + 1) << "the stopped slot was started again";
}

}  // namespace
}  // namespace vk::station
