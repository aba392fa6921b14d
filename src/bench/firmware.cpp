#include "bench/firmware.h"

#include <algorithm>

#include "wire/big_endian.h"

namespace vk::bench {

namespace {

using wire::GetBe32;
using wire::PutBe32;

std::uint16_t GetBe16(std::span<const std::uint8_t> b, std::uint32_t at) {
  return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Leaves out 0xFF, the value of an erased cell, and 0, which ChooseBoot passes for a bank that is
// not a candidate.
bool InCounterRange(std::uint8_t c) { return c >= 1 && c <= 0xFE; }
bool PlausibleId(std::uint16_t v) { return v != 0x0000 && v != 0xFFFF; }

}  // namespace

std::array<std::uint8_t, kIdentitySize> Identity::Encode() const {
  std::array<std::uint8_t, kIdentitySize> b{};
  for (std::size_t i = 0; i < 6; ++i) {
    b[2 * i] = static_cast<std::uint8_t>(words[i]);
    b[2 * i + 1] = static_cast<std::uint8_t>(words[i] >> 8);
  }
  b[12] = last;
  return b;
}

Identity Identity::Decode(std::span<const std::uint8_t, kIdentitySize> b) {
  Identity id;
  for (std::size_t i = 0; i < 6; ++i) id.words[i] = static_cast<std::uint16_t>(b[2 * i] | (b[2 * i + 1] << 8));
  id.last = b[12];
  return id;
}

Identity MakeIdentity(std::uint16_t vid, std::uint16_t pid, std::uint16_t version) {
  Identity id;
  id.words = {0x0001, vid, pid, 0x0000, version, 0x0000};
  id.last = 0x00;
  return id;
}

// Needs at least 0x800 + 59 = 2107 bytes. Only the size and the magic are checked; the addresses
// are taken as they stand, so callers must check ranges before using them.
std::optional<FatHeader> DecodeFatHeader(std::span<const std::uint8_t> image) {
  if (image.size() < kFatOffset + kFatSize) return std::nullopt;
  const std::uint8_t* p = image.data() + kFatOffset;
  if (!(p[0] == 'f' && p[1] == 'a' && p[2] == 't' && p[3] == '@' && p[4] == 'Q' && p[5] == 'X')) return std::nullopt;
  FatHeader h;
  std::copy(p + 6, p + 11, h.attributes.begin());
  h.bank1Start = GetBe32(p + 11);
  h.bank1Size = GetBe32(p + 15);
  h.bank2Start = GetBe32(p + 19);
  h.bank2Size = GetBe32(p + 23);
  // Each region takes 9 bytes, an attribute and two 32-bit numbers, hence the offsets 27, 36 and
  // 45. EncodeFatHeader uses the same offsets and has to change together with this.
  h.region3 = {p[27], GetBe32(p + 28), GetBe32(p + 32)};
  h.region4 = {p[36], GetBe32(p + 37), GetBe32(p + 41)};
  h.region5 = {p[45], GetBe32(p + 46), GetBe32(p + 50)};
  h.recordAttribute = p[54];
  h.recordAddress = GetBe32(p + 55);
  return h;
}

std::array<std::uint8_t, kFatSize> EncodeFatHeader(const FatHeader& h) {
  std::array<std::uint8_t, kFatSize> b{};
  std::uint8_t* p = b.data();
  p[0] = 'f'; p[1] = 'a'; p[2] = 't'; p[3] = '@'; p[4] = 'Q'; p[5] = 'X';
  std::copy(h.attributes.begin(), h.attributes.end(), p + 6);
  PutBe32(p + 11, h.bank1Start);
  PutBe32(p + 15, h.bank1Size);
  PutBe32(p + 19, h.bank2Start);
  PutBe32(p + 23, h.bank2Size);
  p[27] = h.region3.attribute; PutBe32(p + 28, h.region3.start); PutBe32(p + 32, h.region3.size);
  p[36] = h.region4.attribute; PutBe32(p + 37, h.region4.start); PutBe32(p + 41, h.region4.size);
  p[45] = h.region5.attribute; PutBe32(p + 46, h.region5.start); PutBe32(p + 50, h.region5.size);
  p[54] = h.recordAttribute;
  PutBe32(p + 55, h.recordAddress);
  return b;
}

// Counters run from 1 to 0xFE and then wrap to 1. Only that exact pair is treated as a wrap;
// otherwise the larger counter wins, so 5 beats 4. Equal valid counters give 0, as do two invalid
// ones.
int NewestBank(std::uint8_t c1, std::uint8_t c2) {
  const bool v1 = InCounterRange(c1), v2 = InCounterRange(c2);
  if (v1 && v2) {
    if (c1 == 1 && c2 == 0xFE) return 1;  // 0xFE wrapped to 1: bank 1 is newer
    if (c2 == 1 && c1 == 0xFE) return 2;
    if (c1 > c2) return 1;
    if (c2 > c1) return 2;
    return 0;
  }
  if (v1) return 1;
  if (v2) return 2;
  return 0;
}

// With base 0x10000 and N1 = N2 = 0x100, the end is 0x10200 and the block starts at 0x101F3. The
// first range check covers the two length words, the later one the block itself. A sum below 13 is
// refused because the block would begin before the base. Plausible IDs are left to the caller.
std::optional<Identity> ReadIdentity(std::span<const std::uint8_t> flash, std::uint32_t base, std::uint32_t limit) {
  limit = std::min<std::uint32_t>(limit, static_cast<std::uint32_t>(flash.size()));
  if (base + 0x0F > limit) return std::nullopt;
  const std::uint32_t n1 = GetBe16(flash, base + 0x0B);
  const std::uint32_t n2 = GetBe16(flash, base + 0x0D);
  if (n1 == 0 || n2 == 0) return std::nullopt;
  const std::uint32_t end = base + n1 + n2;
  if (n1 + n2 < kIdentitySize || end > limit) return std::nullopt;
  return Identity::Decode(std::span<const std::uint8_t, kIdentitySize>(flash.data() + end - kIdentitySize, kIdentitySize));
}

BootChoice ChooseBoot(std::span<const std::uint8_t> flash, bool acceptQxMarker) {
  BootChoice choice;
  const auto size = static_cast<std::uint32_t>(flash.size());
  if (auto fat = DecodeFatHeader(flash)) {
    struct Candidate {
      bool ok = false;
      std::uint8_t counter = 0;
      std::uint32_t start = 0;
      Identity id;
    } banks[2];
    const std::uint32_t starts[2] = {fat->bank1Start, fat->bank2Start};
    const std::uint32_t sizes[2] = {fat->bank1Size, fat->bank2Size};
    for (int i = 0; i < 2; ++i) {
      // Added in 64 bits, so a start and size whose sum passes 32 bits cannot wrap around and look
      // as if they fit the flash.
      const std::uint64_t end = std::uint64_t{starts[i]} + sizes[i];
      if (starts[i] == 0 && sizes[i] == 0) continue;
      // A bank must be larger than 0xFF0 bytes for the counter read below to stay inside it.
      if (sizes[i] <= kCounterOffset || end > size) continue;
      const std::uint8_t c = flash[starts[i] + kCounterOffset];
      if (!InCounterRange(c)) continue;
      auto id = ReadIdentity(flash, starts[i], static_cast<std::uint32_t>(end));
      if (!id || !PlausibleId(id->Vid()) || !PlausibleId(id->Pid())) continue;
      banks[i] = {true, c, starts[i], *id};
    }
    // Passing 0 for a rejected bank lets the older one take over: if bank 1 has counter 5 but a
    // bad identity and bank 2 has 4, the call is NewestBank(0, 4) and bank 2 boots.
    const int bank = NewestBank(banks[0].ok ? banks[0].counter : 0, banks[1].ok ? banks[1].counter : 0);
    // With two candidates, 0 can only mean equal counters, since both are already in range. A
    // flash with a FAT header returns here and is never tried as plain firmware.
    if (bank == 0) {
      choice.reason = (banks[0].ok && banks[1].ok) ? "both banks hold the same counter" : "no bank holds valid firmware";
      return choice;
    }
    const Candidate& c = banks[bank - 1];
    choice.valid = true;
    choice.bank = bank;
    choice.base = c.start;
    choice.identity = c.id;
    choice.reason = "bank " + std::to_string(bank) + " (counter " + std::to_string(c.counter) + ")";
    return choice;
  }
  if (size >= 2 && ((flash[0] == 'X' && flash[1] == 'Q') || (acceptQxMarker && flash[0] == 'Q' && flash[1] == 'X'))) {
    // Plain firmware has no bank size, so the whole flash is the limit for its identity block.
    auto id = ReadIdentity(flash, 0, size);
    if (id && PlausibleId(id->Vid()) && PlausibleId(id->Pid())) {
      choice.valid = true;
      choice.identity = *id;
      choice.reason = "plain firmware at 0";
      return choice;
    }
    choice.reason = "plain firmware without a valid identity block";
    return choice;
  }
  choice.reason = "no FAT header and no start marker";
  return choice;
}

namespace {

// Grows the image to hold the bank, then writes filler, length words with the identity block, and
// the counter. The order matters: the filler would otherwise overwrite the rest. A bank of size 0
// is left out.
void PutBank(std::vector<std::uint8_t>& img, const BankSpec& b, bool writeCounter) {
  if (b.size == 0) return;
  const std::uint32_t end = b.start + b.size;
  if (img.size() < end) img.resize(end, 0xFF);
  // Code bytes: a pattern that differs per bank, so a compare sees every byte.
  std::uint32_t x = b.seed * 2654435761u + 12345u;
  // Multiplied in 64 bits to avoid overflow. Half of 0x10000 leaves the last 32768 bytes
  // unwritten, which stay 0xFF in a fresh image.
  const std::uint32_t padding = static_cast<std::uint32_t>(std::uint64_t{b.size} * std::min<unsigned>(b.paddingPercent, 90) / 100);
  for (std::uint32_t a = b.start; a < end - padding; ++a) {
    x = x * 1103515245u + 12345u;
    // Uses bits 16-23 because the low bits of this kind of generator repeat after short periods.
    img[a] = static_cast<std::uint8_t>(x >> 16);
  }
  if (b.identity && b.size >= 0x0F) {
    img[b.start + 0x0B] = static_cast<std::uint8_t>(b.n1 >> 8);
    img[b.start + 0x0C] = static_cast<std::uint8_t>(b.n1);
    img[b.start + 0x0D] = static_cast<std::uint8_t>(b.n2 >> 8);
    img[b.start + 0x0E] = static_cast<std::uint8_t>(b.n2);
    const std::uint32_t blockEnd = b.start + b.n1 + b.n2;
    if (b.n1 + b.n2 >= kIdentitySize && blockEnd <= img.size()) {
      auto enc = b.id.Encode();
      std::copy(enc.begin(), enc.end(), img.begin() + static_cast<std::ptrdiff_t>(blockEnd - kIdentitySize));
    }
  } else if (b.size >= 0x0F) {
    // Zero lengths make ReadIdentity find nothing; filler left here could pass for real lengths.
    std::fill(img.begin() + static_cast<std::ptrdiff_t>(b.start + 0x0B), img.begin() + static_cast<std::ptrdiff_t>(b.start + 0x0F), 0x00);
  }
  if (writeCounter && b.size > kCounterOffset) img[b.start + kCounterOffset] = b.counter;
}

}  // namespace

// The default layout ends with region 4 at 0x74000 + 0x4000, giving an image of 0x78000 bytes.
std::vector<std::uint8_t> BuildFirmware(const FirmwareSpec& spec) {
  std::vector<std::uint8_t> img;
  if (spec.fatHeader) {
    img.assign(kFatOffset + kFatSize, 0xFF);
    PutBank(img, spec.bank1, true);
    PutBank(img, spec.bank2, true);
    FatHeader h;
    h.attributes = spec.attributes;
    h.bank1Start = spec.bank1.start;
    h.bank1Size = spec.bank1.size;
    h.bank2Start = spec.bank2.start;
    h.bank2Size = spec.bank2.size;
    h.region3 = spec.region3;
    h.region4 = spec.region4;
    h.region5 = spec.region5;
    h.recordAttribute = spec.recordAttribute;
    h.recordAddress = spec.recordAddress;
    // Regions only extend the image with 0xFF; no content is written for them. One with a zero
    // start or size adds nothing.
    for (const FatRegion* r : {&spec.region3, &spec.region4, &spec.region5}) {
      if (r->start != 0 && r->size != 0 && img.size() < r->start + r->size) img.resize(r->start + r->size, 0xFF);
    }
    auto enc = EncodeFatHeader(h);
    // Goes in after the banks, so a bank that covers 0x800 cannot damage the header.
    std::copy(enc.begin(), enc.end(), img.begin() + kFatOffset);
  } else {
    // Works on a copy because plain firmware must start at 0 whatever the spec says.
    BankSpec plain = spec.plain;
    plain.start = 0;
    // At least two bytes, so the start marker fits even with an empty bank.
    img.assign(std::max<std::uint32_t>(plain.size, 2), 0xFF);
    PutBank(img, plain, false);
    for (std::size_t i = 0; i < 2 && i < spec.startMarker.size(); ++i) img[i] = static_cast<std::uint8_t>(spec.startMarker[i]);
  }
  if (!spec.serialRecord.empty()) {
    // The record replaces what was there, including plain code. With a FAT header it must stay
    // within 397 bytes, the distance from 0x673 to 0x800, or it overwrites the header.
    if (img.size() < 0x673 + spec.serialRecord.size()) img.resize(0x673 + spec.serialRecord.size(), 0xFF);
    std::copy(spec.serialRecord.begin(), spec.serialRecord.end(), img.begin() + 0x673);
  }
  // Applied last, so it fixes the final size: a larger value pads with 0xFF, a smaller one cuts
  // the image.
  if (spec.imageSize != 0) img.resize(spec.imageSize, 0xFF);
  return img;
}

}  // namespace vk::bench
