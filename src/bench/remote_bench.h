// BenchPort over a connection to the bench daemon (varnok-bench serve).
//
// One connection per client, calls serialised on it, so any thread may call.
// A lost connection is tried again on the next call; while the daemon cannot
// be reached, calls answer as Windows would with no such device (empty lists,
// ERROR_FILE_NOT_FOUND on open, ERROR_DEVICE_NOT_CONNECTED on I/O) and
// Failed() tells the caller so. A daemon that stops answering counts as lost:
// every request has a time-out, after which the connection is dropped.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "bench/bench_port.h"
#include "bench/protocol.h"
#include "bench/remote_socket.h"

namespace vk::bench {

class RemoteBench final : public BenchPort {
 public:
  struct Timeouts {
    int greetingMs = 5000;
    // Longer than the longest transfer the bench models (a timed-out one
    // holds its caller 5 s) with others queued on the bus before it.
    int requestMs = 30000;
  };

  explicit RemoteBench(net::Endpoint endpoint, std::uint32_t pollPeriodMs = 20)
      : RemoteBench(std::move(endpoint), pollPeriodMs, Timeouts{}) {}
  RemoteBench(net::Endpoint endpoint, std::uint32_t pollPeriodMs, Timeouts timeouts);
  ~RemoteBench() override;
  RemoteBench(const RemoteBench&) = delete;
  RemoteBench& operator=(const RemoteBench&) = delete;

  const net::Endpoint& Address() const { return endpoint_; }
  // Connects (if not connected) and greets the daemon; false with Error() set.
  bool Connect();
  // True when the most recent call got no answer (or was refused).
  bool Failed() const { return failed_.load(); }
  // True when that call reached the daemon and it refused the request.
  bool Refused() const { return refused_.load(); }
  std::string Error() const;

  // Daemon controls beyond the port.
  bool Shutdown();
  std::uint64_t LastSequence() const;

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
  std::optional<DevNode> NodeOf(const std::string& instanceId) const override;
  std::vector<DevInterface> Interfaces(const std::string& classGuid) const override;
  std::uint32_t ApplyDriverPackage(const std::string& hardwareId, const std::string& infPath) override;
  bool InstallsPending() const override;
  std::uint32_t Reenumerate() override;
  std::uint64_t AddListener(std::function<void(const DeviceChange&)> listener) override;
  void RemoveListener(std::uint64_t id) override;
  std::vector<DeviceChange> ChangesSince(std::uint64_t sequence) const override;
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

 private:
  // One request and its answer; false (with Error() set) when there was none
  // or the answer did not parse.
  bool Call(wire::Op op, const std::function<void(wire::Writer&)>& args,
            const std::function<void(wire::Reader&)>& results, int extraMs = 0) const;
  bool ConnectLocked() const;
  void PollLoop();

  net::Endpoint endpoint_;
  std::uint32_t pollPeriodMs_;
  Timeouts timeouts_;
  mutable std::mutex mu_;  // the connection
  mutable net::Socket sock_;
  mutable std::string error_;
  mutable std::atomic<bool> failed_{false};
  mutable std::atomic<bool> refused_{false};

  // Listeners, fed by a polling thread started with the first one.
  std::mutex lmu_;
  std::map<std::uint64_t, std::function<void(const DeviceChange&)>> listeners_;
  std::uint64_t nextListener_ = 1;
  std::uint64_t seenSequence_ = 0;
  std::thread poller_;
  std::condition_variable pollCv_;
  bool pollStop_ = false;
  std::mutex deliverMu_;  // held while listeners run
};

}  // namespace vk::bench
