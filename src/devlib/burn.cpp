// Burning and verifying a firmware image, and reading a firmware's identity.
#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

#include "devlib/devlib_internal.h"

namespace vk::devlib {

namespace {

// Reads both values under one lock so that they belong to the same moment. The lock is gone on
// return, so the answer is a check at the start of an operation and not a lasting guarantee.
bool DriverAndMonitor() {
  SharedStateLock lock;
  return DriverHandle != INVALID_HANDLE_VALUE && g_bMonitor.load() != 0;
}

// The last planned burn; while it runs, Moved is taken from MovedTotal.
std::mutex g_progressLock;
BurnProgress g_progress;
std::uint64_t g_progressBase = 0;

// Bytes the counter byte adds: written once, then one verified read (its
// agreeing reads count once).
constexpr std::uint32_t CounterStepBytes = 2;

void BeginBurnProgress(std::uint32_t length, bool counterStep) {
  std::lock_guard lock(g_progressLock);
  const std::uint32_t burn = g_progress.Burn + 1;
  g_progress = BurnProgress{};
  g_progress.Burn = burn;
  g_progress.Length = length;
  g_progress.BankUpdate = counterStep;
  g_progress.Planned = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(2 * std::uint64_t{length} + (counterStep ? CounterStepBytes : 0), UINT32_MAX));
  g_progressBase = MovedTotal.load();
}

std::uint32_t MovedSinceBegin() {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(MovedTotal.load() - g_progressBase, g_progress.Planned));
}

int EndBurnProgress(int result) {
  std::lock_guard lock(g_progressLock);
  // A verified burn has moved all it planned, whatever retries added.
  g_progress.Moved = result == BurnSuccess ? g_progress.Planned : MovedSinceBegin();
  g_progress.Ended = true;
  g_progress.Result = result;
  return result;
}

// Writes, reads back and compares the planned range, then a bank update's counter.
int WriteAndVerify(const BurnPlan& plan, bool bankUpdate, const std::uint8_t* image, std::uint32_t size) {
  const int eraseMode = plan.wholeFlash ? EraseWholeFlash : EraseSectors;
  const std::uint32_t counterAddress = plan.targetAddress + CounterOffset;

  std::vector<std::uint8_t> written(plan.length, 0xFF);
  std::vector<std::uint8_t> readBack(plan.length, 0xFF);
  if (bankUpdate) {
    if (plan.sourceOffset < size) {
      std::uint32_t n = std::min(plan.length, size - plan.sourceOffset);
      std::memcpy(written.data(), image + plan.sourceOffset, n);
    }
    // The new bank's counter stays erased until the bank is verified.
    if (plan.length > CounterOffset) written[CounterOffset] = 0xFF;
  } else {
    std::memcpy(written.data(), image, plan.length);
  }

  if (!rmTransferFlash(1, plan.targetAddress, written.data(), plan.length, eraseMode)) return BurnWriteFailed;
  if (!rmTransferFlash(0, plan.targetAddress, readBack.data(), plan.length, EraseNone)) return BurnReadFailed;
  if (written != readBack) return BurnCompareFailed;

  if (bankUpdate && plan.nextCounter != 0 && plan.nextCounter != 0xFF) {
    // The counter makes the new bank current, so success is reported only when
    // the device is seen to hold it: a counter that did not land leaves the old
    // firmware booting, and one that cannot be read back is not known to be there.
    std::uint8_t counter = plan.nextCounter;
    int wrote = rmTransferFlash(1, counterAddress, &counter, 1, EraseNone);
    std::uint8_t check = 0;
    if (!rmReadFlashVerified(counterAddress, &check, 1)) return BurnReadFailed;
    return check == plan.nextCounter ? BurnSuccess : wrote ? BurnCompareFailed : BurnWriteFailed;
  }
  return BurnSuccess;
}

}  // namespace

int rmBurnFirmware(const std::uint8_t* image, std::uint32_t size) {
  OperationScope scope;
  if (!DriverAndMonitor() || size == 0 || !image) return BurnNotRun;
  // An image the device could not boot is never burned: first whatever the
  // plan, then for the plan made (a bank update writes only the chosen bank).
  if (rmCheckFirmwareImage(image, size) != BurnSuccess) return BurnFormatError;

  BurnPlan plan = PlanBurn(image, size);
  const bool bankUpdate = plan.deviceFormat == 3 && plan.imageFormat == 3;
  if (plan.deviceFormat != 0 &&
      CheckFirmwareImageFor(image, size, bankUpdate ? ImagePlan::BankUpdate : ImagePlan::WholeFlash) != BurnSuccess) {
    return BurnFormatError;
  }
  if (plan.failed) return plan.errorCode;

  if (bankUpdate) {
    // The bank that boots now is never the target: check the plan against a
    // fresh read of the counters before the first erase.
    int current = 0;
    std::uint8_t c1 = 0;
    std::uint8_t c2 = 0;
    if (!DeviceCurrentBank(plan.deviceFat, current, c1, c2)) return BurnReadFailed;
    const int planned = plan.deviceBank1Current ? 1 : plan.deviceBank2Current ? 2 : 0;
    if (current != planned) return BurnReadFailed;
  }
  BeginBurnProgress(plan.length, bankUpdate && plan.nextCounter != 0 && plan.nextCounter != 0xFF);
  return EndBurnProgress(WriteAndVerify(plan, bankUpdate, image, size));
}

