/*
 * Runs one client command against a connected daemon: parse the arguments, send requests through
 * RemoteBench, print the answer, return an exit code. Each command parses its whole command line
 * before its first request, so bad usage changes nothing on the bench. After a request, Check
 * turns a failed call into an exception before the result is used; otherwise a lost connection
 * could pass for an ordinary "no". RunClientCommand maps those exceptions to exit codes, while
 * UsageError travels on to RunBenchCli.
 */
#include <fstream>

#include "bench/daemon_cli.h"
#include "bench/daemon_cli_parts.h"
#include "bench/remote_bench.h"

namespace vk::bench::cli {

namespace {

// Lives for one command and only refers to the connection and the streams, which the caller owns.
// Helpers leave a command early by throwing one of the nested types; refusals found in an answer
// go through Fail instead.
class Client {
 public:
  Client(RemoteBench& b, std::ostream& out, std::ostream& err) : b_(b), out_(out), err_(err) {}

  // A call that got no answer is a connection failure; a refused one is not.
  void Check() {
    // A refused call also counts as failed, so this test has to come first; the other way round a
    // refusal would end with exit code 3 instead of 1.
    if (b_.Failed() && b_.Refused()) throw Refusal{b_.Error()};
    if (b_.Failed()) throw Unreachable{b_.Error()};
  }
  // For a request that was answered but did not do what was asked: prints the message and gives
  // exit code 1 for the command to return.
  int Fail(const std::string& message) {
    err_ << "varnok-bench: " << message << "\n";
    return kExitFailed;
  }
  struct Unreachable {
    std::string message;
  };
  struct Refusal {
    std::string message;
  };
  struct NoDevice {
    DeviceId id;
  };

  int Run(const std::string& cmd, Args& a);

 private:
  // Separates a missing device from a lost connection: Check runs before the empty result is read
  // as "no such device". Commands call it ahead of their real request, so a wrong ID gets the
  // plain "no device" message.
  DeviceStatus RequireStatus(DeviceId id) {
    auto s = b_.Status(id);
    Check();
    if (!s) throw NoDevice{id};
    return *s;
  }
  // An older daemon knows no ports: its devices show none.
  DeviceLocation Where(DeviceId id) {
    DeviceLocation where = b_.Location(id);
    // Only a refusal becomes an empty location. A lost connection still reaches Check and ends the
    // command.
    if (b_.Failed() && b_.Refused()) return {};
    Check();
    return where;
  }
  int Add(Args& a);
  int Plug(Args& a);
  int Status(Args& a);
  int Fault(Args& a);
  int Register(Args& a);

