// Frame decoding: 1000 DATA frames of 1 KiB and 10 HEADERS frames (a response head each), fed to a
// fresh decoder in 16 KiB reads, as a read pump would.
//
// The Receive pair runs a server's receive side beside libnghttp2's (Debian's libnghttp2-dev) in the
// same process: one byte stream (client preface, SETTINGS, SETTINGS ACK, then 10 request heads with
// 100 DATA frames of 1 KiB each) fed in 16 KiB reads to a fresh FrameDecoder and to a fresh
// nghttp2 server session per iteration.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "engine/http2/codec.h"
#include "server_receive.h"

namespace {

using namespace kestrun::http2;
using namespace kestrun::bench;

std::string make_connection_bytes() {
  FrameEncoder encoder;
  std::string wire;
  const std::string chunk(1024, 'd');
  for (int h = 0; h < 10; ++h) {
    kestrun::http::HeaderMap fields;
    (void)fields.add("content-type", "application/octet-stream");
    (void)fields.add("server", "bench");
    (void)fields.add("date", "Tue, 15 Dec 2026 03:00:00 GMT");
    (void)fields.add("x-request-id", "0123456789abcdef" + std::to_string(h));
    const auto id = static_cast<std::uint32_t>(2 * h + 1);
    BuildResult r = response_block(id, 200, std::move(fields), false, false);
    (void)encoder.encode_header_block(wire, r.block);
    for (int d = 0; d < 100; ++d) (void)encoder.encode_data(wire, id, chunk, d == 99);
  }
  return wire;
}

void BM_DecodeDataAndHeaders(benchmark::State& state) {
  const std::string wire = make_connection_bytes();
  std::vector<Event> events;
  std::size_t total_events = 0;
  for (auto _ : state) {
    FrameDecoder decoder;
    std::size_t data_bytes = 0;
    for (std::size_t pos = 0; pos < wire.size(); pos += kRead) {
      const std::string_view read = std::string_view(wire).substr(pos, kRead);
      if (!decoder.receive(read, events).ok()) state.SkipWithError("decode failed");
      total_events += events.size();
      for (const Event& e : events)
        if (const auto* d = std::get_if<DataFrame>(&e)) data_bytes += d->data.size();
    }
    benchmark::DoNotOptimize(data_bytes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
  state.counters["frames/s"] =
      benchmark::Counter(static_cast<double>(total_events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DecodeDataAndHeaders);

// The same bytes split into reads that never align with frame boundaries (here 1000 octets),
// so every frame crosses the read buffer.
void BM_DecodeUnalignedReads(benchmark::State& state) {
  const std::string wire = make_connection_bytes();
  const auto read_size = static_cast<std::size_t>(state.range(0));
  std::vector<Event> events;
  for (auto _ : state) {
    FrameDecoder decoder;
    for (std::size_t pos = 0; pos < wire.size(); pos += read_size)
      if (!decoder.receive(std::string_view(wire).substr(pos, read_size), events).ok())
        state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(events.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeUnalignedReads)->Arg(1000)->Arg(65536);

// Encoding the same 10 response heads (HPACK with a warm table) and 1000 DATA frames.
void BM_EncodeDataAndHeaders(benchmark::State& state) {
  const std::string chunk(1024, 'd');
  std::string out;
  FrameEncoder encoder;
  for (auto _ : state) {
    out.clear();
    for (int h = 0; h < 10; ++h) {
      kestrun::http::HeaderMap fields;
      (void)fields.add("content-type", "application/octet-stream");
      (void)fields.add("server", "bench");
      const auto id = static_cast<std::uint32_t>(2 * h + 1);
      BuildResult r = response_block(id, 200, std::move(fields), false, false);
      (void)encoder.encode_header_block(out, r.block);
      for (int d = 0; d < 100; ++d) (void)encoder.encode_data(out, id, chunk, d == 99);
    }
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeDataAndHeaders);

// ---- server receive, beside libnghttp2 ----

struct ReceiveCounts {
  std::size_t settings = 0;
  std::size_t headers = 0;
  std::size_t fields = 0;  // pseudo-headers included
  std::size_t data_frames = 0;
  std::size_t data_bytes = 0;
  std::size_t end_streams = 0;
  bool failed = false;
  friend bool operator==(const ReceiveCounts&, const ReceiveCounts&) = default;
};

constexpr ReceiveCounts expected_counts() {
  ReceiveCounts c;
  c.settings = 2;
  c.headers = kStreams;
  c.fields = kStreams * 7;  // :method :scheme :authority :path + 3 fields
  c.data_frames = kStreams * kDataPerStream;
  c.data_bytes = kStreams * kDataPerStream * kChunk;
  c.end_streams = kStreams;
  return c;
}

// One connection through a fresh FrameDecoder.
ReceiveCounts receive_kestrun(const std::string& wire, std::vector<Event>& events) {
  ReceiveCounts c;
  FrameDecoder decoder(/*expect_preface=*/true);
  for (std::size_t pos = 0; pos < wire.size(); pos += kRead) {
    if (!decoder.receive(std::string_view(wire).substr(pos, kRead), events).ok()) [[unlikely]] {
      c.failed = true;
      return c;
    }
    for (const Event& e : events) {
      if (const auto* d = std::get_if<DataFrame>(&e)) {
        ++c.data_frames;
        c.data_bytes += d->data.size();
        c.end_streams += d->end_stream;
      } else if (const auto* h = std::get_if<HeadersFrame>(&e)) {
        ++c.headers;
        c.end_streams += h->end_stream;
        c.fields += h->block->fields.size();
        for (std::size_t p = 0; p < kPseudoCount; ++p) c.fields += h->block->has(static_cast<PseudoHeader>(p));
      } else if (std::holds_alternative<SettingsFrame>(e)) {
        ++c.settings;
      }
    }
  }
  if (decoder.buffered() != 0) c.failed = true;
  return c;
}

int on_frame_recv(nghttp2_session*, const nghttp2_frame* frame, void* user_data) {
  auto& c = *static_cast<ReceiveCounts*>(user_data);
  switch (frame->hd.type) {
    case NGHTTP2_DATA: ++c.data_frames; break;
    case NGHTTP2_HEADERS: ++c.headers; break;
    case NGHTTP2_SETTINGS: ++c.settings; break;
    default: break;
  }
  // END_STREAM shares its bit with SETTINGS' ACK.
  if ((frame->hd.type == NGHTTP2_DATA || frame->hd.type == NGHTTP2_HEADERS) &&
      (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
    ++c.end_streams;
  return 0;
}

int on_header(nghttp2_session*, const nghttp2_frame*, const std::uint8_t*, std::size_t, const std::uint8_t*,
              std::size_t, std::uint8_t, void* user_data) {
  ++static_cast<ReceiveCounts*>(user_data)->fields;
  return 0;
}

void set_callbacks(nghttp2_session_callbacks* callbacks) {
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, on_frame_recv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, count_data_chunk<ReceiveCounts>);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, on_header);
  nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(callbacks, count_invalid_frame<ReceiveCounts>);
}

void BM_Receive_Kestrun(benchmark::State& state) {
  const std::string& wire = client_bytes();
  std::vector<Event> events;
  if (receive_kestrun(wire, events) != expected_counts()) {
    state.SkipWithError("decoder counts differ from the byte stream");
    return;
  }
  for (auto _ : state) {
    const ReceiveCounts c = receive_kestrun(wire, events);
    if (c != expected_counts()) [[unlikely]]
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_Receive_Kestrun);

// Arg 1: nghttp2's HTTP messaging checks on (its default for a server); 0: frames and HPACK only.
void BM_Receive_Nghttp2(benchmark::State& state) {
  const std::string& wire = client_bytes();
  const Nghttp2Setup setup(set_callbacks, state.range(0) != 0);
  if (receive_nghttp2<ReceiveCounts>(wire, setup) != expected_counts()) {
    state.SkipWithError("nghttp2 counts differ from the byte stream");
    return;
  }
  for (auto _ : state) {
    // After a connection error nghttp2 accepts and ignores the rest of the input, so only the
    // counts show it.
    const ReceiveCounts c = receive_nghttp2<ReceiveCounts>(wire, setup);
    if (c != expected_counts()) [[unlikely]]
      state.SkipWithError("nghttp2 receive failed");
    benchmark::DoNotOptimize(c);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_Receive_Nghttp2)->ArgName("http_messaging")->Arg(1)->Arg(0);

}  // namespace
