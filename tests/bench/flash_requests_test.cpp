// Flash behaviour and vendor requests 1-6 as the device answers them.
#include "bench_fixture.h"

namespace vk::bench::test {
namespace {

// Sends vendor requests to a bench device in ROM-code mode and checks the answers, the flash
// behind them and the bench time they cost. Most checks pair a request through Send with a direct
// look at the flash through DumpFlash, so a wrong status and a wrong effect show up separately. An
// erase runs on after its request returns, so tests call WaitErase before they rely on the
// contents. The table of cases covers the limits on length, address, request type and transport.
class FlashRequests : public BenchTest {};

TEST_F(FlashRequests, ProgrammingWithoutEraseAndsTheBits) {
  const DeviceId id = PlugRomCode();
  ASSERT_EQ(Send(id, Out(3, 0x0100, 0, 2), {0xF0, 0x3C}).status, TransferStatus::Ok);
  ASSERT_EQ(Send(id, Out(3, 0x0100, 0, 2), {0x0F, 0xFF}).status, TransferStatus::Ok);
  auto r = Send(id, In(4, 0x0100, 0, 2));
  ASSERT_EQ(r.status, TransferStatus::Ok);
  // Programming can only clear bits: 0xF0 & 0x0F gives 0x00, and 0x3C & 0xFF leaves 0x3C.
  EXPECT_EQ(r.data, (std::vector<std::uint8_t>{0x00, 0x3C}));
}

TEST_F(FlashRequests, SectorEraseSetsFfBusyThenIdle) {
  const DeviceId id = PlugRomCode();
  std::vector<std::uint8_t> zeros(0x3000, 0x00);
  ASSERT_TRUE(bench.LoadFlash(id, 0x22000, zeros));  // sectors 0x22000..0x24FFF
  // Sector erase at 0x23456 (wValue 0x3456, wIndex 0x0202) erases the sector 0x23000.
  ASSERT_EQ(Send(id, Out(5, 0x3456, 0x0202, 0)).status, TransferStatus::Ok);
  auto status = Send(id, In(6, 0, 0, 1));
  EXPECT_EQ(status.data.at(0), 1) << "busy right after the erase";
  // While busy the chip ignores programming and reads 0xFF.
  Send(id, Out(3, 0x3000, 0x0200, 1), {0x00});
  const int polls = WaitErase(id);
  ASSERT_GT(polls, 1);
  const auto flash = bench.DumpFlash(id, 0x22000, 0x3000);
  EXPECT_EQ(flash[0x0FFF], 0x00) << "sector before untouched";
  // The dump starts at 0x22000, so index 0x1000 is 0x23000, the byte the write during the erase
  // aimed at. It must read 0xFF like the rest of its sector.
  for (std::uint32_t i = 0x1000; i < 0x2000; ++i) ASSERT_EQ(flash[i], 0xFF) << std::hex << i;
  EXPECT_EQ(flash[0x2000], 0x00) << "sector after untouched";
}

TEST_F(FlashRequests, ChipEraseTakesSecondsOfBenchTime) {
  const DeviceId id = PlugRomCode();
  // The whole flash is filled with a value other than 0xFF, so each of the 0x80000 bytes has to
  // change for the count below to match.
  ASSERT_TRUE(bench.LoadFlash(id, 0, std::vector<std::uint8_t>(0x80000, 0x12)));
  const auto t0 = bench.NowUs();
  ASSERT_EQ(Send(id, Out(5, 0, 1, 0)).status, TransferStatus::Ok);
  ASSERT_GT(WaitErase(id), 0);
  EXPECT_GE(bench.NowUs() - t0, Timing{}.chipEraseUs);
  const auto all = bench.DumpFlash(id, 0, 0x80000);
  EXPECT_EQ(std::count(all.begin(), all.end(), 0xFF), 0x80000);
}

TEST_F(FlashRequests, AddressEncodingReachesTheRightByte) {
  const DeviceId id = PlugRomCode();
  // 0x12345 travels as wValue 0x2345, wIndex 0x0100.
  ASSERT_EQ(ValueOf(0x12345), 0x2345);
  // The low 16 bits of the address go into wValue, and the bits above them into the high byte of
  // wIndex: 0x12345 >> 16 is 1, which gives 0x0100.
  ASSERT_EQ(IndexOf(0x12345), 0x0100);
  ASSERT_EQ(Send(id, Out(3, 0x2345, 0x0100, 3), {0xA1, 0xA2, 0xA3}).status, TransferStatus::Ok);
  // The dump takes one byte on each side of the three written, so a write that is shifted or too
  // long shows up too.
  EXPECT_EQ(bench.DumpFlash(id, 0x12344, 5), (std::vector<std::uint8_t>{0xFF, 0xA1, 0xA2, 0xA3, 0xFF}));
  EXPECT_EQ(bench.DumpFlash(id, 0x02345, 1).at(0), 0xFF) << "the high byte of wIndex must not be dropped";
}

// outBytes is separate from the length in setup so that a case can send less data than it
// announces, as the one with wLength 8 and 4 bytes does.
struct StallCase {
  const char* name;
  SetupPacket setup;
  std::size_t outBytes;
  Transport transport;
  TransferStatus expected;
};

class RequestTable : public FlashRequests, public ::testing::WithParamInterface<StallCase> {};

TEST_P(RequestTable, DeviceAnswersAsHardware) {
  const auto& c = GetParam();
  const DeviceId id = PlugRomCode();
  // The payload is all zeros, so on a blank flash any byte that was programmed by mistake is
  // visible.
  auto o = Send(id, c.setup, std::vector<std::uint8_t>(c.outBytes, 0x00), c.transport);
  EXPECT_EQ(o.status, c.expected) << c.name;
  // Bit 7 clear in bmRequestType means host to device, and request 3 is the flash write. The check
  // needs the flash to be blank after PlugRomCode.
  if (c.expected == TransferStatus::Stall && (c.setup.bmRequestType & 0x80) == 0 && c.setup.bRequest == 3) {
    EXPECT_EQ(bench.DumpFlash(id, 0, 0x80000), std::vector<std::uint8_t>(0x80000, 0xFF)) << "a stalled write programs nothing";
  }
}

// The length limits depend on the transport: 64 bytes pass through the driver, 16 through WinUSB.
// wValue 0xFFFF with wIndex 0x0700 is 0x7FFFF, the last flash byte, so two bytes from there cross
// the end at 0x80000 and wIndex 0x0800 lies just beyond it. For flash reads the low byte of wIndex
// must be zero, while for erases it selects the kind: 1 for the chip, 2 for a sector, and 3
// stalls.
INSTANTIATE_TEST_SUITE_P(
    Stalls, RequestTable,
    ::testing::Values(
        StallCase{"write 64 via driver", Out(3, 0, 0, 64), 64, Transport::Driver, TransferStatus::Ok},
        StallCase{"write 65 via driver", Out(3, 0, 0, 65), 65, Transport::Driver, TransferStatus::Stall},
        StallCase{"write 16 via WinUSB", Out(3, 0, 0, 16), 16, Transport::WinUsb, TransferStatus::Ok},
        StallCase{"write 17 via WinUSB", Out(3, 0, 0, 17), 17, Transport::WinUsb, TransferStatus::Stall},
        StallCase{"read 17 via WinUSB", In(4, 0, 0, 17), 0, Transport::WinUsb, TransferStatus::Stall},
        StallCase{"read 64 via driver", In(4, 0, 0, 64), 0, Transport::Driver, TransferStatus::Ok},
        StallCase{"write with 0xC3", {0xC3, 3, 0, 0, 4}, 0, Transport::Driver, TransferStatus::Stall},
        StallCase{"read with 0x43", {0x43, 4, 0, 0, 4}, 4, Transport::Driver, TransferStatus::Stall},
        StallCase{"read with recipient device", {0xC0, 4, 0, 0, 4}, 0, Transport::Driver, TransferStatus::Stall},
        StallCase{"write with 0x40", {0x40, 3, 0, 0, 4}, 4, Transport::WinUsb, TransferStatus::Stall},
        StallCase{"last byte of flash", Out(3, 0xFFFF, 0x0700, 1), 1, Transport::Driver, TransferStatus::Ok},
        StallCase{"write across the end", Out(3, 0xFFFF, 0x0700, 2), 2, Transport::Driver, TransferStatus::Stall},
        StallCase{"read beyond the flash", In(4, 0x0000, 0x0800, 1), 0, Transport::Driver, TransferStatus::Stall},
        StallCase{"flash index low byte set", In(4, 0, 0x0001, 1), 0, Transport::Driver, TransferStatus::Stall},
        StallCase{"zero-length write", Out(3, 0, 0, 0), 0, Transport::Driver, TransferStatus::Stall},
        StallCase{"sector erase beyond flash", Out(5, 0, 0x0802, 0), 0, Transport::Driver, TransferStatus::Stall},
        StallCase{"erase with data", Out(5, 0, 0x0002, 1), 1, Transport::Driver, TransferStatus::Stall},
        StallCase{"erase of unknown kind", Out(5, 0, 0x0003, 0), 0, Transport::Driver, TransferStatus::Stall},
        StallCase{"register write 17", Out(1, 0x100, 0, 17), 17, Transport::Driver, TransferStatus::Stall},
        StallCase{"register read 16", In(2, 0x100, 0, 16), 0, Transport::WinUsb, TransferStatus::Ok},
        StallCase{"unknown request 7", In(7, 0, 0, 1), 0, Transport::Driver, TransferStatus::Stall},
        StallCase{"status with 0x43", {0x43, 6, 0, 0, 1}, 1, Transport::Driver, TransferStatus::Stall},
        StallCase{"out data shorter than wLength", Out(3, 0, 0, 8), 4, Transport::Driver, TransferStatus::Stall}),
    [](const auto& tc) {
      // GoogleTest accepts only letters, digits and underscores in these names and needs them
      // unique, so two case names must not differ in punctuation alone. "write 64 via driver"
      // becomes "write_64_via_driver".
      std::string n = tc.param.name;
      for (char& ch : n) {
        // std::isalnum is undefined for negative values other than EOF, hence the cast to unsigned
        // char.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

TEST_F(FlashRequests, RegistersReadBackWhatWasWritten) {
  const DeviceId id = PlugRomCode();
  ASSERT_EQ(Send(id, Out(1, 0x0200, 0x0100, 3), {1, 2, 3}, Transport::WinUsb).status, TransferStatus::Ok);
  // Registers use the same address split as flash: wValue 0x0200 with wIndex 0x0100 is 0x10200, so
  // the second byte written sits at 0x10201.
  EXPECT_EQ(bench.ReadRegister(id, 0x10201), 2);
  auto r = Send(id, In(2, 0x0200, 0x0100, 3), {}, Transport::WinUsb);
  EXPECT_EQ(r.data, (std::vector<std::uint8_t>{1, 2, 3}));
}

TEST_F(FlashRequests, ReadsWhileEraseRunsReturnFf) {
  const DeviceId id = PlugRomCode();
  ASSERT_TRUE(bench.LoadFlash(id, 0x5000, {0x11, 0x22}));
  Send(id, Out(5, 0x0000, 0x0002, 0));  // erase another sector
  // The erase runs in the sector at 0, yet reads at 0x5000 give 0xFF too. The data itself is
  // intact and comes back once the erase has ended.
  EXPECT_EQ(Send(id, In(4, 0x5000, 0, 2)).data, (std::vector<std::uint8_t>{0xFF, 0xFF}));
  ASSERT_GT(WaitErase(id), 0);
  EXPECT_EQ(Send(id, In(4, 0x5000, 0, 2)).data, (std::vector<std::uint8_t>{0x11, 0x22}));
}

TEST_F(FlashRequests, TransfersCostBusTimeBySpeed) {
  const DeviceId id = PlugRomCode();
  const auto t0 = bench.NowUs();
  auto full = Send(id, In(4, 0, 0, 64));
  // The clock moves by exactly the time reported for the transfer, so no cost is added elsewhere.
  EXPECT_EQ(bench.NowUs() - t0, full.busTimeUs);
  // The bounds follow the USB frame times: a full-speed frame lasts 1000 us and a high-speed
  // microframe 125 us.
  EXPECT_GE(full.busTimeUs, 1000u);
  EXPECT_LT(full.busTimeUs, 1200u);
  ASSERT_TRUE(bench.SetSpeed(id, Speed::High));
  auto high = Send(id, In(4, 0, 0, 64));
  EXPECT_LT(high.busTimeUs, 200u);
  EXPECT_GE(high.busTimeUs, 125u);
}

TEST_F(FlashRequests, DescriptorsAndRomString) {
  const DeviceId id = PlugRomCode();
  // This is the standard GET_DESCRIPTOR request: the high byte of wValue is the type, 1 for the
  // device descriptor, which is 18 bytes long.
  auto d = Send(id, {0x80, 6, 0x0100, 0, 18});
  ASSERT_EQ(d.data.size(), 18u);
  EXPECT_EQ(d.data[0], 18);
  // Descriptor fields are little-endian, with the vendor ID at offset 8 and the product ID at
  // offset 10.
  EXPECT_EQ(d.data[8] | (d.data[9] << 8), 0x7A3E);
  EXPECT_EQ(d.data[10] | (d.data[11] << 8), 0x0069);
  // 0x0332 asks for type 3, a string, with index 0x32 = 50, in language 0x0409.
  auto s50 = Send(id, {0x80, 6, 0x0332, 0x0409, 40});
  EXPECT_EQ(s50.status, TransferStatus::Ok);
  EXPECT_EQ(s50.data.at(1), 3);

  // A second device on the same bench runs normal firmware, so the same request can be compared
  // between the two modes.
  const DeviceId normal = PlugWith(BankedFirmware(1, 0xFF));
  EXPECT_EQ(Send(normal, {0x80, 6, 0x0332, 0x0409, 40}).status, TransferStatus::Stall)
      << "string 50 belongs to the ROM code";
}

}  // namespace
}  // namespace vk::bench::test
