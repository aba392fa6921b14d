// The flash layout shared by the device and the BIN image: the FAT header,
// the bank counters and their rules, and the plan of what a burn writes where.
#include <algorithm>
#include <cstring>

#include "devlib/devlib_internal.h"

namespace vk::devlib {

namespace {

std::uint32_t Be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | p[3];
}

bool IsCounter(std::uint8_t c) { return c >= 1 && c <= 0xFE; }

// The counter byte of a device bank, 0 when the bank is not described or the read fails.
std::uint8_t DeviceCounter(std::uint32_t start, std::uint32_t size) {
  if (start == 0 || size == 0) return 0;
  std::uint8_t c = 0;
  if (!rmTransferFlash(0, start + CounterOffset, &c, 1, EraseNone)) return 0;
  return c;
}

std::uint8_t ImageCounter(const std::uint8_t* image, std::uint32_t size, std::uint32_t start, std::uint32_t bankSize) {
  if (start == 0 || bankSize == 0) return 0;
  std::uint64_t at = static_cast<std::uint64_t>(start) + CounterOffset;
  return at < size ? image[at] : 0;
}

bool Overlaps(std::uint64_t a0, std::uint64_t a1, std::uint64_t b0, std::uint64_t b1) { return a0 < b1 && b0 < a1; }

}  // namespace

bool DecodeFatHeader(const std::uint8_t* b, FatHeader& out) {
  out = FatHeader{};
  if (!(b[0] == 'f' && b[1] == 'a' && b[2] == 't' && b[3] == '@' && b[4] == 'Q' && b[5] == 'X')) return false;
  std::memcpy(out.MagicFat, b, 4);
  std::memcpy(out.MagicQx, b + 4, 2);
  std::memcpy(out.Attributes, b + 6, 5);
  out.Bank1Start = Be32(b + 11);
  out.Bank1Size = Be32(b + 15);
  out.Bank2Start = Be32(b + 19);
  out.Bank2Size = Be32(b + 23);
  out.Region3Attribute = b[27];
  out.Region3Start = Be32(b + 28);
  out.Region3Size = Be32(b + 32);
  out.Region4Attribute = b[36];
  out.Region4Start = Be32(b + 37);
  out.Region4Size = Be32(b + 41);
  out.Region5Attribute = b[45];
  out.Region5Start = Be32(b + 46);
  out.Region5Size = Be32(b + 50);
  out.RecordAttribute = b[54];
  out.RecordAddress = Be32(b + 55);
  return true;
}

int ReadDeviceFat(FatHeader& out) {
  out = FatHeader{};
  std::uint8_t bytes[FatSize] = {};
  if (!rmTransferFlash(0, FatOffset, bytes, FatSize, EraseNone)) return 0;
  return DecodeFatHeader(bytes, out) ? 1 : 0;
}

int ParseImageFat(const std::uint8_t* image, std::uint32_t size, FatHeader& out) {
  out = FatHeader{};
  if (!image || size < FatOffset + FatSize) return 0;
  return DecodeFatHeader(image + FatOffset, out) ? 1 : 0;
}

std::uint32_t UsedFlashEnd(const FatHeader& h) {
  std::uint64_t end = 0;
  const std::uint32_t extents[5][2] = {{h.Bank1Start, h.Bank1Size},
                                       {h.Bank2Start, h.Bank2Size},
                                       {h.Region3Start, h.Region3Size},
                                       {h.Region4Start, h.Region4Size},
                                       {h.Region5Start, h.Region5Size}};
  for (const auto& e : extents) {
    if (e[0] != 0 && e[1] != 0) end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(e[0]) + e[1]);
  }
  if (h.RecordAddress != 0) {
    std::uint8_t length = 0;
    if (rmTransferFlash(0, h.RecordAddress, &length, 1, EraseNone)) {
      end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(h.RecordAddress) + 1 + length);
    }
  }
  if (end != 0) end = (end & ~static_cast<std::uint64_t>(0xFFF)) + 0x1000;
  return static_cast<std::uint32_t>(end);
}

int NewestBank(std::uint8_t c1, std::uint8_t c2) {
  bool v1 = IsCounter(c1);
  bool v2 = IsCounter(c2);
  if (v1 && v2) {
    if (c1 == 1 && c2 == 0xFE) return 1;
    if (c2 == 1 && c1 == 0xFE) return 2;
    if (c1 > c2) return 1;
    if (c2 > c1) return 2;
    return 0;
  }
  if (v1) return 1;
  if (v2) return 2;
  return 0;
}

int ImageBank(std::uint8_t c1, std::uint8_t c2) {
  if (c1 > c2 && !(c1 == 0xFE && c2 == 1)) return 1;
  if (c1 == 0xFE && c2 == 1) return 2;
  if (c2 > c1 && !(c2 == 0xFE && c1 == 1)) return 2;
  if (c2 == 0xFE && c1 == 1) return 1;
  return 0;
}

