// What the server-receive benchmarks (conn.cpp, frames.cpp) feed, and libnghttp2's side of them
// (Debian's libnghttp2-dev): one client byte stream, fed in 16 KiB reads to a fresh nghttp2 server
// session per iteration; each benchmark counts what it receives through its own callbacks.
#pragma once

#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "engine/http2/codec.h"

namespace kestrun::bench {

inline constexpr int kStreams = 10;
inline constexpr int kDataPerStream = 100;
inline constexpr std::size_t kChunk = 1024;
inline constexpr std::size_t kRead = 16 * 1024;

// What a client sends: preface, SETTINGS, the ACK of the server's SETTINGS, then kStreams request
// heads (:method :scheme :authority :path + 3 fields) each followed by its body in kDataPerStream
// DATA frames of kChunk bytes.
inline const std::string& client_bytes() {
  using namespace kestrun::http2;
  static const std::string wire = [] {
    std::string out(kPreface);
    Settings settings;
    settings.enable_push = false;
    settings.initial_window_size = 1u << 20;
    encode_settings(out, settings, false);
    encode_settings_ack(out);
    FrameEncoder encoder;
    const std::string chunk(kChunk, 'd');
    for (int h = 0; h < kStreams; ++h) {
      kestrun::http::HeaderMap fields;
      (void)fields.add("content-type", "application/octet-stream");
      (void)fields.add("content-length", std::to_string(kDataPerStream * kChunk));
      (void)fields.add("x-request-id", "0123456789abcdef" + std::to_string(h));
      const auto id = static_cast<std::uint32_t>(2 * h + 1);
      BuildResult r = request_block(id, "POST", "/upload/" + std::to_string(h), std::move(fields), false, "https",
                                    "bench.example");
      if (!r.ok() || encoder.encode_header_block(out, r.block) != EncodeError::None) std::abort();
      for (int d = 0; d < kDataPerStream; ++d)
        if (encoder.encode_data(out, id, chunk, d == kDataPerStream - 1) != EncodeError::None) std::abort();
    }
    return out;
  }();
  return wire;
}

// Callbacks the benchmarks' counts share (each has `data_bytes` and `failed`).
template <typename Counts>
int count_data_chunk(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t len,
                     void* user_data) {
  static_cast<Counts*>(user_data)->data_bytes += len;
  return 0;
}

// A frame refused as a stream error (RST_STREAM) or a connection error.
template <typename Counts>
int count_invalid_frame(nghttp2_session*, const nghttp2_frame*, int, void* user_data) {
  static_cast<Counts*>(user_data)->failed = true;
  return 0;
}

// The callbacks (set by the benchmark) and the session option, made once per benchmark.
struct Nghttp2Setup {
  nghttp2_session_callbacks* callbacks = nullptr;
  nghttp2_option* option = nullptr;
  // http_messaging: nghttp2's HTTP messaging checks (content-length, stream state), its default
  // for a server; off, it does frames and HPACK only.
  explicit Nghttp2Setup(void (*set_callbacks)(nghttp2_session_callbacks*), bool http_messaging = true) {
    if (nghttp2_session_callbacks_new(&callbacks) != 0 || nghttp2_option_new(&option) != 0) std::abort();
    set_callbacks(callbacks);
    nghttp2_option_set_no_http_messaging(option, http_messaging ? 0 : 1);
  }
  ~Nghttp2Setup() {
    nghttp2_option_del(option);
    nghttp2_session_callbacks_del(callbacks);
  }
  Nghttp2Setup(const Nghttp2Setup&) = delete;
  Nghttp2Setup& operator=(const Nghttp2Setup&) = delete;
};

// One connection through a fresh nghttp2 server session, its callbacks given `counts`. The server's
// SETTINGS (acknowledged in the byte stream) and its connection window open the receive windows to
// the maximum so that flow control never stops the bodies; nothing is sent, so the queued frames
// (SETTINGS, the ACK of the client's, WINDOW_UPDATE) are never written. False when nghttp2 refused
// a read; after a connection error it accepts and ignores the rest, so only the counts show that.
inline bool feed_nghttp2(const std::string& wire, const Nghttp2Setup& setup, void* counts) {
  nghttp2_session* session = nullptr;
  if (nghttp2_session_server_new2(&session, setup.callbacks, counts, setup.option) != 0) std::abort();
  const nghttp2_settings_entry entries[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_MAX_WINDOW_SIZE}};
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, entries, 1) != 0 ||
      nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_MAX_WINDOW_SIZE) != 0)
    std::abort();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(wire.data());
  bool accepted = true;
  for (std::size_t pos = 0; pos < wire.size(); pos += kRead) {
    const std::size_t len = std::min(kRead, wire.size() - pos);
    if (nghttp2_session_mem_recv(session, bytes + pos, len) != static_cast<ssize_t>(len)) [[unlikely]] {
      accepted = false;
      break;
    }
  }
  nghttp2_session_del(session);
  return accepted;
}

// feed_nghttp2 into fresh counts (which have a `failed` flag).
template <typename Counts>
Counts receive_nghttp2(const std::string& wire, const Nghttp2Setup& setup) {
  Counts c;
  if (!feed_nghttp2(wire, setup, &c)) c.failed = true;
  return c;
}

}  // namespace kestrun::bench
