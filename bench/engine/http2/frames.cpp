// Frame decoding: 1000 DATA frames of 1 KiB and 10 HEADERS frames (a response head each), fed to a
// fresh decoder in 16 KiB reads, as a read pump would.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/http2/codec.h"

namespace {

using namespace kestrun::http2;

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
  constexpr std::size_t kRead = 16 * 1024;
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

}  // namespace
