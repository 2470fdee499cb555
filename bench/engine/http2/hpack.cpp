// HPACK decode and encode of a browser-like request block, beside libnghttp2's HPACK in the same
// process. "Cold" starts each block with a fresh table (a new connection's first request);
// "Warm" repeats a block whose fields already sit in the table (later requests on a connection).
// The wire decoded by both decoders is produced by libnghttp2's encoder, so neither decoder reads
// its own encoder's choices.
#include <benchmark/benchmark.h>
#include <nghttp2/nghttp2.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "engine/http/field.h"
#include "engine/http2/hpack.h"

namespace {

using kestrun::http2::DecodeStatus;
using kestrun::http2::HpackDecoder;
using kestrun::http2::HpackEncoder;
using kestrun::http2::HpackHeader;
using kestrun::http2::PseudoField;
using kestrun::http2::PseudoHeader;

// Pseudo-headers, which both encoders emit before the regular fields and in this order.
const PseudoField kPseudo[] = {
    {PseudoHeader::Method, "GET"},
    {PseudoHeader::Scheme, "https"},
    {PseudoHeader::Authority, "www.example.com"},
    {PseudoHeader::Path, "/assets/js/app.8f3a1c2b.js?v=20261215"},
};

// Regular fields with lowercase names, as HTTP/2 requires.
const kestrun::http::Field kFields[] = {
    {"sec-ch-ua", "\"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\", \"Google Chrome\";v=\"131\""},
    {"sec-ch-ua-mobile", "?0"},
    {"user-agent",
     "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/131.0.0.0 Safari/537.36"},
    {"sec-ch-ua-platform", "\"Linux\""},
    {"accept", "*/*"},
    {"sec-fetch-site", "same-origin"},
    {"sec-fetch-mode", "no-cors"},
    {"sec-fetch-dest", "script"},
    {"referer", "https://www.example.com/products/list?page=2&sort=price"},
    {"accept-encoding", "gzip, deflate, br, zstd"},
    {"accept-language", "en-US,en;q=0.9,de;q=0.8"},
    {"cookie", "session=7b1c9e0f4a2d4c8e9f1a2b3c4d5e6f70; theme=dark; _ga=GA1.2.123456789.1700000000"},
    {"priority", "u=1"},
};

// Builds nghttp2's name/value list pointing straight into kPseudo and kFields. The NO_COPY flags
// stop nghttp2 from copying them, which works because both arrays are static. The const_casts only
// satisfy nghttp2_nv's non-const pointer fields.
std::vector<nghttp2_nv> nghttp2_headers() {
  std::vector<nghttp2_nv> nva;
  auto add = [&](std::string_view name, std::string_view value) {
    nva.push_back({reinterpret_cast<std::uint8_t*>(const_cast<char*>(name.data())),
                   reinterpret_cast<std::uint8_t*>(const_cast<char*>(value.data())), name.size(), value.size(),
                   NGHTTP2_NV_FLAG_NO_COPY_NAME | NGHTTP2_NV_FLAG_NO_COPY_VALUE});
  };
  for (const PseudoField& p : kPseudo) add(kestrun::http2::pseudo_header_name(p.kind), p.value);
  for (const auto& f : kFields) add(f.name, f.value);
  return nva;
}

std::string nghttp2_encode(nghttp2_hd_deflater* deflater, const std::vector<nghttp2_nv>& nva) {
  // The output is sized to nghttp2_hd_deflate_bound's upper bound, then trimmed to the length
  // actually written.
  std::string out(nghttp2_hd_deflate_bound(deflater, nva.data(), nva.size()), '\0');
  const auto n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(out.data()), out.size(),
                                       nva.data(), nva.size());
  // A negative return from nghttp2_hd_deflate_hd is an error code, not a length.
  if (n < 0) std::abort();
  out.resize(static_cast<std::size_t>(n));
  return out;
}

struct Wire {
  std::string cold;  // first block on a connection
  std::string warm;  // the same request again, once the table holds it
};

// Built once on first call, as a function-local static, and shared by every decode benchmark. One
// deflater with a 4096-byte table, HTTP/2's default, encodes the list three times.
const Wire& wire() {
  static const Wire w = [] {
    nghttp2_hd_deflater* deflater = nullptr;
    if (nghttp2_hd_deflate_new(&deflater, 4096) != 0) std::abort();
    const auto nva = nghttp2_headers();
    Wire out;
    out.cold = nghttp2_encode(deflater, nva);
    out.warm = nghttp2_encode(deflater, nva);
    const std::string third = nghttp2_encode(deflater, nva);
    // If the second encoding had still inserted entries, the third would differ from it and the
    // warm block would not represent a steady table.
    if (third != out.warm) std::abort();  // the warm block must leave the table as it is
    nghttp2_hd_deflate_del(deflater);
    return out;
  }();
  return w;
}

// ---- kestrun ----

std::size_t kestrun_decode(HpackDecoder& d, std::string_view block) {
  // The sum of name and value lengths gives each decode a result the optimiser must keep. For
  // example, "priority: u=1" adds 8 + 3 = 11.
  std::size_t bytes = 0;
  std::string_view in = block;
  const auto r = d.decode(in, [&](const HpackHeader& h) {
    bytes += h.field.name.size() + h.field.value.size();
    return true;
  });
  // The block is complete, so any status but Done is a decoder fault.
  if (r.status != DecodeStatus::Done) std::abort();
  return bytes;
}

