// The bench daemon on any byte stream from a client: frames cut as a
// connection cuts them, each answered (or the connection ended) without the
// daemon failing, every answer a well-formed frame a client accepts.
#include "bench/bench.h"
#include "bench/daemon_server.h"
#include "bench/protocol.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace vk::bench;
  vk::fuzz::Input in(data, size);
  Bench bench;  // manual clock: bus time and erases cost no real time
  DaemonServer server(bench);
  DaemonServer::Client client;
  std::vector<std::uint8_t> reply;

  // Most inputs start greeted, so that the fuzzer's bytes reach every request.
  if (in.Bool()) {
    wire::Writer hello;
    hello.U16(static_cast<std::uint16_t>(wire::Op::Hello));
    hello.U32(wire::kMagic);
    hello.U32(wire::kVersion);
    hello.Str(server.Address().token);
    FUZZ_CHECK(server.Answer(client, hello.Data(), reply) == DaemonServer::AfterAnswer::Continue);
    FUZZ_CHECK(client.greeted);
  }

  for (int frames = 0; frames < 48 && in.Left() >= 4; ++frames) {
    std::uint8_t head[4] = {in.U8(), in.U8(), in.U8(), in.U8()};
    const std::uint32_t length = wire::FrameLength(head);
    // What the connection does: a frame over the limit or cut short ends it.
    if (length > DaemonServer::FrameLimit(client) || length > in.Left()) break;
    const std::vector<std::uint8_t> request = in.Bytes(length);
    const bool wasGreeted = client.greeted;
    const auto next = server.Answer(client, request, reply);
    FUZZ_CHECK(!reply.empty() && reply.size() <= wire::kMaxFrame);
    FUZZ_CHECK(reply[0] == static_cast<std::uint8_t>(wire::Reply::Ok) ||
               reply[0] == static_cast<std::uint8_t>(wire::Reply::Refused));
    if (reply[0] == static_cast<std::uint8_t>(wire::Reply::Refused)) {
      wire::Reader r(reply);
      r.U8();
      r.Str();
      FUZZ_CHECK(r.AtEnd());
    }
    // Nothing but the greeting opens a connection.
    if (!wasGreeted && client.greeted) FUZZ_CHECK(request.size() <= DaemonServer::FrameLimit(DaemonServer::Client{}));
    if (next == DaemonServer::AfterAnswer::EndConnection) {
      FUZZ_CHECK(!client.greeted);
      break;
    }
  }
  // Whatever the client left open is closed with its connection, as Windows
  // closes a process's handles, so no client keeps a device from the next.
  const auto files = client.files;
  const auto winusb = client.winusb;
  server.EndClient(client);
  FUZZ_CHECK(client.files.empty() && client.winusb.empty() && client.services.empty());
  for (HandleId h : files) FUZZ_CHECK(!bench.IsOpen(h));
  for (HandleId h : winusb) FUZZ_CHECK(!bench.IsOpen(h));
  return 0;
}
