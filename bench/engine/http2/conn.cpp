// A server connection's receive path: frame decoding and the connection state (stream table,
// stream state, flow control, content-length and DATA-frame accounting), beside libnghttp2's
// session receive (Debian's libnghttp2-dev), which does the same work in one library.
//
// One byte stream (client preface, SETTINGS, the ACK of ours, then 10 request heads each with 100
// DATA frames of 1 KiB) fed in 16 KiB reads to a fresh connection per iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/http2/codec.h"
#include "engine/http2/conn/connection.h"
#include "server_receive.h"

namespace {

using namespace kestrun::http2;
using namespace kestrun::bench;

// Counts is compared as a whole through the defaulted operator==, so both receive paths must fill
// every field the same way. failed turns true on any reported error and never back.
struct Counts {
  std::size_t heads = 0;
  std::size_t data_bytes = 0;
  std::size_t ends = 0;
  bool failed = false;
  friend bool operator==(const Counts&, const Counts&) = default;
};

// One opened head and one stream end per stream, all DATA payload bytes, and no failure. With 10
// streams of 100 frames of 1 KiB, data_bytes is 10 × 100 × 1024 = 1,024,000.
constexpr Counts kExpected{kStreams, kStreams * kDataPerStream * kChunk, kStreams, false};

// Feeds the wire in kRead-byte reads to a decoder that expects the client preface, and routes each
// decoded DATA, HEADERS and SETTINGS event into a server Connection. Both windows start at
// kMaxWindowSize so flow control never refuses the DATA. The caller owns events, so its capacity
// is reused across runs.
Counts receive_kestrun(const std::string& wire, std::vector<Event>& events) {
  Counts c;
  ConnConfig config;
  config.role = Role::Server;
  config.initial_window_size = kMaxWindowSize;
  config.connection_window = kMaxWindowSize;
  Connection conn(config);
  // begin() runs once, before any received frame is handed to the connection.
  conn.begin();
  FrameDecoder decoder(/*expect_preface=*/true);
  // Handles start at 1 and rise by one for every HEADERS frame passed to recv_headers, whether or
  // not it opens a stream.
  HandleId next_handle = 1;
  for (std::size_t pos = 0; pos < wire.size(); pos += kRead) {
    // A decoder error returns at once. The partial counts carry failed and so never equal
    // kExpected.
    if (!decoder.receive(std::string_view(wire).substr(pos, kRead), events).ok()) [[unlikely]] {
      c.failed = true;
      return c;
    }
    for (const Event& e : events) {
      if (const auto* d = std::get_if<DataFrame>(&e)) {
        // RecvData carries both the payload length and the flow-controlled length. These differ
        // when a frame is padded, since HTTP/2 charges padding against the windows.
        const RecvData in{d->stream_id, d->end_stream, static_cast<std::uint32_t>(d->data.size()),
                          d->flow_controlled_len};
        const DataOutcome out = conn.recv_data(in);
        c.failed |= bool(out.error);
        c.data_bytes += d->data.size();
        // Stream ends are counted from the connection's eof outcome, not from the frame's flag.
        c.ends += out.eof;
      } else if (const auto* h = std::get_if<HeadersFrame>(&e)) {
        RecvHeaders in;
        in.stream_id = h->stream_id;
        in.end_stream = h->end_stream;
        in.content_length = h->content_length.value;
        in.content_length_invalid = h->content_length.invalid;
        // The block is reduced to presence flags for the connection's request checks. connect is
        // set only when the method equals "CONNECT".
        const HeaderBlock& block = *h->block;
        in.status = block.status;
        in.has_method = block.method().has_value();
        in.connect = block.method() == "CONNECT";
        in.has_scheme = block.scheme().has_value();
        in.has_authority = block.authority().has_value();
        in.has_path = block.has(PseudoHeader::Path);
        in.has_protocol = block.has(PseudoHeader::Protocol);
        const HeadersOutcome out = conn.recv_headers(in, next_handle++);
        c.failed |= bool(out.error);
        // Only HeadersKind::Opened outcomes count as heads.
        c.heads += out.kind == HeadersKind::Opened;
      } else if (const auto* s = std::get_if<SettingsFrame>(&e)) {
        const SettingsOutcome out = conn.recv_settings(*s);
        c.failed |= bool(out.error);
        // When a SETTINGS outcome carries limits for the decoder, they are applied before the next
        // read is decoded.
        if (out.apply_to_decoder) {
          decoder.set_max_recv_frame_size(out.apply_to_decoder->max_frame_size);
          decoder.set_max_header_list_size(out.apply_to_decoder->max_header_list_size);
        }
      }
    }
    // The connection's released list is emptied after each read so it does not accumulate over the
    // run.
    conn.released().clear();
  }
  return c;
}

// nghttp2 callback that counts HEADERS frames, and DATA frames carrying END_STREAM. Stream ends
// are counted on DATA only, as each stream here ends on its last DATA frame. Returning 0 lets the
// session continue, since a nonzero return is fatal in nghttp2.
int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& c = *static_cast<Counts*>(user_data);
  if (frame->hd.type == NGHTTP2_HEADERS) ++c.heads;
  if (frame->hd.type == NGHTTP2_DATA && (frame->hd.flags & NGHTTP2_FLAG_END_STREAM)) ++c.ends;
  return 0;
}

