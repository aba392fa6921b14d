// Fixture of the burn station core tests: the main dialog on the headless
// framework (manual clock), the device library over an in-process bench, the
// station's waits on a recording clock that moves the bench's time, worker
// starts recorded (and held back where a test says so), and the INI file and
// BIN image in a folder of their own beside a made-up executable path.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/firmware.h"
#include "devlib/devlib_internal.h"
#include "devlib/rmlib.h"
#include "platform/devapi/devapi.h"
#include "benchlink/devapi_bench.h"
#include "platform/os/os.h"
#include "platform/ui/ui.h"
#include "station/burn_tool_dlg.h"
#include "station/serial_record.h"
#include "support/devlib_reset.h"
#include "support/bench_time_clock.h"
#include "support/manual_clock.h"
#include "support/test_ui.h"

namespace vk::station::test {

// WriteIni writes this pair as the text 1234 and 5678; change both together, or the default device
// no longer matches the default INI file.
inline constexpr std::uint16_t DevVid = 0x1234;
inline constexpr std::uint16_t DevPid = 0x5678;

// Two small banks (quick burns on the bench), both with identity blocks.
inline bench::FirmwareSpec SmallFirmware(std::uint16_t version, std::uint16_t vid = DevVid,
                                         std::uint16_t pid = DevPid) {
  bench::FirmwareSpec s;
  // The areas lie end to end: 0x10000 + 0x8000 is 0x18000, bank 2 ends at 0x20000 where region 3
  // starts, and region 4 follows at 0x21000. Enlarging one would run into the next.
  s.bank1 = {0x10000, 0x8000, 0x01, true, bench::MakeIdentity(vid, pid, version), 0x0100, 0x0100, 11};
  // The 0xFF marks this bank as erased. That is fine for a plugged device, but a BIN file needs
  // SmallImage, which changes just this value.
  s.bank2 = {0x18000, 0x8000, 0xFF, true, bench::MakeIdentity(vid, pid, version), 0x0100, 0x0100, 22};
  s.region3 = {0x11, 0x20000, 0x1000};
  s.region4 = {0x12, 0x21000, 0x1000};
  s.region5 = {0x13, 0, 0};
  return s;
}

// The same layout as a BIN image: the image rules choose bank 2, whose counter
// is live (an image whose chosen bank is erased is refused).
inline bench::FirmwareSpec SmallImage(std::uint16_t version, std::uint16_t vid = DevVid, std::uint16_t pid = DevPid) {
  bench::FirmwareSpec s = SmallFirmware(version, vid, pid);
  s.bank2.counter = 0x02;
  return s;
}

inline std::vector<std::uint8_t> SerialRecordOf(const std::wstring& text) {
  std::vector<std::uint8_t> record;
  // EXPECT and not ASSERT, because ASSERT macros need a function returning void. After a failure
  // the caller still gets a vector, an empty one.
  EXPECT_EQ(BuildSerialRecord(text, record), SerialRecordStatus::Ok);
  return record;
}

// Order of use: write the INI and BIN files and plug the device, then call Start, then drive the
// dialog. SetUp installs process-wide hooks that point into this object, so TearDown has to take
// them out again before it goes.
class StationCoreTest : public ::testing::Test {
 protected:
  StationCoreTest()
      : ui(uiClock),
        benchClock(std::make_shared<bench::ManualClock>()),
        bench(benchClock),
        benchApi(benchlink::MakeBenchDeviceApi(bench)) {}

  void SetUp() override {
    // Library state is shared by the whole process, so it is cleared before this test's device API
    // goes in.
    devlib::ResetLibraryStateForTest();
    platform::SetApi(benchApi.get());
    devlib::SetSystem64BitOverride(1);
    devlib::SetDebugSink([](const std::wstring&) {});
    // Matches the 64-bit override given to the library above, so that library and bench agree on
    // the system.
    bench.SetWindows64(true);
    // The path is ignored: each file the bench asks about exists or not as driverFilePresent says
    // at that moment.
    bench.SetFileExistsHook([this](const std::string&) { return driverFilePresent.load(); });
    devlib::rmSetClock(&libraryPauses);
    // Message boxes are answered with OK at once, so none waits for a user.
    ui.SetMessageBoxResponder([](const ui::MessageBoxRecord&) { return IDOK; });

    static std::atomic<int> counter{0};
    // The clock ticks keep test processes that run side by side apart, and the counter does so for
    // the tests within one process.
    dir = std::filesystem::temp_directory_path() /
          ("station_core_" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()) + "_" +
           std::to_string(counter++));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    exePath = (dir / "Burner.exe").wstring();
    options.ExePath = exePath;
    // Clock and Launcher are plain pointers to members of this fixture, so the dialog must be gone
    // before they are.
    options.Clock = &stationWaits;
    options.Launcher = &launcher;
  }

  // The order matters. Held worker starts are dropped first, so none can run against a dialog that
  // is gone; the modal run goes before the dialog it was built on; the library is reset while its
  // clock and device API are still in place. The folder goes last, when nothing uses its files.
  void TearDown() override {
    launcher.DropHeld();
    run.reset();
    dialog.reset();
    devlib::ResetLibraryStateForTest();
    devlib::rmSetClock(nullptr);
    devlib::SetDebugSink(nullptr);
    devlib::SetSystem64BitOverride(-1);
    platform::SetApi(nullptr);
    std::filesystem::remove_all(dir);
  }

