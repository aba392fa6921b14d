// One timed burn of the device library against an in-process bench, for the
// benchmark script (not a test). With --clock manual the bench's clock moves
// only by modelled bus time, erase time and the library's pauses, so the
// elapsed bench time is the floor the model allows; with --clock realtime the
// same burn is slept through and its wall time, CPU time and peak memory are
// measured. The process's CPU includes the in-process bench model, so the
// figure is an upper bound for the library's own share.
//
// usage: varnok-burnbench --kind plain|fat --transport driver|winusb
//                         --speed full|high --clock manual|realtime
//                         [--padding PERCENT] [--write-image FILE]
// prints one line: key=value pairs (result, written_kb, model_ms, wall_ms,
// cpu_ms, cpu_pct, rss_kb)
#include <sys/resource.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/clock.h"
#include "bench/firmware.h"
#include "devlib/devlib_internal.h"
#include "devlib/rmlib.h"
#include "platform/devapi/devapi.h"
#include "benchlink/devapi_bench.h"
#include "platform/os/clock.h"
#include "platform/os/os.h"

namespace {

using namespace vk;

constexpr std::uint32_t ImageSize = 0x80000;

// The library's clock on the model's time: a pause moves the bench on
// instead of waiting on the wall.
class BenchPauses final : public os::Clock {
 public:
  explicit BenchPauses(bench::Bench& bench) : bench_(bench) {}
  std::uint64_t NowMs() override { return bench_.NowUs() / 1000; }
  void SleepMs(std::uint32_t ms) override { bench_.AdvanceUs(std::uint64_t{ms} * 1000); }
  bool Runs() const override { return false; }

