#include "bench/protocol.h"

#include <cstring>

namespace vk::bench::wire {

// Sends the bit pattern as an integer, so the value survives exactly, NaN and negative zero
// included, and gets the same byte order as U64.
void Writer::F64(double v) {
  std::uint64_t bits = 0;
  static_assert(sizeof bits == sizeof v);
  std::memcpy(&bits, &v, sizeof v);
  U64(bits);
}

// The length counts bytes, not characters, and no terminator is written, so embedded zero bytes
// survive.
void Writer::Str(const std::string& s) {
  U32(static_cast<std::uint32_t>(s.size()));
  b_.insert(b_.end(), s.begin(), s.end());
}

void Writer::Bytes(const std::vector<std::uint8_t>& v) {
  U32(static_cast<std::uint32_t>(v.size()));
  b_.insert(b_.end(), v.begin(), v.end());
}

// Common base of the integer reads. It takes all n bytes or none: on a shortfall the position
// stays put, the reader is marked failed and every later read returns 0. Comparing with n_ - pos_
// rather than adding to pos_ avoids overflow.
std::uint64_t Reader::Le(int n) {
  if (!ok_ || n_ - pos_ < static_cast<std::size_t>(n)) {
    ok_ = false;
    return 0;
  }
  std::uint64_t v = 0;
  // Starts at the last byte, which is the most significant: 34 12 gives 0x12, then 0x1234.
  for (int i = n - 1; i >= 0; --i) v = (v << 8) | p_[pos_ + static_cast<std::size_t>(i)];
  pos_ += static_cast<std::size_t>(n);
  return v;
}

std::uint8_t Reader::U8() { return static_cast<std::uint8_t>(Le(1)); }

// Accepts only 0 and 1; any other byte fails the reader and yields false.
bool Reader::Bool() {
  const std::uint8_t b = U8();
  if (b > 1) ok_ = false;
  return b == 1;
}

double Reader::F64() {
  const std::uint64_t bits = U64();
  double v = 0;
  std::memcpy(&v, &bits, sizeof v);
  return v;
}

std::string Reader::Str() {
  const std::uint32_t n = U32();
  // The length is compared with the bytes left before anything is allocated, so a corrupt length
  // cannot cause a huge allocation. ok_ must be tested too, since a failed U32 returns 0, which
  // would pass as an empty string.
  if (!ok_ || n_ - pos_ < n) {
    ok_ = false;
    return {};
  }
  std::string s(reinterpret_cast<const char*>(p_ + pos_), n);
  pos_ += n;
  return s;
}

std::vector<std::uint8_t> Reader::Bytes() {
  const std::uint32_t n = U32();
  // Same order as in Str: the length must be proven to fit before the vector is built from it.
  if (!ok_ || n_ - pos_ < n) {
    ok_ = false;
    return {};
  }
  std::vector<std::uint8_t> v(p_ + pos_, p_ + pos_ + n);
  pos_ += n;
  return v;
}

// ---- enumerations ----

std::uint8_t ModeByte(Mode m) { return m == Mode::Normal ? 0 : 1; }
// Must stay the inverse of ModeByte. An unknown byte gives nullopt rather than a default, which
// leaves the reaction to the caller.
std::optional<Mode> ModeOf(std::uint8_t b) {
  if (b == 0) return Mode::Normal;
  if (b == 1) return Mode::RomCode;
  return std::nullopt;
}
std::uint8_t SpeedByte(Speed s) { return s == Speed::Full ? 0 : 1; }
std::optional<Speed> SpeedOf(std::uint8_t b) {
  if (b == 0) return Speed::Full;
  if (b == 1) return Speed::High;
  return std::nullopt;
}

namespace {

// Writes the enumerator's numeric value, so reordering the enumerators changes the wire format. A
// new one also needs a higher count in the GetEnum calls for that type, or the receiver rejects
// it.
template <typename E>
void PutEnum(Writer& w, E e) {
  w.U8(static_cast<std::uint8_t>(e));
}
// `count` is the number of values of E, numbered from 0 as declared.
template <typename E>
E GetEnum(Reader& r, std::uint8_t count) {
  // With count 3, bytes 0 to 2 pass and 3 fails the reader. The check comes before the cast so
  // that no undeclared value gets out.
  const std::uint8_t b = r.U8();
  if (b >= count) {
    r.Fail();
    return E{};
  }
  return static_cast<E>(b);
}

void PutMode(Writer& w, Mode m) { w.U8(ModeByte(m)); }
// A byte above 1 fails the reader and yields RomCode. Past the end, U8 returns 0 and the result is
// Normal, so the value means nothing until Ok() is checked.
Mode GetMode(Reader& r) {
  auto m = ModeOf(r.U8());
  if (!m) r.Fail();
  return m.value_or(Mode::RomCode);
}
void PutSpeed(Writer& w, Speed s) { w.U8(SpeedByte(s)); }
// Works like GetMode, with Speed::Full as the value returned beside a failure.
Speed GetSpeed(Reader& r) {
  auto s = SpeedOf(r.U8());
  if (!s) r.Fail();
  return s.value_or(Speed::Full);
}

// An absent value takes one byte, a present one three.
void PutOpt16(Writer& w, const std::optional<std::uint16_t>& v) {
  w.Bool(v.has_value());
  if (v) w.U16(*v);
}
// A bad presence byte reads as false, so the result is empty and the reader is failed.
std::optional<std::uint16_t> GetOpt16(Reader& r) {
  if (!r.Bool()) return std::nullopt;
  return r.U16();
}

// Uses the header's vector template: a 4-byte count, then each string with its own length.
void PutStrings(Writer& w, const std::vector<std::string>& v) { Put(w, v); }

}  // namespace

// ---- values ----

void Put(Writer& w, const std::string& v) { w.Str(v); }
void Get(Reader& r, std::string& v) { v = r.Str(); }
void Put(Writer& w, std::uint32_t v) { w.U32(v); }
void Get(Reader& r, std::uint32_t& v) { v = r.U32(); }
void Put(Writer& w, std::uint64_t v) { w.U64(v); }
void Get(Reader& r, std::uint64_t& v) { v = r.U64(); }
void Put(Writer& w, bool v) { w.Bool(v); }
void Get(Reader& r, bool& v) { v = r.Bool(); }
void Put(Writer& w, std::uint8_t v) { w.U8(v); }
void Get(Reader& r, std::uint8_t& v) { v = r.U8(); }
void Put(Writer& w, std::uint16_t v) { w.U16(v); }
void Get(Reader& r, std::uint16_t& v) { v = r.U16(); }
void Put(Writer& w, Speed v) { PutSpeed(w, v); }
void Get(Reader& r, Speed& v) { v = GetSpeed(r); }
// Anything other than Driver is written as 1, while the reader below rejects bytes above 1.
void Put(Writer& w, Transport v) { w.U8(v == Transport::Driver ? 0 : 1); }
void Get(Reader& r, Transport& v) {
  const std::uint8_t b = r.U8();
  if (b > 1) r.Fail();
  v = b == 0 ? Transport::Driver : Transport::WinUsb;
}
// Chosen over the vector template because a non-template overload wins an equal match. The bytes
// are the same either way, but here they are copied as one block.
void Put(Writer& w, const std::vector<std::uint8_t>& v) { w.Bytes(v); }
void Get(Reader& r, std::vector<std::uint8_t>& v) { v = r.Bytes(); }

// As with each pair below, a field added or moved here must be added or moved in Get as well. A
// peer with the old layout would misread it, and the version exchanged in Hello is what tells the
// two apart.
void Put(Writer& w, const DeviceOptions& v) {
  PutSpeed(w, v.speed);
  w.U16(v.romRevision);
  w.Bool(v.acceptQxMarker);
  w.Str(v.romString);
}
void Get(Reader& r, DeviceOptions& v) {
  v.speed = GetSpeed(r);
  v.romRevision = r.U16();
  v.acceptQxMarker = r.Bool();
  v.romString = r.Str();
}

// The encoding varies in size: 13 bytes with all three optionals absent, 19 with all present.
void Put(Writer& w, const PlugOptions& v) {
  PutEnum(w, v.boot);
  PutOpt16(w, v.vid);
  PutOpt16(w, v.pid);
  PutOpt16(w, v.revision);
  PutEnum(w, v.binding);
  w.U64(v.arrivalDelayUs);
}
void Get(Reader& r, PlugOptions& v) {
  // The counts here and for binding are the number of enumerators accepted, so bytes 0 to 2 are
  // valid.
  v.boot = GetEnum<BootRequest>(r, 3);
  v.vid = GetOpt16(r);
  v.pid = GetOpt16(r);
  v.revision = GetOpt16(r);
  v.binding = GetEnum<RomBinding>(r, 3);
  v.arrivalDelayUs = r.U64();
}

// Each of the two lists carries its own count, so either may be empty without shifting the fields
// after it.
void Put(Writer& w, const DevNode& v) {
  w.Str(v.instanceId);
  PutStrings(w, v.hardwareIds);
  PutStrings(w, v.compatibleIds);
  w.Str(v.description);
  w.Str(v.service);
  w.U32(v.device);
}
void Get(Reader& r, DevNode& v) {
  v.instanceId = r.Str();
  Get(r, v.hardwareIds);
  Get(r, v.compatibleIds);
  v.description = r.Str();
  v.service = r.Str();
  v.device = r.U32();
}

void Put(Writer& w, const DevInterface& v) {
  w.Str(v.classGuid);
  w.Str(v.path);
  w.Str(v.instanceId);
  w.U32(v.device);
}
void Get(Reader& r, DevInterface& v) {
  v.classGuid = r.Str();
  v.path = r.Str();
  v.instanceId = r.Str();
  v.device = r.U32();
}

void Put(Writer& w, const DeviceChange& v) {
  w.U64(v.sequence);
  w.Bool(v.arrival);
  w.Str(v.classGuid);
  w.Str(v.path);
  w.U32(v.device);
}
// Fills the fields in place even after a failure, so v may hold a mix of real values and zeros
// until the reader has been checked.
void Get(Reader& r, DeviceChange& v) {
  v.sequence = r.U64();
  v.arrival = r.Bool();
  v.classGuid = r.Str();
  v.path = r.Str();
  v.device = r.U32();
}

void Put(Writer& w, const DeviceLocation& v) {
  w.Str(v.port);
  w.Str(v.locationPath);
  w.Str(v.locationInformation);
}
void Get(Reader& r, DeviceLocation& v) {
  v.port = r.Str();
  v.locationPath = r.Str();
  v.locationInformation = r.Str();
}

void Put(Writer& w, const DeviceStatus& v) {
  w.U32(v.id);
  w.Bool(v.present);
  w.Bool(v.pendingArrival);
  PutMode(w, v.mode);
  w.U16(v.vid);
  w.U16(v.pid);
  w.U16(v.revision);
  w.Str(v.bootReason);
  PutEnum(w, v.binding);
  w.Bool(v.eraseBusy);
  w.U32(v.transfers);
  PutStrings(w, v.instanceIds);
  Put(w, v.interfaces);
}
void Get(Reader& r, DeviceStatus& v) {
  v.id = r.U32();
  v.present = r.Bool();
  v.pendingArrival = r.Bool();
  v.mode = GetMode(r);
  v.vid = r.U16();
  v.pid = r.U16();
  v.revision = r.U16();
  v.bootReason = r.Str();
  // The same limit as in PlugOptions, since both decode a RomBinding; the two have to change
  // together.
  v.binding = GetEnum<RomBinding>(r, 3);
  v.eraseBusy = r.Bool();
  v.transfers = r.U32();
  Get(r, v.instanceIds);
  Get(r, v.interfaces);
}

void Put(Writer& w, const ServiceConfig& v) {
  w.Str(v.name);
  w.Str(v.displayName);
  w.U32(v.serviceType);
  w.U32(v.startType);
  w.U32(v.errorControl);
  w.Str(v.binaryPath);
}
void Get(Reader& r, ServiceConfig& v) {
  v.name = r.Str();
  v.displayName = r.Str();
  v.serviceType = r.U32();
  v.startType = r.U32();
  v.errorControl = r.U32();
  v.binaryPath = r.Str();
}

void Put(Writer& w, const ServiceState& v) {
  w.Bool(v.exists);
  w.Bool(v.running);
  w.Bool(v.markedForDelete);
  // The configuration is nested without a length of its own, so a change to ServiceConfig also
  // moves openHandles.
  Put(w, v.config);
  w.U32(v.openHandles);
}
void Get(Reader& r, ServiceState& v) {
  v.exists = r.Bool();
  v.running = r.Bool();
  v.markedForDelete = r.Bool();
  Get(r, v.config);
  v.openHandles = r.U32();
}

void Put(Writer& w, const OpenResult& v) {
  w.U32(v.error);
  w.U64(v.handle);
}
void Get(Reader& r, OpenResult& v) {
  v.error = r.U32();
  v.handle = r.U64();
}

void Put(Writer& w, const IoctlRequest& v) {
  w.U64(v.handle);
  w.U32(v.code);
  w.Bytes(v.input);
  // Only the size of the output buffer is sent, not its contents; input and data travel as full
  // blocks.
  w.U32(v.outputSize);
  w.Bytes(v.data);
}
void Get(Reader& r, IoctlRequest& v) {
  v.handle = r.U64();
  v.code = r.U32();
  v.input = r.Bytes();
  v.outputSize = r.U32();
  v.data = r.Bytes();
}

void Put(Writer& w, const IoctlResult& v) {
  w.U32(v.error);
  w.Bytes(v.output);
  w.Bytes(v.data);
  w.U32(v.bytesReturned);
}
void Get(Reader& r, IoctlResult& v) {
  v.error = r.U32();
  v.output = r.Bytes();
  v.data = r.Bytes();
  v.bytesReturned = r.U32();
}

void Put(Writer& w, const ControlResult& v) {
  w.U32(v.error);
  w.Bytes(v.data);
  w.U32(v.transferred);
}
void Get(Reader& r, ControlResult& v) {
  v.error = r.U32();
  v.data = r.Bytes();
  v.transferred = r.U32();
}

// Always 8 bytes (1 + 1 + 2 + 2 + 2), in the order and byte order of a USB setup packet.
void Put(Writer& w, const SetupPacket& v) {
  w.U8(v.bmRequestType);
  w.U8(v.bRequest);
  w.U16(v.wValue);
  w.U16(v.wIndex);
  w.U16(v.wLength);
}
void Get(Reader& r, SetupPacket& v) {
  v.bmRequestType = r.U8();
  v.bRequest = r.U8();
  v.wValue = r.U16();
  v.wIndex = r.U16();
  v.wLength = r.U16();
}

void Put(Writer& w, const TransferOutcome& v) {
  PutEnum(w, v.status);
  w.Bytes(v.data);
  w.U32(v.transferred);
  w.U64(v.busTimeUs);
}
void Get(Reader& r, TransferOutcome& v) {
  // Five statuses, so bytes 0 to 4 are accepted.
  v.status = GetEnum<TransferStatus>(r, 5);
  v.data = r.Bytes();
  v.transferred = r.U32();
  v.busTimeUs = r.U64();
}

void Put(Writer& w, const FaultPlan& v) {
  w.U64(v.seed);
  w.U32(v.unplugAtTransfer);
  w.U64(v.unplugAfterUs);
  w.U32(v.failAtTransfer);
  w.F64(v.failProbability);
  w.F64(v.timeoutProbability);
  w.F64(v.shortReadProbability);
  w.F64(v.bitFlipProbability);
  w.Bool(v.writesIgnored);
  w.U32(v.partialWriteBytes);
  Put(w, v.stuckAddresses);
  w.F64(v.eraseTimeFactor);
  w.Bool(v.eraseNeverEnds);
  w.Bool(v.noReturnFromBootSwitch);
  w.Bool(v.bootSwitchIgnored);
}
void Get(Reader& r, FaultPlan& v) {
  v.seed = r.U64();
  v.unplugAtTransfer = r.U32();
  v.unplugAfterUs = r.U64();
  v.failAtTransfer = r.U32();
  // Four doubles in a row have the same width, so swapping two of them on one side would still
  // decode without an error and merely exchange their values.
  v.failProbability = r.F64();
  v.timeoutProbability = r.F64();
  v.shortReadProbability = r.F64();
  v.bitFlipProbability = r.F64();
  v.writesIgnored = r.Bool();
  v.partialWriteBytes = r.U32();
  Get(r, v.stuckAddresses);
  v.eraseTimeFactor = r.F64();
  v.eraseNeverEnds = r.Bool();
  v.noReturnFromBootSwitch = r.Bool();
  v.bootSwitchIgnored = r.Bool();
}

// Lowest byte first: 0x1234 becomes 34 12 00 00. The length covers the payload, not these four
// bytes.
void PutFrameLength(std::uint8_t out[4], std::uint32_t length) {
  for (int i = 0; i < 4; ++i) out[i] = static_cast<std::uint8_t>(length >> (8 * i));
}

// Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or more
// would be shifted into the sign bit. No limit is applied here.
std::uint32_t FrameLength(const std::uint8_t in[4]) {
  return std::uint32_t{in[0]} | std::uint32_t{in[1]} << 8 | std::uint32_t{in[2]} << 16 | std::uint32_t{in[3]} << 24;
}

}  // namespace vk::bench::wire
