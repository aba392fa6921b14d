// What a process needs of the bench, whether the bench lives in this process
// (LocalPort) or in the bench daemon (RemoteBench). The signatures are those
// of Bench, so code written against one runs against the other.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench.h"

namespace vk::bench {

class BenchPort {
 public:
  virtual ~BenchPort() = default;

  // ---- clock ----
  virtual std::uint64_t NowUs() const = 0;
  // A manual clock moves on and what fell due runs; a real-time one waits.
  virtual void AdvanceUs(std::uint64_t us) = 0;
  virtual void Pump() = 0;

  // ---- control: devices, flash, registers, faults ----
  virtual DeviceId AddDevice(const DeviceOptions& options) = 0;
  virtual bool RemoveDevice(DeviceId id) = 0;
  virtual std::vector<DeviceId> Devices() const = 0;
  virtual bool Plug(DeviceId id, const PlugOptions& options) = 0;
  virtual bool Unplug(DeviceId id) = 0;
  virtual std::optional<DeviceStatus> Status(DeviceId id) const = 0;
  virtual bool SetSpeed(DeviceId id, Speed speed) = 0;
  virtual bool LoadFlash(DeviceId id, std::uint32_t address, const std::vector<std::uint8_t>& bytes) = 0;
  virtual bool EraseFlashRaw(DeviceId id) = 0;
  virtual std::vector<std::uint8_t> DumpFlash(DeviceId id, std::uint32_t address, std::uint32_t length) const = 0;
  virtual std::optional<std::uint8_t> ReadRegister(DeviceId id, std::uint32_t address) const = 0;
  virtual bool SetFaults(DeviceId id, const FaultPlan& plan) = 0;
  virtual bool ClearFaults(DeviceId id) = 0;
  virtual void SetDriverBusy(bool busy) = 0;
  virtual TransferOutcome DeviceControl(DeviceId id, const SetupPacket& setup, const std::vector<std::uint8_t>& out,
                                        Transport transport) = 0;

  // ---- Windows view ----
  virtual std::vector<DevNode> DevNodes() const = 0;
  virtual std::optional<DevNode> NodeOf(const std::string& instanceId) const = 0;
  virtual std::vector<DevInterface> Interfaces(const std::string& classGuid) const = 0;
  virtual std::uint32_t ApplyDriverPackage(const std::string& hardwareId, const std::string& infPath) = 0;
  virtual bool InstallsPending() const = 0;
  virtual std::uint32_t Reenumerate() = 0;
  // Listeners run on a thread of the port (the bench's or a polling one),
  // never under a lock of the caller's.
  virtual std::uint64_t AddListener(std::function<void(const DeviceChange&)> listener) = 0;
  virtual void RemoveListener(std::uint64_t id) = 0;
  virtual std::vector<DeviceChange> ChangesSince(std::uint64_t sequence) const = 0;

  // ---- Service Control Manager and the vendor command driver ----
  virtual void SetWindows64(bool is64) = 0;
  virtual bool Windows64() const = 0;
  virtual std::uint32_t ScmOpenManager() const = 0;
  virtual OpenResult ScmCreateService(const ServiceConfig& config) = 0;
  virtual OpenResult ScmOpenService(const std::string& name) = 0;
  virtual std::uint32_t ScmCloseHandle(HandleId service) = 0;
  virtual std::uint32_t ScmStartService(HandleId service) = 0;
  virtual std::uint32_t ScmStopService(HandleId service) = 0;
  virtual std::uint32_t ScmDeleteService(HandleId service) = 0;
  virtual std::uint32_t ScmQueryConfig(HandleId service, ServiceConfig& out) const = 0;
  virtual ServiceState Service(const std::string& name) const = 0;
  virtual bool ControlDeviceExists() const = 0;

  // ---- files on device paths, driver control codes, WinUSB ----
  virtual OpenResult OpenPath(const std::string& path, std::uint32_t shareMode) = 0;
  virtual std::uint32_t CloseHandle(HandleId handle) = 0;
  virtual bool IsOpen(HandleId handle) const = 0;
  virtual IoctlResult DriverIoControl(const IoctlRequest& request) = 0;
  virtual OpenResult WinUsbInitialize(HandleId file) = 0;
  virtual std::uint32_t WinUsbFree(HandleId winusb) = 0;
  virtual ControlResult WinUsbControlTransfer(HandleId winusb, const SetupPacket& setup,
                                              const std::vector<std::uint8_t>& out) = 0;
  virtual ControlResult WinUsbGetDescriptor(HandleId winusb, std::uint8_t type, std::uint8_t index,
                                            std::uint16_t language, std::uint32_t bufferLength) = 0;
};

// The process-wide port: the bench daemon named by VARNOK_BENCH when that is
// set (a process that cannot reach it sees an empty bus), otherwise a port on
// the in-process bench. Tests may put their own in place.
BenchPort& DefaultPort();
void SetDefaultPort(BenchPort* port);  // nullptr restores the default
// The in-process bench behind the default port when no daemon is named: a
// real-time clock, paced in the background, made on first use.
Bench& InProcessBench();

}  // namespace vk::bench
