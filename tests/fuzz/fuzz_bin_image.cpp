// The BIN image path on any image and any device flash: the FAT header of
// both, the bank rules, PlanBurn and the identity block, and (for plans small
// enough to run quickly) the burn itself on the in-process bench. A plan never
// reaches outside the flash or into the bank that boots; a burn that reports
// success left exactly the planned bytes; a failed bank update leaves the
// bank that boots as it was.
#include <algorithm>
#include <memory>

#include "bench/bench.h"
#include "bench/clock.h"
#include "bench/firmware.h"
#include "devlib/devlib_internal.h"
#include "devlib/rmlib.h"
#include "fuzz_support.h"
#include "platform/devapi/devapi.h"
#include "benchlink/devapi_bench.h"
#include "support/bench_time_clock.h"
#include "support/devlib_reset.h"

namespace {

using namespace vk;

struct Station {
  Station() : bench(std::make_shared<bench::ManualClock>()), api(benchlink::MakeBenchDeviceApi(bench)) {
    devlib::ResetLibraryStateForTest();
    platform::SetApi(api.get());
    devlib::rmSetClock(&pauses);
    devlib::SetDebugSink([](const std::wstring&) {});
    devlib::SetSystem64BitOverride(1);
    bench.SetWindows64(true);
    bench.SetFileExistsHook([](const std::string& p) { return p.size() > 4 && p.substr(p.size() - 4) == ".sys"; });
    FUZZ_CHECK(devlib::rmInitialize() == 1);
    bench::FirmwareSpec spec;
    spec.bank1.id = bench::MakeIdentity(0x1234, 0x5678, 0x0100);
    spec.bank2.id = bench::MakeIdentity(0x1234, 0x5678, 0x0100);
    device = bench.AddDevice();
    FUZZ_CHECK(bench.LoadFlash(device, 0, bench::BuildFirmware(spec)));
    FUZZ_CHECK(bench.Plug(device));
    FUZZ_CHECK(devlib::rmConnect(0x1234, 0x5678, nullptr, nullptr, 0, 0) == 1);
    FUZZ_CHECK(devlib::rmIsMonitoring() == 1);
  }
  bench::Bench bench;
  test::BenchTimeClock pauses{bench};
  std::unique_ptr<platform::DeviceApi> api;
  bench::DeviceId device = 0;
};

Station& TheStation() {
  static Station* s = new Station();
  return *s;
}

bool Overlap(std::uint64_t a0, std::uint64_t a1, std::uint64_t b0, std::uint64_t b1) { return a0 < b1 && b0 < a1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Station& st = TheStation();
  st.pauses.Clear();  // the record of pauses is not checked here: keep it from growing
  fuzz::Input in(data, size);
  const std::uint8_t flags = in.U8();
  const std::uint8_t patches = in.U8() % 17;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> patch;
  for (int i = 0; i < patches; ++i) {
    const std::uint32_t at = in.U32() % devlib::FlashSize;
    patch.emplace_back(at, in.U8());
  }
  const std::vector<std::uint8_t> image = in.Rest();
  if (image.size() > devlib::FlashSize) return 0;

  // The device's flash: erased, or the image itself (the same FAT header, as
  // a bank update needs), then patched.
  FUZZ_CHECK(st.bench.EraseFlashRaw(st.device));
  if ((flags & 1) && !image.empty()) FUZZ_CHECK(st.bench.LoadFlash(st.device, 0, image));
  for (const auto& [at, b] : patch) FUZZ_CHECK(st.bench.LoadFlash(st.device, at, {b}));

  const std::uint8_t* img = image.empty() ? nullptr : image.data();
  const auto n = static_cast<std::uint32_t>(image.size());

  devlib::FatHeader h;
  if (devlib::ParseImageFat(img, n, h)) FUZZ_CHECK(n >= devlib::FatOffset + devlib::FatSize);
  for (int entry : {1, 2, 3, 4, 5, 6, 16}) {
    for (int kind : {1, 2}) {
      std::uint32_t v = 0;
      devlib::QueryFatEntry(img, n, entry, kind, &v);
      devlib::QueryFatEntry(nullptr, 0, entry, kind, &v);
    }
  }
  devlib::FirmwareInfo info{};
  devlib::rmGetFirmwareInfo(img, n, &info);
  devlib::rmGetFirmwareInfo(nullptr, 0, &info);

  const devlib::BurnPlan plan = devlib::PlanBurn(img, n);
  if (plan.failed) {
    FUZZ_CHECK(plan.errorCode != devlib::BurnSuccess);
  } else {
    FUZZ_CHECK(std::uint64_t{plan.targetAddress} + plan.length <= devlib::FlashSize);
    if (plan.wholeFlash) FUZZ_CHECK(plan.targetAddress == 0 && plan.length == n);
    const bool bankUpdate = plan.deviceFormat == 3 && plan.imageFormat == 3;
    if (bankUpdate && plan.length > 0) {
      // Neither the sectors erased (from the target's sector on, one per
      // started 4 KB of length) nor the bytes written reach the bank that boots.
      const std::uint64_t bootEnd = std::uint64_t{plan.currentStart} + plan.currentSize;
      const std::uint64_t eraseFrom = plan.targetAddress & ~0xFFFu;
      const std::uint64_t eraseTo = eraseFrom + ((std::uint64_t{plan.length} - 1) / 0x1000 + 1) * 0x1000;
      FUZZ_CHECK(!Overlap(eraseFrom, eraseTo, plan.currentStart, bootEnd));
      FUZZ_CHECK(!Overlap(plan.targetAddress, std::uint64_t{plan.targetAddress} + plan.length, plan.currentStart, bootEnd));
    }
  }

  // The burn itself, for plans small enough to run many times a second.
  if (plan.failed || plan.length > 0x4000 || n == 0) return 0;
  const bool bankUpdate = plan.deviceFormat == 3 && plan.imageFormat == 3;
  const std::vector<std::uint8_t> bootBank =
      bankUpdate ? st.bench.DumpFlash(st.device, plan.currentStart, std::min(plan.currentSize, devlib::FlashSize - plan.currentStart))
                 : std::vector<std::uint8_t>{};
  const int result = devlib::rmBurnFirmware(img, n);
  const std::vector<std::uint8_t> target = st.bench.DumpFlash(st.device, plan.targetAddress, plan.length);
  if (bankUpdate) {
    FUZZ_CHECK(st.bench.DumpFlash(st.device, plan.currentStart, static_cast<std::uint32_t>(bootBank.size())) ==
               bootBank);
  }
  if (result == devlib::BurnSuccess) {
    std::vector<std::uint8_t> expected(plan.length, 0xFF);
    if (bankUpdate) {
      if (plan.sourceOffset < n) {
        const std::uint32_t k = std::min(plan.length, n - plan.sourceOffset);
        std::copy(image.begin() + plan.sourceOffset, image.begin() + plan.sourceOffset + k, expected.begin());
      }
      if (plan.length > devlib::CounterOffset) {
        expected[devlib::CounterOffset] = plan.nextCounter != 0 && plan.nextCounter != 0xFF ? plan.nextCounter : 0xFF;
      }
    } else {
      std::copy(image.begin(), image.begin() + plan.length, expected.begin());
    }
    FUZZ_CHECK(target == expected);
  }
  return 0;
}