  RemoteBench& b_;
  std::ostream& out_;
  std::ostream& err_;
};

// Sends up to three separate requests: add, load, plug. Nothing is rolled back, so if the load or
// the plug fails the device stays on the bench, and the message names its ID.
int Client::Add(Args& a) {
  DeviceOptions o;
  std::vector<std::uint8_t> firmware;
  std::uint32_t at = 0;
  bool plug = false;
  while (!a.Empty()) {
    const std::string opt = a.Next("option");
    if (opt == "--firmware") {
      firmware = ReadFile(a.Next("firmware file"));
    } else if (opt == "--at") {
      // The limit of kFlashSize - 1 also keeps the subtraction in the size check below from
      // wrapping.
      at = static_cast<std::uint32_t>(Number(a.Next("address"), kFlashSize - 1, "address"));
    } else if (opt == "--speed") {
      o.speed = SpeedArg(a.Next("speed"));
    } else if (opt == "--rom-rev") {
      o.romRevision = Hex16(a.Next("revision"), "revision");
    } else if (opt == "--rom-string") {
      o.romString = a.Next("ROM string");
    } else if (opt == "--accept-qx") {
      o.acceptQxMarker = true;
    } else if (opt == "--plug") {
      plug = true;
    } else {
      throw UsageError{"unknown option \"" + opt + "\""};
    }
  }
  // Checked after the loop because --at may follow --firmware. Comparing with the space left
  // avoids a sum that could overflow: at kFlashSize - 16, 16 bytes fit and 17 do not.
  if (firmware.size() > kFlashSize - at) {
    throw UsageError{"the firmware (" + std::to_string(firmware.size()) + " bytes) does not fit the flash at that address"};
  }
  const DeviceId id = b_.AddDevice(o);
  Check();
  // ID 0 stands for no device.
  if (id == 0) return Fail("the bench did not add a device");
  // An empty firmware file skips the load and leaves the flash as the bench created it.
  if (!firmware.empty() && !b_.LoadFlash(id, at, firmware)) {
    Check();
    return Fail("the firmware could not be loaded into device " + std::to_string(id));
  }
  if (plug && !b_.Plug(id, PlugOptions{})) {
    Check();
    return Fail("device " + std::to_string(id) + " could not be plugged");
  }
  // Printed last and alone on the line, so a script reading the output gets an ID only when every
  // step worked.
  out_ << id << "\n";
  return kExitOk;
}

// Plugs a device in and, if a named port refuses it, looks for the device in the way so the
// message can name it.
int Client::Plug(Args& a) {
  const DeviceId id = Id(a.Next("device ID"));
  PlugOptions o;
  std::string port;
  while (!a.Empty()) {
    const std::string opt = a.Next("option");
    if (opt == "--mode") {
      const std::string m = a.Next("mode");
      if (m == "auto") o.boot = BootRequest::Auto;
      else if (m == "normal") o.boot = BootRequest::Normal;
      else if (m == "romcode") o.boot = BootRequest::RomCode;
      else throw UsageError{"bad mode \"" + m + "\" (auto, normal or romcode)"};
    } else if (opt == "--vid") {
      o.vid = Hex16(a.Next("VID"), "VID");
    } else if (opt == "--pid") {
      o.pid = Hex16(a.Next("PID"), "PID");
    } else if (opt == "--rev") {
      o.revision = Hex16(a.Next("revision"), "revision");
    } else if (opt == "--binding") {
      const std::string m = a.Next("binding");
      if (m == "auto") o.binding = RomBinding::Auto;
      else if (m == "winusb") o.binding = RomBinding::WinUsb;
      else if (m == "vendor") o.binding = RomBinding::VendorPackage;
      else throw UsageError{"bad binding \"" + m + "\" (auto, winusb or vendor)"};
    } else if (opt == "--delay-ms") {
      // At most one day, given in milliseconds and sent in microseconds: 5 becomes 5000.
      o.arrivalDelayUs = Number(a.Next("delay"), 86'400'000, "delay") * 1000;
    } else if (opt == "--port") {
      port = a.Next("port path");
      // An empty answer means the path is well formed; otherwise it is the reason to show.
      const std::string problem = PortPathProblem(port);
      if (!problem.empty()) throw UsageError{"bad port path \"" + port + "\": " + problem};
    } else {
      throw UsageError{"unknown option \"" + opt + "\""};
    }
  }
  // The IDs are what a normal-mode boot reports; any other boot would drop them silently.
  if ((o.vid || o.pid || o.revision) && o.boot != BootRequest::Normal) {
    // Tested after the loop, so --mode may come after the IDs it belongs to.
    throw UsageError{"--vid, --pid and --rev need --mode normal"};
  }
  const DeviceStatus s = RequireStatus(id);
  // A device whose arrival is still pending counts as plugged too, so a second plug during the
  // delay is refused.
  if (s.present || s.pendingArrival) return Fail("device " + std::to_string(id) + " is already on the bus");
  // Without --port the old operation, so an older daemon still takes it.
  const bool plugged = port.empty() ? b_.Plug(id, o) : b_.PlugAt(id, o, port);
  Check();
  if (plugged) return kExitOk;
  if (port.empty()) return Fail("device " + std::to_string(id) + " could not be plugged: every root port of bus 1 is taken");
  // Say who holds the port (or a port below or above it).
  const auto ids = b_.Devices();
  Check();
  for (DeviceId other : ids) {
    if (other == id) continue;
    const auto os = b_.Status(other);
    const DeviceLocation where = b_.Location(other);
    Check();
    // Only devices on the bus or about to arrive hold a port.
    if (!os || !(os->present || os->pendingArrival) || where.port.empty()) continue;
    // True when port p lies below port q. The dot matters: 1-2.3 is below 1-2, but 1-20 is not,
    // although it starts with the same characters.
    const auto under = [](const std::string& p, const std::string& q) {
      return p.size() > q.size() && p.compare(0, q.size(), q) == 0 && p[q.size()] == '.';
    };
    if (where.port == port) return Fail("port " + port + " holds device " + std::to_string(other));
    // Another device sits below the wanted port: asking for 1-2 while a device is on 1-2.3 means
    // 1-2 is a hub.
    if (under(where.port, port)) {
      return Fail("port " + port + " holds a hub with device " + std::to_string(other) + " on " + where.port);
    }
    // The reverse case: asking for 1-2.3 while a device sits directly on 1-2, which therefore
    // cannot be a hub.
    if (under(port, where.port)) {
      return Fail("port " + where.port + " holds device " + std::to_string(other) + ", not a hub");
    }
  }
  return Fail("device " + std::to_string(id) + " could not be plugged into port " + port);
}

// With an ID, a missing device is an error; without one, an empty bench is a normal result with
// exit code 0.
int Client::Status(Args& a) {
  std::optional<DeviceId> one;
  bool json = false;
  while (!a.Empty()) {
    const std::string t = a.Next("argument");
    if (t == "--json") json = true;
    else if (!one && t.rfind("--", 0) != 0) one = Id(t);
    else throw UsageError{"unexpected argument \"" + t + "\""};
  }
  if (one) {
    const DeviceStatus s = RequireStatus(*one);
    const DeviceLocation where = Where(*one);
    // One device is printed as a bare object, while the full list is wrapped in {"devices":[...]}.
    if (json) out_ << JsonStatus(s, where) << "\n";
    else TextStatus(out_, s, where);
    return kExitOk;
  }
  const auto ids = b_.Devices();
  Check();
  // Gathered in full before anything is printed, so a connection lost halfway leaves no truncated
  // JSON on the output.
  std::vector<std::pair<DeviceStatus, DeviceLocation>> all;
  for (DeviceId id : ids) {
    auto s = b_.Status(id);
    Check();
    // The device was removed between the list and this request; it is left out and the rest is
    // still shown.
    if (!s) continue;
    all.emplace_back(*s, Where(id));
  }
  if (json) {
    out_ << "{\"devices\":[";
    for (std::size_t i = 0; i < all.size(); ++i) out_ << (i ? "," : "") << JsonStatus(all[i].first, all[i].second);
    out_ << "]}\n";
  } else if (all.empty()) {
    out_ << "no devices\n";
  } else {
    for (const auto& [s, where] : all) TextStatus(out_, s, where);
  }
  return kExitOk;
}

// Builds one whole FaultPlan from defaults and sends it in a single request, so options left out
// go over as their defaults.
int Client::Fault(Args& a) {
  const DeviceId id = Id(a.Next("device ID"));
  // Without this, a bare "fault ID" would send a plan of nothing but defaults.
  if (a.Empty()) throw UsageError{"fault: give \"clear\" or fault options"};
  FaultPlan p;
  bool clear = false, other = false;
  // --stuck may be repeated and adds an address each time; other options given twice keep the last
  // value. The limit of UINT64_MAX / 1000 on --unplug-after-ms keeps the conversion to
  // microseconds from wrapping.
  while (!a.Empty()) {
    const std::string o = a.Next("option");
    // Remembers that something besides "clear" was given, so mixing the two is refused after the
    // loop in either order.
    other = other || o != "clear";
    if (o == "clear") clear = true;
    else if (o == "--seed") p.seed = Number(a.Next("seed"), UINT64_MAX, "seed");
    else if (o == "--unplug-at-transfer") p.unplugAtTransfer = static_cast<std::uint32_t>(Number(a.Next("count"), UINT32_MAX, "count"));
    else if (o == "--unplug-after-ms") p.unplugAfterUs = Number(a.Next("delay"), UINT64_MAX / 1000, "delay") * 1000;
    else if (o == "--fail-at-transfer") p.failAtTransfer = static_cast<std::uint32_t>(Number(a.Next("count"), UINT32_MAX, "count"));
    else if (o == "--fail-prob") p.failProbability = Probability(a.Next("probability"), "probability");
    else if (o == "--timeout-prob") p.timeoutProbability = Probability(a.Next("probability"), "probability");
    else if (o == "--short-read-prob") p.shortReadProbability = Probability(a.Next("probability"), "probability");
    else if (o == "--bit-flip-prob") p.bitFlipProbability = Probability(a.Next("probability"), "probability");
    else if (o == "--writes-ignored") p.writesIgnored = true;
    else if (o == "--partial-write") p.partialWriteBytes = static_cast<std::uint32_t>(Number(a.Next("bytes"), 64, "byte count"));
    else if (o == "--stuck") p.stuckAddresses.push_back(static_cast<std::uint32_t>(Number(a.Next("address"), kFlashSize - 1, "address")));
    else if (o == "--erase-factor") {
      const std::string t = a.Next("factor");
      // The whole text has to be a number: "2x" leaves characters unread and is refused. Writing
      // the test as !(f > 0) rejects NaN along with zero and negative values.
      std::istringstream s(t);
      double f = 0;
      s >> f;
      if (!s || !s.eof() || !(f > 0) || f > 1e6) throw UsageError{"bad erase factor \"" + t + "\""};
      p.eraseTimeFactor = f;
    } else if (o == "--erase-never-ends") p.eraseNeverEnds = true;
    else if (o == "--no-return") p.noReturnFromBootSwitch = true;
    else if (o == "--switch-ignored") p.bootSwitchIgnored = true;
    else throw UsageError{"unknown fault option \"" + o + "\""};
  }
  if (clear && other) throw UsageError{"\"clear\" takes no other options"};
  // Asked first, so that a wrong ID is not reported as faults that were not changed.
  RequireStatus(id);
  const bool ok = clear ? b_.ClearFaults(id) : b_.SetFaults(id, p);
  Check();
  return ok ? kExitOk : Fail("the faults of device " + std::to_string(id) + " were not changed");
}

// The two directions take different routes. A read asks the bench for the register directly, while
// a write is sent as a vendor control transfer and so needs the device on the bus.
int Client::Register(Args& a) {
  const DeviceId id = Id(a.Next("device ID"));
  const std::string verb = a.Next("read or write");
  // Addresses have 24 bits, which is what the split over wValue and wIndex below can carry.
  const std::uint32_t address = static_cast<std::uint32_t>(Number(a.Next("register address"), 0xFFFFFF, "register address"));
  if (verb == "read") {
    a.Done();
    RequireStatus(id);
    const auto v = b_.ReadRegister(id, address);
    Check();
    if (!v) return Fail("register could not be read");
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02X", *v);
    out_ << buf << "\n";
    return kExitOk;
  }
  if (verb != "write") throw UsageError{"register: \"read\" or \"write\", not \"" + verb + "\""};
  const auto value = static_cast<std::uint8_t>(Number(a.Next("value"), 0xFF, "register value"));
  a.Done();
  const DeviceStatus s = RequireStatus(id);
  if (!s.present) return Fail("device " + std::to_string(id) + " is not on the bus");
  // Address bits 0-15 in wValue, 16-23 in wIndex's high byte.
  SetupPacket setup;
  setup.bmRequestType = kRequestTypeVendorOut;
  setup.bRequest = kRequestRegisterWrite;
  setup.wValue = static_cast<std::uint16_t>(address & 0xFFFF);
  // For address 0x012345, wValue is 0x2345 and wIndex is 0x0100.
  setup.wIndex = static_cast<std::uint16_t>(((address >> 16) & 0xFF) << 8);
  // Has to match the single data byte passed with the request.
  setup.wLength = 1;
  const TransferOutcome o = b_.DeviceControl(id, setup, {value}, Transport::WinUsb);
  Check();
  switch (o.status) {
    case TransferStatus::Ok: return kExitOk;
    case TransferStatus::Stall: return Fail("the device stalled the register write");
    case TransferStatus::Gone: return Fail("the device is not on the bus");
    case TransferStatus::Failed: return Fail("the register write failed on the bus");
    case TransferStatus::Timeout: return Fail("the register write timed out");
  }
  // Reached only with a status that is none of the cases above.
  return kExitFailed;
}

// Picks the command by name. The longer ones have their own methods, the rest are handled in
// place, and each branch returns, so the end is reached only by an unknown name.
int Client::Run(const std::string& cmd, Args& a) {
  if (cmd == "add") return Add(a);
  if (cmd == "plug") return Plug(a);
  if (cmd == "status") return Status(a);
  if (cmd == "fault") return Fault(a);
  if (cmd == "register") return Register(a);
  if (cmd == "remove" || cmd == "unplug" || cmd == "flash-erase") {
    const DeviceId id = Id(a.Next("device ID"));
    a.Done();
    // Rules out a missing device, so a false result below means the operation itself was turned
    // down.
    RequireStatus(id);
    const bool ok = cmd == "remove" ? b_.RemoveDevice(id) : cmd == "unplug" ? b_.Unplug(id) : b_.EraseFlashRaw(id);
    Check();
    if (!ok) return Fail(cmd + " of device " + std::to_string(id) + " did not happen" +
                         (cmd == "unplug" ? " (not on the bus?)" : ""));
    return kExitOk;
  }
  if (cmd == "speed") {
    const DeviceId id = Id(a.Next("device ID"));
    const Speed s = SpeedArg(a.Next("speed"));
    a.Done();
    RequireStatus(id);
    const bool ok = b_.SetSpeed(id, s);
    Check();
    return ok ? kExitOk : Fail("the speed was not changed");
  }
  if (cmd == "nodes") {
    bool json = false;
    while (!a.Empty()) {
      if (a.Next("argument") == "--json") json = true;
      else throw UsageError{"nodes takes only --json"};
    }
    const auto nodes = b_.DevNodes();
    Check();
    // Opened only after Check, so a failed request prints no stray bracket. JSON carries all the
    // fields printed here; the text form leaves out the compatible IDs and the description.
    if (json) out_ << "[";
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const auto& n = nodes[i];
      if (json) {
        out_ << (i ? "," : "") << "{\"device\":" << n.device << ",\"instanceId\":" << Json(n.instanceId)
             << ",\"hardwareIds\":" << JsonStrings(n.hardwareIds) << ",\"compatibleIds\":" << JsonStrings(n.compatibleIds)
             << ",\"description\":" << Json(n.description) << ",\"service\":" << Json(n.service) << "}";
      } else {
        out_ << n.instanceId << "  [" << n.service << "] device " << n.device << "\n";
        for (const auto& h : n.hardwareIds) out_ << "  hardware ID " << h << "\n";
      }
    }
    if (json) out_ << "]\n";
    return kExitOk;
  }
  if (cmd == "devices") {
    std::string guid;
    bool json = false;
    while (!a.Empty()) {
      const std::string o = a.Next("option");
      if (o == "--class") guid = ClassGuid(a.Next("class"));
      else if (o == "--json") json = true;
      else throw UsageError{"unknown option \"" + o + "\""};
    }
    // There is no default class: listing everything takes one call per class.
    if (guid.empty()) throw UsageError{"devices needs --class"};
    const auto list = b_.Interfaces(guid);
    Check();
    if (json) {
      out_ << "[";
      for (std::size_t i = 0; i < list.size(); ++i) out_ << (i ? "," : "") << JsonInterface(list[i]);
      out_ << "]\n";
    } else {
      for (const auto& i : list) out_ << i.device << " " << i.path << "\n";
    }
    return kExitOk;
  }
  if (cmd == "flash-load") {
    const DeviceId id = Id(a.Next("device ID"));
    const auto address = static_cast<std::uint32_t>(Number(a.Next("flash address"), kFlashSize - 1, "flash address"));
    const auto bytes = ReadFile(a.Next("file"));
    a.Done();
    // The address is below kFlashSize, so the subtraction cannot wrap, and a file that ends
    // exactly at the end of the flash is accepted.
    if (bytes.size() > kFlashSize - address) {
      throw UsageError{"the file (" + std::to_string(bytes.size()) + " bytes) does not fit the flash at that address"};
    }
    RequireStatus(id);
    const bool ok = b_.LoadFlash(id, address, bytes);
    Check();
    return ok ? kExitOk : Fail("the flash of device " + std::to_string(id) + " was not loaded");
  }
  if (cmd == "flash-dump") {
    const DeviceId id = Id(a.Next("device ID"));
    const auto address = static_cast<std::uint32_t>(Number(a.Next("flash address"), kFlashSize - 1, "flash address"));
    const auto length = static_cast<std::uint32_t>(Number(a.Next("length"), kFlashSize, "length"));
    const std::string file = a.Next("file");
    a.Done();
    // At kFlashSize - 256, a length of 256 is accepted and 257 is refused. Written as address +
    // length the check could overflow.
    if (length == 0 || length > kFlashSize - address) throw UsageError{"the range lies outside the flash"};
    RequireStatus(id);
    const auto bytes = b_.DumpFlash(id, address, length);
    Check();
    // A short answer fails before the output file is opened, so an existing file is not truncated
    // for it.
    if (bytes.size() != length) return Fail("the bench returned " + std::to_string(bytes.size()) + " bytes");
    std::ofstream f(file, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    // Pushes out buffered data before the state is tested; a write error that shows up only in the
    // destructor would go unnoticed.
    f.flush();
    if (!f) throw UsageError{"cannot write \"" + file + "\""};
    return kExitOk;
  }
  if (cmd == "service") {
    const std::string name = a.Next("service name");
    a.Done();
    const ServiceState st = b_.Service(name);
    Check();
    // An absent service is an answer, not a failure: the exit code is still 0.
    if (!st.exists) {
      out_ << name << ": absent\n";
    } else {
      out_ << name << ": " << (st.running ? "running" : "stopped") << (st.markedForDelete ? ", marked for deletion" : "")
           << ", " << st.config.binaryPath << "\n";
    }
    return kExitOk;
  }
  if (cmd == "busy") {
    const std::string v = a.Next("on or off");
    a.Done();
    if (v != "on" && v != "off") throw UsageError{"busy: \"on\" or \"off\", not \"" + v + "\""};
    // Gives no result to test here; Check alone tells whether the request went through.
    b_.SetDriverBusy(v == "on");
    Check();
    return kExitOk;
  }
  if (cmd == "apply-driver") {
    const std::string hwid = a.Next("hardware ID");
    const std::string inf = a.Next("INF path");
    std::string port;
    while (!a.Empty()) {
      const std::string o = a.Next("option");
      if (o != "--port") throw UsageError{"unknown option \"" + o + "\""};
      port = a.Next("port path");
      const std::string problem = PortPathProblem(port);
      if (!problem.empty()) throw UsageError{"bad port path \"" + port + "\": " + problem};
    }
    if (hwid.empty()) throw UsageError{"empty hardware ID"};
    // Without --port the old operation, so an older daemon still takes it.
    const auto n = port.empty() ? b_.ApplyDriverPackage(hwid, inf) : b_.ApplyDriverPackageAt(hwid, inf, port);
    Check();
    // Zero is an ordinary answer too and ends with exit code 0; a script has to read the count to
    // know whether a device matched.
    out_ << "applied to " << n << " device node" << (n == 1 ? "" : "s") << "\n";
    return kExitOk;
  }
  if (cmd == "advance") {
    // At most 365 days. That is 31,536,000,000 ms, so both this and the value times 1000 need 64
    // bits.
    const auto ms = Number(a.Next("milliseconds"), 86'400'000ull * 365, "milliseconds");
    a.Done();
    b_.AdvanceUs(ms * 1000);
    Check();
    return kExitOk;
  }
  if (cmd == "shutdown") {
    a.Done();
    b_.Shutdown();
    // If the connection fails before the shutdown is answered, the command ends with exit code 3.
    Check();
    return kExitOk;
  }
  // Found only after connecting, so with no daemon running a mistyped command gives exit code 3,
  // not 2.
  throw UsageError{"unknown command \"" + cmd + "\""};
}

}  // namespace

// Runs the command and turns what the helpers throw into a message and an exit code: 1 for a
// refusal or a missing device, 3 for a lost connection. UsageError is left alone on purpose of the
// caller, which adds the usage text and returns 2.
int RunClientCommand(RemoteBench& bench, const std::string& cmd, Args& a, std::ostream& out, std::ostream& err) {
  Client client(bench, out, err);
  try {
    return client.Run(cmd, a);
  } catch (const Client::Refusal& r) {
    err << "varnok-bench: " << r.message << "\n";
    return kExitFailed;
  } catch (const Client::Unreachable& u) {
    err << "varnok-bench: " << u.message << "\n";
    return kExitNoDaemon;
  } catch (const Client::NoDevice& n) {
    err << "varnok-bench: no device " << n.id << "\n";
    return kExitFailed;
  }
}

}  // namespace vk::bench::cli
