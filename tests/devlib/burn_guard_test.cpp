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
  // The chosen bank is erased and the other one has no identity: no bank boots.
  auto noBank = SmallBanks(0x01, 0xFF, 0x0404, NewVersion);
  noBank.bank1.identity = false;

  struct Row {
    const char* what;
    std::vector<std::uint8_t> image;
  } rows[] = {
      {"one byte", Bytes(1, 'X')},
      {"0x800 bytes of 0xFF", Bytes(0x800, 0xFF)},
      {"FAT header cut short", truncatedHeader},
      {"80 KB of text", text},
      {"no bank that boots", bench::BuildFirmware(noBank)},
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

// A bank counter past the end of the flash can never be read: it counts as 0,
// not as a misread, and the plan goes on from there.
TEST_F(BurnGuard, ACounterOutsideTheFlashCountsAsZero) {
  auto moveBank2 = [](std::vector<std::uint8_t> flash, std::uint32_t start, std::uint32_t size) {
    for (std::size_t i = 0; i < 4; ++i) {
      flash[0x800 + 19 + i] = static_cast<std::uint8_t>(start >> (24 - 8 * i));
      flash[0x800 + 23 + i] = static_cast<std::uint8_t>(size >> (24 - 8 * i));
    }
    return flash;
  };
  bench::FirmwareSpec plainSpec;
  plainSpec.fatHeader = false;
  plainSpec.startMarker = "XQ";
  plainSpec.plain.id = bench::MakeIdentity(0x1234, 0x5678, NewVersion);
  const auto plainImage = bench::BuildFirmware(plainSpec);
  // Bank 2 inside the flash but its counter (start + 0xFF0) past the end.
  auto edge = [&](std::uint8_t c1, std::uint16_t version) {
    auto spec = SmallBanks(c1, 0xFF, version, version);
    spec.bank2 = {0x7F800, 0x800, 0xFF, true, bench::MakeIdentity(0x1234, 0x5678, version), 0x0100, 0x0100, 22};
    return bench::BuildFirmware(spec);
  };
  const auto edgeImage = edge(0x02, NewVersion);

  struct Row {
    const char* what;
    std::vector<std::uint8_t> flash;
    const std::vector<std::uint8_t>* image;
    int result;
    std::uint16_t boots;
  } rows[] = {
      {"bank 2 at 0x80FF0, bank 1 current", moveBank2(oldFlash, 0x80FF0, 0x8000), &plainImage, BurnSuccess,
       NewVersion},
      // Bank 1 current; the new bank would end past the flash.
      {"bank 2 counter at 0x807F0", edge(0x01, OldVersion), &edgeImage, BurnNoSpace, OldVersion},
  };
  for (const Row& row : rows) {
    Open(row.flash);
    EXPECT_EQ(BurnImage(*row.image), row.result) << row.what;
    if (row.result != BurnSuccess) {
      EXPECT_EQ(Writes(), 0u) << row.what << ": the device was written";
    }
    EXPECT_EQ(Replug(), row.boots) << row.what;
  }
  // No live counter in bank 1 either: no current bank (a device that stays in
  // its ROM-code mode).
  rmDisconnect();
  PlugRomCode(bench::RomBinding::WinUsb,
              moveBank2(bench::BuildFirmware(SmallBanks(0xFF, 0x01, OldVersion, 0x0202)), 0x80FF0, 0x8000));
  ASSERT_EQ(rmConnect(0x7A3E, 0x0069, nullptr, nullptr, 0, 0), 2);
  ClearRecords();
  EXPECT_EQ(BurnImage(plainImage), BurnFormatError);
  EXPECT_EQ(Writes(), 0u);
}

// The image rules choose a bank that would not boot, while the other bank
// would: a bank update writes only the chosen bank and is refused, but the
// image written whole at 0 (a device without a FAT header) boots the other.
TEST_F(BurnGuard, AnImageWhoseChosenBankCannotBootIsRefusedOnlyForABankUpdate) {
  // Counter 0xFF over 0x01: bank 2 (erased) is chosen, bank 1 boots.
  const auto erasedBank = bench::BuildFirmware(SmallBanks(0x01, 0xFF, 0x0404, NewVersion));
  // Bank 1 is chosen but has no identity block; bank 2 boots.
  auto noIdentitySpec = SmallBanks(0x02, 0x01, NewVersion, 0x0404);
  noIdentitySpec.bank1.identity = false;
  const auto noIdentity = bench::BuildFirmware(noIdentitySpec);
  bench::FirmwareSpec plainSpec;
  plainSpec.fatHeader = false;
  plainSpec.startMarker = "XQ";
  plainSpec.plain.id = bench::MakeIdentity(0x1234, 0x5678, OldVersion);
  const auto plainDevice = bench::BuildFirmware(plainSpec);

  struct Row {
    const char* what;
    const std::vector<std::uint8_t>* image;
    const std::vector<std::uint8_t>* flash;
    int result;
    std::uint16_t boots;
  } rows[] = {
      {"chosen bank erased, FAT device", &erasedBank, &oldFlash, BurnFormatError, OldVersion},
      {"chosen bank erased, plain device", &erasedBank, &plainDevice, BurnSuccess, 0x0404},
      {"chosen bank without identity, FAT device", &noIdentity, &oldFlash, BurnFormatError, OldVersion},
      {"chosen bank without identity, plain device", &noIdentity, &plainDevice, BurnSuccess, 0x0404},
  };
  for (const Row& row : rows) {
    const auto size = static_cast<std::uint32_t>(row.image->size());
    EXPECT_EQ(rmCheckFirmwareImage(row.image->data(), size), BurnSuccess) << row.what;
    Open(*row.flash);
    EXPECT_EQ(rmCheckFirmwareImageForDevice(row.image->data(), size), row.result) << row.what;
    ClearRecords();
    EXPECT_EQ(BurnImage(*row.image), row.result) << row.what;
    if (row.result != BurnSuccess) {
      EXPECT_EQ(Writes(), 0u) << row.what << ": the device was written";
    }
    EXPECT_EQ(Replug(), row.boots) << row.what;
  }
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