// A new decoder per iteration gives each decode an empty dynamic table.
void BM_Decode_Cold_Kestrun(benchmark::State& state) {
  const std::string& block = wire().cold;
  for (auto _ : state) {
    HpackDecoder d;
    benchmark::DoNotOptimize(kestrun_decode(d, block));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

void BM_Decode_Warm_Kestrun(benchmark::State& state) {
  HpackDecoder d;
  // The untimed cold decode fills the table. Without it, the warm block's dynamic-table indices
  // would have nothing to refer to.
  kestrun_decode(d, wire().cold);
  const std::string& block = wire().warm;
  for (auto _ : state) benchmark::DoNotOptimize(kestrun_decode(d, block));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

// A new encoder per iteration, while out keeps its capacity across iterations.
void BM_Encode_Cold_Kestrun(benchmark::State& state) {
  std::string out;
  for (auto _ : state) {
    HpackEncoder e;
    out.clear();
    e.encode(kPseudo, kFields, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// One untimed encode fills the encoder's table before timing starts.
void BM_Encode_Warm_Kestrun(benchmark::State& state) {
  HpackEncoder e;
  std::string out;
  e.encode(kPseudo, kFields, out);
  for (auto _ : state) {
    out.clear();
    e.encode(kPseudo, kFields, out);
    benchmark::DoNotOptimize(out.data());
  }
}

// ---- libnghttp2 ----

std::size_t nghttp2_decode(nghttp2_hd_inflater* inflater, const std::string& block) {
  // nghttp2_hd_inflate_hd2 is called with in_final set and returns the bytes it consumed. Each
  // EMIT flag yields one header. The loop ends on FINAL, or when nothing was emitted and no input
  // is left. nghttp2_hd_inflate_end_headers then readies the inflater for the next block.
  std::size_t bytes = 0;
  auto* in = reinterpret_cast<std::uint8_t*>(const_cast<char*>(block.data()));
  std::size_t left = block.size();
  for (;;) {
    nghttp2_nv nv;
    int flags = 0;
    const auto n = nghttp2_hd_inflate_hd2(inflater, &nv, &flags, in, left, 1);
    if (n < 0) std::abort();
    in += n;
    left -= static_cast<std::size_t>(n);
    if (flags & NGHTTP2_HD_INFLATE_EMIT) bytes += nv.namelen + nv.valuelen;
    if (flags & NGHTTP2_HD_INFLATE_FINAL) break;
    if ((flags & NGHTTP2_HD_INFLATE_EMIT) == 0 && left == 0) break;
  }
  nghttp2_hd_inflate_end_headers(inflater);
  return bytes;
}

// A fresh inflater is created and deleted inside each iteration, so that cost is timed too.
void BM_Decode_Cold_Nghttp2(benchmark::State& state) {
  const std::string& block = wire().cold;
  for (auto _ : state) {
    nghttp2_hd_inflater* inflater = nullptr;
    if (nghttp2_hd_inflate_new(&inflater) != 0) std::abort();
    benchmark::DoNotOptimize(nghttp2_decode(inflater, block));
    nghttp2_hd_inflate_del(inflater);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

void BM_Decode_Warm_Nghttp2(benchmark::State& state) {
  nghttp2_hd_inflater* inflater = nullptr;
  if (nghttp2_hd_inflate_new(&inflater) != 0) std::abort();
  // Warm-up, as in the kestrun warm decode.
  nghttp2_decode(inflater, wire().cold);
  const std::string& block = wire().warm;
  for (auto _ : state) benchmark::DoNotOptimize(nghttp2_decode(inflater, block));
  nghttp2_hd_inflate_del(inflater);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * block.size()));
}

void BM_Encode_Cold_Nghttp2(benchmark::State& state) {
  const auto nva = nghttp2_headers();
  // A fixed 8192-byte output buffer.
  std::string out(8192, '\0');
  for (auto _ : state) {
    nghttp2_hd_deflater* deflater = nullptr;
    if (nghttp2_hd_deflate_new(&deflater, 4096) != 0) std::abort();
    const auto n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(out.data()), out.size(),
                                         nva.data(), nva.size());
    benchmark::DoNotOptimize(n);
    nghttp2_hd_deflate_del(deflater);
  }
}

void BM_Encode_Warm_Nghttp2(benchmark::State& state) {
  const auto nva = nghttp2_headers();
  nghttp2_hd_deflater* deflater = nullptr;
  if (nghttp2_hd_deflate_new(&deflater, 4096) != 0) std::abort();
  std::string out(8192, '\0');
  // The untimed first deflate fills the table, so the timed loop encodes against the warm table.
  nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(out.data()), out.size(), nva.data(), nva.size());
  for (auto _ : state) {
    const auto n = nghttp2_hd_deflate_hd(deflater, reinterpret_cast<std::uint8_t*>(out.data()), out.size(),
                                         nva.data(), nva.size());
    benchmark::DoNotOptimize(n);
  }
  nghttp2_hd_deflate_del(deflater);
}

// Registration order pairs each kestrun benchmark with its libnghttp2 counterpart, so the report
// lists them next to each other.
BENCHMARK(BM_Decode_Cold_Kestrun);
BENCHMARK(BM_Decode_Cold_Nghttp2);
BENCHMARK(BM_Decode_Warm_Kestrun);
BENCHMARK(BM_Decode_Warm_Nghttp2);
BENCHMARK(BM_Encode_Cold_Kestrun);
BENCHMARK(BM_Encode_Cold_Nghttp2);
BENCHMARK(BM_Encode_Warm_Kestrun);
BENCHMARK(BM_Encode_Warm_Nghttp2);

}  // namespace
