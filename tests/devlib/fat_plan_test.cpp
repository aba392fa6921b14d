// The FAT header, the two counter rules and the burn plan.
#include "devlib_fixture.h"

namespace vk::devlib::test {
namespace {

struct BankRuleCase {
  std::uint8_t c1, c2;
  int bank;
};

TEST(CounterRules, NewestBank) {
  const BankRuleCase cases[] = {
      {0x01, 0xFE, 1}, {0xFE, 0x01, 2},  // wrap-around
      {0x05, 0x03, 1}, {0x03, 0x05, 2},  // plain comparison
      {0x07, 0x07, 0},                   // equal: none
      {0x05, 0xFF, 1}, {0x05, 0x00, 1},  // only c1 is a counter
      {0xFF, 0x09, 2}, {0x00, 0x09, 2},  // only c2
      {0xFF, 0x00, 0}, {0x00, 0x00, 0}, {0xFF, 0xFF, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(NewestBank(c.c1, c.c2), c.bank) << int(c.c1) << "," << int(c.c2);
}

TEST(CounterRules, ImageBank) {
  const BankRuleCase cases[] = {
      {0x05, 0x03, 1}, {0xFE, 0x01, 2}, {0x03, 0x05, 2}, {0x01, 0xFE, 1},
      {0x03, 0xFF, 2},  // 0xFF compares as a number here
      {0x00, 0x03, 2}, {0xFF, 0xFE, 1},
      {0x00, 0x00, 0}, {0x07, 0x07, 0},
  };
  for (const auto& c : cases) EXPECT_EQ(ImageBank(c.c1, c.c2), c.bank) << int(c.c1) << "," << int(c.c2);
}

TEST(CounterRules, NextCounterWrapsAfterFE) {
  EXPECT_EQ(NextCounter(0x01), 0x02);
  EXPECT_EQ(NextCounter(0x05), 0x06);
  EXPECT_EQ(NextCounter(0xFD), 0xFE);
  EXPECT_EQ(NextCounter(0xFE), 0x01);
}

TEST(FatHeaderTest, ImageHeaderDecodesEveryField) {
  auto spec = SmallBanks(1, 2, 0x100, 0x200);
  spec.attributes = {0xA1, 0xA2, 0xA3, 0xA4, 0xA5};
  spec.region5 = {0x13, 0x22000, 0x800};
  spec.recordAttribute = 0x21;
  spec.recordAddress = 0x673;
  auto img = bench::BuildFirmware(spec);
  FatHeader h;
  ASSERT_EQ(ParseImageFat(img.data(), static_cast<std::uint32_t>(img.size()), h), 1);
  EXPECT_EQ(h.Attributes[0], 0xA1);
  EXPECT_EQ(h.Attributes[4], 0xA5);
  EXPECT_EQ(h.Bank1Start, 0x10000u);
  EXPECT_EQ(h.Bank1Size, 0x8000u);
  EXPECT_EQ(h.Bank2Start, 0x18000u);
  EXPECT_EQ(h.Region3Attribute, 0x11);
  EXPECT_EQ(h.Region3Start, 0x20000u);
  EXPECT_EQ(h.Region5Start, 0x22000u);
  EXPECT_EQ(h.Region5Size, 0x800u);
  EXPECT_EQ(h.RecordAttribute, 0x21);
  EXPECT_EQ(h.RecordAddress, 0x673u);
  // One byte short of the header, or a broken magic: no header.
  EXPECT_EQ(ParseImageFat(img.data(), FatOffset + FatSize - 1, h), 0);
  img[FatOffset + 5] = 'Y';
  EXPECT_EQ(ParseImageFat(img.data(), static_cast<std::uint32_t>(img.size()), h), 0);
}

class Plan : public DevlibTest {
 protected:
  // Plugs a device holding `flash` and opens it on whichever transport it shows.
  void Open(const std::vector<std::uint8_t>& flash) {
    ASSERT_EQ(rmInitialize(), 1);  // keeps a driver that is already open
    device = PlugNormal(flash);
    const int r = rmConnect(0, 0, nullptr, nullptr, 0, 0);
    ASSERT_TRUE(r == 1 || r == 2);
    ASSERT_EQ(rmIsMonitoring(), 1);
    ClearRecords();
  }
  // Back to no device, for the next row of a table.
  void Fresh() {
    rmDisconnect();
    for (auto id : bench.Devices()) bench.RemoveDevice(id);
  }
  BurnPlan PlanOf(const std::vector<std::uint8_t>& image) {
    return PlanBurn(image.data(), static_cast<std::uint32_t>(image.size()));
  }
  bench::DeviceId device = 0;
};

struct BankCase {
  std::uint8_t dev1, dev2, img1, img2;
  int errorCode;  // 0: a plan
  int deviceBank;
  int imageBank;
  std::uint32_t target;
  std::uint8_t next;
};

TEST_F(Plan, BankUpdateRows) {
  const BankCase cases[] = {
      {0x01, 0xFE, 0x02, 0x01, 0, 1, 1, 0x18000, 0x02},
      {0xFE, 0x01, 0x02, 0x01, 0, 2, 1, 0x10000, 0x02},
      {0x05, 0xFF, 0x02, 0x01, 0, 1, 1, 0x18000, 0x06},
      {0xFE, 0xFF, 0x02, 0x01, 0, 1, 1, 0x18000, 0x01},
      {0x01, 0xFF, 0x03, 0xFF, 0, 1, 2, 0x18000, 0x02},  // image rule: 0xFF > 3
      {0x07, 0x07, 0x02, 0x01, 7, 0, 1, 0, 0},  // no current device bank
      {0xFF, 0x00, 0x02, 0x01, 7, 0, 1, 0, 0},
      {0x01, 0xFF, 0x00, 0x00, 7, 1, 0, 0, 0},  // equal image counters
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.dev1) << "," << int(c.dev2) << " / " << int(c.img1) << ","
                                    << int(c.img2));
    Fresh();
    Open(bench::BuildFirmware(SmallBanks(c.dev1, c.dev2, 0x100, 0x200)));
    auto image = bench::BuildFirmware(SmallBanks(c.img1, c.img2, 0x300, 0x400));
    BurnPlan p = PlanOf(image);
    EXPECT_EQ(p.deviceFormat, 3);
    EXPECT_EQ(p.imageFormat, 3);
    EXPECT_EQ(p.failed, c.errorCode != 0);
    EXPECT_EQ(p.errorCode, c.errorCode);
    EXPECT_EQ(p.deviceBank1Current, c.deviceBank == 1);
    EXPECT_EQ(p.deviceBank2Current, c.deviceBank == 2);
    EXPECT_EQ(p.imageBank1, c.imageBank == 1);
    EXPECT_EQ(p.imageBank2, c.imageBank == 2);
    if (c.errorCode == 0) {
      EXPECT_EQ(p.targetAddress, c.target);
      EXPECT_EQ(p.nextCounter, c.next);
      EXPECT_EQ(p.sourceOffset, c.imageBank == 1 ? 0x10000u : 0x18000u);
      EXPECT_EQ(p.length, 0x8000u);
      EXPECT_EQ(p.currentStart, c.deviceBank == 1 ? 0x10000u : 0x18000u);
      EXPECT_EQ(p.currentSize, 0x8000u);
      EXPECT_EQ(p.wholeFlash, 0);
    }
  }
}

TEST_F(Plan, PlacementSummary) {
  auto plainFlash = [] {
    bench::FirmwareSpec s;
    s.fatHeader = false;
    s.startMarker = "XQ";
    s.plain.id = bench::MakeIdentity(0x1234, 0x5678, 0x0100);
    return bench::BuildFirmware(s);
  };
  auto plainImage = [](std::uint32_t size) {
    bench::FirmwareSpec s;
    s.fatHeader = false;
    s.startMarker = "QX";
    s.imageSize = size;
    return bench::BuildFirmware(s);
  };
  struct Row {
    bool deviceFat;
    bool imageFat;
  };
  for (Row row : {Row{false, false}, Row{false, true}, Row{true, false}}) {
    SCOPED_TRACE(testing::Message() << row.deviceFat << row.imageFat);
    Fresh();
    Open(row.deviceFat ? bench::BuildFirmware(SmallBanks(0x03, 0x02, 0x100, 0x200)) : plainFlash());
    auto image = row.imageFat ? bench::BuildFirmware(SmallBanks(0x02, 0x01, 0x300, 0x400)) : plainImage(0x4000);
    BurnPlan p = PlanOf(image);
    EXPECT_EQ(p.failed, 0);
    EXPECT_EQ(p.deviceFormat, row.deviceFat ? 3 : 1);
    EXPECT_EQ(p.imageFormat, row.imageFat ? 3 : 1);
    EXPECT_EQ(p.wholeFlash, 1);
    EXPECT_EQ(p.sourceOffset, 0u);
    EXPECT_EQ(p.length, image.size());
    EXPECT_EQ(p.targetAddress, 0u);
    EXPECT_EQ(p.nextCounter, row.deviceFat ? 0x04 : 0);  // computed, but only a bank update writes it
    EXPECT_EQ(p.currentStart, row.deviceFat ? 0x10000u : 0u);
  }

  // A device without FAT header and an image one byte beyond the flash: 6.
  Fresh();
  Open(plainFlash());
  EXPECT_EQ(PlanOf(plainImage(0x80001)).errorCode, 6);
  EXPECT_EQ(PlanOf(plainImage(0x80000)).failed, 0);
}

TEST_F(Plan, DifferentHeadersStopAfterReadingThem) {
  Open(bench::BuildFirmware(SmallBanks(0x01, 0xFF, 0x100, 0x200)));
  auto spec = SmallBanks(0x02, 0x01, 0x300, 0x400);
  spec.attributes[2] ^= 1;
  BurnPlan p = PlanOf(bench::BuildFirmware(spec));
  EXPECT_EQ(p.failed, 1);
  EXPECT_EQ(p.errorCode, 8);
  // The device header is the only thing read (as a whole 64-byte piece,
  // three times: the reads must agree).
  auto reqs = api.VendorRequests();
  ASSERT_EQ(reqs.size(), 3u);
  for (const auto& r : reqs) {
    EXPECT_EQ(r.record->value, 0x0800);
    EXPECT_EQ(r.record->length, 64u);
  }
}

TEST_F(Plan, OnlyBankGoesToTheUsedFlashEnd) {
  auto spec = SmallBanks(0x01, 0xFF, 0x100, 0x200);
  spec.bank2 = {};  // start and size 0
  spec.bank2.identity = false;
  spec.region3 = {0x11, 0x20000, 0x1000};
  spec.region4 = {0x12, 0x21000, 0x800};  // ends at 0x21800
  spec.recordAddress = 0x673;
  spec.serialRecord = {4, 'A', 0, 'B', 0};
  Open(bench::BuildFirmware(spec));

  FatHeader h;
  ASSERT_EQ(ReadDeviceFat(h), 1);
  EXPECT_EQ(UsedFlashEnd(h), 0x22000u);  // above everything the header describes

  auto imageSpec = spec;
  imageSpec.bank1.counter = 0x02;
  BurnPlan p = PlanOf(bench::BuildFirmware(imageSpec));
  EXPECT_EQ(p.failed, 0);
  EXPECT_EQ(p.targetAddress, 0x22000u);
  EXPECT_EQ(p.length, 0x8000u);
}

TEST_F(Plan, UsedFlashEndRoundsUpAndCountsTheRecord) {
  auto spec = SmallBanks(0x01, 0xFF, 0x100, 0x200);
  spec.region3 = {0x11, 0x20000, 0x1000};
  spec.region4 = {0x12, 0, 0};
  spec.recordAddress = 0x21000;
  Open(bench::BuildFirmware(spec));
  FatHeader h;
  ASSERT_EQ(ReadDeviceFat(h), 1);
  // End 0x21000 from region 3 is a multiple of 4096 and still gains 4096;
  // the record at 0x21000 is erased (length byte 0xFF): 0x21000 + 1 + 0xFF.
  EXPECT_EQ(UsedFlashEnd(h), 0x22000u);
  h.RecordAddress = 0;
  EXPECT_EQ(UsedFlashEnd(h), 0x22000u);
  h.Region3Size = 0x0FFF;
  EXPECT_EQ(UsedFlashEnd(h), 0x21000u);
  EXPECT_EQ(UsedFlashEnd(FatHeader{}), 0u);
}

TEST_F(Plan, ABankUpdateThatWouldReachIntoTheCurrentBankIsRefused) {
  // Banks that overlap: writing bank 2 would erase part of bank 1.
  auto spec = SmallBanks(0x01, 0xFF, 0x100, 0x200);
  spec.bank2.start = 0x14000;
  spec.bank2.identity = false;
  Open(bench::BuildFirmware(spec));
  auto image = spec;
  image.bank1.counter = 0x02;
  image.bank2.counter = 0x01;
  BurnPlan p = PlanOf(bench::BuildFirmware(image));
  EXPECT_EQ(p.failed, 1);
  EXPECT_EQ(p.errorCode, 6);
}

TEST_F(Plan, AnImageBankLargerThanTheTargetBankIsRefused) {
  auto spec = SmallBanks(0x01, 0xFF, 0x100, 0x200);
  spec.bank2.size = 0x4000;
  Open(bench::BuildFirmware(spec));
  auto image = spec;
  image.bank1.counter = 0x02;  // the image's 32 KB bank 1 would go into the 16 KB bank 2
  image.bank2.counter = 0x01;
  BurnPlan p = PlanOf(bench::BuildFirmware(image));
  EXPECT_EQ(p.failed, 1);
  EXPECT_EQ(p.errorCode, 6);
}

}  // namespace
}  // namespace vk::devlib::test
