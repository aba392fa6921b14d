// What keeps a burn from bricking a device: reads that decide the plan are
// read until they agree, the bank that boots is never a target, images the
// device could not boot are refused before anything is read or written, and a
// boot-mode write the device did not take is reported.
#include <cstring>
#include <string>

#include "devlib_fixture.h"

namespace vk::devlib::test {
namespace {

constexpr std::uint16_t OldVersion = 0x0101;
constexpr std::uint16_t NewVersion = 0x0303;

class BurnGuard : public DevlibTest {
 protected:
  std::vector<std::uint8_t> oldFlash = bench::BuildFirmware(SmallBanks(0x01, 0xFF, OldVersion, 0x0202));
  std::vector<std::uint8_t> newImage = bench::BuildFirmware(SmallBanks(0x02, 0x01, NewVersion, 0x0404));
  bench::DeviceId device = 0;

  void Open(const std::vector<std::uint8_t>& flash, const bench::FaultPlan& faults = {}) {
    if (device == 0) {
      ASSERT_EQ(rmInitialize(), 1);
      device = PlugNormal(flash);
    } else {
      rmDisconnect();
      bench.Unplug(device);
      bench.ClearFaults(device);
      ASSERT_TRUE(bench.EraseFlashRaw(device));
      ASSERT_TRUE(bench.LoadFlash(device, 0, flash));
      ASSERT_TRUE(bench.Plug(device));
    }
    ASSERT_EQ(rmConnect(0x1234, 0x5678, nullptr, nullptr, 0, 0), 1);
    ASSERT_EQ(rmIsMonitoring(), 1);
    bench.SetFaults(device, faults);
    ClearRecords();
  }
  int BurnImage(const std::vector<std::uint8_t>& image) {
    return rmBurnFirmware(image.data(), static_cast<std::uint32_t>(image.size()));
  }
  std::uint16_t Replug() {
    rmDisconnect();
    bench.Unplug(device);
    bench.ClearFaults(device);
    bench.Plug(device);
    auto st = bench.Status(device);
    return st && st->mode == bench::Mode::Normal ? st->revision : 0;
  }
  bool SawChipErase() {
    for (auto& r : api.VendorRequests()) {
      if (r.record->request == 5 && r.record->index == 1) return true;
    }
    return false;
  }
  std::size_t Writes() {
    std::size_t n = 0;
    for (auto& r : api.VendorRequests()) n += r.record->request == 3 || r.record->request == 5;
    return n;
  }
};

// One failed read of the device's header used to read as "no header": a chip
// erase, and with a later unplug a device that no longer boots.
TEST_F(BurnGuard, AFailedHeaderReadNeverTurnsABankUpdateIntoAChipErase) {
  struct Row {
    const char* what;
    std::uint32_t failAt;
    std::uint32_t unplugAt;
    int result;
    std::uint16_t boots;
  } rows[] = {
      {"header read fails once", 1, 0, BurnSuccess, NewVersion},
      {"header read fails once, unplug while writing", 1, 600, -1, OldVersion},
      {"counter read fails once", 3, 0, BurnSuccess, NewVersion},
  };
  for (const Row& row : rows) {
    bench::FaultPlan faults;
    faults.failAtTransfer = row.failAt;
    faults.unplugAtTransfer = row.unplugAt;
    Open(oldFlash, faults);
    const int r = BurnImage(newImage);
    if (row.result >= 0) {
      EXPECT_EQ(r, row.result) << row.what;
    } else {
      EXPECT_NE(r, BurnSuccess) << row.what;
    }
    EXPECT_FALSE(SawChipErase()) << row.what;
    EXPECT_EQ(Replug(), row.boots) << row.what;
  }
}

TEST_F(BurnGuard, AHeaderThatCannotBeReadStopsTheBurnBeforeAnythingIsWritten) {
  bench::FaultPlan faults;
  faults.failProbability = 1.0;
  Open(oldFlash, faults);
  EXPECT_EQ(BurnImage(newImage), BurnReadFailed);
  EXPECT_EQ(Writes(), 0u);
  EXPECT_EQ(Replug(), OldVersion);
}

// Probabilistic read faults under fixed seeds: whatever the reads return, the
// current bank is never overwritten and a PASS means the new firmware boots.
TEST_F(BurnGuard, MisreadsNeverTouchTheBankThatBoots) {
  struct Layout {
    const char* what;
    std::uint8_t c1, c2;
  } layouts[] = {{"bank 1 current, bank 2 erased", 0x01, 0xFF},
                 {"bank 2 current", 0x01, 0x02},
                 {"counters about to wrap", 0xFE, 0xFD}};
  int passes = 0;
  int runs = 0;
  for (const Layout& l : layouts) {
    const auto flash = bench::BuildFirmware(SmallBanks(l.c1, l.c2, OldVersion, OldVersion));
    for (std::uint64_t seed = 1; seed <= 40; ++seed) {
      for (int kind = 0; kind < 3; ++kind) {
        bench::FaultPlan faults;
        faults.seed = seed * 7919 + static_cast<std::uint64_t>(kind);
        // Every other seed rare enough that whole burns get through.
        (kind == 0 ? faults.bitFlipProbability : kind == 1 ? faults.shortReadProbability
                                                           : faults.failProbability) = seed % 2 ? 0.03 : 0.001;
        Open(flash, faults);
        const int r = BurnImage(newImage);
        const std::uint16_t booted = Replug();
        const std::string what = std::string(l.what) + ", seed " + std::to_string(seed) + ", kind " +
                                 std::to_string(kind) + ": result " + std::to_string(r);
        EXPECT_EQ(booted, r == BurnSuccess ? NewVersion : OldVersion) << what;
        EXPECT_FALSE(SawChipErase()) << what;
        passes += r == BurnSuccess;
        ++runs;
      }
    }
  }
  // Both outcomes were met, so the property was judged on each.
  EXPECT_GT(passes, 0);
  EXPECT_LT(passes, runs);
}

std::vector<std::uint8_t> Bytes(std::size_t n, std::uint8_t v) { return std::vector<std::uint8_t>(n, v); }

TEST_F(BurnGuard, ImagesTheDeviceCouldNotBootAreRefusedUntouched) {
  const auto good = newImage;
  auto truncatedHeader = std::vector<std::uint8_t>(good.begin(), good.begin() + 0x800 + 20);
  auto text = std::vector<std::uint8_t>(80 * 1024);
  for (std::size_t i = 0; i < text.size(); ++i) text[i] = static_cast<std::uint8_t>("Lorem ipsum dolor sit amet\n"[i % 27]);
  // The bank the image rules choose is erased (counter 0xFF over 0x01).
  auto erasedBank = bench::BuildFirmware(SmallBanks(0x01, 0xFF, 0x0404, NewVersion));
  // A bank without an identity block.
  auto noIdentity = SmallBanks(0x02, 0x01, NewVersion, 0x0404);
  noIdentity.bank1.identity = false;
  // A bank that ends beyond the flash.
  auto beyond = SmallBanks(0x02, 0x01, NewVersion, 0x0404);
  auto beyondImage = bench::BuildFirmware(beyond);
  beyondImage[0x800 + 15] = 0x00;  // bank 1 size := 0x00FF8000
  beyondImage[0x800 + 16] = 0xFF;
  // A plain image without a start marker, and one whose identity block is blank.
  bench::FirmwareSpec plain;
  plain.fatHeader = false;
  plain.plain.id = bench::MakeIdentity(0x1234, 0x5678, NewVersion);
  auto noMarker = bench::BuildFirmware(plain);
  noMarker[0] = 'A';
  auto blankId = bench::BuildFirmware(plain);
  const auto n = static_cast<std::uint32_t>((blankId[0x0B] << 8 | blankId[0x0C]) + (blankId[0x0D] << 8 | blankId[0x0E]));
  std::memset(blankId.data() + n - 13, 0xFF, 13);

  struct Row {
    const char* what;
    std::vector<std::uint8_t> image;
  } rows[] = {
      {"one byte", Bytes(1, 'X')},
      {"0x800 bytes of 0xFF", Bytes(0x800, 0xFF)},
      {"FAT header cut short", truncatedHeader},
      {"80 KB of text", text},
      {"chosen bank erased", erasedBank},
      {"chosen bank without identity", bench::BuildFirmware(noIdentity)},
      {"bank beyond the flash", beyondImage},
      {"plain image without start marker", noMarker},
      {"plain image with a blank identity", blankId},
  };
  for (const Row& row : rows) {
    EXPECT_NE(rmCheckFirmwareImage(row.image.data(), static_cast<std::uint32_t>(row.image.size())), BurnSuccess)
        << row.what;
    Open(oldFlash);
    EXPECT_EQ(BurnImage(row.image), BurnFormatError) << row.what;
    EXPECT_TRUE(api.VendorRequests().empty()) << row.what << ": the device was touched";
  }
  // Cut short: not a format error but a file that ends early.
  EXPECT_EQ(rmCheckFirmwareImage(truncatedHeader.data(), static_cast<std::uint32_t>(truncatedHeader.size())),
            BurnNotRun);
  auto cutBank = std::vector<std::uint8_t>(good.begin(), good.begin() + 0x10800);
  EXPECT_EQ(rmCheckFirmwareImage(cutBank.data(), static_cast<std::uint32_t>(cutBank.size())), BurnNotRun);
  EXPECT_EQ(rmCheckFirmwareImage(text.data(), static_cast<std::uint32_t>(text.size())), BurnFormatError);
  // The images the device boots pass the same check.
  EXPECT_EQ(rmCheckFirmwareImage(good.data(), static_cast<std::uint32_t>(good.size())), BurnSuccess);
  auto plainImage = bench::BuildFirmware(plain);
  EXPECT_EQ(rmCheckFirmwareImage(plainImage.data(), static_cast<std::uint32_t>(plainImage.size())), BurnSuccess);
  plain.startMarker = "XQ";
  plainImage = bench::BuildFirmware(plain);
  EXPECT_EQ(rmCheckFirmwareImage(plainImage.data(), static_cast<std::uint32_t>(plainImage.size())), BurnSuccess);
}

// A bank placed over sector 0 would erase the FAT header and the serial record.
TEST_F(BurnGuard, ABankOverTheHeaderSectorIsRefused) {
  auto layout = [](std::uint8_t c1, std::uint8_t c2) {
    auto s = SmallBanks(c1, c2, OldVersion, NewVersion);
    s.bank1 = {0x10000, 0x8000, c1, true, bench::MakeIdentity(0x1234, 0x5678, OldVersion), 0x0100, 0x0100, 11};
    s.bank2 = {0, 0x8000, c2, false, {}, 0x0100, 0x0100, 22};
    return s;
  };
  auto onDevice = bench::BuildFirmware(layout(0x01, 0xFF));
  auto image = bench::BuildFirmware(layout(0x03, 0x01));
  Open(onDevice);
  EXPECT_EQ(BurnImage(image), BurnNoSpace);
  EXPECT_EQ(Writes(), 0u);
  EXPECT_EQ(Flash(this->device, 0x800, 4), (std::vector<std::uint8_t>{'f', 'a', 't', '@'}));
}

TEST_F(BurnGuard, ABootModeWriteTheDeviceDidNotTakeIsAFailure) {
  Open(oldFlash);
  EXPECT_EQ(rmSetBootMode(1), 1);
  Open(oldFlash);
  bench::FaultPlan faults;
  faults.failAtTransfer = 1;
  bench.SetFaults(device, faults);
  EXPECT_EQ(rmSetBootMode(1), 0);
}

}  // namespace
}  // namespace vk::devlib::test