 private:
  bench::Bench& bench_;
};

struct Args {
  std::string kind = "fat", transport = "driver", speed = "full", clock = "manual", writeImage;
  unsigned padding = 0;  // percent of each code area left erased at its end
};

bool Parse(int argc, char** argv, Args& a) {
  for (int i = 1; i < argc; ++i) {
    std::string k = argv[i];
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (k == "--kind" && (v == "plain" || v == "fat")) a.kind = v;
    else if (k == "--transport" && (v == "driver" || v == "winusb")) a.transport = v;
    else if (k == "--speed" && (v == "full" || v == "high")) a.speed = v;
    else if (k == "--clock" && (v == "manual" || v == "realtime")) a.clock = v;
    else if (k == "--padding") a.padding = static_cast<unsigned>(std::stoul(v));
    else if (k == "--write-image") a.writeImage = v;
    else return false;
  }
  return a.padding <= 90;
}

// A 512 KB image. fat: two banks of 192 KB (the image chooses bank 2) and two
// 16 KB regions; plain: code over the whole 512 KB.
std::vector<std::uint8_t> MakeImage(const Args& a, std::uint16_t version) {
  bench::FirmwareSpec s;
  s.imageSize = ImageSize;
  if (a.kind == "plain") {
    s.fatHeader = false;
    s.plain = {0, ImageSize, 0xFF, true, bench::MakeIdentity(0x1234, 0x5678, version), 0x0100, 0x0100, version};
    s.plain.paddingPercent = static_cast<std::uint8_t>(a.padding);
    return bench::BuildFirmware(s);
  }
  s.bank1 = {0x10000, 0x30000, 0x01, true, bench::MakeIdentity(0x1234, 0x5678, version), 0x0100, 0x0100, version};
  s.bank2 = {0x40000, 0x30000, 0x02, true, bench::MakeIdentity(0x1234, 0x5678, version), 0x0100, 0x0100,
             static_cast<std::uint32_t>(version) + 7u};
  s.bank1.paddingPercent = s.bank2.paddingPercent = static_cast<std::uint8_t>(a.padding);
  return bench::BuildFirmware(s);
}

// What the device holds before the burn: an older firmware of the same kind
// (bank 1 current for a FAT image), full of code.
std::vector<std::uint8_t> OldFlash(const Args& a) {
  Args old = a;
  old.padding = 0;
  auto flash = MakeImage(old, 0x0101);
  if (a.kind == "plain") {
    flash[0] = 'X';
    flash[1] = 'Q';
  } else {
    flash[0x40000 + 0xFF0] = 0xFF;  // bank 2 not live: bank 1 boots
  }
  return flash;
}

// Peak resident memory of this program in KB. Not ru_maxrss: that keeps the
// high-water mark of the process image exec replaced (a script's interpreter).
long PeakRssKb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

double CpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!Parse(argc, argv, a)) {
    std::fprintf(stderr,
                 "usage: varnok-burnbench --kind plain|fat --transport driver|winusb --speed full|high "
                 "--clock manual|realtime [--padding PERCENT] [--write-image FILE]\n");
    return 2;
  }
  const auto image = MakeImage(a, 0x0200);
  if (!a.writeImage.empty()) {
    std::ofstream(a.writeImage, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  }
  std::size_t erased = 0;
  for (auto b : image) erased += b == 0xFF;

  std::shared_ptr<bench::ManualClock> manual;
  std::shared_ptr<bench::Clock> clock;
  if (a.clock == "manual") {
    manual = std::make_shared<bench::ManualClock>();
    clock = manual;
  } else {
    clock = std::make_shared<bench::RealTimeClock>();
  }
  bench::Bench bench(clock);
  auto api = benchlink::MakeBenchDeviceApi(bench);
  platform::SetApi(api.get());
  devlib::SetSystem64BitOverride(1);
  bench.SetWindows64(true);
  bench.SetFileExistsHook([](const std::string&) { return true; });  // the driver file lies beside us
  BenchPauses pauses(bench);
  if (manual) devlib::rmSetClock(&pauses);

  bench::DeviceOptions o;
  o.speed = a.speed == "high" ? bench::Speed::High : bench::Speed::Full;
  const bench::DeviceId id = bench.AddDevice(o);
  bench.LoadFlash(id, 0, OldFlash(a));
  bench::PlugOptions p;
  int expected = 1;
  std::uint16_t vid = 0x1234, pid = 0x5678;
  if (a.transport == "winusb") {
    p.boot = bench::BootRequest::RomCode;
    p.binding = bench::RomBinding::WinUsb;
    expected = 2;
    vid = 0x7A3E;
    pid = 0x0069;
  }
  if (!bench.Plug(id, p) || devlib::rmInitialize() != 1 ||
      devlib::rmConnect(vid, pid, nullptr, nullptr, 0, 0) != expected) {
    std::fprintf(stderr, "varnok-burnbench: the bench device could not be reached over %s\n", a.transport.c_str());
    return 1;
  }
  devlib::rmGetProgress(1);

  const std::uint64_t benchStart = clock->NowUs();
  const double cpuStart = CpuMs();
  const auto wallStart = std::chrono::steady_clock::now();
  const int result = devlib::rmBurnFirmware(image.data(), static_cast<std::uint32_t>(image.size()));
  const auto wallEnd = std::chrono::steady_clock::now();
  const double cpu = CpuMs() - cpuStart;
  const double modelMs = static_cast<double>(clock->NowUs() - benchStart) / 1e3;
  const double wallMs = std::chrono::duration<double, std::milli>(wallEnd - wallStart).count();
  const std::uint32_t moved = devlib::rmGetProgress(0);  // written and read back
  std::printf("result=%d written_kb=%u padding_pct=%.1f model_ms=%.1f wall_ms=%.1f cpu_ms=%.1f cpu_pct=%.2f rss_kb=%ld\n",
              result, moved / 2 / 1024, 100.0 * static_cast<double>(erased) / static_cast<double>(image.size()),
              manual ? modelMs : 0.0, manual ? 0.0 : wallMs, cpu, wallMs > 0 ? 100.0 * cpu / wallMs : 0.0,
              PeakRssKb());
  devlib::rmDisconnect();
  platform::SetApi(nullptr);
  return result == devlib::BurnSuccess ? 0 : 1;
}
