// The simulated bench: devices on a USB bus as Windows sees them, the driver
// packages applied to them, the vendor command driver and its service, and
// open handles on device paths. Every call is thread-safe; values in and out
// are plain (no pointers), so an RPC layer can expose the same API.
//
// Time: every operation runs on the bench clock. Timed events (boot switch,
// fault unplug, arrivals) happen when the clock has passed them and the bench
// is touched (any call, or Pump()). With a real-time clock, StartPacer() pumps
// in the background so notifications arrive without a caller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "bench/clock.h"
#include "bench/device.h"
#include "bench/vendor_record.h"
#include "bench/win_codes.h"

namespace vk::bench {

using DeviceId = std::uint32_t;
using HandleId = std::uint64_t;  // 0 is never a valid handle

// How the ROM-code interface 1 is bound.
enum class RomBinding { Auto, WinUsb, VendorPackage };

struct PlugOptions {
  BootRequest boot = BootRequest::Auto;
  std::optional<std::uint16_t> vid, pid, revision;  // forced Normal boot IDs
  RomBinding binding = RomBinding::Auto;  // Auto: the driver store decides
  std::uint64_t arrivalDelayUs = 0;       // the device shows up this long after the plug
};

// A device node as SetupAPI lists it.
struct DevNode {
  std::string instanceId;                 // e.g. USB\VID_7A3E&PID_0069&MI_01\6&1A2B3C4D&0&0001
  std::vector<std::string> hardwareIds;   // may be empty (a node without hardware IDs)
  std::vector<std::string> compatibleIds;
  std::string description;
  std::string service;                    // bound driver service
  DeviceId device = 0;                    // 0 for the fixed system nodes
};

// A present device interface.
struct DevInterface {
  std::string classGuid;   // brace form, upper case
  std::string path;        // \\?\usb#vid_xxxx&pid_xxxx...#{guid}
  std::string instanceId;  // the node that exposes it
  DeviceId device = 0;
};

// A device-change notification (one per interface that arrives or leaves).
struct DeviceChange {
  std::uint64_t sequence = 0;
  bool arrival = true;
  std::string classGuid;
  std::string path;
  DeviceId device = 0;
};

struct DeviceStatus {
  DeviceId id = 0;
  bool present = false;         // on the bus now
  bool pendingArrival = false;  // a boot switch or delayed plug is under way
  Mode mode = Mode::RomCode;
  std::uint16_t vid = 0, pid = 0, revision = 0;
  std::string bootReason;
  RomBinding binding = RomBinding::WinUsb;  // effective binding of the ROM-code interface
  bool eraseBusy = false;
  std::uint32_t transfers = 0;
  std::vector<std::string> instanceIds;
  std::vector<DevInterface> interfaces;
};

struct ServiceConfig {
  std::string name;
  std::string displayName;
  std::uint32_t serviceType = kServiceKernelDriver;
  std::uint32_t startType = kServiceDemandStart;
  std::uint32_t errorControl = kServiceErrorNormal;
  std::string binaryPath;
};

struct ServiceState {
  bool exists = false;
  bool running = false;
  bool markedForDelete = false;
  ServiceConfig config;
  std::uint32_t openHandles = 0;
};

struct OpenResult {
  std::uint32_t error = winerr::kSuccess;
  HandleId handle = 0;
};

struct IoctlRequest {
  HandleId handle = 0;
  std::uint32_t code = 0;
  std::vector<std::uint8_t> input;
  std::uint32_t outputSize = 0;
  // 0x222148 host-to-device: the bytes at the record's buffer address (the
  // caller's side copies them from its own process).
  std::vector<std::uint8_t> data;
};

struct IoctlResult {
  std::uint32_t error = winerr::kSuccess;
  std::vector<std::uint8_t> output;
  // 0x222148 device-to-host: bytes for the record's buffer address.
  std::vector<std::uint8_t> data;
  std::uint32_t bytesReturned = 0;
};

struct ControlResult {
  std::uint32_t error = winerr::kSuccess;  // Windows error of the call
  std::vector<std::uint8_t> data;          // device-to-host bytes
  std::uint32_t transferred = 0;
};

// Everything a client of the bench can do, as one interface: the in-process
// Bench implements it, and a client of the bench daemon can implement the same
// over its socket (all values plain, handles are numbers).
class BenchApi {
 public:
  virtual ~BenchApi() = default;

  // ---- clock ----
  virtual std::uint64_t NowUs() const = 0;
  // Moves a manual clock forward and runs what fell due; on a real-time clock it sleeps.
  virtual void AdvanceUs(std::uint64_t us) = 0;
  virtual void Pump() = 0;

