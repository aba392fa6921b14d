// The bench's operations, each declared once. BenchPort's methods, LocalPort's
// forwarding, RemoteBench's calls, the daemon's dispatch and the opcodes of
// the wire all follow from VK_BENCH_PORT_OPS; adding an operation means a line
// here and the method on Bench.
//
// X(code, Name, Result, (Parameters), (Arguments), Qualifier, Unreached)
//   code        its opcode on the wire; never reuse or renumber one
//   Parameters  the method's parameter list; a non-const reference is an
//               output: it travels after the result, and is only written
//               when the call was answered with winerr::kSuccess
//   Arguments   the parameter names, to forward them
//   Qualifier   const for a method that changes nothing, else empty
//   Unreached   what a caller gets while the daemon cannot be reached, as
//               Windows would answer with no such device:
//               Nothing{} the empty value, Error{e} a Windows error,
//               Gone{} a transfer whose device has left
//
// Each argument and result travels as its codec in protocol.h writes it.
#pragma once

#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bench/bench.h"

// clang-format off
#define VK_BENCH_PORT_OPS(X)                                                                                          \
  /* clock: a manual clock moves on and what fell due runs; a real-time one waits */                                 \
  X(3, NowUs, std::uint64_t, (), (), const, Nothing{})                                                                \
  X(48, AdvanceUs, void, (std::uint64_t us), (us), , Nothing{})                                                       \
  X(4, Pump, void, (), (), , Nothing{})                                                                               \
  /* control: devices, flash, registers, faults */                                                                    \
  X(5, AddDevice, DeviceId, (const DeviceOptions& options), (options), , Nothing{})                                   \
  X(6, RemoveDevice, bool, (DeviceId id), (id), , Nothing{})                                                          \
  X(7, Devices, std::vector<DeviceId>, (), (), const, Nothing{})                                                      \
  X(8, Plug, bool, (DeviceId id, const PlugOptions& options), (id, options), , Nothing{})                             \
  X(49, PlugAt, bool, (DeviceId id, const PlugOptions& options, const std::string& port), (id, options, port), ,     \
    Nothing{})                                                                                                        \
  X(50, Location, DeviceLocation, (DeviceId id), (id), const, Nothing{})                                              \
  X(9, Unplug, bool, (DeviceId id), (id), , Nothing{})                                                                \
  X(10, Status, std::optional<DeviceStatus>, (DeviceId id), (id), const, Nothing{})                                   \
  X(11, SetSpeed, bool, (DeviceId id, Speed speed), (id, speed), , Nothing{})                                         \
  X(12, LoadFlash, bool, (DeviceId id, std::uint32_t address, const std::vector<std::uint8_t>& bytes),                \
    (id, address, bytes), , Nothing{})                                                                                \
  X(13, EraseFlashRaw, bool, (DeviceId id), (id), , Nothing{})                                                        \
  X(14, DumpFlash, std::vector<std::uint8_t>, (DeviceId id, std::uint32_t address, std::uint32_t length),             \
    (id, address, length), const, Nothing{})                                                                          \
  X(15, ReadRegister, std::optional<std::uint8_t>, (DeviceId id, std::uint32_t address), (id, address), const,        \
    Nothing{})                                                                                                        \
  X(16, SetFaults, bool, (DeviceId id, const FaultPlan& plan), (id, plan), , Nothing{})                               \
  X(17, ClearFaults, bool, (DeviceId id), (id), , Nothing{})                                                          \
  X(18, SetDriverBusy, void, (bool busy), (busy), , Nothing{})                                                        \
  X(19, DeviceControl, TransferOutcome,                                                                               \
    (DeviceId id, const SetupPacket& setup, const std::vector<std::uint8_t>& out, Transport transport),               \
    (id, setup, out, transport), , Gone{})                                                                            \
  /* Windows view */                                                                                                  \
  X(20, DevNodes, std::vector<DevNode>, (), (), const, Nothing{})                                                     \
  X(21, NodeOf, std::optional<DevNode>, (const std::string& instanceId), (instanceId), const, Nothing{})              \
  X(22, Interfaces, std::vector<DevInterface>, (const std::string& classGuid), (classGuid), const, Nothing{})         \
  X(23, ApplyDriverPackage, std::uint32_t, (const std::string& hardwareId, const std::string& infPath),               \
    (hardwareId, infPath), , Nothing{})                                                                               \
  X(24, InstallsPending, bool, (), (), const, Nothing{})                                                              \
  X(25, Reenumerate, std::uint32_t, (), (), , Error{ops::kCrFailure})                                                 \
  X(26, ChangesSince, std::vector<DeviceChange>, (std::uint64_t sequence), (sequence), const, Nothing{})              \
  /* Service Control Manager and the vendor command driver */                                                         \
  X(27, SetWindows64, void, (bool is64), (is64), , Nothing{})                                                         \
  X(28, Windows64, bool, (), (), const, Nothing{})                                                                    \
  X(29, ScmOpenManager, std::uint32_t, (), (), const, Error{ops::kRpcServerUnavailable})                              \
  X(30, ScmCreateService, OpenResult, (const ServiceConfig& config), (config), ,                                      \
    Error{ops::kRpcServerUnavailable})                                                                                \
  X(31, ScmOpenService, OpenResult, (const std::string& name), (name), , Error{ops::kRpcServerUnavailable})           \
  X(32, ScmCloseHandle, std::uint32_t, (HandleId service), (service), , Error{winerr::kInvalidHandle})                \
  X(33, ScmStartService, std::uint32_t, (HandleId service), (service), , Error{ops::kRpcServerUnavailable})           \
  X(34, ScmStopService, std::uint32_t, (HandleId service), (service), , Error{ops::kRpcServerUnavailable})            \
  X(35, ScmDeleteService, std::uint32_t, (HandleId service), (service), , Error{ops::kRpcServerUnavailable})          \
  X(36, ScmQueryConfig, std::uint32_t, (HandleId service, ServiceConfig& out), (service, out), const,                 \
    Error{ops::kRpcServerUnavailable})                                                                                \
  X(37, Service, ServiceState, (const std::string& name), (name), const, Nothing{})                                   \
  X(38, ControlDeviceExists, bool, (), (), const, Nothing{})                                                          \
  /* files on device paths, driver control codes, WinUSB */                                                           \
  X(39, OpenPath, OpenResult, (const std::string& path, std::uint32_t shareMode), (path, shareMode), ,                \
    Error{winerr::kFileNotFound})                                                                                     \
  X(40, CloseHandle, std::uint32_t, (HandleId handle), (handle), , Error{winerr::kInvalidHandle})                     \
  X(41, IsOpen, bool, (HandleId handle), (handle), const, Nothing{})                                                  \
  X(42, DriverIoControl, IoctlResult, (const IoctlRequest& request), (request), ,                                     \
    Error{winerr::kDeviceNotConnected})                                                                               \
  X(43, WinUsbInitialize, OpenResult, (HandleId file), (file), , Error{winerr::kDeviceNotConnected})                  \
  X(44, WinUsbFree, std::uint32_t, (HandleId winusb), (winusb), , Error{winerr::kInvalidHandle})                      \
  X(45, WinUsbControlTransfer, ControlResult,                                                                         \
    (HandleId winusb, const SetupPacket& setup, const std::vector<std::uint8_t>& out), (winusb, setup, out), ,        \
    Error{winerr::kDeviceNotConnected})                                                                               \
  X(46, WinUsbGetDescriptor, ControlResult,                                                                           \
    (HandleId winusb, std::uint8_t type, std::uint8_t index, std::uint16_t language, std::uint32_t bufferLength),     \
    (winusb, type, index, language, bufferLength), , Error{winerr::kDeviceNotConnected})                             \
  X(51, ApplyDriverPackageAt, std::uint32_t,                                                                          \
    (const std::string& hardwareId, const std::string& infPath, const std::string& port),                             \
    (hardwareId, infPath, port), , Nothing{})