std::uint8_t NextCounter(std::uint8_t c) { return c >= 0xFE ? 1 : static_cast<std::uint8_t>(c + 1); }

BurnPlan PlanBurn(const std::uint8_t* image, std::uint32_t size) {
  OperationScope scope;
  BurnPlan plan;
  plan.imageFormat = ParseImageFat(image, size, plan.imageFat) ? 3 : 1;
  plan.deviceFormat = ReadDeviceFat(plan.deviceFat) ? 3 : 1;
  const bool bothFat = plan.deviceFormat == 3 && plan.imageFormat == 3;

  if (bothFat && !(plan.deviceFat == plan.imageFat)) {
    plan.failed = 1;
    plan.errorCode = BurnFatInconsistent;
    return plan;
  }

  const FatHeader& dev = plan.deviceFat;
  int current = 0;
  if (plan.deviceFormat == 3) {
    std::uint8_t c1 = DeviceCounter(dev.Bank1Start, dev.Bank1Size);
    std::uint8_t c2 = DeviceCounter(dev.Bank2Start, dev.Bank2Size);
    current = NewestBank(c1, c2);
    plan.deviceBank1Current = current == 1;
    plan.deviceBank2Current = current == 2;
    if (current != 0) plan.nextCounter = NextCounter(current == 1 ? c1 : c2);
  }

  bool placed = true;
  if (plan.imageFormat == 3) {
    const FatHeader& img = plan.imageFat;
    int chosen = ImageBank(ImageCounter(image, size, img.Bank1Start, img.Bank1Size),
                           ImageCounter(image, size, img.Bank2Start, img.Bank2Size));
    plan.imageBank1 = chosen == 1;
    plan.imageBank2 = chosen == 2;
    if (chosen == 0) {
      plan.failed = 1;
      plan.errorCode = BurnFormatError;
      placed = false;
    }
  }

  std::uint32_t otherSize = 0;
  if (placed) {
    if (plan.deviceFormat == 1) {
      plan.wholeFlash = 1;
      plan.sourceOffset = 0;
      plan.length = size;
      plan.targetAddress = 0;
    } else if (current == 0) {
      plan.failed = 1;
      plan.errorCode = BurnFormatError;
    } else {
      plan.currentStart = current == 1 ? dev.Bank1Start : dev.Bank2Start;
      plan.currentSize = current == 1 ? dev.Bank1Size : dev.Bank2Size;
      if (plan.imageFormat == 3) {
        std::uint32_t otherStart = current == 1 ? dev.Bank2Start : dev.Bank1Start;
        otherSize = current == 1 ? dev.Bank2Size : dev.Bank1Size;
        plan.targetAddress = otherStart != 0 ? otherStart : otherSize != 0 ? 0 : UsedFlashEnd(dev);
        const FatHeader& img = plan.imageFat;
        plan.sourceOffset = plan.imageBank1 ? img.Bank1Start : img.Bank2Start;
        plan.length = plan.imageBank1 ? img.Bank1Size : img.Bank2Size;
      } else {
        plan.wholeFlash = 1;
        plan.sourceOffset = 0;
        plan.length = size;
        plan.targetAddress = 0;
      }
    }
  }

  if (bothFat && plan.length > plan.currentSize) {
    plan.failed = 1;
    plan.errorCode = BurnNoSpace;
  }
  if (static_cast<std::uint64_t>(plan.targetAddress) + plan.length > FlashSize) {
    plan.failed = 1;
    plan.errorCode = BurnNoSpace;
  }
  // A bank update must leave the current bank intact until the new one is
  // verified: refuse one whose erased sectors reach into the current bank, or
  // which spills out of the bank it goes to.
  if (bothFat && placed && !plan.failed && plan.length > 0) {
    std::uint64_t eraseStart = plan.targetAddress & ~0xFFFu;
    std::uint64_t eraseEnd = eraseStart + ((static_cast<std::uint64_t>(plan.length - 1) >> 12) + 1) * 0x1000;
    std::uint64_t counterAt = static_cast<std::uint64_t>(plan.targetAddress) + CounterOffset;
    if (Overlaps(eraseStart, eraseEnd, plan.currentStart,
                 static_cast<std::uint64_t>(plan.currentStart) + plan.currentSize) ||
        (counterAt >= plan.currentStart && counterAt < static_cast<std::uint64_t>(plan.currentStart) + plan.currentSize) ||
        (otherSize != 0 && plan.length > otherSize)) {
      plan.failed = 1;
      plan.errorCode = BurnNoSpace;
    }
  }
  return plan;
}

}  // namespace vk::devlib