  // ---- devices and bus ----
  virtual DeviceId AddDevice(const DeviceOptions& options) = 0;
  virtual bool RemoveDevice(DeviceId id) = 0;  // unplugs first
  virtual std::vector<DeviceId> Devices() const = 0;
  virtual bool Plug(DeviceId id, const PlugOptions& options) = 0;
  virtual bool Unplug(DeviceId id) = 0;
  virtual std::optional<DeviceStatus> Status(DeviceId id) const = 0;
  virtual bool SetSpeed(DeviceId id, Speed speed) = 0;
  virtual bool SetTiming(DeviceId id, const Timing& timing) = 0;
  virtual bool SetDeviceOptions(DeviceId id, const DeviceOptions& options) = 0;

  // Flash and registers without the bus (load, dump, inspection).
  virtual bool LoadFlash(DeviceId id, std::uint32_t address, const std::vector<std::uint8_t>& bytes) = 0;
  virtual bool EraseFlashRaw(DeviceId id) = 0;  // all 0xFF at once
  virtual std::vector<std::uint8_t> DumpFlash(DeviceId id, std::uint32_t address, std::uint32_t length) const = 0;
  virtual std::optional<std::uint8_t> ReadRegister(DeviceId id, std::uint32_t address) const = 0;

  // Faults (see FaultPlan) and the driver's busy answer.
  virtual bool SetFaults(DeviceId id, const FaultPlan& plan) = 0;
  virtual bool ClearFaults(DeviceId id) = 0;
  virtual void SetDriverBusy(bool busy) = 0;

  // A control transfer straight to a device (tests; the handles below are the Windows road).
  virtual TransferOutcome DeviceControl(DeviceId id, const SetupPacket& setup, const std::vector<std::uint8_t>& out,
                                        Transport transport) = 0;

  // ---- Windows view ----
  virtual std::vector<DevNode> DevNodes() const = 0;  // every present node, fixed ones first
  virtual std::vector<DevInterface> Interfaces(const std::string& classGuid) const = 0;  // present, of a class
  // Applies a driver package to every present node listing the hardware ID
  // (compared without regard to case) and remembers it for later arrivals.
  // Returns the number of nodes it was applied to.
  virtual std::uint32_t ApplyDriverPackage(const std::string& hardwareId, const std::string& infPath) = 0;
  virtual void ClearDriverStore() = 0;
  virtual bool InstallsPending() const = 0;  // inside the window after an arrival or an install
  virtual void SetPendingInstallWindowUs(std::uint64_t us) = 0;
  virtual std::uint32_t Reenumerate() = 0;  // runs what is due; returns CR_SUCCESS (0)
  virtual std::uint32_t ReenumerateCount() const = 0;
  // Notifications; listeners are called without any bench lock held, on the
  // thread that caused the change (or the pacer's).
  virtual std::uint64_t AddListener(std::function<void(const DeviceChange&)> listener) = 0;
  virtual void RemoveListener(std::uint64_t id) = 0;
  virtual std::vector<DeviceChange> ChangesSince(std::uint64_t sequence) const = 0;  // for polling clients

  // ---- Service Control Manager and the vendor command driver ----
  virtual void SetScmAccessDenied(bool denied) = 0;
  // A 32-bit driver file (QXVC.sys) does not load on 64-bit Windows, QXVC64.sys not on 32-bit.
  virtual void SetWindows64(bool is64) = 0;
  virtual bool Windows64() const = 0;
  virtual std::uint32_t ScmOpenManager() const = 0;  // 0 or ERROR_ACCESS_DENIED
  virtual OpenResult ScmCreateService(const ServiceConfig& config) = 0;
  virtual OpenResult ScmOpenService(const std::string& name) = 0;
  virtual std::uint32_t ScmCloseHandle(HandleId service) = 0;
  virtual std::uint32_t ScmStartService(HandleId service) = 0;
  virtual std::uint32_t ScmStopService(HandleId service) = 0;
  virtual std::uint32_t ScmDeleteService(HandleId service) = 0;
  virtual std::uint32_t ScmQueryConfig(HandleId service, ServiceConfig& out) const = 0;
  virtual ServiceState Service(const std::string& name) const = 0;
  virtual bool ControlDeviceExists() const = 0;  // the vendor driver is running