// clang-format on

namespace vk::bench::ops {

// Windows' answers while the daemon cannot be reached.
inline constexpr std::uint32_t kRpcServerUnavailable = 1722;  // the SCM cannot be reached
inline constexpr std::uint32_t kCrFailure = 0x13;

struct Nothing {};
struct Error {
  std::uint32_t code;
};
struct Gone {};

template <typename R>
R Unanswered(Nothing) {
  return R{};
}
template <typename R>
R Unanswered(Error e) {
  if constexpr (std::is_same_v<R, std::uint32_t>) {
    return e.code;
  } else {
    R r{};
    r.error = e.code;
    return r;
  }
}
template <typename R>
R Unanswered(Gone) {
  R r{};
  r.status = TransferStatus::Gone;
  return r;
}

template <typename T>
inline constexpr bool kIsOutput = std::is_lvalue_reference_v<T> && !std::is_const_v<std::remove_reference_t<T>>;

// The parts of a declared signature Result(Parameters).
template <typename Sig>
struct Signature;
template <typename R, typename... A>
struct Signature<R(A...)> {
  using Result = R;
  using Params = std::tuple<A...>;
  // What the daemon decodes an argument into, and the client an output.
  using Values = std::tuple<std::remove_cvref_t<A>...>;
  static constexpr bool kHasOutputs = (kIsOutput<A> || ...);
};

// Calls f(index, isOutput) for each parameter of Sig in order, both as
// compile-time constants (std::get<index>, if constexpr (isOutput)).
template <typename Sig, typename F>
void ForEachParam(F&& f) {
  using Params = typename Signature<Sig>::Params;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    (f(std::integral_constant<std::size_t, I>{}, std::bool_constant<kIsOutput<std::tuple_element_t<I, Params>>>{}), ...);
  }(std::make_index_sequence<std::tuple_size_v<Params>>{});
}

// Every opcode once, for the checks below and in protocol.h.
inline constexpr std::uint16_t kPortOpCodes[] = {
#define VK_OP_CODE(code, ...) code,
    VK_BENCH_PORT_OPS(VK_OP_CODE)
#undef VK_OP_CODE
};

}  // namespace vk::bench::ops
