// Firmware layout as the device's ROM code reads it at boot, and a generator
// of images with chosen FAT header, banks, counters and identity block (used
// by the tests, the demo and tools/fwgen).
//
// Layout recap: a 59-byte FAT header at 0x800 ("fat@" "QX", five attribute
// bytes, two banks, three regions, a record address; numbers big-endian);
// a bank's counter byte at bank start + 0xFF0; in a firmware at base B the
// big-endian words N1 at B+0x0B and N2 at B+0x0D place the 13-byte identity
// block at B+N1+N2-13 (six little-endian words, then one byte: word 1 = VID,
// word 2 = PID, word 4 = version). A firmware without FAT header starts at 0.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace vk::bench {

inline constexpr std::uint32_t kFlashSize = 0x80000;
inline constexpr std::uint32_t kSectorSize = 0x1000;
inline constexpr std::uint32_t kFatOffset = 0x800;
inline constexpr std::uint32_t kFatSize = 59;
inline constexpr std::uint32_t kCounterOffset = 0xFF0;
inline constexpr std::uint32_t kIdentitySize = 13;

struct FatRegion {
  std::uint8_t attribute = 0;
  std::uint32_t start = 0;
  std::uint32_t size = 0;
};

struct FatHeader {
  std::array<std::uint8_t, 5> attributes{};
  std::uint32_t bank1Start = 0, bank1Size = 0;
  std::uint32_t bank2Start = 0, bank2Size = 0;
  FatRegion region3, region4, region5;
  std::uint8_t recordAttribute = 0;
  std::uint32_t recordAddress = 0;
};

// The 13-byte identity block.
struct Identity {
  std::array<std::uint16_t, 6> words{};  // word 1 = VID, word 2 = PID, word 4 = version
  std::uint8_t last = 0;
  std::uint16_t Vid() const { return words[1]; }
  std::uint16_t Pid() const { return words[2]; }
  std::uint16_t Version() const { return words[4]; }
  std::array<std::uint8_t, kIdentitySize> Encode() const;
  static Identity Decode(std::span<const std::uint8_t, kIdentitySize> b);
};

// Header decoding: nothing when the bytes are too short or the magic is wrong.
std::optional<FatHeader> DecodeFatHeader(std::span<const std::uint8_t> image);
std::array<std::uint8_t, kFatSize> EncodeFatHeader(const FatHeader& h);

// The newest-bank rule on two counters: 1 or 2 for the current bank, 0 for none.
int NewestBank(std::uint8_t c1, std::uint8_t c2);

// The identity block of the firmware at `base` whose code must stay below
// `limit` (exclusive): nothing when N1 or N2 is 0 or the block leaves the range.
std::optional<Identity> ReadIdentity(std::span<const std::uint8_t> flash, std::uint32_t base, std::uint32_t limit);

// What the ROM code boots from a flash image. Valid firmware, as the bench's ROM
// code decides it:
//  * with a FAT header: a bank is a candidate when its start and size are
//    non-zero, it lies inside the flash, is larger than its counter offset,
//    its counter is 1..0xFE, and its identity block lies inside the bank with
//    a VID and PID that are neither 0x0000 nor 0xFFFF. The newest-bank rule is
//    applied to the candidates' counters (a non-candidate counts as 0), so a
//    broken newest bank falls back to an intact older one; equal counters boot
//    nothing.
//  * without a FAT header: the flash starts with "XQ" (and, if allowed by the
//    device's options, "QX") and the identity block at base 0 is plausible.
//  * anything else: no firmware, the device stays in ROM-code mode.
struct BootChoice {
  bool valid = false;
  int bank = 0;            // 1 or 2 for a banked firmware, 0 for a plain one
  std::uint32_t base = 0;  // where the firmware starts
  Identity identity;
  std::string reason;      // why, in words, for status displays
};
BootChoice ChooseBoot(std::span<const std::uint8_t> flash, bool acceptQxMarker = false);

// ---- generator ----

struct BankSpec {
  std::uint32_t start = 0;
  std::uint32_t size = 0;
  std::uint8_t counter = 0xFF;        // written at start + 0xFF0 when the bank holds it
  bool identity = true;               // write N1/N2 and an identity block
  Identity id;                        // VID/PID/version etc.
  std::uint16_t n1 = 0x0100, n2 = 0x0100;  // block at start + n1 + n2 - 13
  std::uint32_t seed = 1;             // filler pattern of the bank's code bytes
  // Share (0..90 %) of the bank left erased (0xFF) at its end, as a linker
  // leaves a code area shorter than its bank; counter and identity stay.
  std::uint8_t paddingPercent = 0;
};

struct FirmwareSpec {
  bool fatHeader = true;
  // FAT header fields (used when fatHeader).
  std::array<std::uint8_t, 5> attributes{0x01, 0x02, 0x03, 0x04, 0x05};
  BankSpec bank1{0x10000, 0x30000, 0x01, true, {}, 0x0100, 0x0100, 1};
  BankSpec bank2{0x40000, 0x30000, 0xFF, true, {}, 0x0100, 0x0100, 2};
  FatRegion region3{0x11, 0x70000, 0x4000};
  FatRegion region4{0x12, 0x74000, 0x4000};
  FatRegion region5{0x13, 0, 0};
  std::uint8_t recordAttribute = 0x21;
  std::uint32_t recordAddress = 0x673;
  // Plain firmware (no FAT header): code from 0 with the start marker.
  std::string startMarker = "QX";     // "QX" for an image file, "XQ" for a bootable flash
  BankSpec plain{0, 0x10000, 0xFF, true, {}, 0x0100, 0x0100, 3};
  // Serial record at 0x673 (length byte, then bytes); empty = erased.
  std::vector<std::uint8_t> serialRecord;
  // Image size; 0 = just past the last byte the layout describes.
  std::uint32_t imageSize = 0;
};

// Builds the image; bytes the layout does not describe are 0xFF.
std::vector<std::uint8_t> BuildFirmware(const FirmwareSpec& spec);

// A ready identity with the given IDs and version.
Identity MakeIdentity(std::uint16_t vid, std::uint16_t pid, std::uint16_t version);

}  // namespace vk::bench
