// Fixture of the station job tests: the station core fixture plus helpers to
// run one job to its end, read the tip window and the INI file, and plain
// firmware images (written from flash address 0, so the serial record of the
// image lands at flash address 0x673).
#pragma once

#include <mutex>
#include <vector>

#include "platform/os/os.h"
#include "station/rom_code_driver_steps.h"
#include "station_core_fixture.h"

// <windows.h>, pulled in above on Windows, maps this name onto its win.ini call.
#undef GetProfileString

namespace vk::station::test {

inline bench::FirmwareSpec PlainFirmware(std::uint16_t version, bool forFlash) {
  bench::FirmwareSpec s;
  s.fatHeader = false;
  s.startMarker = forFlash ? "XQ" : "QX";
  s.plain = {0, 0x4000, 0xFF, true, bench::MakeIdentity(DevVid, DevPid, version), 0x0100, 0x0100, 3};
  return s;
}

class StationJobsTest : public StationCoreTest {
 protected:
  // Starts the job threads as the request or the recovery does and waits for them.
  void RunJob() {
    ASSERT_TRUE(ui::Current().Invoke(Dlg(), [&] { dialog->StartJobThreads(); }));
    WaitWorkers();
  }
  void WaitWorkers() {
    ASSERT_TRUE(dialog->WaitForWorkers(20000));
    if (!run->Finished()) {
      ASSERT_TRUE(ui.RunUntilIdle());
    }
  }
  void Command(int id) {
    ui::Post(Dlg(), WM_COMMAND, MAKEWPARAM(static_cast<WORD>(id), BN_CLICKED), 0);
    ASSERT_TRUE(ui.RunUntilIdle());
  }
  HWND Tip() const { return dialog->TipDialog->Handle(); }
  std::wstring TipText(int id) { return ui.StateOf(Tip(), id)->Text; }
  bool TipVisible() { return ui.State(Tip())->Visible; }
  std::wstring IniValue(const wchar_t* key) {
    std::wstring out;
    os::GetProfileString(L"QXUPDATE_MAIN", key, L"<missing>", out, IniFile().wstring());
    return out;
  }
  std::wstring ResultValue(const wchar_t* key) {
    std::wstring out;
    os::GetProfileString(L"Update Result", key, L"<missing>", out, ResultFile().wstring(), 4096);  // the whole note
    return out;
  }
  std::vector<std::uint8_t> Flash(bench::DeviceId id, std::uint32_t address, std::uint32_t length) {
    return bench.DumpFlash(id, address, length);
  }
  std::vector<std::wstring> BoxTexts() {
    std::vector<std::wstring> texts;
    for (auto& b : ui.MessageBoxes()) texts.push_back(b.Text);
    return texts;
  }
};

// The driver package steps against the bench: the real hardware-ID lookup
// (through the bench's device API), an INF path when `hasInf`, and an install
// that applies the package to the bench's nodes unless `installFails`.
class BenchDriverSteps final : public RomCodeDriverSteps {
 public:
  explicit BenchDriverSteps(bench::Bench& bench) : bench_(bench) {}
  bool IsHardwareIdPresent(const install::DriverInstall& installer, const std::wstring& id) override {
    ++lookups;
    if (lookups.load() <= hiddenLookups.load()) return false;  // interface 1 not listed yet
    return RomCodeDriverSteps::IsHardwareIdPresent(installer, id);
  }
  std::wstring FindDriverInf() override { return hasInf.load() ? L"/drv/Driver/rom.inf" : L""; }
  int Install(const install::DriverInstall&, const std::wstring& inf, const std::wstring& id,
              const std::wstring& port) override {
    ++installs;
    {
      std::lock_guard<std::mutex> l(portsMu);
      ports.push_back(port);
    }
    if (installFails.load()) return 2;
    if (!applies.load()) return 0;
    if (port.empty()) {
      bench_.ApplyDriverPackage(os::ToUtf8(id), os::ToUtf8(inf));
    } else if (bench_.ApplyDriverPackageAt(os::ToUtf8(id), os::ToUtf8(inf), os::ToUtf8(port)) == 0) {
      return 2;  // the installer exits 1: nothing on that port
    }
    return 0;
  }
  std::vector<std::wstring> Ports() {
    std::lock_guard<std::mutex> l(portsMu);
    return ports;
  }
  std::atomic<bool> hasInf{true};
  std::atomic<bool> installFails{false};
  std::atomic<bool> applies{true};  // false: the installer "succeeds" but the device stays on WinUSB
  std::atomic<int> hiddenLookups{0};
  std::atomic<int> lookups{0};
  std::atomic<int> installs{0};

 private:
  bench::Bench& bench_;
  std::mutex portsMu;
  std::vector<std::wstring> ports;  // the port of each install, as the dialog passed it
};

}  // namespace vk::station::test
