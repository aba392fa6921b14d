/*
 * Carries out bench operations by sending them to a daemon over one socket, one request at a time.
 * The generated methods go through Invoke, which encodes inputs and decodes results, and then
 * Call, which does the round trip under mu_ and connects first if needed. Listeners are served by
 * a thread that polls for changes through the same path. That thread's state is under lmu_, and
 * deliverMu_ is held while callbacks run.
 */
#include "bench/remote_bench.h"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <type_traits>
#include <utility>

namespace vk::bench {

using wire::Get;
using wire::Op;
using wire::Put;
using wire::Reader;
using wire::Writer;

namespace {
const auto kNoArgs = [](Writer&) {};
const auto kNoResults = [](Reader&) {};
}  // namespace

// A period of 0 becomes 1 ms so that the poller does not spin.
RemoteBench::RemoteBench(net::Endpoint endpoint, std::uint32_t pollPeriodMs, Timeouts timeouts)
    : endpoint_(std::move(endpoint)), pollPeriodMs_(pollPeriodMs ? pollPeriodMs : 1), timeouts_(timeouts) {}

RemoteBench::~RemoteBench() {
  {
    // Setting the flag under the lock keeps the poller from missing the wake-up between its check
    // and its wait. The lock must be released before the join, because the poller needs it to
    // finish.
    std::lock_guard<std::mutex> l(lmu_);
    pollStop_ = true;
  }
  pollCv_.notify_all();
  if (poller_.joinable()) poller_.join();
}

std::string RemoteBench::Error() const {
  std::lock_guard<std::mutex> l(mu_);
  return error_;
}

bool RemoteBench::Connect() {
  std::lock_guard<std::mutex> l(mu_);
  const bool ok = ConnectLocked();
  failed_ = !ok;
  return ok;
}

// Needs mu_ held. The socket is stored only after the greeting succeeds, so a failed attempt
// leaves none behind and the next call starts afresh.
bool RemoteBench::ConnectLocked() const {
  if (sock_.Valid()) return true;
  std::string err;
  net::Socket s = net::Socket::Connect(endpoint_, err);
  if (!s.Valid()) {
    error_ = err;
    return false;
  }
  Writer w;
  w.U16(static_cast<std::uint16_t>(Op::Hello));
  w.U32(wire::kMagic);
  w.U32(wire::kVersion);
  w.Str(endpoint_.token);
  std::vector<std::uint8_t> answer;
  // One deadline covers both sending and receiving, so a slow send leaves less time for the
  // answer.
  const net::Deadline by(timeouts_.greetingMs);
  if (!net::SendFrame(s, w.Data(), by.LeftMs()) || !net::RecvFrame(s, answer, wire::kMaxFrame, by.LeftMs())) {
    error_ = "the bench daemon at " + endpoint_.ToString() + " did not answer";
    return false;
  }
  Reader r(answer);
  const auto status = r.U8();
  // Looked at before the magic, because a refusal carries a message in its place.
  if (r.Ok() && status == static_cast<std::uint8_t>(wire::Reply::Refused)) {
    const std::string why = r.Str();
    error_ = "the bench daemon at " + endpoint_.ToString() + " refused the connection: " + why;
    return false;
  }
  const auto magic = r.U32();
  const auto version = r.U32();
  if (!r.AtEnd() || status != 0 || magic != wire::kMagic || version != wire::kVersion) {
    error_ = "the program at " + endpoint_.ToString() + " is not a bench daemon of this version";
    return false;
  }
  sock_ = std::move(s);
  return true;
}

// Sends one request and waits for its answer. A failed request is not sent again; if the
// connection was dropped, the next call opens a new one. Both callbacks run with mu_ held, so they
// must not call back into this object.
bool RemoteBench::Call(Op op, const std::function<void(Writer&)>& args,
                       const std::function<void(Reader&)>& results, int extraMs) const {
  std::lock_guard<std::mutex> l(mu_);
  refused_ = false;
  // Set drop when the stream can no longer be trusted to stand at a frame boundary or to make
  // sense. A refusal is a complete, valid answer, so it keeps the connection.
  auto fail = [&](std::string why, bool drop) {
    error_ = std::move(why);
    if (drop) sock_.Close();
    failed_ = true;
    return false;
  };
  if (!ConnectLocked()) {
    failed_ = true;
    return false;
  }
  Writer w;
  w.U16(static_cast<std::uint16_t>(op));
  args(w);
  std::vector<std::uint8_t> answer;
  // An answer that comes after the time-out would be taken for the next
  // request's: the connection is dropped with the request.
  const net::Deadline by(timeouts_.requestMs + extraMs);
  if (!net::SendFrame(sock_, w.Data(), by.LeftMs()) || !net::RecvFrame(sock_, answer, wire::kMaxFrame, by.LeftMs())) {
    const bool late = by.Passed();
    return fail(late ? "the bench daemon at " + endpoint_.ToString() + " did not answer within " +
                           std::to_string(timeouts_.requestMs + extraMs) + " ms"
                     : "lost the connection to the bench daemon at " + endpoint_.ToString(),
                true);
  }
  Reader r(answer);
  const auto status = static_cast<wire::Reply>(r.U8());
  if (!r.Ok()) return fail("empty answer from the bench daemon", true);
  if (status == wire::Reply::Refused) {
    std::string why = r.Str();
    refused_ = true;
    return fail("the bench daemon refused the request: " + why, false);
  }
  if (status != wire::Reply::Ok) return fail("bad answer from the bench daemon", true);
  results(r);
  // Catches both a short answer and leftover bytes. By then results has already run, so callers
  // must ignore what it stored when this returns false.
  if (!r.AtEnd()) return fail("malformed answer from the bench daemon", true);
  failed_ = false;
  return true;
}

// ---- daemon controls ----

bool RemoteBench::Shutdown() { return Call(Op::Shutdown, kNoArgs, kNoResults); }

// Returns 0 when the call fails as well as when there has been no change.
std::uint64_t RemoteBench::LastSequence() const {
  std::uint64_t v = 0;
  Call(Op::LastSequence, kNoArgs, [&](Reader& r) { v = r.U64(); });
  return v;
}

// ---- the bench's operations ----

template <Op K, typename Sig, typename Unreached, typename... P>
typename ops::Signature<Sig>::Result RemoteBench::Invoke(Unreached unreached, P&&... params) const {
  using S = ops::Signature<Sig>;
  using R = typename S::Result;
  // Holds references to the parameters, so writing to an element reaches the caller's own
  // variable.
  auto given = std::forward_as_tuple(params...);
  // Outputs are decoded here first, so a malformed answer leaves the caller's variables untouched.
  typename S::Values outputs;
  // A void operation gets an unused bool, since a variable cannot be void.
  std::conditional_t<std::is_void_v<R>, bool, R> result{};

  int extraMs = 0;
  // Microseconds become milliseconds: advancing by 2,500,000 adds 2500 ms to the time-out. The cap
  // keeps the number within an int.
  if constexpr (K == Op::AdvanceUs) {
    // On a real-time bench the daemon answers once that time has passed.
    extraMs = static_cast<int>(std::min<std::uint64_t>(std::get<0>(given) / 1000, 1u << 30));
  }
  const bool answered = Call(
      K,
      [&](Writer& w) {
        // Sends only the inputs, in declaration order; the index and the output flag are
        // compile-time constants.
        ops::ForEachParam<Sig>([&](auto i, auto output) {
          if constexpr (!output) Put(w, std::get<i>(given));
        });
      },
      [&](Reader& r) {
        if constexpr (!std::is_void_v<R>) Get(r, result);
        ops::ForEachParam<Sig>([&](auto i, auto output) {
          if constexpr (output) Get(r, std::get<i>(outputs));
        });
      },
      extraMs);
  if constexpr (std::is_void_v<R>) {
    (void)answered;
    (void)unreached;
  } else {
    if (!answered) return ops::Unanswered<R>(unreached);
    if constexpr (S::kHasOutputs) {
      static_assert(std::is_same_v<R, std::uint32_t>, "an operation with outputs answers a Windows error");
      // After a Windows error the caller's output variables keep their old values.
      if (result == winerr::kSuccess) {
        ops::ForEachParam<Sig>([&](auto i, auto output) {
          if constexpr (output) std::get<i>(given) = std::get<i>(outputs);
        });
      }
    }
    return result;
  }
}

#define VK_REMOTE_CALL(code, Name, Result, Params, Args, Qualifier, Unreached) \
  Result RemoteBench::Name Params Qualifier { return Invoke<Op::Name, Result Params>(ops::Unreached VK_AND_ARGS Args); }
// Adds the comma only when there are arguments, so an operation without any still expands to a
// valid call. It can follow the macro that uses it because expansion happens at the list below.
#define VK_AND_ARGS(...) __VA_OPT__(, ) __VA_ARGS__
VK_BENCH_PORT_OPS(VK_REMOTE_CALL)
#undef VK_REMOTE_CALL
#undef VK_AND_ARGS

// ---- listeners ----

std::uint64_t RemoteBench::AddListener(std::function<void(const DeviceChange&)> listener) {
  // Changes from now on: the first listener takes the newest sequence as its baseline.
  bool started = false;
  {
    std::lock_guard<std::mutex> l(lmu_);
    started = poller_.joinable();
  }
  // Fetched without lmu_, since this is a network round trip. The 0 is only a filler for when the
  // poller already runs and keeps its own position.
  const std::uint64_t baseline = started ? 0 : LastSequence();
  std::lock_guard<std::mutex> l(lmu_);
  const std::uint64_t id = nextListener_++;
  listeners_[id] = std::move(listener);
  // Tested again because another thread may have started the poller while the lock was free.
  if (!poller_.joinable()) {
    seenSequence_ = baseline;
    pollStop_ = false;
    poller_ = std::thread([this] { PollLoop(); });
  }
  return id;
}

void RemoteBench::RemoveListener(std::uint64_t id) {
  bool fromPoller = false;
  {
    std::lock_guard<std::mutex> l(lmu_);
    listeners_.erase(id);
    // The poller holds deliverMu_ while it runs callbacks, so a listener that removes itself would
    // deadlock if it waited for that mutex.
    fromPoller = poller_.joinable() && std::this_thread::get_id() == poller_.get_id();
  }
  // Once this returns the listener is not running and will not run again
  // (unless the caller is that listener, inside a delivery).
  if (!fromPoller) std::lock_guard<std::mutex> wait(deliverMu_);
}

void RemoteBench::PollLoop() {
  std::unique_lock<std::mutex> l(lmu_);
  while (!pollStop_) {
    pollCv_.wait_for(l, std::chrono::milliseconds(pollPeriodMs_));
    if (pollStop_) break;
    if (listeners_.empty()) continue;
    // Copied so that the request can run without lmu_, leaving listeners free to come and go
    // meanwhile.
    const std::uint64_t since = seenSequence_;
    l.unlock();
    std::vector<DeviceChange> changes = ChangesSince(since);
    // Taken before lmu_ is locked again. RemoveListener releases lmu_ before it waits here, so the
    // two cannot block each other.
    std::lock_guard<std::mutex> deliver(deliverMu_);
    l.lock();
    for (const auto& c : changes) {
      // Guards against repeats: with 7 already seen, changes 6, 7 and 8 deliver only 8.
      if (c.sequence <= seenSequence_) continue;
      seenSequence_ = c.sequence;
      // Copies the callbacks so they run without lmu_ and may add or remove listeners themselves.
      std::vector<std::function<void(const DeviceChange&)>> targets;
      for (const auto& [id, fn] : listeners_) targets.push_back(fn);
      l.unlock();
      for (const auto& fn : targets) fn(c);
      l.lock();
      if (pollStop_) break;
    }
  }
}

}  // namespace vk::bench
