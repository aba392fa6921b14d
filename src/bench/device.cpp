/*
 * Plays the device's side of USB control transfers. Boot derives the mode and IDs from flash or
 * from forced values, and the stored result then shapes the descriptors. Control takes a transfer
 * through counting, random draws and early faults, then to Standard or Vendor, and may damage the
 * returned data. Nothing here waits: the caller passes the current time in, and a boot switch or
 * injected unplug is only noted until the caller collects it with TakeBootSwitch or
 * TakeFaultUnplug.
 */
#include "bench/device.h"

#include <algorithm>

#include "bench/vendor_record.h"

namespace vk::bench {

namespace {

constexpr std::uint32_t kRegisterPieceMax = 16;

TransferOutcome Stall(std::uint64_t busUs) {
  TransferOutcome o;
  o.status = TransferStatus::Stall;
  o.busTimeUs = busUs;
  return o;
}

// Builds a USB string descriptor: total length, type 3, then each byte widened to a 16-bit unit
// with a zero high byte. Text is cut at 126 characters because the length must fit one byte: 2 + 2
// * 126 = 254, while 127 characters would need 256.
std::vector<std::uint8_t> StringDescriptor(const std::string& text) {
  std::vector<std::uint8_t> d;
  const std::size_t chars = std::min<std::size_t>(text.size(), 126);
  d.push_back(static_cast<std::uint8_t>(2 + 2 * chars));
  d.push_back(3);
  for (std::size_t i = 0; i < chars; ++i) {
    d.push_back(static_cast<std::uint8_t>(text[i]));
    d.push_back(0);
  }
  return d;
}

}  // namespace

std::uint64_t FaultRng::Next() {
  std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return z ^ (z >> 31);
}

// Keeps the top 53 bits and scales by 2^-53, which a double holds exactly, so the result can be 0
// but never 1. A probability of 1 therefore fires on every draw.
double FaultRng::NextUnit() { return static_cast<double>(Next() >> 11) * (1.0 / 9007199254740992.0); }

Device::Device(DeviceOptions options) : options_(std::move(options)) {}

// Starts from a clean power-up: registers, a pending switch and a running erase do not survive,
// while options, faults and flash contents are not reset here. A forced ROM-code boot returns
// before the flash is examined. The revision override applies in normal mode only; ROM-code mode
// reports the revision from the options.
Identification Device::Boot(BootRequest request, std::optional<std::uint16_t> vid, std::optional<std::uint16_t> pid,
                            std::optional<std::uint16_t> revision) {
  registers_.clear();
  pendingSwitch_ = 0;
  flash_.AbortBusy();
  Identification id;
  id.mode = Mode::RomCode;
  id.vid = kRomCodeVid;
  id.pid = kRomCodePid;
  id.revision = options_.romRevision;
  if (request == BootRequest::RomCode) {
    id.bootReason = "ROM-code mode requested";
    id_ = id;
    return id_;
  }
  const BootChoice choice = ChooseBoot(flash_.Cells(), options_.acceptQxMarker);
  // Forced IDs count only as a pair. With one missing, the request is decided by the flash like
  // Auto. Without a revision override, the version comes from valid firmware, or is 0x0100 when
  // there is none.
  if (request == BootRequest::Normal && vid && pid) {
    id.mode = Mode::Normal;
    id.vid = *vid;
    id.pid = *pid;
    id.revision = revision ? *revision : (choice.valid ? choice.identity.Version() : 0x0100);
    id.bootReason = "normal mode requested with given IDs";
  } else if (choice.valid) {
    id.mode = Mode::Normal;
    id.vid = choice.identity.Vid();
    id.pid = choice.identity.Pid();
    id.revision = revision ? *revision : choice.identity.Version();
    id.bootReason = "booted " + choice.reason;
  } else {
    id.bootReason = "ROM code: " + choice.reason;
  }
  id_ = id;
  return id_;
}

std::vector<std::uint8_t> Device::DeviceDescriptor() const {
  return {18, 1, 0x00, 0x02, 0x00, 0x00, 0x00, 64,
          static_cast<std::uint8_t>(id_.vid), static_cast<std::uint8_t>(id_.vid >> 8),
          static_cast<std::uint8_t>(id_.pid), static_cast<std::uint8_t>(id_.pid >> 8),
          static_cast<std::uint8_t>(id_.revision), static_cast<std::uint8_t>(id_.revision >> 8),
          1, 2, 3, 1};
}

// The per-byte part is in nanoseconds and rounds down to whole microseconds. With the default
// timing, 64 bytes at full speed take 1000 + 44800 / 1000 = 1044 us.
std::uint64_t Device::BusTimeUs(std::uint32_t dataBytes) const {
  if (options_.speed == Speed::High) {
    return timing_.highSpeedTransferUs + (std::uint64_t{dataBytes} * timing_.highSpeedPerByteNs) / 1000;
  }
  return timing_.fullSpeedTransferUs + (std::uint64_t{dataBytes} * timing_.fullSpeedPerByteNs) / 1000;
}

std::uint8_t Device::Register(std::uint32_t address) const {
  for (const auto& [a, v] : registers_) {
    if (a == address) return v;
  }
  return 0;
}

void Device::SetRegister(std::uint32_t address, std::uint8_t value) {
  for (auto& [a, v] : registers_) {
    if (a == address) {
      v = value;
      return;
    }
  }
  registers_.emplace_back(address, value);
}

// Reading clears the request, so one register write leads to at most one switch.
std::uint8_t Device::TakeBootSwitch() {
  const std::uint8_t v = pendingSwitch_;
  pendingSwitch_ = 0;
  return v;
}

// Restarts the generator and the transfer count with the plan, so the same plan and the same
// transfers give the same faults. Old stuck cells are released first; otherwise they would add up
// across plans.
void Device::SetFaults(const FaultPlan& plan, std::uint64_t nowUs) {
  faults_ = plan;
  rng_ = FaultRng(plan.seed);
  faultsSetAtUs_ = nowUs;
  transfers_ = 0;
  faultUnplug_ = false;
  flash_.ClearStuck();
  for (std::uint32_t a : plan.stuckAddresses) flash_.SetStuck(a, true);
}

bool Device::TakeFaultUnplug() {
  const bool v = faultUnplug_;
  faultUnplug_ = false;
  return v;
}

// Scales an erase time; a factor of zero or less counts as 1. A factor of 2.5 turns 45000 us into
// 112500 us. UINT64_MAX stands for an erase without end.
std::uint64_t Device::EraseUs(std::uint64_t base) const {
  if (faults_.eraseNeverEnds) return UINT64_MAX;
  const double f = faults_.eraseTimeFactor > 0 ? faults_.eraseTimeFactor : 1.0;
  return static_cast<std::uint64_t>(static_cast<double>(base) * f);
}

// Faults checked before the dispatch return without reaching Standard or Vendor, so a write that
// fails or times out changes neither registers nor flash. The count goes up first, making the
// first transfer number 1. If unplug and failure name the same transfer, the unplug wins.
TransferOutcome Device::Control(const SetupPacket& setup, const std::vector<std::uint8_t>& out, Transport transport,
                                std::uint64_t nowUs) {
  ++transfers_;
  // A fixed number of draws per transfer keeps each fault's stream independent
  // of the other probabilities.
  const double uTimeout = rng_.NextUnit();
  const double uFail = rng_.NextUnit();
  const double uShort = rng_.NextUnit();
  const double uFlip = rng_.NextUnit();
  const std::uint64_t uPick = rng_.Next();

  const bool in = (setup.bmRequestType & 0x80) != 0;
  const std::uint64_t busUs = BusTimeUs(setup.wLength);
  if (faults_.unplugAtTransfer != 0 && transfers_ == faults_.unplugAtTransfer) {
    faultUnplug_ = true;
    TransferOutcome o;
    o.status = TransferStatus::Gone;
    o.busTimeUs = busUs;
    return o;
  }
  if (faults_.failAtTransfer != 0 && transfers_ == faults_.failAtTransfer) {
    TransferOutcome o;
    o.status = TransferStatus::Failed;
    o.busTimeUs = busUs;
    return o;
  }
  if (faults_.timeoutProbability > 0 && uTimeout < faults_.timeoutProbability) {
    TransferOutcome o;
    o.status = TransferStatus::Timeout;
    o.busTimeUs = busUs + 5'000'000;  // the host gives up after 5 s
    return o;
  }
  if (faults_.failProbability > 0 && uFail < faults_.failProbability) {
    TransferOutcome o;
    o.status = TransferStatus::Failed;
    o.busTimeUs = busUs;
    return o;
  }

  TransferOutcome o;
  const std::uint8_t type = setup.bmRequestType & 0x60;
  if (type == 0x00) {
    o = Standard(setup);
  } else if (type == 0x40) {
    o = Vendor(setup, out, transport, nowUs);
  } else {
    o = Stall(0);
  }
  // Replaces the zero that Stall(0) put in: a refused request costs the same bus time as an
  // accepted one, based on the requested length rather than the bytes returned.
  o.busTimeUs = busUs;
  if (o.status != TransferStatus::Ok || !in || o.data.empty()) return o;

  if (faults_.shortReadProbability > 0 && uShort < faults_.shortReadProbability) {
    // The remainder is below the current size, so the read always loses at least one byte and may
    // end up empty.
    o.data.resize(static_cast<std::size_t>(uPick % o.data.size()));
    o.transferred = static_cast<std::uint32_t>(o.data.size());
  }
  const bool flashRead = type == 0x40 && setup.bRequest == kRequestFlashRead;
  if (flashRead && !o.data.empty() && faults_.bitFlipProbability > 0 && uFlip < faults_.bitFlipProbability) {
    // Picks one bit across the whole reply. For 64 bytes the range is 0 to 511; bit 77 is byte 9,
    // mask 0x20. The flip changes the reply only, so reading again can give the right data.
    const std::uint64_t bit = (uPick >> 8) % (o.data.size() * 8);
    o.data[static_cast<std::size_t>(bit / 8)] ^= static_cast<std::uint8_t>(1u << (bit % 8));
  }
  return o;
}

TransferOutcome Device::Standard(const SetupPacket& setup) {
  if (setup.bmRequestType != kRequestTypeStandardIn || setup.bRequest != kGetDescriptor) return Stall(0);
  const std::uint8_t dtype = static_cast<std::uint8_t>(setup.wValue >> 8);
  const std::uint8_t index = static_cast<std::uint8_t>(setup.wValue);
  std::vector<std::uint8_t> d;
  if (dtype == 1 && index == 0) {
    d = DeviceDescriptor();
  } else if (dtype == 2 && index == 0) {
    const std::uint8_t ifaces = 2;
    // The total length 27 covers this 9-byte header and two 9-byte interface descriptors. The
    // second interface is vendor-specific (0xFF) in ROM-code mode and audio (0x01) otherwise.
    d = {9, 2, 27, 0, ifaces, 1, 0, 0x80, 50,
         9, 4, 0, 0, 0, 0x01, 0x01, 0x00, 0,                                   // audio control
         9, 4, 1, 0, 0, static_cast<std::uint8_t>(id_.mode == Mode::RomCode ? 0xFF : 0x01), 0x02, 0x00, 0};
  } else if (dtype == 3) {
    if (index == 0) {
      d = {4, 3, 0x09, 0x04};
    } else if (index == 1) {
      d = StringDescriptor("Varnok");
    } else if (index == 2) {
      d = StringDescriptor(id_.mode == Mode::RomCode ? "ROM Code Device" : "USB Audio Device");
    } else if (index == 3) {
      d = StringDescriptor("0001");
    } else if (index == kRomCodeStringIndex && id_.mode == Mode::RomCode) {
      d = StringDescriptor(options_.romString);
    } else {
      return Stall(0);
    }
  } else {
    return Stall(0);
  }
  // A host may ask for just the start of a descriptor; the length fields inside still tell the
  // full size.
  if (d.size() > setup.wLength) d.resize(setup.wLength);
  TransferOutcome o;
  o.transferred = static_cast<std::uint32_t>(d.size());
  o.data = std::move(d);
  return o;
}

// Odd requests carry data to the device and even ones from it, and the request type must agree.
// All checks come before any change, so a stalled request leaves the device as it was.
TransferOutcome Device::Vendor(const SetupPacket& setup, const std::vector<std::uint8_t>& out, Transport transport,
                               std::uint64_t nowUs) {
  const std::uint8_t r = setup.bRequest;
  if (r < kFirstVendorRequest || r > kLastVendorRequest) return Stall(0);
  const bool hostToDevice = (r % 2) == 1;
  if (setup.bmRequestType != (hostToDevice ? kRequestTypeVendorOut : kRequestTypeVendorIn)) return Stall(0);
  // The write loops below index the data up to wLength and rely on this check.
  if (hostToDevice && out.size() != setup.wLength) return Stall(0);
  const std::uint32_t len = setup.wLength;
  // Bits 0-15 come from wValue and bits 16-23 from the high byte of wIndex; its low byte is the
  // selector. Address 0x012345 travels as wValue 0x2345 and wIndex 0x0100.
  const std::uint32_t address = setup.wValue | (std::uint32_t{static_cast<std::uint8_t>(setup.wIndex >> 8)} << 16);
  const std::uint8_t selector = static_cast<std::uint8_t>(setup.wIndex);
  TransferOutcome o;

  switch (r) {
    case kRequestRegisterWrite:
    case kRequestRegisterRead: {
      if (len < 1 || len > kRegisterPieceMax || selector != 0) return Stall(0);
      if (r == kRequestRegisterWrite) {
        for (std::uint32_t i = 0; i < len; ++i) {
          SetRegister(address + i, out[i]);
          // The switch is only noted, so this transfer still completes normally. The register
          // keeps the written value even when the fault suppresses the switch.
          if (address + i == kBootModeRegister && (out[i] == kBootToRomCode || out[i] == kBootToFirmware) &&
              !faults_.bootSwitchIgnored) {
            pendingSwitch_ = out[i];
          }
        }
      } else {
        for (std::uint32_t i = 0; i < len; ++i) o.data.push_back(Register(address + i));
      }
      o.transferred = len;
      return o;
    }
    case kRequestFlashWrite:
    case kRequestFlashRead: {
      const std::uint32_t limit = transport == Transport::Driver ? 64 : 16;
      if (len < 1 || len > limit || selector != 0 || address + len > flash_.Size()) return Stall(0);
      if (r == kRequestFlashWrite) {
        std::uint32_t n = len;
        if (faults_.writesIgnored) n = 0;
        if (faults_.partialWriteBytes != 0) n = std::min(n, faults_.partialWriteBytes);
        if (n != 0) flash_.Program(address, std::span<const std::uint8_t>(out.data(), n), nowUs);
      } else {
        o.data = flash_.Read(address, len, nowUs);
      }
      // Reports the full length even if a fault programmed fewer bytes, so the host can notice the
      // loss only by reading back.
      o.transferred = len;
      return o;
    }
    case kRequestErase: {
      if (len != 0) return Stall(0);
      if (selector == kEraseSector) {
        if (address >= flash_.Size()) return Stall(0);
        flash_.EraseSector(address, nowUs, EraseUs(timing_.sectorEraseUs));
      } else if (selector == kEraseChip && setup.wIndex == kEraseChip && setup.wValue == 0) {
        flash_.EraseChip(nowUs, EraseUs(timing_.chipEraseUs));
      } else {
        return Stall(0);
      }
      return o;
    }
    case kRequestEraseStatus: {
      if (len < 1 || setup.wValue != 0 || setup.wIndex != 0) return Stall(0);
      o.data = {static_cast<std::uint8_t>(flash_.Busy(nowUs) ? 1 : 0)};
      o.transferred = 1;
      return o;
    }
  }
  return Stall(0);
}

}  // namespace vk::bench
