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

// Where a device sits on the bench's USB tree, as a port path: the bus (one
// host controller each, 1 to kBusCount), then the port numbers from its root
// hub down through external hubs, "1-2.3" (root port 2 of bus 1, port 3 of
// the hub plugged there). Hubs appear where a path goes through them.
inline constexpr unsigned kBusCount = 4;
inline constexpr unsigned kPortsPerHub = 15;  // a tier's port number fits 4 bits of the route
inline constexpr unsigned kMaxPortDepth = 6;  // the root port and five tiers of hubs
// Empty when `port` is a well-formed port path, else what is wrong with it.
std::string PortPathProblem(const std::string& port);

// A device's place as Windows reports it for its device node.
struct DeviceLocation {
  std::string port;                 // "1-2.3"; empty: never plugged
  std::string locationPath;         // SPDRP_LOCATION_PATHS, "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(2)#USB(3)"
  std::string locationInformation;  // SPDRP_LOCATION_INFORMATION, "Port_#0003.Hub_#0005"
};
// The same for the node of the device's interface `number` (its &MI_xx child).
DeviceLocation InterfaceLocation(const DeviceLocation& device, unsigned number);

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

// True for the vendor driver's control device path, without regard to case.
bool IsControlDevicePath(const std::string& path);

// The bench in this process. Every call is thread-safe. Processes that share
// the bench daemon reach the same API through BenchPort (bench_port.h).
class Bench final {
 public:
  // Uses a ManualClock when no clock is given.
  explicit Bench(std::shared_ptr<Clock> clock = nullptr);
  ~Bench();
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  std::shared_ptr<Clock> GetClock() const { return clock_; }
  void StartPacer(std::uint32_t periodMs = 5);  // real-time clock: pump in the background
  void StopPacer();
  // Decides whether a driver file exists; default: the file system (a Wine
  // drive path "Z:\..." is read as "/...").
  void SetFileExistsHook(std::function<bool(const std::string&)> hook);
  std::optional<DevNode> NodeOf(const std::string& instanceId) const;

  DeviceId AddDevice() { return AddDevice(DeviceOptions{}); }
  bool Plug(DeviceId id) { return Plug(id, PlugOptions{}); }
  // Plug without a port: the port the device was last on when that is free,
  // else the first free root port of bus 1.
  bool Plug(DeviceId id, const PlugOptions& options) { return PlugAt(id, options, ""); }

  std::uint64_t NowUs() const;
  void AdvanceUs(std::uint64_t us);
  void Pump();
  DeviceId AddDevice(const DeviceOptions& options);
  bool RemoveDevice(DeviceId id);
  std::vector<DeviceId> Devices() const;
  // Plugs into `port` (a port path; empty: as Plug). Refused when the port
  // path is bad, or the port holds another device or a hub that has one.
  // The device stays on that port across its boot switches.
  bool PlugAt(DeviceId id, const PlugOptions& options, const std::string& port);
  bool Unplug(DeviceId id);
  // The device's port and its location strings (the port it was last on
  // while off the bus).
  DeviceLocation Location(DeviceId id) const;
  std::optional<DeviceStatus> Status(DeviceId id) const;
  bool SetSpeed(DeviceId id, Speed speed);
  bool SetTiming(DeviceId id, const Timing& timing);
  bool LoadFlash(DeviceId id, std::uint32_t address, const std::vector<std::uint8_t>& bytes);
  bool EraseFlashRaw(DeviceId id);
  std::vector<std::uint8_t> DumpFlash(DeviceId id, std::uint32_t address, std::uint32_t length) const;
  std::optional<std::uint8_t> ReadRegister(DeviceId id, std::uint32_t address) const;
  bool SetFaults(DeviceId id, const FaultPlan& plan);
  bool ClearFaults(DeviceId id);
  void SetDriverBusy(bool busy);
  TransferOutcome DeviceControl(DeviceId id, const SetupPacket& setup, const std::vector<std::uint8_t>& out,
                                Transport transport);
  std::vector<DevNode> DevNodes() const;
  std::vector<DevInterface> Interfaces(const std::string& classGuid) const;
  std::uint32_t ApplyDriverPackage(const std::string& hardwareId, const std::string& infPath);
  // The same for the one device on `port` (exactly that port path) only; the
  // devices on other ports keep their driver. 0 when no present device there
  // lists the hardware ID: then nothing changes, not even the driver store.
  std::uint32_t ApplyDriverPackageAt(const std::string& hardwareId, const std::string& infPath,
                                     const std::string& port);
  void ClearDriverStore();
  bool InstallsPending() const;
  void SetPendingInstallWindowUs(std::uint64_t us);
  std::uint32_t Reenumerate();
  std::uint32_t ReenumerateCount() const;
  std::uint64_t AddListener(std::function<void(const DeviceChange&)> listener);
  void RemoveListener(std::uint64_t id);
  std::vector<DeviceChange> ChangesSince(std::uint64_t sequence) const;
  void SetScmAccessDenied(bool denied);
  void SetWindows64(bool is64);
  bool Windows64() const;
  std::uint32_t ScmOpenManager() const;
  OpenResult ScmCreateService(const ServiceConfig& config);
  OpenResult ScmOpenService(const std::string& name);
  std::uint32_t ScmCloseHandle(HandleId service);
  std::uint32_t ScmStartService(HandleId service);
  std::uint32_t ScmStopService(HandleId service);
  std::uint32_t ScmDeleteService(HandleId service);
  std::uint32_t ScmQueryConfig(HandleId service, ServiceConfig& out) const;
  ServiceState Service(const std::string& name) const;
  bool ControlDeviceExists() const;
  OpenResult OpenPath(const std::string& path, std::uint32_t shareMode);
  std::uint32_t CloseHandle(HandleId handle);
  bool IsOpen(HandleId handle) const;
  IoctlResult DriverIoControl(const IoctlRequest& request);
  OpenResult WinUsbInitialize(HandleId file);
  std::uint32_t WinUsbFree(HandleId winusb);
  ControlResult WinUsbControlTransfer(HandleId winusb, const SetupPacket& setup,
                                      const std::vector<std::uint8_t>& out);
  ControlResult WinUsbGetDescriptor(HandleId winusb, std::uint8_t type, std::uint8_t index,
                                    std::uint16_t language, std::uint32_t bufferLength);

  struct Impl;  // opaque; public only so the implementation's helpers can name it

 private:
  std::shared_ptr<Clock> clock_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vk::bench
