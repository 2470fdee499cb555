// The WebSocket connection's receive path: frame heads, unmasking, reassembly, UTF-8 checks, the
// closing handshake and (when the control octet asks for it) permessage-deflate.
//
// Input: one control octet, then the octets a peer sends. The control octet picks the role, a
// small or large message limit, whether deflate was negotiated (and with which takeover), the read
// size, and whether the caller offers storage for whole binary messages. Checks:
//   - no crash, leak, undefined behaviour or unbounded growth (ASan + UBSan);
//   - the same octets fed whole and in reads of the chosen size give the same events and replies;
//   - every text message and close reason is valid UTF-8, no message exceeds the limit, and a
//     close or failure is the last event;
//   - the queued replies (pongs, Close frames) parse cleanly on a peer of the other role.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ws/connection.h"

using namespace kestrun::ws;

namespace {

class Sink final : public EventSink {
 public:
  Sink(bool storage, std::uint64_t limit) : storage_(storage), limit_(limit) {}
  std::vector<std::string> events;
  bool ended = false;

  char* message_storage(Opcode, std::size_t size) override {
    if (!storage_) return nullptr;
    buffer_.assign(size, '\0');
    return buffer_.data();
  }
  void message(Opcode opcode, std::string_view payload, bool ascii) override {
    if (ended || payload.size() > limit_) std::abort();
    if (opcode == Opcode::kText && !utf8_valid(payload)) std::abort();
    if (ascii && opcode != Opcode::kText) std::abort();
    add(std::string(1, static_cast<char>(opcode)) + std::string(payload));
  }
  void ping(std::string_view p) override { control('p', p); }
  void pong(std::string_view p) override { control('P', p); }
  void close(std::uint16_t code, std::string_view reason) override {
    if (!utf8_valid(reason) || (code != 1005 && !close_code_on_wire(code))) std::abort();
    add("c" + std::to_string(code) + std::string(reason));
    ended = true;
  }
  void fail(std::uint16_t code, std::string_view reason) override {
    if (code != 1002 && code != 1007 && code != 1009) std::abort();
    add("f" + std::to_string(code) + std::string(reason));
    ended = true;
  }

 private:
  void control(char kind, std::string_view p) {
    if (p.size() > kMaxControlPayload) std::abort();
    add(kind + std::string(p));
  }
  void add(std::string e) {
    if (ended) std::abort();  // nothing after a close or a failure
    events.push_back(std::move(e));
  }
  bool storage_;
  std::uint64_t limit_;
  std::string buffer_;
};

// Null events from a peer of the other role reading our replies: they must be clean frames.
class ReplyCheck final : public EventSink {
 public:
  char* message_storage(Opcode, std::size_t) override { return nullptr; }
  void message(Opcode, std::string_view, bool) override { std::abort(); }  // replies are control frames
  void ping(std::string_view) override { std::abort(); }
  void pong(std::string_view) override {}
  void close(std::uint16_t, std::string_view) override {}
  void fail(std::uint16_t, std::string_view) override { std::abort(); }
};

struct Run {
  std::vector<std::string> events;
  std::string output;
};

Run run(std::string_view input, Role role, std::uint64_t limit, const std::optional<DeflateParams>& deflate,
        std::size_t step, bool storage) {
  Connection c(role, limit, deflate);
  c.mask_keys().fix({1, 2, 3, 4});
  Sink sink(storage, limit);
  for (std::size_t pos = 0; pos < input.size(); pos += step) c.receive(input.substr(pos, step), sink);
  Run r{std::move(sink.events), std::string(c.pending_output())};
  Connection peer(role == Role::kClient ? Role::kServer : Role::kClient, 1 << 20);
  ReplyCheck check;
  peer.receive(r.output, check);
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const std::uint8_t control = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const Role role = control & 1 ? Role::kServer : Role::kClient;
  const std::uint64_t limit = control & 2 ? 64 : 1 << 20;
  std::optional<DeflateParams> deflate;
  if (control & 4) {
    deflate.emplace();
    deflate->client_no_context_takeover = deflate->server_no_context_takeover = (control & 8) != 0;
  }
  static constexpr std::size_t kSteps[] = {1, 2, 3, 7, 13, 64, 1000, 1 << 20};
  const std::size_t step = kSteps[(control >> 4) & 7];
  const bool storage = (control & 0x80) != 0;

  const Run whole = run(input, role, limit, deflate, input.size() ? input.size() : 1, storage);
  const Run pieces = run(input, role, limit, deflate, step, !storage);
  if (whole.events != pieces.events || whole.output != pieces.output) std::abort();
  return 0;
}