int rmGetBurnProgress(BurnProgress* out) {
  std::lock_guard lock(g_progressLock);
  if (g_progress.Burn == 0) return 0;
  if (out) {
    *out = g_progress;
    if (!g_progress.Ended) out->Moved = MovedSinceBegin();
  }
  return 1;
}

// Looks up one entry of the address table, in the image if one is given and otherwise on the
// device. rmGetFirmwareInfo calls it with its own OperationScope still open, so that scope has to
// nest on one thread.
int QueryFatEntry(const std::uint8_t* image, std::uint32_t size, int entry, int kind, std::uint32_t* out) {
  OperationScope scope;
  if (out) *out = 0;
  if (!DriverAndMonitor()) return 0;

  FatHeader h;
  if (image ? !ParseImageFat(image, size, h) : !ReadDeviceFat(h)) return 0;

  auto byteAt = [&](std::uint32_t address) -> std::uint8_t {
    // An address past the image, like a failed device read below, counts as 0, so the caller
    // cannot tell it from a real zero byte.
    if (image) return address < size ? image[address] : 0;
    std::uint8_t b = 0;
    return rmTransferFlash(0, address, &b, 1, EraseNone) ? b : 0;
  };

  std::uint32_t start = 0;
  std::uint32_t value = 0;
  switch (entry) {
    case 1: start = h.Bank1Start; value = h.Bank1Size; break;
    case 2: start = h.Bank2Start; value = h.Bank2Size; break;
    case 3: start = h.Region3Start; value = h.Region3Size; break;
    case 4: start = h.Region4Start; value = h.Region4Size; break;
    case 5: start = h.Region5Start; value = h.Region5Size; break;
    case 6:
      start = h.RecordAddress;
      // For this entry the value is the byte stored at the address, not a size.
      value = byteAt(h.RecordAddress);
      break;
    case 16: {
      // Entry 16 is not stored in the table: it is whichever bank the two counters show to be
      // current, and the lookup fails if neither is.
      int current = NewestBank(byteAt(h.Bank1Start + CounterOffset), byteAt(h.Bank2Start + CounterOffset));
      if (current == 0) return 0;
      start = current == 1 ? h.Bank1Start : h.Bank2Start;
      value = current == 1 ? h.Bank1Size : h.Bank2Size;
      break;
    }
    default:
      return 0;
  }
  // Kind 1 gives the start and kind 2 the value. Another kind gives 0 yet still returns 1, and a
  // null out just asks whether the entry exists.
  if (out) *out = kind == 1 ? start : kind == 2 ? value : 0;
  return 1;
}

int rmGetFirmwareInfo(const std::uint8_t* image, std::uint32_t size, FirmwareInfo* out) {
  OperationScope scope;
  if (!DriverAndMonitor() || !out) return 0;

  std::uint32_t base = 0;
  FatHeader h;
  if (image) {
    if (ParseImageFat(image, size, h)) {
      // With a table, the identity is read from the current bank, so base becomes that bank's
      // start. Without one, base stays 0.
      if (!QueryFatEntry(image, size, 16, 1, &base)) return 0;
    } else if (!(size >= 2 && image[0] == 'Q' && image[1] == 'X')) {
      return 0;
    }
  } else {
    if (ReadDeviceFat(h)) {
      if (!QueryFatEntry(nullptr, 0, 16, 1, &base)) return 0;
    } else {
      std::uint8_t marker[2] = {};
      if (!rmTransferFlash(0, 0, marker, 2, EraseNone) || marker[0] != 'X' || marker[1] != 'Q') return 0;
    }
  }

  std::uint32_t n1 = 0;
  std::uint32_t n2 = 0;
  if (image) {
    // The two big-endian words take bytes 0x0B to 0x0E from base, and all four must lie in the
    // image. The sum is 64-bit so that a large base cannot wrap round. If they do not fit, both
    // lengths stay 0 and the call fails below.
    if (static_cast<std::uint64_t>(base) + 0x0B + 4 <= size) {
      n1 = Be16(image + base + 0x0B);
      n2 = Be16(image + base + 0x0D);
    }
  } else {
    std::uint8_t w1[2] = {};
    std::uint8_t w2[2] = {};
    bool ok1 = rmTransferFlash(0, base + 0x0B, w1, 2, EraseNone) != 0;
    bool ok2 = rmTransferFlash(0, base + 0x0D, w2, 2, EraseNone) != 0;
    // One failed read discards both words, so a half-read pair is not used.
    if (ok1 && ok2) {
      n1 = Be16(w1);
      n2 = Be16(w2);
    }
  }
  if (n1 == 0 || n2 == 0) return 0;

  // The identity block is the last part of the firmware, ending where the two lengths end. With
  // base 0x1000, n1 0x2000 and n2 0x100, it ends just before 0x3100.
  std::uint64_t end = static_cast<std::uint64_t>(base) + n1 + n2;
  // Without this test, the subtraction on the next line would wrap to a huge offset for very short
  // firmware.
  if (end < sizeof out->Bytes) return 0;
  std::uint64_t from = end - sizeof out->Bytes;
  if (image) {
    if (end > size) return 0;
    std::memcpy(out->Bytes, image + from, sizeof out->Bytes);
  } else {
    // Read into a local block first, so a failed transfer leaves the caller's record as it was.
    std::uint8_t block[sizeof out->Bytes] = {};
    if (!rmTransferFlash(0, static_cast<std::uint32_t>(from), block, sizeof block, EraseNone)) return 0;
    std::memcpy(out->Bytes, block, sizeof block);
  }
  return 1;
}

}  // namespace vk::devlib
