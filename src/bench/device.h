// One simulated USB audio device: its modes, descriptors, registers, flash,
// vendor requests 1-6 and faults. The bus and Windows view live in Bench.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/firmware.h"
#include "bench/nor_flash.h"
#include "wire/vendor_record.h"

namespace vk::bench {

inline constexpr std::uint16_t kRomCodeVid = 0x7A3E;
inline constexpr std::uint16_t kRomCodePid = 0x0069;
using wire::kBootModeRegister;
using wire::kBootToFirmware;
using wire::kBootToRomCode;
inline constexpr std::uint8_t kRomCodeStringIndex = 50;
// The one standard request the device answers: GET_DESCRIPTOR, device to host.
inline constexpr std::uint8_t kRequestTypeStandardIn = 0x80;
inline constexpr std::uint8_t kGetDescriptor = 6;

enum class Mode { Normal, RomCode };
enum class Speed { Full, High };
// The way a request reaches the device; the flash piece limit differs.
enum class Transport { Driver, WinUsb };

struct SetupPacket {
  std::uint8_t bmRequestType = 0;
  std::uint8_t bRequest = 0;
  std::uint16_t wValue = 0;
  std::uint16_t wIndex = 0;
  std::uint16_t wLength = 0;
};

enum class TransferStatus {
  Ok,
  Stall,     // the device refused the request (wrong type, size, address, unknown request)
  Gone,      // the device is not on the bus (unplugged, rebooting)
  Failed,    // a bus error (injected)
  Timeout,   // no answer (injected)
};

struct TransferOutcome {
  TransferStatus status = TransferStatus::Ok;
  std::vector<std::uint8_t> data;  // device-to-host data actually returned
  std::uint32_t transferred = 0;   // bytes moved in the data stage
  std::uint64_t busTimeUs = 0;     // time the transfer took on the bus
};

// Timing figures (microseconds). Full speed: a control transfer is scheduled
// in 1 ms frames, and a synchronous one completes at best within one frame
// (setup, data packets of 64 bytes, status); the data bytes themselves add
// 12 Mbit/s line time with protocol overhead (about 0.7 us per byte). High
// speed: 125 us micro-frames, 480 Mbit/s. Erase times are those of a typical
// 4 Mbit SPI NOR chip.
// Line time: what a transfer occupies of its frame, shared by every device
// on the same host controller: its data bytes and, beyond them, the setup
// and status stages, handshakes and gaps (the line figure). At full speed a
// 64-byte transfer takes 32 + 44.8 us, so a 1 ms frame carries 13 of them.
struct Timing {
  std::uint64_t fullSpeedTransferUs = 1000;
  std::uint64_t fullSpeedPerByteNs = 700;
  std::uint64_t fullSpeedLineUs = 32;
  std::uint64_t highSpeedTransferUs = 125;
  std::uint64_t highSpeedPerByteNs = 20;
  std::uint64_t highSpeedLineUs = 2;
  std::uint64_t sectorEraseUs = 45'000;
  std::uint64_t chipEraseUs = 2'500'000;
  std::uint64_t bootSwitchLeaveUs = 30'000;      // from the register write to leaving the bus
  std::uint64_t bootSwitchArriveUs = 1'200'000;  // from leaving to arriving again
};

// Faults on demand. Counters count control transfers that reach this device
// (vendor and standard requests alike) from the moment the plan is set.
struct FaultPlan {
  std::uint64_t seed = 1;
  std::uint32_t unplugAtTransfer = 0;   // N > 0: the Nth transfer finds the device gone (it leaves the bus)
  std::uint64_t unplugAfterUs = 0;      // > 0: the device leaves the bus this long after the plan is set
  std::uint32_t failAtTransfer = 0;     // N > 0: the Nth transfer fails with a bus error
  double failProbability = 0;           // each transfer fails with this probability
  double timeoutProbability = 0;        // each transfer goes unanswered with this probability
  double shortReadProbability = 0;      // a read returns fewer bytes than asked
  double bitFlipProbability = 0;        // a flash read returns one flipped bit
  bool writesIgnored = false;           // flash programming reports success but programs nothing
  std::uint32_t partialWriteBytes = 0;  // > 0: each program request programs only its first K bytes
  std::vector<std::uint32_t> stuckAddresses;  // flash cells that won't program
  double eraseTimeFactor = 1.0;         // slow erase
  bool eraseNeverEnds = false;          // the erase status stays busy
  bool noReturnFromBootSwitch = false;  // after 0x1C5 = 7 the device leaves and never comes back
  bool bootSwitchIgnored = false;       // 0x1C5 = 7 is acknowledged, but the device stays where it is
};

// Small deterministic generator (splitmix64) so faults repeat from a seed.
class FaultRng {
 public:
  explicit FaultRng(std::uint64_t seed = 1) : state_(seed) {}
  std::uint64_t Next();
  double NextUnit();  // [0, 1)
  bool Chance(double p) { return p > 0 && NextUnit() < p; }

