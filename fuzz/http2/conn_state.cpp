// The HTTP/2 connection state in both roles under random frame sequences and driver calls.
//
// Input: one control octet (role, limits), then operations of a few octets each: a frame from the
// peer (HEADERS, DATA, WINDOW_UPDATE, RST_STREAM, SETTINGS, PING, GOAWAY) or a call of the driver
// (open, respond, send, trailers, resets, releases, take and credit, shutdown, failure). A
// connection error ends the conversation as the driver would: GOAWAY and fail(). Checks:
//   - no crash, leak or undefined behaviour (ASan + UBSan);
//   - every handle a result names is live, and every handle is released exactly once: none is
//     left once the connection has failed;
//   - the counters stay consistent with the table (active <= entries, slots never wrap);
//   - everything queued for the peer decodes as well-formed frames by an independent decoder;
//   - memory is bounded: the pending-send buffer never exceeds what the input could cause.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http2/codec.h"
#include "engine/http2/conn/connection.h"

using namespace kestrun::http2;

namespace {

class Input {
 public:
  Input(const std::uint8_t* data, std::size_t size) : p_(data), end_(data + size) {}
  bool empty() const { return p_ == end_; }
  std::uint8_t byte() { return p_ == end_ ? 0 : *p_++; }
  std::uint32_t u16() { return static_cast<std::uint32_t>(byte()) << 8 | byte(); }
  std::uint32_t u32() { return u16() << 16 | u16(); }

 private:
  const std::uint8_t* p_;
  const std::uint8_t* end_;
};

[[noreturn]] void fail_check(const char* what) {
  std::fprintf(stderr, "conn_state: %s\n", what);
  std::abort();
}

struct Harness {
  Connection conn;
  FrameDecoder peer_decoder;  // decodes what we queue, as the peer would
  std::vector<Event> peer_events;
  bool peer_saw_preface;
  std::set<HandleId> live;
  HandleId next_handle = 1;
  std::string spare_batch;

  explicit Harness(const ConnConfig& config)
      : conn(config), peer_saw_preface(config.role == Role::Server) {
    peer_decoder.set_max_recv_frame_size(kMaxMaxFrameSize);
  }