  // ---- files ----
  std::filesystem::path IniFile() const { return dir / "Burner.ini"; }
  std::filesystem::path ResultFile() const { return dir / "UpdateResult.txt"; }

  // Replaces the whole file. The given values override the three defaults, and an empty value
  // writes "key=" with nothing behind it, so a default can be blanked but not left out.
  void WriteIni(const std::map<std::string, std::string>& values) {
    std::map<std::string, std::string> all = {{"VendorId", "1234"}, {"DeviceId", "5678"},
                                              {"BurnfileName", "fw.bin"}};
    for (auto& [k, v] : values) all[k] = v;
    std::ofstream out(IniFile(), std::ios::binary);
    out << "[QXUPDATE_MAIN]\r\n";
    for (auto& [k, v] : all) out << k << "=" << v << "\r\n";
  }
  // An empty vector still creates the file, with size 0, which is a different case from a missing
  // file.
  void WriteBin(const std::vector<std::uint8_t>& bytes, const char* name = "fw.bin") {
    std::ofstream out(dir / name, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }

  // ---- devices ----
  bench::DeviceId PlugNormal(std::uint16_t version = 0x0102, const std::wstring& serial = L"",
                             std::uint16_t vid = DevVid, std::uint16_t pid = DevPid) {
    bench::FirmwareSpec spec = SmallFirmware(version, vid, pid);
    // An empty serial leaves the record as SmallFirmware's spec has it, rather than writing a
    // record with empty text.
    if (!serial.empty()) spec.serialRecord = SerialRecordOf(serial);
    const bench::DeviceId id = bench.AddDevice();
    // The flash is filled before the plug, so the device already has its firmware when it arrives.
    EXPECT_TRUE(bench.LoadFlash(id, 0, bench::BuildFirmware(spec)));
    EXPECT_TRUE(bench.Plug(id));
    return id;
  }
  // No firmware is loaded here; the boot request alone puts the device in ROM-code mode.
  bench::DeviceId PlugRomCode(bench::RomBinding binding) {
    const bench::DeviceId id = bench.AddDevice();
    bench::PlugOptions o;
    o.boot = bench::BootRequest::RomCode;
    o.binding = binding;
    EXPECT_TRUE(bench.Plug(id, o));
    return id;
  }

  // ---- the dialog ----
  void Start() {
    // A second Start in one test needs run and dialog reset first, in that order, as the new
    // dialog would otherwise replace one that the old run still uses.
    dialog = std::make_unique<CRTQ508_Burn_ToolDlg>(options);
    run = std::make_unique<ui::ModalRun>(ui, *dialog);
    ASSERT_TRUE(ui.RunUntilIdle());
  }
  HWND Dlg() const { return dialog->Handle(); }
  // Lets 500 ms pass: the armed timer runs its handler.
  void Settle() { ASSERT_TRUE(ui.AdvanceTime(TimerDelayMs)); }
  void DeviceChange() {
    // The message is only posted; RunUntilIdle is what delivers it and lets the follow-up work
    // finish.
    ui::Post(Dlg(), WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
    ASSERT_TRUE(ui.RunUntilIdle());
  }

  // The state is used without a check, here and in the next three helpers, so Start must have run
  // and the id must be a control of the dialog.
  std::wstring Text(int id) { return ui.StateOf(Dlg(), id)->Text; }
  bool Enabled(int id) { return ui.StateOf(Dlg(), id)->Enabled; }
  bool Visible(int id) { return ui.StateOf(Dlg(), id)->Visible; }
  COLORREF TextColor(int id) { return ui.ColorsOf(Dlg(), id)->TextColor; }
  // Counts waits of exactly this length since the test began; the library's own pauses go to
  // another clock and do not show up.
  std::size_t Waits(std::uint32_t ms) {
    std::size_t n = 0;
    for (auto w : stationWaits.Sleeps()) n += w == ms;
    return n;
  }
  std::size_t Starts(const std::string& name) {
    std::size_t n = 0;
    for (auto& s : launcher.Started()) n += s == name;
    return n;
  }

  // Declaration order matters: members are built from top to bottom and destroyed in reverse. The
  // clocks precede what is built on them, and bench precedes the two clocks that refer to it.
  ui::ManualClock uiClock;
  ui::TestUi ui;
  std::shared_ptr<bench::ManualClock> benchClock;
  bench::Bench bench;
  vk::test::BenchTimeClock libraryPauses{bench};
  std::unique_ptr<platform::DeviceApi> benchApi;
  vk::test::BenchTimeClock stationWaits{bench};  // apart from the library's pauses
  RecordingLauncher launcher;
  std::atomic<bool> driverFilePresent{true};
  std::filesystem::path dir;
  std::wstring exePath;
  StationOptions options;
  std::unique_ptr<CRTQ508_Burn_ToolDlg> dialog;
  // Declared after dialog so that it is destroyed first, the same order TearDown uses.
  std::unique_ptr<ui::ModalRun> run;
};

}  // namespace vk::station::test
