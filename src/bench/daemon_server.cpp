#include "bench/daemon_server.h"

#include <algorithm>
#include <set>
#include <thread>

namespace vk::bench {

using wire::Get;
using wire::Op;
using wire::Put;
using wire::Reader;
using wire::Writer;

struct DaemonServer::Session {
  net::Socket sock;
  std::thread thread;
  std::atomic<bool> done{false};
  Client client;
};

namespace {
// Compares without stopping at the first difference, so the time taken says
// nothing about how much of a guess was right.
bool SameToken(const std::string& a, const std::string& b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// The greeting is small: magic, version and a token of at most 128 digits.
constexpr std::uint32_t kMaxGreeting = 256;
}  // namespace

DaemonServer::DaemonServer(Bench& bench, Limits limits)
    : bench_(bench), limits_(limits), token_(net::NewToken()) {}

bool DaemonServer::WriteAddressFile(const std::string& path, std::string& error) const {
  return net::WriteOwnerOnlyFile(path, Address().WithToken() + "\n", error);
}

DaemonServer::~DaemonServer() {
  stop_ = true;
  ReapFinished(true);
}

bool DaemonServer::Listen(std::uint16_t port, std::string& error) {
  listener_ = net::Socket::Listen(port, error);
  if (!listener_.Valid()) return false;
  port_ = listener_.LocalPort();
  return true;
}

std::size_t DaemonServer::OpenConnections() const {
  std::lock_guard<std::mutex> l(mu_);
  std::size_t n = 0;
  for (const auto& s : sessions_) n += s->done ? 0 : 1;
  return n;
}

void DaemonServer::Run(const std::atomic<bool>* externalStop) {
  while (!stop_ && !(externalStop && externalStop->load())) {
    net::Socket c = listener_.Accept(100);
    ReapFinished(false);
    if (!c.Valid()) continue;
    if (OpenConnections() >= limits_.maxConnections) {
      // One thread per connection: beyond the cap a client is turned away.
      Writer refuse;
      refuse.U8(static_cast<std::uint8_t>(wire::Reply::Refused));
      refuse.Str("the bench daemon serves at most " + std::to_string(limits_.maxConnections) + " connections");
      net::SendFrame(c, refuse.Data(), 100);
      continue;
    }
    auto s = std::make_unique<Session>();
    s->sock = std::move(c);
    Session* raw = s.get();
    std::lock_guard<std::mutex> l(mu_);
    sessions_.push_back(std::move(s));
    raw->thread = std::thread([this, raw] { Serve(*raw); });
  }
  listener_.Close();
  ReapFinished(true);
}

void DaemonServer::ReapFinished(bool all) {
  std::list<std::unique_ptr<Session>> ending;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (all || (*it)->done) {
        if (all) (*it)->sock.ShutdownBoth();
        ending.push_back(std::move(*it));
        it = sessions_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& s : ending) {
    if (s->thread.joinable()) s->thread.join();
  }
}

void DaemonServer::Serve(Session& s) {
  std::vector<std::uint8_t> request;
  std::vector<std::uint8_t> reply;
  const net::Deadline greetingBy(limits_.greetingTimeoutMs);
  for (;;) {
    // Waiting in slices lets the daemon end a connection whose client is
    // idle: a blocked receive is not woken by shutdown() everywhere (Wine).
    if (!s.client.greeted && greetingBy.Passed()) break;
    if (!s.sock.WaitReadable(100)) {
      if (stop_) break;
      continue;
    }
    const int timeoutMs = s.client.greeted ? limits_.frameTimeoutMs : std::max(greetingBy.LeftMs(), 1);
    if (!net::RecvFrame(s.sock, request, FrameLimit(s.client), timeoutMs)) break;
    const AfterAnswer next = Answer(s.client, request, reply);
    if (!net::SendFrame(s.sock, reply, limits_.frameTimeoutMs) || next == AfterAnswer::EndConnection) break;
    // Only once the answer is out, so the client learns that it was obeyed.
    if (next == AfterAnswer::StopServer) stop_ = true;
  }
  EndClient(s.client);
  s.done = true;
}

std::uint32_t DaemonServer::FrameLimit(const Client& c) { return c.greeted ? wire::kMaxFrame : kMaxGreeting; }

DaemonServer::AfterAnswer DaemonServer::Answer(Client& c, const std::vector<std::uint8_t>& request,
                                               std::vector<std::uint8_t>& reply) {
  Reader in(request);
  const auto op = static_cast<Op>(in.U16());
  Writer out;
  out.U8(static_cast<std::uint8_t>(wire::Reply::Ok));
  std::string why;
  bool ok = in.Ok();
  if (!ok) {
    why = "empty request";
  } else if (!c.greeted) {
    // A connection starts with the greeting; anything else is not one of our clients.
    const std::uint32_t magic = in.U32();
    const std::uint32_t version = in.U32();
    const std::string token = in.Str();
    ok = op == Op::Hello && in.AtEnd() && magic == wire::kMagic && version == wire::kVersion;
    if (!ok) {
      why = "expected a greeting of protocol version " + std::to_string(wire::kVersion);
    } else if (!SameToken(token, token_)) {
      ok = false;
      why = token.empty() ? "this bench daemon admits only its owner: give its address with the token, as "
                            "its address file holds it"
                          : "wrong token: this bench daemon admits only its owner";
    } else {
      c.greeted = true;
      out.U32(wire::kMagic);
      out.U32(wire::kVersion);
    }
  } else {
    ok = Dispatch(c, op, in, out, why);
  }
  if (!ok) {
    Writer refuse;
    refuse.U8(static_cast<std::uint8_t>(wire::Reply::Refused));
    refuse.Str(why);
    reply = std::move(refuse.Data());
    return c.greeted ? AfterAnswer::Continue : AfterAnswer::EndConnection;
  }
  reply = std::move(out.Data());
  return op == Op::Shutdown ? AfterAnswer::StopServer : AfterAnswer::Continue;
}

void DaemonServer::EndClient(Client& s) {
  for (HandleId h : s.winusb) bench_.WinUsbFree(h);
  for (HandleId h : s.files) bench_.CloseHandle(h);
  for (HandleId h : s.services) bench_.ScmCloseHandle(h);
  s.winusb.clear();
  s.files.clear();
  s.services.clear();
}

DaemonServer::Known DaemonServer::KnownState() const {
  std::lock_guard<std::mutex> l(knownMu_);
  return known_;
}

void DaemonServer::Remember(DeviceId id, const DeviceOptions& options) {
  std::lock_guard<std::mutex> l(knownMu_);
  known_.devices[id] = options;
}

void DaemonServer::RememberPackage(const std::string& hardwareId, const std::string& infPath) {
  std::lock_guard<std::mutex> l(knownMu_);
  for (auto& p : known_.packages) {
    if (p.first == hardwareId) {
      p.second = infPath;
      return;
    }
  }
  known_.packages.emplace_back(hardwareId, infPath);
}

bool DaemonServer::Dispatch(Client& s, Op op, Reader& in, Writer& out, std::string& why) {
  // Arguments are read first; the bench is touched only when they all parsed.
  auto args = [&]() {
    if (in.AtEnd()) return true;
    why = "malformed arguments";
    return false;
  };
  Bench& b = bench_;
  switch (op) {
    case Op::Hello: {
      why = "already greeted";
      return false;
    }
    case Op::Shutdown:
    case Op::Pump:
      if (!args()) return false;
      if (op == Op::Pump) b.Pump();
      return true;
    case Op::NowUs:
      if (!args()) return false;
      out.U64(b.NowUs());
      return true;
    case Op::AdvanceUs: {
      const auto us = in.U64();
      if (!args()) return false;
      b.AdvanceUs(us);
      return true;
    }
    case Op::LastSequence: {
      if (!args()) return false;
      const auto changes = b.ChangesSince(0);
      out.U64(changes.empty() ? 0 : changes.back().sequence);
      return true;
    }
    case Op::AddDevice: {
      DeviceOptions o;
      Get(in, o);
      if (!args()) return false;
      const DeviceId id = b.AddDevice(o);
      Remember(id, o);
      out.U32(id);
      return true;
    }
    case Op::RemoveDevice: {
      const auto id = in.U32();
      if (!args()) return false;
      const bool ok = b.RemoveDevice(id);
      if (ok) {
        std::lock_guard<std::mutex> l(knownMu_);
        known_.devices.erase(id);
      }
      out.Bool(ok);
      return true;
    }
    case Op::Devices: {
      if (!args()) return false;
      Put(out, b.Devices());
      return true;
    }
    case Op::Plug: {
      const auto id = in.U32();
      PlugOptions o;
      Get(in, o);
      if (!args()) return false;
      out.Bool(b.Plug(id, o));
      return true;
    }
    case Op::Unplug: {
      const auto id = in.U32();
      if (!args()) return false;
      out.Bool(b.Unplug(id));
      return true;
    }
    case Op::Status: {
      const auto id = in.U32();
      if (!args()) return false;
      Put(out, b.Status(id));
      return true;
    }
    case Op::SetSpeed: {
      const auto id = in.U32();
      const auto speed = wire::SpeedOf(in.U8());
      if (!speed) in.Fail();
      if (!args()) return false;
      const bool ok = b.SetSpeed(id, *speed);
      if (ok) {
        std::lock_guard<std::mutex> l(knownMu_);
        known_.devices[id].speed = *speed;
      }
      out.Bool(ok);
      return true;
    }
    case Op::LoadFlash: {
      const auto id = in.U32();
      const auto address = in.U32();
      const auto bytes = in.Bytes();
      if (!args()) return false;
      out.Bool(b.LoadFlash(id, address, bytes));
      return true;
    }
    case Op::EraseFlashRaw: {
      const auto id = in.U32();
      if (!args()) return false;
      out.Bool(b.EraseFlashRaw(id));
      return true;
    }
    case Op::DumpFlash: {
      const auto id = in.U32();
      const auto address = in.U32();
      const auto length = in.U32();
      if (!args()) return false;
      if (length > wire::kMaxFlashBlock) {
        why = "a dump is at most the whole flash";
        return false;
      }
      out.Bytes(b.DumpFlash(id, address, length));
      return true;
    }
    case Op::ReadRegister: {
      const auto id = in.U32();
      const auto address = in.U32();
      if (!args()) return false;
      const auto v = b.ReadRegister(id, address);
      out.Bool(v.has_value());
      if (v) out.U8(*v);
      return true;
    }
    case Op::SetFaults: {
      const auto id = in.U32();
      FaultPlan p;
      Get(in, p);
      if (!args()) return false;
      out.Bool(b.SetFaults(id, p));
      return true;
    }
    case Op::ClearFaults: {
      const auto id = in.U32();
      if (!args()) return false;
      out.Bool(b.ClearFaults(id));
      return true;
    }
    case Op::SetDriverBusy: {
      const bool busy = in.Bool();
      if (!args()) return false;
      b.SetDriverBusy(busy);
      return true;
    }
    case Op::DeviceControl: {
      const auto id = in.U32();
      SetupPacket setup;
      Get(in, setup);
      const auto data = in.Bytes();
      const auto t = in.U8();
      if (t > 1) in.Fail();
      if (!args()) return false;
      Put(out, b.DeviceControl(id, setup, data, t == 0 ? Transport::Driver : Transport::WinUsb));
      return true;
    }
    case Op::DevNodes:
      if (!args()) return false;
      Put(out, b.DevNodes());
      return true;
    case Op::NodeOf: {
      const auto id = in.Str();
      if (!args()) return false;
      Put(out, b.NodeOf(id));
      return true;
    }
    case Op::Interfaces: {
      const auto guid = in.Str();
      if (!args()) return false;
      Put(out, b.Interfaces(guid));
      return true;
    }
    case Op::ApplyDriverPackage: {
      const auto hwid = in.Str();
      const auto inf = in.Str();
      if (!args()) return false;
      RememberPackage(hwid, inf);
      out.U32(b.ApplyDriverPackage(hwid, inf));
      return true;
    }
    case Op::InstallsPending:
      if (!args()) return false;
      out.Bool(b.InstallsPending());
      return true;
    case Op::Reenumerate:
      if (!args()) return false;
      out.U32(b.Reenumerate());
      return true;
    case Op::ChangesSince: {
      const auto seq = in.U64();
      if (!args()) return false;
      Put(out, b.ChangesSince(seq));
      return true;
    }
    case Op::SetWindows64: {
      const bool is64 = in.Bool();
      if (!args()) return false;
      b.SetWindows64(is64);
      return true;
    }
    case Op::Windows64:
      if (!args()) return false;
      out.Bool(b.Windows64());
      return true;
    case Op::ScmOpenManager:
      if (!args()) return false;
      out.U32(b.ScmOpenManager());
      return true;
    case Op::ScmCreateService:
    case Op::ScmOpenService: {
      ServiceConfig c;
      std::string name;
      if (op == Op::ScmCreateService) {
        Get(in, c);
      } else {
        name = in.Str();
      }
      if (!args()) return false;
      const OpenResult r = op == Op::ScmCreateService ? b.ScmCreateService(c) : b.ScmOpenService(name);
      if (r.error == winerr::kSuccess && r.handle != 0) s.services.insert(r.handle);
      Put(out, r);
      return true;
    }
    case Op::ScmCloseHandle:
    case Op::ScmStartService:
    case Op::ScmStopService:
    case Op::ScmDeleteService: {
      const auto h = in.U64();
      if (!args()) return false;
      std::uint32_t e = 0;
      switch (op) {
        case Op::ScmCloseHandle:
          e = b.ScmCloseHandle(h);
          s.services.erase(h);
          break;
        case Op::ScmStartService: e = b.ScmStartService(h); break;
        case Op::ScmStopService: e = b.ScmStopService(h); break;
        default: e = b.ScmDeleteService(h); break;
      }
      out.U32(e);
      return true;
    }
    case Op::ScmQueryConfig: {
      const auto h = in.U64();
      if (!args()) return false;
      ServiceConfig c;
      out.U32(b.ScmQueryConfig(h, c));
      Put(out, c);
      return true;
    }
    case Op::Service: {
      const auto name = in.Str();
      if (!args()) return false;
      Put(out, b.Service(name));
      return true;
    }
    case Op::ControlDeviceExists:
      if (!args()) return false;
      out.Bool(b.ControlDeviceExists());
      return true;
    case Op::OpenPath: {
      const auto path = in.Str();
      const auto share = in.U32();
      if (!args()) return false;
      const OpenResult r = b.OpenPath(path, share);
      if (r.error == winerr::kSuccess && r.handle != 0) s.files.insert(r.handle);
      Put(out, r);
      return true;
    }
    case Op::CloseHandle: {
      const auto h = in.U64();
      if (!args()) return false;
      out.U32(b.CloseHandle(h));
      s.files.erase(h);
      return true;
    }
    case Op::IsOpen: {
      const auto h = in.U64();
      if (!args()) return false;
      out.Bool(b.IsOpen(h));
      return true;
    }
    case Op::DriverIoControl: {
      IoctlRequest r;
      Get(in, r);
      if (!args()) return false;
      Put(out, b.DriverIoControl(r));
      return true;
    }
    case Op::WinUsbInitialize: {
      const auto f = in.U64();
      if (!args()) return false;
      const OpenResult r = b.WinUsbInitialize(f);
      if (r.error == winerr::kSuccess && r.handle != 0) s.winusb.insert(r.handle);
      Put(out, r);
      return true;
    }
    case Op::WinUsbFree: {
      const auto h = in.U64();
      if (!args()) return false;
      out.U32(b.WinUsbFree(h));
      s.winusb.erase(h);
      return true;
    }
    case Op::WinUsbControlTransfer: {
      const auto h = in.U64();
      SetupPacket setup;
      Get(in, setup);
      const auto data = in.Bytes();
      if (!args()) return false;
      Put(out, b.WinUsbControlTransfer(h, setup, data));
      return true;
    }
    case Op::WinUsbGetDescriptor: {
      const auto h = in.U64();
      const auto type = in.U8();
      const auto index = in.U8();
      const auto language = in.U16();
      const auto length = in.U32();
      if (!args()) return false;
      Put(out, b.WinUsbGetDescriptor(h, type, index, language, length));
      return true;
    }
    case Op::End:
      break;
  }
  why = "unknown request " + std::to_string(static_cast<unsigned>(op));
  return false;
}

}  // namespace vk::bench
