// Wire format between the bench daemon and its clients.
//
// A connection carries frames: a 4-byte little-endian length, then that many
// payload bytes. The client sends one request frame and reads one response
// frame, in turn. A request is a 2-byte opcode and its arguments; a response
// is a status byte (0 = done, then the results; 1 = refused, then a message).
// Integers are little-endian of a fixed width, strings and byte blocks are a
// 4-byte length and the bytes, an optional is a presence byte and the value.
// The first request of a connection is Hello with the magic, the version and
// the daemon's token (a string).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "bench/bench.h"
#include "bench/bench_ops.h"

namespace vk::bench::wire {

inline constexpr std::uint32_t kMagic = 0x31424B56;  // "VKB1"
inline constexpr std::uint32_t kVersion = 2;
// Largest frame either side accepts: a whole flash and some.
inline constexpr std::uint32_t kMaxFrame = 8u << 20;
// Largest flash block one request may carry.
inline constexpr std::uint32_t kMaxFlashBlock = kFlashSize;

// The opcodes: the daemon's own, then every bench operation (bench_ops.h).
enum class Op : std::uint16_t {
  Hello = 1,
  Shutdown = 2,
  LastSequence = 47,  // the newest change's sequence number (0 when none)
#define VK_OP_ENUM(code, Name, ...) Name = code,
  VK_BENCH_PORT_OPS(VK_OP_ENUM)
#undef VK_OP_ENUM
  End = 52,  // one past the last opcode
};

// Opcodes run from 1 to End - 1 without a gap or a double.
constexpr bool OpcodesDense() {
  bool seen[static_cast<unsigned>(Op::End)] = {};
  std::uint16_t daemon[] = {static_cast<std::uint16_t>(Op::Hello), static_cast<std::uint16_t>(Op::Shutdown),
                            static_cast<std::uint16_t>(Op::LastSequence)};
  for (std::uint16_t c : daemon) seen[c] = true;
  for (std::uint16_t c : ops::kPortOpCodes) {
    if (c == 0 || c >= static_cast<unsigned>(Op::End) || seen[c]) return false;
    seen[c] = true;
  }
  for (unsigned c = 1; c < static_cast<unsigned>(Op::End); ++c) {
    if (!seen[c]) return false;
  }
  return true;
}
static_assert(OpcodesDense(), "a bench opcode is missing, doubled or past Op::End");

enum class Reply : std::uint8_t { Ok = 0, Refused = 1 };

class Writer {
 public:
  void U8(std::uint8_t v) { b_.push_back(v); }
  void U16(std::uint16_t v) { Le(v, 2); }
  void U32(std::uint32_t v) { Le(v, 4); }
  void U64(std::uint64_t v) { Le(v, 8); }
  void Bool(bool v) { U8(v ? 1 : 0); }
  void F64(double v);
  void Str(const std::string& s);
  void Bytes(const std::vector<std::uint8_t>& v);
  const std::vector<std::uint8_t>& Data() const { return b_; }
  std::vector<std::uint8_t>& Data() { return b_; }

 private:
  void Le(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) b_.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
  }
  std::vector<std::uint8_t> b_;
};

// Reads what a Writer wrote. Reading past the end, or a length that does not
// fit, marks the reader failed and yields zeros; callers check Ok() once.
class Reader {
 public:
  Reader(const std::uint8_t* p, std::size_t n) : p_(p), n_(n) {}
  explicit Reader(const std::vector<std::uint8_t>& v) : Reader(v.data(), v.size()) {}
  std::uint8_t U8();
  std::uint16_t U16() { return static_cast<std::uint16_t>(Le(2)); }
  std::uint32_t U32() { return static_cast<std::uint32_t>(Le(4)); }
  std::uint64_t U64() { return Le(8); }
  bool Bool();
  double F64();
  std::string Str();
  std::vector<std::uint8_t> Bytes();
  bool Ok() const { return ok_; }
  bool AtEnd() const { return ok_ && pos_ == n_; }
  void Fail() { ok_ = false; }

