// A server connection's receive path: frame decoding and the connection state (stream table,
// stream state, flow control, content-length and DATA-frame accounting), beside libnghttp2's
// session receive (Debian's libnghttp2-dev), which does the same work in one library.
//
// One byte stream (client preface, SETTINGS, the ACK of ours, then 10 request heads each with 100
// DATA frames of 1 KiB) fed in 16 KiB reads to a fresh connection per iteration.
#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "engine/http2/codec.h"
#include "engine/http2/conn/connection.h"

namespace {

using namespace kestrun::http2;

constexpr int kStreams = 10;
constexpr int kDataPerStream = 100;
constexpr std::size_t kChunk = 1024;
constexpr std::size_t kRead = 16 * 1024;

const std::string& client_bytes() {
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

struct Counts {
  std::size_t heads = 0;
  std::size_t data_bytes = 0;
  std::size_t ends = 0;
  bool failed = false;
  friend bool operator==(const Counts&, const Counts&) = default;
};

constexpr Counts kExpected{kStreams, kStreams * kDataPerStream * kChunk, kStreams, false};

Counts receive_kestrun(const std::string& wire, std::vector<Event>& events) {
  Counts c;
  ConnConfig config;
  config.role = Role::Server;
  config.initial_window_size = kMaxWindowSize;
  config.connection_window = kMaxWindowSize;
  Connection conn(config);
  conn.begin();
  FrameDecoder decoder(/*expect_preface=*/true);
  HandleId next_handle = 1;
  for (std::size_t pos = 0; pos < wire.size(); pos += kRead) {
    if (!decoder.receive(std::string_view(wire).substr(pos, kRead), events).ok()) [[unlikely]] {
      c.failed = true;
      return c;
    }
    for (const Event& e : events) {
      if (const auto* d = std::get_if<DataFrame>(&e)) {
        const RecvData in{d->stream_id, d->end_stream, static_cast<std::uint32_t>(d->data.size()),
                          d->flow_controlled_len};
        const DataOutcome out = conn.recv_data(in);
        c.failed |= bool(out.error);
        c.data_bytes += d->data.size();
        c.ends += out.eof;
      } else if (const auto* h = std::get_if<HeadersFrame>(&e)) {
        RecvHeaders in;
        in.stream_id = h->stream_id;
        in.end_stream = h->end_stream;
        in.content_length = h->content_length.value;
        in.content_length_invalid = h->content_length.invalid;
        const HeadersOutcome out = conn.recv_headers(in, next_handle++);
        c.failed |= bool(out.error);
        c.heads += out.kind == HeadersKind::Opened;
      } else if (const auto* s = std::get_if<SettingsFrame>(&e)) {
        const SettingsOutcome out = conn.recv_settings(*s);
        c.failed |= bool(out.error);
        if (out.apply_to_decoder) {
          decoder.set_max_recv_frame_size(out.apply_to_decoder->max_frame_size);
          decoder.set_max_header_list_size(out.apply_to_decoder->max_header_list_size);
        }
      }
    }
    conn.released().clear();
  }
  return c;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& c = *static_cast<Counts*>(user_data);
  if (frame->hd.type == NGHTTP2_HEADERS) ++c.heads;
  if (frame->hd.type == NGHTTP2_DATA && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) ++c.ends;
  return 0;
}

int on_data_chunk_recv(nghttp2_session*, std::uint8_t, std::int32_t, const std::uint8_t*, std::size_t len,
                       void* user_data) {
  static_cast<Counts*>(user_data)->data_bytes += len;
  return 0;
}

int on_invalid_frame_recv(nghttp2_session*, const nghttp2_frame*, int, void* user_data) {
  static_cast<Counts*>(user_data)->failed = true;
  return 0;
}

struct Nghttp2Setup {
  nghttp2_session_callbacks* callbacks = nullptr;
  Nghttp2Setup() {
    if (nghttp2_session_callbacks_new(&callbacks) != 0) std::abort();
    nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, on_data_chunk_recv);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, on_invalid_frame_recv);
  }
  ~Nghttp2Setup() { nghttp2_session_callbacks_del(callbacks); }
  Nghttp2Setup(const Nghttp2Setup&) = delete;
  Nghttp2Setup& operator=(const Nghttp2Setup&) = delete;
};

// A fresh server session in its default configuration (HTTP messaging checks on, as ours are:
// content-length and stream state), windows opened to the maximum like ours.
Counts receive_nghttp2(const std::string& wire, const Nghttp2Setup& setup) {
  Counts c;
  nghttp2_session* session = nullptr;
  if (nghttp2_session_server_new(&session, setup.callbacks, &c) != 0) std::abort();
  const nghttp2_settings_entry entries[] = {{NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, NGHTTP2_MAX_WINDOW_SIZE}};
  if (nghttp2_submit_settings(session, NGHTTP2_FLAG_NONE, entries, 1) != 0 ||
      nghttp2_session_set_local_window_size(session, NGHTTP2_FLAG_NONE, 0, NGHTTP2_MAX_WINDOW_SIZE) != 0)
    std::abort();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(wire.data());
  for (std::size_t pos = 0; pos < wire.size(); pos += kRead) {
    const std::size_t len = std::min(kRead, wire.size() - pos);
    if (nghttp2_session_mem_recv(session, bytes + pos, len) != static_cast<ssize_t>(len)) [[unlikely]] {
      c.failed = true;
      break;
    }
  }
  nghttp2_session_del(session);
  return c;
}

void BM_ConnReceive_Kestrun(benchmark::State& state) {
  const std::string& wire = client_bytes();
  std::vector<Event> events;
  if (receive_kestrun(wire, events) != kExpected) {
    state.SkipWithError("counts differ from the byte stream");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(receive_kestrun(wire, events));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ConnReceive_Kestrun);

void BM_ConnReceive_Nghttp2(benchmark::State& state) {
  const std::string& wire = client_bytes();
  const Nghttp2Setup setup;
  if (receive_nghttp2(wire, setup) != kExpected) {
    state.SkipWithError("nghttp2 counts differ from the byte stream");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(receive_nghttp2(wire, setup));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ConnReceive_Nghttp2);

// Sending one 1 MiB body on one stream in 16 KiB DATA frames, taking the buffer every 4 frames.
void BM_ConnSendData_Kestrun(benchmark::State& state) {
  const std::string body(1u << 20, 'b');
  for (auto _ : state) {
    ConnConfig config;
    config.role = Role::Client;
    Connection conn(config);
    SettingsFrame s;
    s.settings.initial_window_size = kMaxWindowSize;
    (void)conn.recv_settings(s);
    (void)conn.recv_window_update(0, kMaxWindowSize - 65535);
    (void)conn.try_claim_slot();
    BuildResult b = request_block(0, "POST", "https://h/", kestrun::http::HeaderMap{}, false, std::nullopt,
                                  std::nullopt);
    const std::uint32_t id = *conn.open_stream(b.block, false, 1).stream_id;
    std::uint32_t offset = 0;
    int frames = 0;
    bool stopping = false;
    while (offset < body.size()) {
      offset += conn.send_data(id, body, offset, true).sent;
      if (++frames % 4 == 0) {
        std::string batch = conn.take_pending(stopping);
        benchmark::DoNotOptimize(batch.data());
        conn.give_back(std::move(batch));
        (void)conn.credit_written();
      }
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ConnSendData_Kestrun);

}  // namespace
