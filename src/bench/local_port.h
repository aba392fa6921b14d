// BenchPort over a bench in this process.
#pragma once

#include "bench/bench_port.h"

namespace vk::bench {

class LocalPort final : public BenchPort {
 public:
  explicit LocalPort(Bench& bench) : b_(bench) {}
  Bench& Target() const { return b_; }

  std::uint64_t NowUs() const override { return b_.NowUs(); }
  void AdvanceUs(std::uint64_t us) override { b_.AdvanceUs(us); }
  void Pump() override { b_.Pump(); }

  DeviceId AddDevice(const DeviceOptions& o) override { return b_.AddDevice(o); }
  bool RemoveDevice(DeviceId id) override { return b_.RemoveDevice(id); }
  std::vector<DeviceId> Devices() const override { return b_.Devices(); }
  bool Plug(DeviceId id, const PlugOptions& o) override { return b_.Plug(id, o); }
  bool Unplug(DeviceId id) override { return b_.Unplug(id); }
  std::optional<DeviceStatus> Status(DeviceId id) const override { return b_.Status(id); }
  bool SetSpeed(DeviceId id, Speed s) override { return b_.SetSpeed(id, s); }
  bool LoadFlash(DeviceId id, std::uint32_t a, const std::vector<std::uint8_t>& bytes) override {
    return b_.LoadFlash(id, a, bytes);
  }
  bool EraseFlashRaw(DeviceId id) override { return b_.EraseFlashRaw(id); }
  std::vector<std::uint8_t> DumpFlash(DeviceId id, std::uint32_t a, std::uint32_t n) const override {
    return b_.DumpFlash(id, a, n);
  }
  std::optional<std::uint8_t> ReadRegister(DeviceId id, std::uint32_t a) const override {
    return b_.ReadRegister(id, a);
  }
  bool SetFaults(DeviceId id, const FaultPlan& p) override { return b_.SetFaults(id, p); }
  bool ClearFaults(DeviceId id) override { return b_.ClearFaults(id); }
  void SetDriverBusy(bool busy) override { b_.SetDriverBusy(busy); }
  TransferOutcome DeviceControl(DeviceId id, const SetupPacket& s, const std::vector<std::uint8_t>& out,
                                Transport t) override {
    return b_.DeviceControl(id, s, out, t);
  }

  std::vector<DevNode> DevNodes() const override { return b_.DevNodes(); }
  std::optional<DevNode> NodeOf(const std::string& instanceId) const override { return b_.NodeOf(instanceId); }
  std::vector<DevInterface> Interfaces(const std::string& g) const override { return b_.Interfaces(g); }
  std::uint32_t ApplyDriverPackage(const std::string& h, const std::string& inf) override {
    return b_.ApplyDriverPackage(h, inf);
  }
  bool InstallsPending() const override { return b_.InstallsPending(); }
  std::uint32_t Reenumerate() override { return b_.Reenumerate(); }
  std::uint64_t AddListener(std::function<void(const DeviceChange&)> l) override {
    return b_.AddListener(std::move(l));
  }
  void RemoveListener(std::uint64_t id) override { b_.RemoveListener(id); }
  std::vector<DeviceChange> ChangesSince(std::uint64_t s) const override { return b_.ChangesSince(s); }

  void SetWindows64(bool is64) override { b_.SetWindows64(is64); }
  bool Windows64() const override { return b_.Windows64(); }
  std::uint32_t ScmOpenManager() const override { return b_.ScmOpenManager(); }
  OpenResult ScmCreateService(const ServiceConfig& c) override { return b_.ScmCreateService(c); }
  OpenResult ScmOpenService(const std::string& n) override { return b_.ScmOpenService(n); }
  std::uint32_t ScmCloseHandle(HandleId h) override { return b_.ScmCloseHandle(h); }
  std::uint32_t ScmStartService(HandleId h) override { return b_.ScmStartService(h); }
  std::uint32_t ScmStopService(HandleId h) override { return b_.ScmStopService(h); }
  std::uint32_t ScmDeleteService(HandleId h) override { return b_.ScmDeleteService(h); }
  std::uint32_t ScmQueryConfig(HandleId h, ServiceConfig& out) const override { return b_.ScmQueryConfig(h, out); }
  ServiceState Service(const std::string& n) const override { return b_.Service(n); }
  bool ControlDeviceExists() const override { return b_.ControlDeviceExists(); }

  OpenResult OpenPath(const std::string& p, std::uint32_t share) override { return b_.OpenPath(p, share); }
  std::uint32_t CloseHandle(HandleId h) override { return b_.CloseHandle(h); }
  bool IsOpen(HandleId h) const override { return b_.IsOpen(h); }
  IoctlResult DriverIoControl(const IoctlRequest& r) override { return b_.DriverIoControl(r); }
  OpenResult WinUsbInitialize(HandleId f) override { return b_.WinUsbInitialize(f); }
  std::uint32_t WinUsbFree(HandleId w) override { return b_.WinUsbFree(w); }
  ControlResult WinUsbControlTransfer(HandleId w, const SetupPacket& s, const std::vector<std::uint8_t>& out) override {
    return b_.WinUsbControlTransfer(w, s, out);
  }
  ControlResult WinUsbGetDescriptor(HandleId w, std::uint8_t type, std::uint8_t index, std::uint16_t language,
                                    std::uint32_t len) override {
    return b_.WinUsbGetDescriptor(w, type, index, language, len);
  }

 private:
  Bench& b_;
};

}  // namespace vk::bench
