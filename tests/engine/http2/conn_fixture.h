// Shared set-up for the connection-state suites: connections in either role, a peer that decodes
// what they queued, and a fake monotonic clock.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <variant>
#include <vector>

#include "engine/http2/codec.h"
#include "engine/http2/conn/connection.h"

namespace kestrun::http2::testing {

// Tests that need time pass `fake_now` to `set_clock` and move `g_now` by hand, then move it back,
// because this global is shared by every test in the binary.
inline Instant g_now = Instant{} + std::chrono::hours(1);
inline Instant fake_now() { return g_now; }

// Starting values the suites rely on: both windows 65535, frame size and header-list size 16384,
// and a 1 MiB send buffer. Tests change fields before building a `Connection`.
inline ConnConfig config(Role role) {
  ConnConfig c;
  c.role = role;
  c.initial_window_size = 65535;
  c.connection_window = 65535;
  c.max_frame_size = 16384;
  c.max_header_list_size = 16384;
  c.max_send_buf_size = 1 << 20;
  return c;
}

// Decodes what a connection queued, as its peer would (the HPACK table persists across takes).
class Peer {
 public:
  explicit Peer(bool expects_preface) : expects_preface_(expects_preface) {}

  // Each call drains what the connection queued since the last take. `chunks_` keeps every drained
  // chunk alive, and deque appends never move earlier chunks.
  std::vector<Event> take(Connection& c) {
    bool stopping = false;
    chunks_.push_back(c.take_pending(stopping));
    std::string_view bytes = chunks_.back();
    // Only a chunk at least as long as the preface is checked and stripped. After that,
    // `preface_seen_` stops the check.
    if (expects_preface_ && !preface_seen_ && bytes.size() >= kPreface.size()) {
      EXPECT_EQ(bytes.substr(0, kPreface.size()), kPreface);
      bytes.remove_prefix(kPreface.size());
      preface_seen_ = true;
    }
    std::vector<Event> events;
    const ReceiveResult r = decoder_.receive(bytes, events);
    // This is a non-fatal check, so events decoded before a failure are still returned.
    EXPECT_TRUE(r.ok());
    return events;
  }

 private:
  bool expects_preface_;
  bool preface_seen_ = false;
  FrameDecoder decoder_;
  std::deque<std::string> chunks_;
};

// The pointers point into `events` and are valid only while that vector lives.
template <typename T>
std::vector<const T*> only_ptr(const std::vector<Event>& events) {
  std::vector<const T*> out;
  for (const Event& e : events)
    if (const T* t = std::get_if<T>(&e)) out.push_back(t);
  return out;
}

template <typename T>
std::vector<T> only(const std::vector<Event>& events) {
  std::vector<T> out;
  for (const Event& e : events)
    if (const T* t = std::get_if<T>(&e)) out.push_back(*t);
  return out;
}

// A block without pseudo-headers: trailers.
inline RecvHeaders trailers(std::uint32_t id, std::optional<std::uint64_t> content_length = std::nullopt) {
  RecvHeaders h;
  h.stream_id = id;
  h.end_stream = true;
  h.content_length = content_length;
  return h;
}

// A GET-like request head: :method, :scheme, :authority and :path.
inline RecvHeaders request(std::uint32_t id, bool eos, std::optional<std::uint64_t> content_length = std::nullopt) {
  // Built on `trailers` for the stream id and content length, then `end_stream` is replaced by
  // `eos`.
  RecvHeaders h = trailers(id, content_length);
  h.end_stream = eos;
  h.has_method = h.has_scheme = h.has_authority = h.has_path = true;
  return h;
}

inline RecvHeaders response(std::uint32_t id, std::uint16_t status, bool eos,
                            std::optional<std::uint64_t> content_length = std::nullopt) {
  RecvHeaders h = trailers(id, content_length);
  h.end_stream = eos;
  h.status = status;
  // For example, 103 gives true and 200 gives false.
  h.informational = status >= 100 && status <= 199;
  return h;
}

// Padding counts only against flow control. For example, `data(1, 5, false, 11)` has a payload of
// 5 and a flow-controlled length of 16.
inline RecvData data(std::uint32_t id, std::uint32_t n, bool eos = false, std::uint32_t padding = 0) {
  RecvData d;
  d.stream_id = id;
  d.end_stream = eos;
  d.payload_len = n;
  d.flow_controlled_len = n + padding;
  return d;
}

inline HeaderBlock get_block(bool end_stream) {
  BuildResult b = request_block(0, "GET", "https://example.com/", http::HeaderMap{}, end_stream, std::nullopt,
                                std::nullopt);
  EXPECT_TRUE(b.ok());
  return std::move(b.block);
}

inline HeaderBlock response_head(std::uint32_t id, bool end_stream) {
  BuildResult b = response_block(id, 200, http::HeaderMap{}, end_stream, false);
  EXPECT_TRUE(b.ok());
  return std::move(b.block);
}

// A server that has received `n` requests on streams 1, 3, ... (handles 1, 3, ...).
inline void open_requests(Connection& c, int n, bool eos = false) {
  for (int i = 0; i < n; ++i) {
    // Ids run 1, 3, 5, and so on; for example, i = 2 gives 5. The same number is passed as the
    // spare handle.
    const std::uint32_t id = 2 * static_cast<std::uint32_t>(i) + 1;
    const HeadersOutcome h = c.recv_headers(request(id, eos), id);
    // An `ASSERT` here leaves only this helper, so the calling test keeps running after a failure.
    ASSERT_FALSE(h.error) << h.error.message();
    ASSERT_EQ(h.kind, HeadersKind::Opened);
  }
}

// A client with `n` streams opened by open_stream (handles 1, 3, ...).
inline void open_streams(Connection& c, int n, bool eos = false) {
  for (int i = 0; i < n; ++i) {
    // A slot has to be claimed before each `open_stream` call.
    ASSERT_TRUE(c.try_claim_slot());
    HeaderBlock block = get_block(eos);
    const OpenOutcome o = c.open_stream(block, false, 2 * static_cast<std::uint32_t>(i) + 1);
    ASSERT_TRUE(o.stream_id);
  }
}

inline std::string failure_text(const ConnFailure& f) { return f.message(); }

}  // namespace kestrun::http2::testing