 private:
  std::uint64_t Le(int n);
  const std::uint8_t* p_;
  std::size_t n_;
  std::size_t pos_ = 0;
  bool ok_ = true;
};

// Codecs of the bench's plain values.
void Put(Writer& w, const DeviceOptions& v);
void Get(Reader& r, DeviceOptions& v);
void Put(Writer& w, const PlugOptions& v);
void Get(Reader& r, PlugOptions& v);
void Put(Writer& w, const DevNode& v);
void Get(Reader& r, DevNode& v);
void Put(Writer& w, const DevInterface& v);
void Get(Reader& r, DevInterface& v);
void Put(Writer& w, const DeviceChange& v);
void Get(Reader& r, DeviceChange& v);
void Put(Writer& w, const DeviceLocation& v);
void Get(Reader& r, DeviceLocation& v);
void Put(Writer& w, const DeviceStatus& v);
void Get(Reader& r, DeviceStatus& v);
void Put(Writer& w, const ServiceConfig& v);
void Get(Reader& r, ServiceConfig& v);
void Put(Writer& w, const ServiceState& v);
void Get(Reader& r, ServiceState& v);
void Put(Writer& w, const OpenResult& v);
void Get(Reader& r, OpenResult& v);
void Put(Writer& w, const IoctlRequest& v);
void Get(Reader& r, IoctlRequest& v);
void Put(Writer& w, const IoctlResult& v);
void Get(Reader& r, IoctlResult& v);
void Put(Writer& w, const ControlResult& v);
void Get(Reader& r, ControlResult& v);
void Put(Writer& w, const SetupPacket& v);
void Get(Reader& r, SetupPacket& v);
void Put(Writer& w, const TransferOutcome& v);
void Get(Reader& r, TransferOutcome& v);
void Put(Writer& w, const FaultPlan& v);
void Get(Reader& r, FaultPlan& v);
void Put(Writer& w, const std::string& v);
void Get(Reader& r, std::string& v);
void Put(Writer& w, std::uint32_t v);
void Get(Reader& r, std::uint32_t& v);
void Put(Writer& w, std::uint64_t v);
void Get(Reader& r, std::uint64_t& v);
void Put(Writer& w, bool v);
void Get(Reader& r, bool& v);
void Put(Writer& w, std::uint8_t v);
void Get(Reader& r, std::uint8_t& v);
void Put(Writer& w, std::uint16_t v);
void Get(Reader& r, std::uint16_t& v);
void Put(Writer& w, Speed v);
void Get(Reader& r, Speed& v);
void Put(Writer& w, Transport v);
void Get(Reader& r, Transport& v);
// A byte block: a 4-byte length and the bytes.
void Put(Writer& w, const std::vector<std::uint8_t>& v);
void Get(Reader& r, std::vector<std::uint8_t>& v);

template <typename T>
void Put(Writer& w, const std::vector<T>& v) {
  w.U32(static_cast<std::uint32_t>(v.size()));
  for (const auto& x : v) Put(w, x);
}
template <typename T>
void Get(Reader& r, std::vector<T>& v) {
  const std::uint32_t n = r.U32();
  v.clear();
  for (std::uint32_t i = 0; i < n && r.Ok(); ++i) {
    T x{};
    Get(r, x);
    v.push_back(std::move(x));
  }
}
template <typename T>
void Put(Writer& w, const std::optional<T>& v) {
  w.Bool(v.has_value());
  if (v) Put(w, *v);
}
template <typename T>
void Get(Reader& r, std::optional<T>& v) {
  v.reset();
  if (r.Bool()) {
    T x{};
    Get(r, x);
    v = std::move(x);
  }
}

// Enumerations travel as one byte; an unknown value fails the reader.
std::uint8_t ModeByte(Mode m);
std::optional<Mode> ModeOf(std::uint8_t b);
std::uint8_t SpeedByte(Speed s);
std::optional<Speed> SpeedOf(std::uint8_t b);

// Frame header helpers.
void PutFrameLength(std::uint8_t out[4], std::uint32_t length);
std::uint32_t FrameLength(const std::uint8_t in[4]);

}  // namespace vk::bench::wire
