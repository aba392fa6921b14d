#include <fstream>
#include <memory>

#include "bench/daemon_cli.h"
#include "bench/daemon_cli_parts.h"
#include "bench/daemon_server.h"
#include "bench/daemon_state.h"
#include "bench/firmware.h"
#include "bench/local_port.h"

namespace vk::bench::cli {

int Serve(Args& a, std::ostream& out, std::ostream& err, const std::atomic<bool>* stop) {
  std::uint16_t port = 0;
  std::string stateFile, addrFile;
  bool realtime = false;
  std::uint32_t speedUp = 1;
  while (!a.Empty()) {
    const std::string o = a.Next("option");
    if (o == "--port") {
      port = static_cast<std::uint16_t>(Number(a.Next("port"), 65535, "port", 10));
    } else if (o == "--state-file") {
      stateFile = a.Next("state file");
    } else if (o == "--addr-file") {
      addrFile = a.Next("address file");
    } else if (o == "--realtime") {
      realtime = true;
    } else if (o == "--speed-up") {
      speedUp = static_cast<std::uint32_t>(Number(a.Next("speed-up factor"), 1000, "speed-up factor", 10));
      if (speedUp == 0) throw UsageError{"the speed-up factor is 1 to 1000"};
    } else {
      throw UsageError{"unknown option \"" + o + "\""};
    }
  }

  std::shared_ptr<Clock> clock;
  if (speedUp > 1 && !realtime) throw UsageError{"--speed-up needs --realtime"};
  if (realtime) clock = std::make_shared<RealTimeClock>(SpedUpTime(speedUp));
  Bench bench(clock);
  LocalPort port_(bench);
  DaemonServer server(bench);

  if (!stateFile.empty()) {
    std::string error;
    auto saved = LoadStateFile(stateFile, error);
    if (!saved && !error.empty()) {
      err << "varnok-bench: " << error << "\n";
      return kExitUsage;
    }
    if (saved) {
      for (const auto& [was, now] : RestoreState(port_, &server, *saved)) {
        if (was != now) out << "restored device " << was << " as " << now << "\n";
      }
    }
  }

  std::string error;
  if (!server.Listen(port, error)) {
    err << "varnok-bench: " << error << "\n";
    return kExitFailed;
  }
  // The token goes only to the owner-only address file; without one, the
  // owner's terminal is the only place to learn it.
  const std::string addr = addrFile.empty() ? server.Address().WithToken() : server.Address().ToString();
  if (!addrFile.empty() && !server.WriteAddressFile(addrFile, error)) {
    err << "varnok-bench: " << error << "\n";
    return kExitFailed;
  }
  if (!realtime) {
    // A tool's waits never end on a clock that stands still.
    err << "varnok-bench: warning: without --realtime the bench clock moves only by "
           "\"varnok-bench advance MS\"; a tool run against this daemon waits for ever\n";
  }
  out << "listening " << addr << std::endl;
  if (realtime) bench.StartPacer();

  server.Run(stop);

  bench.StopPacer();
  int rc = kExitOk;
  if (!stateFile.empty()) {
    if (!SaveStateFile(stateFile, CaptureState(port_, server.KnownState()), error)) {
      err << "varnok-bench: " << error << "\n";
      rc = kExitFailed;
    }
  }
  out << "stopped" << std::endl;
  return rc;
}

int MakeFirmware(Args& a, std::ostream& out) {
  const std::string file = a.Next("file");
  std::uint16_t vid = 0x1234, pid = 0x5678, rev = 0x0100;
  bool plain = false;
  while (!a.Empty()) {
    const std::string o = a.Next("option");
    if (o == "--vid") vid = Hex16(a.Next("VID"), "VID");
    else if (o == "--pid") pid = Hex16(a.Next("PID"), "PID");
    else if (o == "--rev") rev = Hex16(a.Next("revision"), "revision");
    else if (o == "--plain") plain = true;
    else throw UsageError{"unknown option \"" + o + "\""};
  }
  // Both ends of the range are refused, as 0 and 0xFFFF are what cleared and erased memory hold.
  // The revision is not restricted.
  if (vid == 0 || vid == 0xFFFF || pid == 0 || pid == 0xFFFF) throw UsageError{"a bootable firmware needs a real VID and PID"};
  FirmwareSpec spec;
  if (plain) {
    // Flash content of a plain firmware: code from address 0 behind the start marker.
    spec.fatHeader = false;
    spec.startMarker = "XQ";
    spec.plain.id = MakeIdentity(vid, pid, rev);
  } else {
    spec.bank1.id = MakeIdentity(vid, pid, rev);
    spec.bank1.counter = 1;
  }
  const auto image = BuildFirmware(spec);
  std::ofstream f(file, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
  // Flushing first brings out errors still held in the buffer. The test below also catches a
  // failed open, since the stream stays in its failed state through the write.
  f.flush();
  if (!f) throw UsageError{"cannot write \"" + file + "\""};
  out << image.size() << " bytes\n";
  return kExitOk;
}

}  // namespace vk::bench::cli
