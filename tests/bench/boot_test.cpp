// Which firmware the device boots on plug, and the layout helpers it uses.
#include "bench_fixture.h"

namespace vk::bench::test {
namespace {

struct RuleRow {
  std::uint8_t c1, c2;
  int bank;
};

class NewestBankRule : public ::testing::TestWithParam<RuleRow> {};

TEST_P(NewestBankRule, PicksTheCurrentBank) {
  const auto& r = GetParam();
  EXPECT_EQ(NewestBank(r.c1, r.c2), r.bank) << int(r.c1) << "/" << int(r.c2);
}

INSTANTIATE_TEST_SUITE_P(EveryRow, NewestBankRule,
                         ::testing::Values(RuleRow{0x01, 0xFE, 1},  // wrap: 1 follows 0xFE
                                           RuleRow{0xFE, 0x01, 2},
                                           RuleRow{0x05, 0x03, 1},  // plain comparison
                                           RuleRow{0x03, 0x05, 2},
                                           RuleRow{0x07, 0x07, 0},  // equal: none
                                           RuleRow{0x05, 0xFF, 1},  // only c1 valid
                                           RuleRow{0x00, 0x09, 2},  // only c2 valid
                                           RuleRow{0xFF, 0x00, 0},  // neither
                                           RuleRow{0x00, 0x00, 0}));

// Plugging a device with two banks boots the newest one and takes its identity.
class BootByCounters : public BenchTest, public ::testing::WithParamInterface<RuleRow> {};

TEST_P(BootByCounters, BootsTheNewestValidBank) {
  const auto& r = GetParam();
  const DeviceId id = PlugWith(BankedFirmware(r.c1, r.c2, 0x1234, 0x5678, 0x0101, 0x0202));
  const auto s = bench.Status(id);
  ASSERT_TRUE(s && s->present);
  if (r.bank == 0) {
    EXPECT_EQ(s->mode, Mode::RomCode);
    EXPECT_EQ(s->vid, kRomCodeVid);
    EXPECT_EQ(s->pid, kRomCodePid);
  } else {
    EXPECT_EQ(s->mode, Mode::Normal);
    EXPECT_EQ(s->vid, 0x1234);
    EXPECT_EQ(s->pid, 0x5678);
    EXPECT_EQ(s->revision, r.bank == 1 ? 0x0101 : 0x0202) << s->bootReason;
  }
}

INSTANTIATE_TEST_SUITE_P(EveryRow, BootByCounters,
                         ::testing::Values(RuleRow{0x01, 0xFE, 1}, RuleRow{0xFE, 0x01, 2}, RuleRow{0x05, 0x03, 1},
                                           RuleRow{0x03, 0x05, 2}, RuleRow{0x07, 0x07, 0}, RuleRow{0x05, 0xFF, 1},
                                           RuleRow{0x00, 0x09, 2}, RuleRow{0xFF, 0x00, 0}));

class Boot : public BenchTest {};

TEST_F(Boot, BrokenNewestBankFallsBackToTheOlderOne) {
  FirmwareSpec s;
  s.bank1.counter = 3;
  s.bank1.id = MakeIdentity(0x1234, 0x5678, 0x0003);
  s.bank2.counter = 4;
  s.bank2.identity = false;  // N1/N2 zero: no identity block
  const DeviceId id = PlugWith(BuildFirmware(s));
  const auto st = bench.Status(id);
  EXPECT_EQ(st->mode, Mode::Normal);
  EXPECT_EQ(st->revision, 0x0003);
}

TEST_F(Boot, IdentityOutsideTheBankIsNotValid) {
  FirmwareSpec s;
  s.bank2.size = 0;
  s.bank2.start = 0;
  s.bank1.n1 = 0x8000;
  s.bank1.n2 = 0x8000;  // block at start + 0x10000 - 13: inside a 0x30000 bank
  s.bank1.id = MakeIdentity(0x1111, 0x2222, 0x0001);
  EXPECT_TRUE(ChooseBoot(BuildFirmware(s)).valid);
  s.bank1.size = 0x8000;  // now the block lies beyond the bank's end
  EXPECT_FALSE(ChooseBoot(BuildFirmware(s)).valid);
}

TEST_F(Boot, ErasedFlashStaysInRomCode) {
  const DeviceId id = PlugRomCode();
  const auto s = bench.Status(id);
  EXPECT_EQ(s->mode, Mode::RomCode);
  EXPECT_EQ(s->vid, 0x7A3E);
  EXPECT_EQ(s->pid, 0x0069);
}

TEST_F(Boot, PlainFirmwareNeedsTheXqMarker) {
  FirmwareSpec s;
  s.fatHeader = false;
  s.plain.id = MakeIdentity(0x0BDA, 0x4000, 0x0C07);
  s.startMarker = "XQ";
  const auto xq = BuildFirmware(s);
  const DeviceId a = PlugWith(xq);
  EXPECT_EQ(bench.Status(a)->mode, Mode::Normal);
  EXPECT_EQ(bench.Status(a)->revision, 0x0C07);

  s.startMarker = "QX";  // the marker of an image file, not of a bootable flash
  const DeviceId b = PlugWith(BuildFirmware(s));
  EXPECT_EQ(bench.Status(b)->mode, Mode::RomCode);

  DeviceOptions lenient;
  lenient.acceptQxMarker = true;
  const DeviceId c = bench.AddDevice(lenient);
  bench.LoadFlash(c, 0, BuildFirmware(s));
  bench.Plug(c);
  EXPECT_EQ(bench.Status(c)->mode, Mode::Normal);
}

TEST_F(Boot, ForcedModes) {
  const auto fw = BankedFirmware(1, 0xFF);
  PlugOptions rom;
  rom.boot = BootRequest::RomCode;
  EXPECT_EQ(bench.Status(PlugWith(fw, rom))->mode, Mode::RomCode);

  PlugOptions normal;
  normal.boot = BootRequest::Normal;
  normal.vid = 0xAAAA;
  normal.pid = 0xBBBB;
  normal.revision = 0x0042;
  const auto s = bench.Status(PlugWith({}, normal));
  EXPECT_EQ(s->mode, Mode::Normal);
  EXPECT_EQ(s->vid, 0xAAAA);
  EXPECT_EQ(s->revision, 0x0042);
}

TEST(FirmwareLayout, GeneratorRoundTrip) {
  FirmwareSpec s;
  s.bank1.counter = 9;
  s.bank1.id = MakeIdentity(0x1234, 0x5678, 0x0100);
  s.bank1.n1 = 0x0100;
  s.bank1.n2 = 0x0100;
  s.serialRecord = {4, 'A', 0, 'B', 0};
  const auto img = BuildFirmware(s);
  const auto fat = DecodeFatHeader(img);
  ASSERT_TRUE(fat);
  EXPECT_EQ(fat->bank1Start, s.bank1.start);
  EXPECT_EQ(fat->bank2Size, s.bank2.size);
  EXPECT_EQ(fat->region4.start, s.region4.start);
  EXPECT_EQ(fat->recordAddress, 0x673u);
  EXPECT_EQ(img[s.bank1.start + 0xFF0], 9);
  // Identity block: the 13 bytes ending at start + N1 + N2.
  const std::uint32_t at = s.bank1.start + 0x200 - 13;
  EXPECT_EQ(img[at + 2], 0x34);
  EXPECT_EQ(img[at + 3], 0x12);
  EXPECT_EQ(img[at + 8], 0x00);
  EXPECT_EQ(img[at + 9], 0x01);
  EXPECT_EQ(img[0x673], 4);
  EXPECT_EQ(img.size(), s.region4.start + s.region4.size);
  // Encoding is the inverse of decoding.
  auto enc = EncodeFatHeader(*fat);
  EXPECT_TRUE(std::equal(enc.begin(), enc.end(), img.begin() + kFatOffset));
  // A broken magic is no header.
  auto broken = img;
  broken[kFatOffset + 4] = 'Y';
  EXPECT_FALSE(DecodeFatHeader(broken));
}

// The typical image of a real build: code, then erased padding up to the end
// of the bank; the counter and the identity block stay, so it still boots.
TEST(FirmwareLayout, PaddingErasesTheTailOfEveryBankOnly) {
  for (unsigned percent : {0u, 40u, 90u, 99u}) {
    SCOPED_TRACE(percent);
    FirmwareSpec s;
    s.bank2.counter = 2;
    s.bank1.id = s.bank2.id = MakeIdentity(0x1234, 0x5678, 0x0100);
    s.bank1.paddingPercent = s.bank2.paddingPercent = static_cast<std::uint8_t>(percent);
    const auto img = BuildFirmware(s);
    const unsigned used = std::min(percent, 90u);
    for (const BankSpec* b : {&s.bank1, &s.bank2}) {
      const std::uint32_t codeEnd = b->start + b->size - b->size * used / 100;
      EXPECT_TRUE(std::all_of(img.begin() + codeEnd, img.begin() + b->start + b->size,
                              [](std::uint8_t v) { return v == 0xFF; }));
      // The last 64 bytes of code are code, not erased.
      EXPECT_FALSE(std::all_of(img.begin() + codeEnd - 64, img.begin() + codeEnd,
                               [](std::uint8_t v) { return v == 0xFF; }));
      EXPECT_EQ(img[b->start + 0xFF0], b->counter);
    }
    const auto boot = ChooseBoot(img);
    EXPECT_TRUE(boot.valid) << boot.reason;
    EXPECT_EQ(boot.bank, 2);
    EXPECT_EQ(boot.identity.Vid(), 0x1234);
  }
}

}  // namespace
}  // namespace vk::bench::test
