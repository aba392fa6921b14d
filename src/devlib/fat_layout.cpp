// The flash layout shared by the device and the BIN image: the FAT header,
// the bank counters and their rules, and the plan of what a burn writes where.
#include <algorithm>
#include <cstring>

#include "devlib/devlib_internal.h"
#include "wire/big_endian.h"

namespace vk::devlib {

namespace {

using wire::GetBe32;

bool IsCounter(std::uint8_t c) { return c >= 1 && c <= 0xFE; }

// The counter byte of a device bank (0 when the bank is not described).
// False when it cannot be read consistently: a misread counter could make the
// current bank look free.
bool DeviceCounter(std::uint32_t start, std::uint32_t size, std::uint8_t& counter) {
  counter = 0;
  if (start == 0 || size == 0) return true;
  // A counter past the end of the flash is no misread: no read could ever give it.
  if (static_cast<std::uint64_t>(start) + CounterOffset >= FlashSize) return true;
  return rmReadFlashVerified(start + CounterOffset, &counter, 1) != 0;
}

std::uint8_t ImageCounter(const std::uint8_t* image, std::uint32_t size, std::uint32_t start, std::uint32_t bankSize) {
  if (start == 0 || bankSize == 0) return 0;
  std::uint64_t at = static_cast<std::uint64_t>(start) + CounterOffset;
  return at < size ? image[at] : 0;
}

bool Overlaps(std::uint64_t a0, std::uint64_t a1, std::uint64_t b0, std::uint64_t b1) { return a0 < b1 && b0 < a1; }

// Sector 0 holds the FAT header (0x800) and the serial record (0x673).
constexpr std::uint64_t HeaderSectorEnd = 0x1000;

bool PlausibleId(std::uint16_t id) { return id != 0x0000 && id != 0xFFFF; }

// An identity block the boot code would accept: located by the two numbers at
// base + 0x0B and base + 0x0D, lying within [base, limit), with a vendor and
// product ID that erased or blank flash would not give. BurnNotRun when the
// image ends before the block it describes.
int CheckIdentity(const std::uint8_t* image, std::uint32_t size, std::uint32_t base, std::uint64_t limit) {
  if (static_cast<std::uint64_t>(base) + 0x0F > size) return BurnNotRun;
  const std::uint32_t n1 = Be16(image + base + 0x0B);
  const std::uint32_t n2 = Be16(image + base + 0x0D);
  if (n1 == 0 || n2 == 0 || n1 + n2 < sizeof(FirmwareInfo::Bytes)) return BurnFormatError;
  const std::uint64_t end = static_cast<std::uint64_t>(base) + n1 + n2;
  if (end > limit) return BurnFormatError;
  if (end > size) return BurnNotRun;
  FirmwareInfo info;
  std::memcpy(info.Bytes, image + end - sizeof info.Bytes, sizeof info.Bytes);
  return PlausibleId(info.VendorId()) && PlausibleId(info.ProductId()) ? BurnSuccess : BurnFormatError;
}

}  // namespace

bool DecodeFatHeader(const std::uint8_t* b, FatHeader& out) {
  out = FatHeader{};
  if (!(b[0] == 'f' && b[1] == 'a' && b[2] == 't' && b[3] == '@' && b[4] == 'Q' && b[5] == 'X')) return false;
  std::memcpy(out.MagicFat, b, 4);
  std::memcpy(out.MagicQx, b + 4, 2);
  std::memcpy(out.Attributes, b + 6, 5);
  out.Bank1Start = GetBe32(b + 11);
  out.Bank1Size = GetBe32(b + 15);
  out.Bank2Start = GetBe32(b + 19);
  out.Bank2Size = GetBe32(b + 23);
  out.Region3Attribute = b[27];
  out.Region3Start = GetBe32(b + 28);
  out.Region3Size = GetBe32(b + 32);
  out.Region4Attribute = b[36];
  out.Region4Start = GetBe32(b + 37);
  out.Region4Size = GetBe32(b + 41);
  out.Region5Attribute = b[45];
  out.Region5Start = GetBe32(b + 46);
  out.Region5Size = GetBe32(b + 50);
  out.RecordAttribute = b[54];
  out.RecordAddress = GetBe32(b + 55);
  return true;
}

DeviceFatRead ReadDeviceFatChecked(FatHeader& out) {
  out = FatHeader{};
  std::uint8_t bytes[FatSize] = {};
  if (!rmReadFlashVerified(FatOffset, bytes, FatSize)) return DeviceFatRead::Unreadable;
  return DecodeFatHeader(bytes, out) ? DeviceFatRead::Present : DeviceFatRead::Absent;
}

int ReadDeviceFat(FatHeader& out) { return ReadDeviceFatChecked(out) == DeviceFatRead::Present ? 1 : 0; }

bool DeviceCurrentBank(const FatHeader& h, int& current, std::uint8_t& c1, std::uint8_t& c2) {
  current = 0;
  if (!DeviceCounter(h.Bank1Start, h.Bank1Size, c1) || !DeviceCounter(h.Bank2Start, h.Bank2Size, c2)) return false;
  current = NewestBank(c1, c2);
  return true;
}

int ParseImageFat(const std::uint8_t* image, std::uint32_t size, FatHeader& out) {
  out = FatHeader{};
  if (!image || size < FatOffset + FatSize) return 0;
  return DecodeFatHeader(image + FatOffset, out) ? 1 : 0;
}

std::uint32_t UsedFlashEnd(const FatHeader& h) {
  std::uint32_t end = 0;
  UsedFlashEndChecked(h, end);
  return end;
}

bool UsedFlashEndChecked(const FatHeader& h, std::uint32_t& result) {
  bool readable = true;
  std::uint64_t end = 0;
  const std::uint32_t extents[5][2] = {{h.Bank1Start, h.Bank1Size},
                                       {h.Bank2Start, h.Bank2Size},
                                       {h.Region3Start, h.Region3Size},
                                       {h.Region4Start, h.Region4Size},
                                       {h.Region5Start, h.Region5Size}};
  for (const auto& e : extents) {
    if (e[0] != 0 && e[1] != 0) end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(e[0]) + e[1]);
  }
  // A record address past the end of the flash can never be read: it adds nothing.
  if (h.RecordAddress != 0 && h.RecordAddress < FlashSize) {
    std::uint8_t length = 0;
    if (rmReadFlashVerified(h.RecordAddress, &length, 1)) {
      end = std::max<std::uint64_t>(end, static_cast<std::uint64_t>(h.RecordAddress) + 1 + length);
    } else {
      readable = false;
    }
  }
  if (end != 0) end = (end & ~static_cast<std::uint64_t>(0xFFF)) + 0x1000;
  result = static_cast<std::uint32_t>(end);
  return readable;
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

int CheckFirmwareImageFor(const std::uint8_t* image, std::uint32_t size, ImagePlan plan) {
  if (!image || size == 0) return BurnNotRun;
  FatHeader h;
  if (ParseImageFat(image, size, h)) {
    const std::uint32_t banks[2][2] = {{h.Bank1Start, h.Bank1Size}, {h.Bank2Start, h.Bank2Size}};
    for (const auto& b : banks) {
      if (static_cast<std::uint64_t>(b[0]) + b[1] > FlashSize) return BurnFormatError;
    }
    // A bank may end past the file's end (the rest is written as 0xFF), but an
    // image that fails the checks with a bank's counter past its end was cut short.
    bool cut = false;
    for (const auto& b : banks) {
      cut = cut || (b[0] != 0 && b[1] > CounterOffset && static_cast<std::uint64_t>(b[0]) + CounterOffset >= size);
    }
    const int failure = cut ? BurnNotRun : BurnFormatError;
    const std::uint8_t counters[2] = {ImageCounter(image, size, h.Bank1Start, h.Bank1Size),
                                      ImageCounter(image, size, h.Bank2Start, h.Bank2Size)};
    const int chosen = ImageBank(counters[0], counters[1]);
    if (chosen == 0) return failure;
    // A bank the device would boot: live counter, longer than its counter
    // offset, an identity block inside it.
    int identity[2] = {BurnFormatError, BurnFormatError};
    bool boots[2] = {false, false};
    for (int i = 0; i < 2; ++i) {
      if (banks[i][0] == 0 || banks[i][1] <= CounterOffset || !IsCounter(counters[i])) continue;
      identity[i] = CheckIdentity(image, size, banks[i][0], static_cast<std::uint64_t>(banks[i][0]) + banks[i][1]);
      boots[i] = identity[i] == BurnSuccess;
    }
    // A bank update writes only the chosen bank, so that bank must boot. An
    // image written whole at 0 boots whichever bank the device's rule picks
    // among those that could boot.
    const bool bankUpdate = boots[chosen - 1];
    const bool whole = NewestBank(boots[0] ? counters[0] : 0, boots[1] ? counters[1] : 0) != 0;
    const bool ok = plan == ImagePlan::BankUpdate ? bankUpdate : plan == ImagePlan::WholeFlash ? whole : bankUpdate || whole;
    if (ok) return BurnSuccess;
    return cut || identity[chosen - 1] == BurnNotRun ? BurnNotRun : failure;
  }
  // A FAT magic without a whole header: the file was cut short.
  if (size >= FatOffset + 4 && std::memcmp(image + FatOffset, "fat@", 4) == 0) return BurnNotRun;
  if (size < 2) return BurnFormatError;
  const bool marker = (image[0] == 'X' && image[1] == 'Q') || (image[0] == 'Q' && image[1] == 'X');
  if (!marker) return BurnFormatError;
  return CheckIdentity(image, size, 0, FlashSize);
}

int rmCheckFirmwareImage(const std::uint8_t* image, std::uint32_t size) {
  return CheckFirmwareImageFor(image, size, ImagePlan::Any);
}

int rmCheckFirmwareImageForDevice(const std::uint8_t* image, std::uint32_t size) {
  OperationScope scope;
  const int any = CheckFirmwareImageFor(image, size, ImagePlan::Any);
  if (any != BurnSuccess || CheckFirmwareImageFor(image, size, ImagePlan::BankUpdate) == BurnSuccess) return any;
  // Boots only when written whole: that happens unless the device has a FAT
  // header, which makes the burn a bank update. Only a header read for certain
  // refuses here; otherwise the burn's own plan decides.
  FatHeader device;
  return ReadDeviceFatChecked(device) == DeviceFatRead::Present ? BurnFormatError : BurnSuccess;
}

std::uint8_t NextCounter(std::uint8_t c) { return c >= 0xFE ? 1 : static_cast<std::uint8_t>(c + 1); }

BurnPlan PlanBurn(const std::uint8_t* image, std::uint32_t size) {
  OperationScope scope;
  BurnPlan plan;
  plan.imageFormat = ParseImageFat(image, size, plan.imageFat) ? 3 : 1;
  // "No header" means erase the whole chip, so only reads that succeeded and
  // agree may conclude it; anything else stops the burn before it starts.
  const DeviceFatRead deviceRead = ReadDeviceFatChecked(plan.deviceFat);
  if (deviceRead == DeviceFatRead::Unreadable) {
    plan.failed = 1;
    plan.errorCode = BurnReadFailed;
    return plan;
  }
  plan.deviceFormat = deviceRead == DeviceFatRead::Present ? 3 : 1;
  const bool bothFat = plan.deviceFormat == 3 && plan.imageFormat == 3;

  if (bothFat && !(plan.deviceFat == plan.imageFat)) {
    plan.failed = 1;
    plan.errorCode = BurnFatInconsistent;
    return plan;
  }

  const FatHeader& dev = plan.deviceFat;
  int current = 0;
  if (plan.deviceFormat == 3) {
    std::uint8_t c1 = 0;
    std::uint8_t c2 = 0;
    if (!DeviceCurrentBank(dev, current, c1, c2)) {
      plan.failed = 1;
      plan.errorCode = BurnReadFailed;
      return plan;
    }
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
        plan.targetAddress = otherStart != 0 ? otherStart : 0;
        if (otherStart == 0 && otherSize == 0 && !UsedFlashEndChecked(dev, plan.targetAddress)) {
          plan.failed = 1;
          plan.errorCode = BurnReadFailed;
          return plan;
        }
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
  // verified: refuse one whose erased sectors reach into the current bank or
  // into sector 0 (the FAT header and the serial record), or which spills out
  // of the bank it goes to.
  if (bothFat && placed && !plan.failed && plan.length > 0) {
    std::uint64_t eraseStart = plan.targetAddress & ~0xFFFu;
    std::uint64_t eraseEnd = eraseStart + ((static_cast<std::uint64_t>(plan.length - 1) >> 12) + 1) * 0x1000;
    std::uint64_t counterAt = static_cast<std::uint64_t>(plan.targetAddress) + CounterOffset;
    const std::uint64_t currentEnd = static_cast<std::uint64_t>(plan.currentStart) + plan.currentSize;
    const std::uint64_t writeEnd = static_cast<std::uint64_t>(plan.targetAddress) + plan.length;
    if (Overlaps(eraseStart, eraseEnd, plan.currentStart, currentEnd) ||
        Overlaps(plan.targetAddress, writeEnd, plan.currentStart, currentEnd) ||
        Overlaps(eraseStart, eraseEnd, 0, HeaderSectorEnd) ||
        (counterAt >= plan.currentStart && counterAt < static_cast<std::uint64_t>(plan.currentStart) + plan.currentSize) ||
        (otherSize != 0 && plan.length > otherSize)) {
      plan.failed = 1;
      plan.errorCode = BurnNoSpace;
    }
  }
  return plan;
}

}  // namespace vk::devlib
