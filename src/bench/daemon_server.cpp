#include "bench/daemon_server.h"

#include <algorithm>
#include <set>
#include <thread>
#include <tuple>
#include <type_traits>

namespace vk::bench {

using wire::Get;
using wire::Op;
using wire::Put;
using wire::Reader;
using wire::Writer;

// Owned by sessions_ and used by its own thread. done is atomic because that thread sets it while
// others read it.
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
  // Two empty strings do not match either, so an empty token admits nobody.
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  // A difference leaves a bit set for good: 'a' against 'c' gives 0x61 ^ 0x63 = 0x02, and later
  // equal characters cannot clear it.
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
  // Set before the join, so that session threads waiting for a frame see it at the end of their
  // 100 ms slice. The join must finish before the members those threads use are destroyed.
  stop_ = true;
  ReapFinished(true);
}

bool DaemonServer::Listen(std::uint16_t port, std::string& error) {
  listener_ = net::Socket::Listen(port, error);
  if (!listener_.Valid()) return false;
  // Read back from the socket because the requested port may be 0; Address() needs the real one.
  port_ = listener_.LocalPort();
  return true;
}

std::size_t DaemonServer::OpenConnections() const {
  std::lock_guard<std::mutex> l(mu_);
  std::size_t n = 0;
  for (const auto& s : sessions_) n += s->done ? 0u : 1u;
  return n;
}

void DaemonServer::Run(const std::atomic<bool>* externalStop) {
  while (!stop_ && !(externalStop && externalStop->load())) {
    // Accepting in slices of 100 ms bounds how long a stop request can go unnoticed while no
    // client connects.
    net::Socket c = listener_.Accept(100);
    // Runs on each pass, so the threads of ended connections are joined even when nobody new
    // arrives.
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
    // Moving the unique_ptr into the list does not move the Session, so this pointer stays good
    // for the thread until ReapFinished drops the entry.
    Session* raw = s.get();
    std::lock_guard<std::mutex> l(mu_);
    sessions_.push_back(std::move(s));
    raw->thread = std::thread([this, raw] { Serve(*raw); });
  }
  // Closed before the joins, so no new client can connect while the old ones are being ended.
  listener_.Close();
  ReapFinished(true);
}

