// Chunked body decoding under arbitrary input. The first byte picks end-of-file handling and
// how the rest is split into reads; the rest is the body. Checks, besides the sanitizers:
//  - feeding the input whole (caller-held bytes) and in pieces (the decoder's own buffer)
//    ends in the same data, status, error, trailers and leftover bytes;
//  - every encoder-framed body decodes back to itself, whatever the read boundaries;
//  - the strict extension grammar (request bodies) accepts a subset of the lenient reading: a
//    body it decodes, the lenient reading decodes to the same data and leftover.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/http1/body_decoder.h"
#include "engine/http1/body_encoder.h"

namespace {

using kestrun::http1::BodyDecoder;
using kestrun::http1::BodyKind;
using kestrun::http1::ChunkSyntax;
using kestrun::http1::DecodeStatus;

struct Outcome {
  std::string data;
  DecodeStatus status = DecodeStatus::kNeedMore;
  int error = -1;
  std::string error_message;
  std::vector<std::pair<std::string, std::string>> trailers;
  std::string leftover;

  bool operator==(const Outcome&) const = default;
};

void check(bool ok) {
  if (!ok) std::abort();
}

void settle(const BodyDecoder& d, Outcome& out) {
  if (out.status == DecodeStatus::kError) {
    check(d.failed());
    out.error = static_cast<int>(d.error());
    out.error_message = d.error_message();
  }
  for (const auto& f : d.trailers()) out.trailers.emplace_back(f.name, f.value);
}

Outcome whole(std::string_view input, bool eof, ChunkSyntax syntax) {
  BodyDecoder d(BodyKind::kChunked, 0, syntax);
  Outcome out;
  std::size_t pos = 0;
  while (true) {
    const auto step = d.decode(input.substr(pos), eof);
    check(step.consumed <= input.size() - pos);
    pos += step.consumed;
    out.status = step.status;
    if (step.status != DecodeStatus::kData) break;
    check(!step.data.empty());
    out.data.append(step.data);
  }
  if (out.status == DecodeStatus::kComplete) out.leftover.assign(input.substr(pos));
  if (out.status == DecodeStatus::kNeedMore) check(pos == input.size() && !eof);
  settle(d, out);
  // A failed decoder stays failed.
  if (out.status == DecodeStatus::kError) check(d.decode("0\r\n\r\n", false).status == DecodeStatus::kError);
  return out;
}

// Piece sizes from a small generator seeded by the mode byte: 1 to 64 bytes.
struct Splitter {
  std::uint32_t state;
  std::size_t next() {
    state = state * 1103515245u + 12345u;
    return 1 + (state >> 16) % 64;
  }
};

Outcome pieces(std::string_view input, bool eof, std::uint32_t seed, ChunkSyntax syntax) {
  BodyDecoder d(BodyKind::kChunked, 0, syntax);
  Splitter split{seed};
  Outcome out;
  std::size_t fed = 0;
  auto drain = [&] {
    while (true) {
      const auto r = d.decode();
      out.status = r.status;
      if (r.status != DecodeStatus::kData) return;
      out.data.append(r.data);
    }
  };
  while (fed < input.size()) {
    const std::size_t n = std::min(split.next(), input.size() - fed);
    d.feed(input.substr(fed, n));
    fed += n;
    drain();
    if (out.status != DecodeStatus::kNeedMore) break;
  }
  if (out.status == DecodeStatus::kNeedMore && eof) {
    d.mark_eof();
    drain();
  }
  if (out.status == DecodeStatus::kComplete) out.leftover = d.take_buffered() + std::string(input.substr(fed));
  settle(d, out);
  return out;
}

void round_trip(std::string_view body, std::uint32_t seed) {
  Splitter split{seed};
  kestrun::http1::BodyEncoder enc = kestrun::http1::BodyEncoder::chunked();
  std::string wire;
  for (std::size_t pos = 0; pos < body.size();) {
    const std::size_t n = std::min(split.next() * 3, body.size() - pos);
    const auto framed = enc.frame(body.substr(pos, n));
    std::string part(framed.size(), '\0');
    framed.write(part.data());
    wire += part;
    pos += n;
  }
  wire += kestrun::http1::kChunkedTerminator;
  for (ChunkSyntax syntax : {ChunkSyntax::kLenient, ChunkSyntax::kStrict}) {
    const Outcome a = whole(wire, true, syntax);
    check(a.status == DecodeStatus::kComplete && a.data == body && a.leftover.empty());
    const Outcome b = pieces(wire, true, seed ^ 0x5a5a5a5au, syntax);
    check(a == b);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t mode = data[0];
  const std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  const bool eof = (mode & 1) != 0;
  const Outcome a = whole(input, eof, ChunkSyntax::kLenient);
  const Outcome b = pieces(input, eof, mode, ChunkSyntax::kLenient);
  check(a == b);
  const Outcome strict = whole(input, eof, ChunkSyntax::kStrict);
  check(strict == pieces(input, eof, mode, ChunkSyntax::kStrict));
  if (strict.status == DecodeStatus::kComplete)
    check(a.status == DecodeStatus::kComplete && a.data == strict.data && a.leftover == strict.leftover &&
          a.trailers == strict.trailers);
  if ((mode & 0x80) != 0) round_trip(input, mode);
  return 0;
}