// Payload bytes come from count_data_chunk, not from on_frame_recv.
void set_callbacks(nghttp2_session_callbacks* callbacks) {
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, count_data_chunk<Counts>);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, count_invalid_frame<Counts>);
}

// One untimed run is checked against kExpected first. A mismatch skips the benchmark and returns
// before the loop, so only a stream that produced the expected counts is timed.
void BM_ConnReceive_Kestrun(benchmark::State& state) {
  const std::string& wire = client_bytes();
  std::vector<Event> events;
  if (receive_kestrun(wire, events) != kExpected) {
    state.SkipWithError("counts differ from the byte stream");
    return;
  }
  // Timed results are only kept live, not rechecked.
  for (auto _ : state) benchmark::DoNotOptimize(receive_kestrun(wire, events));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ConnReceive_Kestrun);

// A fresh server session per iteration in its default configuration (HTTP messaging checks on, as
// ours are: content-length and stream state), windows opened to the maximum like ours.
void BM_ConnReceive_Nghttp2(benchmark::State& state) {
  const std::string& wire = client_bytes();
  // One callback setup is built here and shared by every iteration's session.
  const Nghttp2Setup setup(set_callbacks);
  if (receive_nghttp2<Counts>(wire, setup) != kExpected) {
    state.SkipWithError("nghttp2 counts differ from the byte stream");
    return;
  }
  for (auto _ : state) benchmark::DoNotOptimize(receive_nghttp2<Counts>(wire, setup));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_ConnReceive_Nghttp2);

// Sending one 1 MiB body on one stream in 16 KiB DATA frames, taking the buffer every 4 frames.
void BM_ConnSendData_Kestrun(benchmark::State& state) {
  // The 1 MiB body as one string. send_data is given the whole body and an offset into it.
  const std::string body(1u << 20, 'b');
  for (auto _ : state) {
    ConnConfig config;
    config.role = Role::Client;
    Connection conn(config);
    SettingsFrame s;
    // The SETTINGS opens every stream window to kMaxWindowSize. 65535 is HTTP/2's default
    // connection window, so the WINDOW_UPDATE on stream 0 that follows raises it to kMaxWindowSize
    // as well.
    s.settings.initial_window_size = kMaxWindowSize;
    (void)conn.recv_settings(s);
    (void)conn.recv_window_update(0, kMaxWindowSize - 65535);
    (void)conn.try_claim_slot();
    BuildResult b = request_block(0, "POST", "https://h/", kestrun::http::HeaderMap{}, false, std::nullopt,
                                  std::nullopt);
    // The stream id from open_stream is dereferenced without a check.
    const std::uint32_t id = *conn.open_stream(b.block, false, 1).stream_id;
    std::uint32_t offset = 0;
    int frames = 0;
    bool stopping = false;
    while (offset < body.size()) {
      // offset advances by what each call sent until it reaches the body size. At 16 KiB per call
      // that is 64 calls, and so 16 take-and-give-back rounds.
      offset += conn.send_data(id, body, offset, true).sent;
      if (++frames % 4 == 0) {
        // The batch is taken, touched and handed back, so its buffer can be reused by the next
        // round.
        std::string batch = conn.take_pending(stopping);
        benchmark::DoNotOptimize(batch.data());
        conn.give_back(std::move(batch));
        (void)conn.credit_written();
      }
    }
  }
  // Bytes per iteration are the body size, not the framed output.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ConnSendData_Kestrun);

}  // namespace