  // ---- files on device paths ----
  // CreateFile on the control device (\\.\QX_VENDER_CMD) or on a present interface path.
  virtual OpenResult OpenPath(const std::string& path, std::uint32_t shareMode) = 0;
  virtual std::uint32_t CloseHandle(HandleId handle) = 0;
  virtual bool IsOpen(HandleId handle) const = 0;
  virtual IoctlResult DriverIoControl(const IoctlRequest& request) = 0;
  // WinUSB on an interface handle.
  virtual OpenResult WinUsbInitialize(HandleId file) = 0;
  virtual std::uint32_t WinUsbFree(HandleId winusb) = 0;
  virtual ControlResult WinUsbControlTransfer(HandleId winusb, const SetupPacket& setup,
                                              const std::vector<std::uint8_t>& out) = 0;
  virtual ControlResult WinUsbGetDescriptor(HandleId winusb, std::uint8_t type, std::uint8_t index,
                                            std::uint16_t language, std::uint32_t bufferLength) = 0;
};

// True for the vendor driver's control device path, without regard to case.
bool IsControlDevicePath(const std::string& path);

// The bench in this process.
class Bench final : public BenchApi {
 public:
  // Uses a ManualClock when no clock is given.
  explicit Bench(std::shared_ptr<Clock> clock = nullptr);
  ~Bench() override;
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  std::shared_ptr<Clock> GetClock() const { return clock_; }
  void StartPacer(std::uint32_t periodMs = 5);  // real-time clock: pump in the background
  void StopPacer();
  // Decides whether a driver file exists; default: the file system (a Wine
  // drive path "Z:\..." is read as "/...").
  void SetFileExistsHook(std::function<bool(const std::string&)> hook);
  std::optional<DevNode> NodeOf(const std::string& instanceId) const;

  using BenchApi::AddDevice;
  DeviceId AddDevice() { return AddDevice(DeviceOptions{}); }
  using BenchApi::Plug;
  bool Plug(DeviceId id) { return Plug(id, PlugOptions{}); }

  std::uint64_t NowUs() const override;
  void AdvanceUs(std::uint64_t us) override;
  void Pump() override;
  DeviceId AddDevice(const DeviceOptions& options) override;
  bool RemoveDevice(DeviceId id) override;
  std::vector<DeviceId> Devices() const override;
  bool Plug(DeviceId id, const PlugOptions& options) override;
  bool Unplug(DeviceId id) override;
  std::optional<DeviceStatus> Status(DeviceId id) const override;
  bool SetSpeed(DeviceId id, Speed speed) override;
  bool SetTiming(DeviceId id, const Timing& timing) override;
  bool SetDeviceOptions(DeviceId id, const DeviceOptions& options) override;
  bool LoadFlash(DeviceId id, std::uint32_t address, const std::vector<std::uint8_t>& bytes) override;
  bool EraseFlashRaw(DeviceId id) override;
  std::vector<std::uint8_t> DumpFlash(DeviceId id, std::uint32_t address, std::uint32_t length) const override;
  std::optional<std::uint8_t> ReadRegister(DeviceId id, std::uint32_t address) const override;
  bool SetFaults(DeviceId id, const FaultPlan& plan) override;
  bool ClearFaults(DeviceId id) override;
  void SetDriverBusy(bool busy) override;
  TransferOutcome DeviceControl(DeviceId id, const SetupPacket& setup, const std::vector<std::uint8_t>& out,
                                Transport transport) override;
  std::vector<DevNode> DevNodes() const override;
  std::vector<DevInterface> Interfaces(const std::string& classGuid) const override;
  std::uint32_t ApplyDriverPackage(const std::string& hardwareId, const std::string& infPath) override;
  void ClearDriverStore() override;
  bool InstallsPending() const override;
  void SetPendingInstallWindowUs(std::uint64_t us) override;
  std::uint32_t Reenumerate() override;
  std::uint32_t ReenumerateCount() const override;
  std::uint64_t AddListener(std::function<void(const DeviceChange&)> listener) override;
  void RemoveListener(std::uint64_t id) override;
  std::vector<DeviceChange> ChangesSince(std::uint64_t sequence) const override;
  void SetScmAccessDenied(bool denied) override;
  void SetWindows64(bool is64) override;
  bool Windows64() const override;
  std::uint32_t ScmOpenManager() const override;
  OpenResult ScmCreateService(const ServiceConfig& config) override;
  OpenResult ScmOpenService(const std::string& name) override;
  std::uint32_t ScmCloseHandle(HandleId service) override;
  std::uint32_t ScmStartService(HandleId service) override;
  std::uint32_t ScmStopService(HandleId service) override;
  std::uint32_t ScmDeleteService(HandleId service) override;
  std::uint32_t ScmQueryConfig(HandleId service, ServiceConfig& out) const override;
  ServiceState Service(const std::string& name) const override;
  bool ControlDeviceExists() const override;
  OpenResult OpenPath(const std::string& path, std::uint32_t shareMode) override;
  std::uint32_t CloseHandle(HandleId handle) override;
  bool IsOpen(HandleId handle) const override;
  IoctlResult DriverIoControl(const IoctlRequest& request) override;
  OpenResult WinUsbInitialize(HandleId file) override;
  std::uint32_t WinUsbFree(HandleId winusb) override;
  ControlResult WinUsbControlTransfer(HandleId winusb, const SetupPacket& setup,
                                      const std::vector<std::uint8_t>& out) override;
  ControlResult WinUsbGetDescriptor(HandleId winusb, std::uint8_t type, std::uint8_t index,
                                    std::uint16_t language, std::uint32_t bufferLength) override;

  struct Impl;  // opaque; public only so the implementation's helpers can name it

 private:
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk::bench
