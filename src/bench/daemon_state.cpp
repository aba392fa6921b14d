#include "bench/daemon_state.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "bench/protocol.h"

namespace vk::bench {

namespace {
constexpr std::uint32_t kStateMagic = 0x53424B56;  // "VKBS"
constexpr std::uint32_t kStateVersion = 2;  // 2: each device's port; 1 is still read
}  // namespace

std::vector<std::uint8_t> EncodeState(const SavedState& state) {
  wire::Writer w;
  w.U32(kStateMagic);
  w.U32(kStateVersion);
  w.U32(static_cast<std::uint32_t>(state.devices.size()));
  for (const auto& d : state.devices) {
    w.U32(d.id);
    wire::Put(w, d.options);
    w.Bool(d.plugged);
    w.Bytes(d.flash);
    w.Str(d.port);
  }
  w.U32(static_cast<std::uint32_t>(state.packages.size()));
  for (const auto& [hwid, inf] : state.packages) {
    w.Str(hwid);
    w.Str(inf);
  }
  return std::move(w.Data());
}

std::optional<SavedState> DecodeState(const std::vector<std::uint8_t>& bytes, std::string& error) {
  wire::Reader r(bytes);
  if (r.U32() != kStateMagic || !r.Ok()) {
    error = "not a bench state file";
    return std::nullopt;
  }
  const std::uint32_t version = r.U32();
  if (version != kStateVersion && version != 1) {
    error = "bench state file of another version";
    return std::nullopt;
  }
  SavedState s;
  const std::uint32_t n = r.U32();
  for (std::uint32_t i = 0; i < n && r.Ok(); ++i) {
    SavedDevice d;
    d.id = r.U32();
    wire::Get(r, d.options);
    d.plugged = r.Bool();
    d.flash = r.Bytes();
    if (version >= 2) d.port = r.Str();
    if (d.flash.size() > kFlashSize || (!d.port.empty() && !PortPathProblem(d.port).empty())) r.Fail();
    s.devices.push_back(std::move(d));
  }
  const std::uint32_t m = r.U32();
  for (std::uint32_t i = 0; i < m && r.Ok(); ++i) {
    std::string hwid = r.Str();
    std::string inf = r.Str();
    s.packages.emplace_back(std::move(hwid), std::move(inf));
  }
  if (!r.AtEnd()) {
    error = "bench state file is damaged";
    return std::nullopt;
  }
  return s;
}

bool SaveStateFile(const std::string& path, const SavedState& state, std::string& error) {
  // The state is written beside the target and then renamed over it, so a failed write leaves the
  // previous file whole.
  const std::string tmp = path + ".tmp";
  const auto bytes = EncodeState(state);
  {
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    f.flush();
    if (!f) {
      error = "cannot write " + tmp;
      return false;
    }
  }
  // The block above has closed the stream by now; Windows would not normally rename a file that is
  // still open.
  std::error_code ec;
  std::filesystem::rename(tmp, path, ec);
  if (ec) {
    error = "cannot replace " + path + ": " + ec.message();
    return false;
  }
  return true;
}

std::optional<SavedState> LoadStateFile(const std::string& path, std::string& error) {
  std::ifstream f(path, std::ios::binary);
  if (!f) {
    std::error_code ec;
    // No file is reported by an empty result with error untouched, so the caller must pass in an
    // empty string to tell this from a failure.
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    error = "cannot read " + path;
    return std::nullopt;
  }
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto s = DecodeState(bytes, error);
  if (!s) error = path + ": " + error;
  return s;
}

SavedState CaptureState(BenchPort& port, const DaemonServer::Known& known) {
  SavedState s;
  for (DeviceId id : port.Devices()) {
    SavedDevice d;
    d.id = id;
    if (auto it = known.devices.find(id); it != known.devices.end()) d.options = it->second;
    const auto st = port.Status(id);
    // A device on its way back (boot switch, delayed plug) counts as plugged.
    d.plugged = st && (st->present || st->pendingArrival);
    d.flash = port.DumpFlash(id, 0, kFlashSize);
    d.port = port.Location(id).port;
    s.devices.push_back(std::move(d));
  }
  s.packages = known.packages;
  return s;
}

std::vector<std::pair<DeviceId, DeviceId>> RestoreState(BenchPort& port, DaemonServer* server,
                                                        const SavedState& state) {
  for (const auto& [hwid, inf] : state.packages) {
    port.ApplyDriverPackage(hwid, inf);
    if (server) server->RememberPackage(hwid, inf);
  }
  std::vector<std::pair<DeviceId, DeviceId>> ids;
  for (const auto& d : state.devices) {
    const DeviceId id = port.AddDevice(d.options);
    if (server) server->Remember(id, d.options);
    port.LoadFlash(id, 0, d.flash);
    // Back on its port; should that be taken, on a free one.
    if (d.plugged && (d.port.empty() || !port.PlugAt(id, PlugOptions{}, d.port))) port.Plug(id, PlugOptions{});
    ids.emplace_back(d.id, id);
  }
  return ids;
}

}  // namespace vk::bench