  HandleId new_handle() {
    const HandleId h = next_handle++;
    live.insert(h);
    return h;
  }
  void named(std::optional<HandleId> h) {
    if (h && !live.contains(*h)) fail_check("a result names a released handle");
  }
  void named(const std::vector<HandleId>& hs) {
    for (HandleId h : hs) named(std::optional<HandleId>(h));
  }
  // After each operation: released handles leave, and the counters agree with the table.
  void settle(std::optional<HandleId> unused_spare = std::nullopt) {
    for (HandleId h : conn.released())
      if (live.erase(h) != 1) fail_check("a handle released twice or never given");
    conn.released().clear();
    if (unused_spare) live.erase(*unused_spare);
    if (conn.num_streams() > conn.table_size()) fail_check("more active streams than entries");
    if (conn.num_open_streams() > 100000) fail_check("slot count wrapped");
    // Handles still held are exactly those of the table.
    std::size_t held = 0;
    conn.for_each_handle([&](HandleId h) {
      ++held;
      if (!live.contains(h)) fail_check("the table holds a released handle");
    });
    if (held != live.size()) fail_check("a handle left the table without being released");
  }
  void take() {
    bool stopping = false;
    std::string bytes = conn.take_pending(stopping);
    std::string_view view = bytes;
    if (!peer_saw_preface && view.size() >= kPreface.size()) {
      if (view.substr(0, kPreface.size()) != kPreface) fail_check("client output lacks the preface");
      view.remove_prefix(kPreface.size());
      peer_saw_preface = true;
    }
    if (!peer_decoder.receive(view, peer_events).ok()) fail_check("we queued a malformed frame");
    peer_events.clear();
    conn.give_back(std::move(bytes));
  }
};

std::uint32_t pick_id(Input& in, bool server) {
  const std::uint8_t b = in.byte();
  if (b >= 0xf0) return b == 0xff ? 0 : 0x7fffffffu - (b & 0x0f);  // edges
  const std::uint32_t id = 1 + 2u * (b & 0x1f) + ((b & 0x20) ? 1u : 0u);  // mostly odd, some even
  (void)server;
  return id;
}

HeaderBlock request(bool end_stream, bool extended_connect) {
  BuildResult b = extended_connect
                      ? request_block(0, "CONNECT", "https://h/chat", kestrun::http::HeaderMap{}, end_stream,
                                      std::nullopt, std::nullopt, "websocket")
                      : request_block(0, "POST", "https://h/p", kestrun::http::HeaderMap{}, end_stream, std::nullopt,
                                      std::nullopt);
  return std::move(b.block);
}

// Runs one operation; false when it raised a connection error.
bool step(Harness& h, Input& in, const std::string& payload) {
  Connection& c = h.conn;
  const bool server = c.is_server();
  const std::uint8_t op = in.byte();
  switch (op % 30) {
    case 0: {  // HEADERS
      RecvHeaders f;
      f.stream_id = pick_id(in, server);
      const std::uint8_t b = in.byte();
      f.end_stream = b & 1;
      f.informational = b & 2;
      // A well-formed head of the role by default: a request's pseudo-headers, or a response's status.
      if (server) {
        f.has_method = f.has_scheme = f.has_path = f.has_authority = true;
      } else {
        f.status = f.informational ? 103 : (b & 4 ? 204 : 200);
      }
      if (b & 8) f.content_length = in.byte();
      f.content_length_invalid = (b & 0x30) == 0x30;
      if (b & 0x80) {  // a request head over the limits, or any set of pseudo-headers
        const std::uint8_t p = in.byte();
        f.too_large = p & 1;
        f.has_protocol = p & 2;
        f.connect = p & 4;
        f.has_scheme = p & 8;
        f.has_path = p & 16;
        f.has_authority = p & 32;
        f.has_method = p & 64;
        if (p & 128) f.status = f.informational ? 103 : 200;
      }
      std::optional<HandleId> spare;
      if (server && !(b & 0x40)) spare = h.new_handle();
      const HeadersOutcome out = c.recv_headers(f, spare);
      h.named(out.handle);
      h.settle(spare && !out.spare_used ? spare : std::nullopt);
      if (out.error.kind == ConnFailure::Kind::Stream) {
        const ResetOutcome r = c.reset_on_error(out.error.stream_id, out.error.reason);
        h.named(r.handle);
        h.settle();
        return !r.error;
      }
      return !out.error;
    }
    case 1:
    case 2: {  // DATA
      RecvData d;
      d.stream_id = pick_id(in, server);
      const std::uint8_t b = in.byte();
      d.end_stream = b & 1;
      d.payload_len = b & 2 ? in.u16() : in.byte();
      d.flow_controlled_len = d.payload_len + (b & 4 ? in.byte() + 1u : 0u);
      const DataOutcome out = c.recv_data(d);
      h.named(out.handle);
      h.settle();
      if (out.error.kind == ConnFailure::Kind::Stream) {
        const ResetOutcome r = c.reset_on_error(out.error.stream_id, out.error.reason);
        h.named(r.handle);
        h.settle();
        return !r.error;
      }
      if (!out.error && out.deliver && (b & 8)) {  // the application consumes it at once
        (void)c.release_capacity(d.stream_id, d.payload_len);
        if (out.budgeted) c.release_data_frame(d.stream_id, d.payload_len);
        h.settle();
      }
      return !out.error;
    }
    case 3: {  // WINDOW_UPDATE
      const std::uint32_t id = in.byte() & 1 ? 0 : pick_id(in, server);
      std::uint32_t inc = in.u32() & 0x7fffffffu;
      if (inc == 0) inc = 1;
      const WakeOutcome w = c.recv_window_update(id, inc);
      h.named(w.handles);
      h.settle();
      if (w.error.kind == ConnFailure::Kind::Stream) {
        const ResetOutcome r = c.reset_on_error(w.error.stream_id, w.error.reason);
        h.named(r.handle);
        h.settle();
        return !r.error;
      }
      return !w.error;
    }
    case 4: {  // RST_STREAM
      const PeerResetOutcome r = c.recv_reset(pick_id(in, server), in.byte());
      if (r.some) h.named(std::optional<HandleId>(r.handle));
      h.settle();
      return !r.error;
    }
    case 5: {  // SETTINGS
      SettingsFrame s;
      const std::uint8_t b = in.byte();
      s.ack = b & 1;
      if (!s.ack) {
        if (b & 2) s.settings.initial_window_size = in.u32() & 0x7fffffffu;
        if (b & 4) s.settings.max_frame_size = 16384 + (in.u32() % (kMaxMaxFrameSize - 16384 + 1));
        if (b & 8) s.settings.max_concurrent_streams = in.byte();
        if (b & 16) s.settings.header_table_size = in.u16();
        if (b & 32) s.settings.enable_connect_protocol = (b & 64) != 0;
      }
      const SettingsOutcome out = c.recv_settings(s);
      h.named(out.wake_windows);
      h.settle();
      return !out.error;
    }
    case 6: {  // PING
      PingFrame p;
      const std::uint8_t b = in.byte();
      p.ack = b & 1;
      if (b & 2) p.data = Connection::kShutdownPing;
      std::uint32_t flags = 0;
      const ConnFailure e = c.recv_ping(p, flags);
      h.settle();
      return !e;
    }
    case 7: {  // GOAWAY
      const AbortOutcome g = c.recv_go_away(pick_id(in, server), in.byte());
      for (const auto& [hd, stop] : g.aborted) h.named(std::optional<HandleId>(hd));
      h.settle();
      return !g.error;
    }
    case 8:
    case 9: {  // open a request stream
      if (!c.try_claim_slot()) return true;
      const std::uint8_t b = in.byte();
      HeaderBlock block = request(b & 1, b & 2);
      const HandleId handle = h.new_handle();
      const OpenOutcome o = c.open_stream(block, in.byte() & 1, handle);
      h.settle(o.stream_id ? std::nullopt : std::optional<HandleId>(handle));
      // Ids exhausted, or an extended CONNECT the peer did not enable: the caller's error.
      return !o.error || o.error.kind == ConnFailure::Kind::Protocol || o.error.kind == ConnFailure::Kind::Value;
    }
    case 10: {  // a response head
      const std::uint32_t id = pick_id(in, server);
      BuildResult b = response_block(id, 200, kestrun::http::HeaderMap{}, in.byte() & 1, false);
      const SendOutcome s = c.send_response_head(id, b.block);
      h.named(s.handle);
      h.settle();
      return true;  // misuse (unexpected frame type) is the caller's error, not the peer's
    }
    case 11:
    case 12:
    case 13: {  // DATA of ours
      const std::uint32_t id = pick_id(in, server);
      const std::uint32_t offset = in.byte();
      const SendOutcome s = c.send_data(id, payload, offset, in.byte() & 1);
      h.named(s.handle);
      h.settle();
      if (s.flags & conn_flags::kCapacity) {
        h.named(c.next_capacity_wake());
        h.settle();
      }
      return !s.error;
    }
    case 14: {  // trailers
      const std::uint32_t id = pick_id(in, server);
      const SendOutcome s = c.send_trailers(id, trailers_block(id, kestrun::http::HeaderMap{}));
      h.named(s.handle);
      h.settle();
      return true;
    }
    case 15: {
      const ResetOutcome r = c.reset_stream(pick_id(in, server), in.byte(), static_cast<Initiator>(in.byte() % 3));
      h.named(r.handle);
      h.settle();
      return true;
    }
    case 16: {
      const ResetOutcome r = c.reset_on_error(pick_id(in, server), in.byte());
      h.named(r.handle);
      h.settle();
      return !r.error;
    }
    case 17: {
      const ResetOutcome r = c.aclose_body(pick_id(in, server));
      h.named(r.handle);
      h.settle();
      return true;
    }
    case 18: {
      (void)c.release_capacity(pick_id(in, server), in.u16());
      h.settle();
      return true;
    }
    case 19: {
      c.release_data_frame(pick_id(in, server), in.u16());
      h.settle();
      return true;
    }
    case 20: c.accepted(pick_id(in, server)); return true;
    case 21:
    case 22: h.take(); return true;
    case 23: {
      h.named(c.credit_written());
      h.settle();
      return true;
    }
    case 24: {
      h.named(c.next_capacity_wake());
      h.settle();
      return true;
    }
    case 25: (void)c.begin_graceful_shutdown(); return true;
    case 26: c.release_slot_count(); return true;
    case 27: {
      const std::uint8_t b = in.byte();
      c.apply_stream_limit(b & 1 ? std::nullopt : std::optional<std::uint32_t>(b >> 1));
      return true;
    }
    case 28: {
      (void)c.maybe_goaway_reply();
      h.settle();
      return true;
    }
    default: {
      std::vector<std::pair<HandleId, Stop>> aborted;
      (void)c.fail(false, "connection closed", aborted);
      for (const auto& [hd, stop] : aborted) h.named(std::optional<HandleId>(hd));
      h.settle();
      return true;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Input in(data, size);
  const std::uint8_t control = in.byte();
  ConnConfig config;
  config.role = control & 1 ? Role::Server : Role::Client;
  config.initial_window_size = control & 2 ? 100 : 65535;
  config.connection_window = control & 4 ? 1u << 20 : 65535;
  config.max_send_buf_size = control & 8 ? 1000 : 1u << 16;
  if (control & 16) config.max_concurrent_streams = 3;
  config.max_pending_accept_reset_streams = control & 32 ? 2 : 20;
  config.max_local_error_reset_streams = control & 64 ? std::optional<std::uint32_t>(3) : 1024;
  config.max_header_list_size = 4096;
  config.enable_connect_protocol = (control & 6) == 6;
  Harness h(config);
  if (control & 128)
    h.conn.begin();
  else
    h.peer_saw_preface = true;  // a client that never began sends no preface
  const std::string payload(300, 'p');

  std::size_t ops = 0;
  while (!in.empty() && ops++ < 4096) {
    if (!step(h, in, payload)) {
      // A connection error: the driver answers with GOAWAY and fails the connection.
      (void)h.conn.send_goaway(1);
      std::vector<std::pair<HandleId, Stop>> aborted;
      (void)h.conn.fail(false, "connection closed", aborted);
      h.settle();
    }
    // Bounded by what the operations could queue: a frame or two each, a DATA of at most 300.
    if (h.conn.pending().size() > 128 + ops * 400) fail_check("the pending-send buffer grew without bound");
  }
  h.take();
  std::vector<std::pair<HandleId, Stop>> aborted;
  (void)h.conn.fail(false, "connection closed", aborted);
  h.settle();
  if (!h.live.empty()) fail_check("handles left after the connection failed");
  return 0;
}
