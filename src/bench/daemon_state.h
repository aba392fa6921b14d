// The daemon's state file: the devices (options, flash, plugged or not) and
// the driver packages applied, so a restarted daemon brings back the same
// bench. Written when the daemon ends, read when it starts.
//
// Format: "VKBS", a 4-byte version, then the values in the wire encoding of
// protocol.h. Written to a temporary file beside it and renamed, so a crash
// while saving leaves the previous file intact.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_port.h"
#include "bench/daemon_server.h"

namespace vk::bench {

struct SavedDevice {
  DeviceId id = 0;  // the ID it had when saved
  DeviceOptions options;
  bool plugged = false;
  std::vector<std::uint8_t> flash;
  std::string port;  // where it was plugged (files of version 1 carry none)
};

struct SavedState {
  std::vector<SavedDevice> devices;
  std::vector<std::pair<std::string, std::string>> packages;  // hardware ID, INF path
};

std::vector<std::uint8_t> EncodeState(const SavedState& state);
std::optional<SavedState> DecodeState(const std::vector<std::uint8_t>& bytes, std::string& error);

bool SaveStateFile(const std::string& path, const SavedState& state, std::string& error);
// Nothing (and no error) when the file does not exist.
std::optional<SavedState> LoadStateFile(const std::string& path, std::string& error);

// The bench as it is now, from the port and what the server remembers.
SavedState CaptureState(BenchPort& port, const DaemonServer::Known& known);
// Rebuilds the bench: packages first, then each device with its flash,
// plugged again when it was. Devices get new IDs in the saved order; the
// pairs (saved ID, new ID) are returned so the daemon can say when they differ.
std::vector<std::pair<DeviceId, DeviceId>> RestoreState(BenchPort& port, DaemonServer* server, const SavedState& state);

}  // namespace vk::bench