 private:
  std::uint64_t state_;
};

// How a device comes onto the bus.
enum class BootRequest { Auto, Normal, RomCode };

struct DeviceOptions {
  Speed speed = Speed::Full;
  std::uint16_t romRevision = 0x0100;   // REV_ of the ROM-code device
  bool acceptQxMarker = false;          // also boot a plain firmware whose flash starts "QX"
  std::string romString = "QX ROM CODE";  // string descriptor 50 in ROM-code mode
};

// What the device presents while on the bus.
struct Identification {
  Mode mode = Mode::RomCode;
  std::uint16_t vid = kRomCodeVid;
  std::uint16_t pid = kRomCodePid;
  std::uint16_t revision = 0x0100;
  std::string bootReason;
};

class Device {
 public:
  explicit Device(DeviceOptions options = {});

  const DeviceOptions& Options() const { return options_; }
  void SetOptions(const DeviceOptions& o) { options_ = o; }
  NorFlash& Flash() { return flash_; }
  const NorFlash& Flash() const { return flash_; }
  const Timing& TimingFigures() const { return timing_; }
  void SetTiming(const Timing& t) { timing_ = t; }

  // Boot: decide mode and IDs from the flash (Auto) or as forced. A forced
  // Normal boot without valid firmware uses the override IDs (or fails back
  // to ROM-code mode when none are given).
  Identification Boot(BootRequest request, std::optional<std::uint16_t> vid = std::nullopt,
                      std::optional<std::uint16_t> pid = std::nullopt,
                      std::optional<std::uint16_t> revision = std::nullopt);
  const Identification& Id() const { return id_; }

  // The 18-byte device descriptor of the current identification.
  std::vector<std::uint8_t> DeviceDescriptor() const;

  // One control transfer while on the bus. `out` is the host-to-device data
  // (its size must equal wLength for an OUT request).
  TransferOutcome Control(const SetupPacket& setup, const std::vector<std::uint8_t>& out, Transport transport,
                          std::uint64_t nowUs);
  // Bus time of a transfer with this many data bytes at the device's speed.
  std::uint64_t BusTimeUs(std::uint32_t dataBytes) const;

  // Registers (24-bit addresses; unknown ones read 0).
  std::uint8_t Register(std::uint32_t address) const;
  void SetRegister(std::uint32_t address, std::uint8_t value);

  // A boot switch requested through register 0x1C5 and not yet taken by the
  // bus: 0 = none, else the value written (7 or 1).
  std::uint8_t TakeBootSwitch();

  // Faults.
  void SetFaults(const FaultPlan& plan, std::uint64_t nowUs);
  const FaultPlan& Faults() const { return faults_; }
  std::uint64_t FaultsSetAtUs() const { return faultsSetAtUs_; }
  std::uint32_t TransferCount() const { return transfers_; }
  void ResetTransferCount() { transfers_ = 0; }

  // Injected unplug requested by the fault plan during the last Control call.
  bool TakeFaultUnplug();
  void PowerLoss() { flash_.AbortBusy(); pendingSwitch_ = 0; }

 private:
  TransferOutcome Vendor(const SetupPacket& setup, const std::vector<std::uint8_t>& out, Transport transport,
                         std::uint64_t nowUs);
  TransferOutcome Standard(const SetupPacket& setup);
  std::uint64_t EraseUs(std::uint64_t base) const;

  DeviceOptions options_;
  Timing timing_;
  NorFlash flash_;
  Identification id_;
  std::vector<std::pair<std::uint32_t, std::uint8_t>> registers_;
  std::uint8_t pendingSwitch_ = 0;
  FaultPlan faults_;
  FaultRng rng_;
  std::uint64_t faultsSetAtUs_ = 0;
  std::uint32_t transfers_ = 0;
  bool faultUnplug_ = false;
};

}  // namespace vk::bench