// Works in two steps: sessions leave the list under the lock and are joined after it is released.
// Joining may take a while, and OpenConnections() would otherwise block for that long.
void DaemonServer::ReapFinished(bool all) {
  std::list<std::unique_ptr<Session>> ending;
  {
    std::lock_guard<std::mutex> l(mu_);
    for (auto it = sessions_.begin(); it != sessions_.end();) {
      if (all || (*it)->done) {
        // Shutting the socket down makes a thread in the middle of a transfer fail and leave its
        // loop instead of waiting out the frame timeout.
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
    // The greeting gets only what is left of its time: with the default 5000 ms and 4200 used, 800
    // remain. The floor of 1 covers a deadline that passes between the check above and this line.
    const int timeoutMs = s.client.greeted ? limits_.frameTimeoutMs : std::max(greetingBy.LeftMs(), 1);
    if (!net::RecvFrame(s.sock, request, FrameLimit(s.client), timeoutMs)) break;
    const AfterAnswer next = Answer(s.client, request, reply);
    if (!net::SendFrame(s.sock, reply, limits_.frameTimeoutMs) || next == AfterAnswer::EndConnection) break;
    // Only once the answer is out, so the client learns that it was obeyed.
    if (next == AfterAnswer::StopServer) stop_ = true;
  }
  // Comes before done is set, so a session that counts as finished has already given its handles
  // back.
  EndClient(s.client);
  s.done = true;
}

// Asked again before each frame, so the limit rises from 256 bytes as soon as the greeting is
// accepted.
std::uint32_t DaemonServer::FrameLimit(const Client& c) { return c.greeted ? wire::kMaxFrame : kMaxGreeting; }

DaemonServer::AfterAnswer DaemonServer::Answer(Client& c, const std::vector<std::uint8_t>& request,
                                               std::vector<std::uint8_t>& reply) {
  Reader in(request);
  const auto op = static_cast<Op>(in.U16());
  Writer out;
  // The Ok byte is written in advance. If the request fails later, this writer is dropped with any
  // results in it and a new one carries the refusal.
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
    // The form is checked before the token, so a client of another protocol version is told about
    // the version and not about its token. Extra bytes after the token are refused too.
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
    // A greeted client may go on after a refused request; one that fails the greeting gets the
    // reason and is then cut off.
    return c.greeted ? AfterAnswer::Continue : AfterAnswer::EndConnection;
  }
  reply = std::move(out.Data());
  return op == Op::Shutdown ? AfterAnswer::StopServer : AfterAnswer::Continue;
}

void DaemonServer::EndClient(Client& s) {
  // WinUSB handles go first, because each was made on top of a file handle that is closed next.
  // The sets are emptied afterwards, so a second call closes nothing twice.
  for (HandleId h : s.winusb) bench_.WinUsbFree(h);
  for (HandleId h : s.files) bench_.CloseHandle(h);
  for (HandleId h : s.services) bench_.ScmCloseHandle(h);
  s.winusb.clear();
  s.files.clear();
  s.services.clear();
}

DaemonServer::Known DaemonServer::KnownState() const {
  // Returns a copy made under the lock, so the caller can read it while clients go on adding
  // devices.
  std::lock_guard<std::mutex> l(knownMu_);
  return known_;
}

void DaemonServer::Remember(DeviceId id, const DeviceOptions& options) {
  std::lock_guard<std::mutex> l(knownMu_);
  known_.devices[id] = options;
}

void DaemonServer::RememberPackage(const std::string& hardwareId, const std::string& infPath) {
  std::lock_guard<std::mutex> l(knownMu_);
  // Keeps one entry per hardware ID: applying a second INF for the same ID replaces the path and
  // keeps the entry's place in the list.
  for (auto& p : known_.packages) {
    if (p.first == hardwareId) {
      p.second = infPath;
      return;
    }
  }
  known_.packages.emplace_back(hardwareId, infPath);
}

template <Op K, typename Sig, typename Call>
bool DaemonServer::Run(Client& c, Reader& in, Writer& out, std::string& why, Call call) {
  using S = ops::Signature<Sig>;
  using R = typename S::Result;
  // One tuple holds inputs and outputs in parameter order. Inputs are filled from the request, the
  // call gets references to all elements, and the outputs are sent back after the result.
  typename S::Values args;
  ops::ForEachParam<Sig>([&](auto i, auto output) {
    if constexpr (!output) Get(in, std::get<i>(args));
  });
  // Arguments are read first; the bench is touched only when they all parsed.
  if (!in.AtEnd()) {
    why = "malformed arguments";
    return false;
  }
  if constexpr (K == Op::DumpFlash) {
    // Element 2 is the length to dump. Checking it here refuses an oversized request before the
    // bench is asked for the data.
    if (std::get<2>(args) > wire::kMaxFlashBlock) {
      why = "a dump is at most the whole flash";
      return false;
    }
  }
  if constexpr (std::is_void_v<R>) {
    // An operation without a result does not go through Note, so one that has to be remembered
    // must return something.
    std::apply(call, args);
  } else {
    const R result = std::apply(call, args);
    Note<K>(c, args, result);
    Put(out, result);
  }
  ops::ForEachParam<Sig>([&](auto i, auto output) {
    if constexpr (output) Put(out, std::get<i>(args));
  });
  return true;
}

// What the daemon keeps of a request beyond the bench: the client's handles,
// to close them with its connection, and the devices and driver packages, for
// the state file.
template <Op K, typename Args, typename R>
void DaemonServer::Note(Client& c, const Args& args, const R& result) {
  const auto opened = [&](std::set<HandleId>& into) {
    if constexpr (std::is_same_v<R, OpenResult>) {
      if (result.error == winerr::kSuccess && result.handle != 0) into.insert(result.handle);
    }
  };
  if constexpr (K == Op::AddDevice) {
    Remember(result, std::get<0>(args));
  } else if constexpr (K == Op::RemoveDevice) {
    if (result) {
      std::lock_guard<std::mutex> l(knownMu_);
      known_.devices.erase(std::get<0>(args));
    }
  } else if constexpr (K == Op::SetSpeed) {
    if (result) {
      std::lock_guard<std::mutex> l(knownMu_);
      known_.devices[std::get<0>(args)].speed = std::get<1>(args);
    }
  } else if constexpr (K == Op::ApplyDriverPackage) {
    RememberPackage(std::get<0>(args), std::get<1>(args));
  } else if constexpr (K == Op::ApplyDriverPackageAt) {
    if (result != 0) RememberPackage(std::get<0>(args), std::get<1>(args));
  } else if constexpr (K == Op::ScmCreateService || K == Op::ScmOpenService) {
    opened(c.services);
  } else if constexpr (K == Op::ScmCloseHandle) {
    c.services.erase(std::get<0>(args));
  } else if constexpr (K == Op::OpenPath) {
    opened(c.files);
  } else if constexpr (K == Op::CloseHandle) {
    c.files.erase(std::get<0>(args));
  } else if constexpr (K == Op::WinUsbInitialize) {
    opened(c.winusb);
  } else if constexpr (K == Op::WinUsbFree) {
    c.winusb.erase(std::get<0>(args));
  }
}

bool DaemonServer::Dispatch(Client& c, Op op, Reader& in, Writer& out, std::string& why) {
  switch (op) {
    case Op::Hello:
      why = "already greeted";
      return false;
    case Op::Shutdown:
      if (!in.AtEnd()) {
        why = "malformed arguments";
        return false;
      }
      return true;
    case Op::LastSequence: {
      if (!in.AtEnd()) {
        why = "malformed arguments";
        return false;
      }
      const auto changes = bench_.ChangesSince(0);
      // A client can read later changes from this number on; 0 stands for no changes so far.
      out.U64(changes.empty() ? 0 : changes.back().sequence);
      return true;
    }
// Turns each entry of the operation list into a case. Result and Params side by side form a
// function type such as bool(DeviceId), which Run takes apart. The auto& parameters let the bench
// write outputs into Run's tuple.
#define VK_SERVE_OP(code, Name, Result, Params, Args, Qualifier, Unreached) \
  case Op::Name:                                                          \
    return Run<Op::Name, Result Params>(c, in, out, why, [this](auto&... a) { return bench_.Name(a...); });
      VK_BENCH_PORT_OPS(VK_SERVE_OP)
#undef VK_SERVE_OP
    case Op::End:
      break;
  }
  // Numbers outside the enumeration also land here, since the operation is cast from the wire
  // unchecked.
  why = "unknown request " + std::to_string(static_cast<unsigned>(op));
  return false;
}

}  // namespace vk::bench
