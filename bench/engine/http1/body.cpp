// HTTP/1 body decoding and head encoding hot paths.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "engine/http/field.h"
#include "engine/http/status.h"
#include "engine/http1/body_decoder.h"
#include "engine/http1/head_encoder.h"

namespace {

using kestrun::http1::BodyDecoder;
using kestrun::http1::BodyKind;
using kestrun::http1::DecodeStatus;

// 1 MiB as 256 chunks of 4 KiB, each with its size line, then the last chunk.
std::string chunked_body() {
  std::string wire;
  const std::string chunk(4096, 'x');
  for (int i = 0; i < 256; ++i) wire += "1000\r\n" + chunk + "\r\n";
  wire += "0\r\n\r\n";
  return wire;
}

constexpr std::size_t kRead = 16 * 1024;

// The decoder object's way: each 16 KiB read is appended to the decoder's buffer, then
// drained piece by piece (what the binding copies into result objects).
void BM_DecodeChunked1MiB_Buffered(benchmark::State& state) {
  const std::string wire = chunked_body();
  for (auto _ : state) {
    BodyDecoder d(BodyKind::kChunked);
    std::size_t body = 0;
    for (std::size_t pos = 0; pos < wire.size(); pos += kRead) {
      d.feed(std::string_view(wire).substr(pos, kRead));
      while (true) {
        const auto r = d.decode();
        if (r.status != DecodeStatus::kData) break;
        body += r.data.size();
      }
    }
    if (!d.is_complete() || body != 1 << 20) state.SkipWithError("bad decode");
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeChunked1MiB_Buffered);

// The core: the caller holds each read and the decoder hands out views into it.
void BM_DecodeChunked1MiB_Views(benchmark::State& state) {
  const std::string wire = chunked_body();
  for (auto _ : state) {
    BodyDecoder d(BodyKind::kChunked);
    std::size_t body = 0;
    std::string carry;  // a read's unconsumed tail is never more than a partial size line here
    for (std::size_t pos = 0; pos < wire.size(); pos += kRead) {
      std::string_view read = std::string_view(wire).substr(pos, kRead);
      while (!read.empty()) {
        const auto step = d.decode(read, false);
        read.remove_prefix(step.consumed);
        if (step.status != DecodeStatus::kData) break;
        body += step.data.size();
      }
    }
    if (!d.is_complete() || body != 1 << 20) state.SkipWithError("bad decode");
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * wire.size()));
}
BENCHMARK(BM_DecodeChunked1MiB_Views);

void BM_EncodeResponseHead200_5Fields(benchmark::State& state) {
  const std::vector<kestrun::http::Field> fields = {
      {"content-type", "text/html; charset=utf-8"},
      {"cache-control", "no-cache"},
      {"server", "kestrun"},
      {"x-request-id", "4bf92f3577b34da6a3ce929d0e0e4736"},
      {"vary", "accept-encoding"},
  };
  const auto status = *kestrun::http::StatusCode::from_u16(200);
  kestrun::http1::ResponseHeadOptions options;
  options.content_length = 1024;
  std::string out;
  for (auto _ : state) {
    out.clear();  // the codec's head buffer: capacity kept between messages
    const auto head = kestrun::http1::encode_response_head(status, fields, options, out);
    benchmark::DoNotOptimize(head.encoder);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_EncodeResponseHead200_5Fields);

}  // namespace
