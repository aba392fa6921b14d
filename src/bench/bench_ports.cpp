// Ports and hubs of the bench's USB tree, the location strings Windows gives
// a device node, and the frame schedule that devices on one host controller
// share.
#include "bench/bench.h"

#include "bench/bench_impl.h"

namespace vk::bench {

namespace {

struct ParsedPort {
  unsigned bus = 0;
  std::vector<unsigned> ports;  // from the root hub down
};

// A decimal number without a leading zero, in [1, max].
bool Component(const std::string& t, unsigned max, unsigned& out) {
  if (t.empty() || t.size() > 3 || t[0] == '0') return false;
  unsigned v = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  out = v;
  return v <= max;
}

std::string Parse(const std::string& port, ParsedPort& p) {
  const auto dash = port.find('-');
  if (dash == std::string::npos) return "a port path is BUS-PORT[.PORT]..., such as 1-2.3";
  if (!Component(port.substr(0, dash), kBusCount, p.bus)) {
    return "the bus is a number from 1 to " + std::to_string(kBusCount);
  }
  std::size_t at = dash + 1;
  for (;;) {
    const auto dot = port.find('.', at);
    const std::string part = port.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
    unsigned n = 0;
    if (!Component(part, kPortsPerHub, n)) {
      return "each port is a number from 1 to " + std::to_string(kPortsPerHub) + ", without leading zeros";
    }
    p.ports.push_back(n);
    if (p.ports.size() > kMaxPortDepth) {
      return "at most " + std::to_string(kMaxPortDepth) + " ports deep (the root port and five hubs)";
    }
    if (dot == std::string::npos) break;
    at = dot + 1;
  }
  return "";
}

unsigned BusOf(const std::string& port) {
  ParsedPort p;
  return Parse(port, p).empty() ? p.bus : 1;
}

std::string Num(unsigned v, int width) {
  char b[16];
  std::snprintf(b, sizeof b, "%0*u", width, v);
  return b;
}

// "PCIROOT(0)#PCI(1400)#USBROOT(0)": host controller B is PCI function B-1
// of device 0x14, and its root hub counts from 0.
std::string ControllerPath(unsigned bus) {
  return "PCIROOT(0)#PCI(14" + Num(bus - 1, 2) + ")#USBROOT(" + std::to_string(bus - 1) + ")";
}

bool Below(const std::string& port, const std::string& above) {
  return port.size() > above.size() && port.compare(0, above.size(), above) == 0 && port[above.size()] == '.';
}

}  // namespace

std::string PortPathProblem(const std::string& port) {
  ParsedPort p;
  return Parse(port, p);
}

DeviceLocation InterfaceLocation(const DeviceLocation& device, unsigned number) {
  DeviceLocation l;
  l.port = device.port;
  ParsedPort p;
  if (device.port.empty() || !Parse(device.port, p).empty()) return l;
  l.locationPath = device.locationPath + "#USBMI(" + std::to_string(number) + ")";
  // The function's nodes tell the controller and every port down to the device.
  l.locationInformation = "0000.0014." + Num(p.bus - 1, 4);
  for (unsigned k = 0; k < kMaxPortDepth; ++k) {
    l.locationInformation.push_back('.');
    l.locationInformation += Num(k < p.ports.size() ? p.ports[k] : 0, 3);
  }
  return l;
}

bool Bench::Impl::PortFree(const std::string& port, DeviceId id) const {
  for (const auto& [other, e] : devices) {
    if (other == id || !(e.present || e.arrivalScheduled) || e.port.empty()) continue;
    if (e.port == port || Below(e.port, port) || Below(port, e.port)) return false;
  }
  return true;
}

std::string Bench::Impl::DefaultPort(const DevEntry& e) const {
  if (!e.port.empty() && PortFree(e.port, e.id)) return e.port;
  for (unsigned n = 1; n <= kPortsPerHub; ++n) {
    const std::string p = "1-" + std::to_string(n);
    if (PortFree(p, e.id)) return p;
  }
  return "";
}

DeviceLocation Bench::Impl::LocationOf(const DevEntry& e) const {
  DeviceLocation l;
  l.port = e.port;
  ParsedPort p;
  if (e.port.empty() || !Parse(e.port, p).empty()) return l;
  l.locationPath = ControllerPath(p.bus);
  for (unsigned n : p.ports) l.locationPath += "#USB(" + std::to_string(n) + ")";
  // Root hubs carry their bus's number; an external hub its own (PlugAt).
  std::uint32_t hub = p.bus;
  if (p.ports.size() > 1) {
    auto it = hubNumbers.find(e.port.substr(0, e.port.rfind('.')));
    if (it != hubNumbers.end()) hub = it->second;
  }
  l.locationInformation = "Port_#" + Num(p.ports.back(), 4) + ".Hub_#" + Num(hub, 4);
  return l;
}

// The frame schedule. A transfer's packets go out in the frames after it is
// asked for (1 ms at full speed, 125 us at high speed); alone it ends after
// its latency (the wait for the frame, then its own time), as one device
// sees it. Every device on the same host controller shares a frame's line
// time: a transfer books its line time from the next frame on, and when
// others filled those frames it ends as many frames later as it had to move
// on. A full-speed 64-byte transfer books 76.8 of a frame's 1,000 us, so 13
// fit in each frame: up to 13 full-speed devices keep their own pace on one
// controller, and beyond that they share the frames' 13 transfers.
std::uint64_t Bench::Impl::Schedule(const DevEntry& e, std::uint64_t latencyUs, std::uint32_t bytes) {
  const Timing& t = e.dev.TimingFigures();
  const bool high = e.dev.Options().speed == Speed::High;
  const std::uint64_t frameUs = high ? 125 : 1000;
  const std::uint64_t capacityNs = frameUs * 1000;
  const std::uint64_t costNs =
      (high ? t.highSpeedLineUs : t.fullSpeedLineUs) * 1000 + std::uint64_t{bytes} * (high ? t.highSpeedPerByteNs : t.fullSpeedPerByteNs);
  const std::uint64_t now = Now();
  auto& booked = frames[{BusOf(e.port), high}];
  booked.erase(booked.begin(), booked.lower_bound(now / frameUs));  // frames gone by
  const std::uint64_t first = now / frameUs + 1;
  std::uint64_t frame = first;
  for (std::uint64_t left = costNs; left > 0;) {
    std::uint64_t& used = booked[frame];
    const std::uint64_t take = std::min(left, capacityNs - std::min(used, capacityNs));
    used += take;
    left -= take;
    if (left > 0) ++frame;
  }
  // The frame it would have ended in on a bus of its own.
  const std::uint64_t alone = first + (costNs == 0 ? 0 : (costNs - 1) / capacityNs);
  return latencyUs + (frame - alone) * frameUs;
}

bool Bench::PlugAt(DeviceId id, const PlugOptions& options, const std::string& port) {
  Guard g(*impl_);
  auto* e = impl_->Find(id);
  if (!e || e->present || e->arrivalScheduled) return false;
  std::string where = port;
  if (where.empty()) {
    where = impl_->DefaultPort(*e);
    if (where.empty()) return false;  // every root port of bus 1 is taken
  } else if (!PortPathProblem(where).empty() || !impl_->PortFree(where, id)) {
    return false;
  }
  e->port = where;
  // A hub gets the next free number when a device first sits below it, and keeps it.
  const auto dot = where.rfind('.');
  if (dot != std::string::npos && !impl_->hubNumbers.count(where.substr(0, dot))) {
    impl_->hubNumbers[where.substr(0, dot)] = impl_->nextHubNumber++;
  }
  e->forcedBinding = options.binding;
  if (options.arrivalDelayUs > 0) {
    e->arrivalScheduled = true;
    e->arriveAtUs = impl_->Now() + options.arrivalDelayUs;
    e->arrival = options;
  } else {
    impl_->Arrive(*e, options);
  }
  return true;
}

DeviceLocation Bench::Location(DeviceId id) const {
  Guard g(*impl_);
  auto* e = impl_->Find(id);
  return e ? impl_->LocationOf(*e) : DeviceLocation{};
}

}  // namespace vk::bench
