#include "engine/ws/deflate.h"

#include <zlib.h>

#include <algorithm>
#include <new>

namespace kestrun::ws {
namespace {

constexpr char kTail[4] = {0x00, 0x00, static_cast<char>(0xFF), static_cast<char>(0xFF)};
// Inflate output grows by at least this much per step, and at most doubles the message.
constexpr std::size_t kMinInflateStep = 16 * 1024;
constexpr std::size_t kMaxSlice = std::size_t{1} << 30;

}  // namespace

Compressor::Compressor(std::uint8_t window_bits, bool no_context_takeover) noexcept
    : window_bits_(window_bits), no_context_takeover_(no_context_takeover) {}

Compressor::~Compressor() {
  if (stream_) deflateEnd(stream_.get());
}

void Compressor::compress(std::string_view message, Buffer& out) {
  if (!stream_) {
    auto s = std::make_unique<z_stream_s>();
    // memLevel follows the window: zlib's memory is 2^(window+2) + 2^(memLevel+9) octets, so a
    // connection that asked for a small window gets a small compressor (8 at the 15-bit default).
    const int mem_level = std::clamp(window_bits_ - 7, 1, 8);
    if (deflateInit2(s.get(), Z_DEFAULT_COMPRESSION, Z_DEFLATED, -window_bits_, mem_level, Z_DEFAULT_STRATEGY) != Z_OK)
      throw std::bad_alloc();
    stream_ = std::move(s);
  }
  z_stream_s& z = *stream_;
  const std::size_t start = out.size();
  while (message.size() > kMaxSlice) {  // zlib counts in 32 bits
    deflate_slice(message.substr(0, kMaxSlice), out, Z_NO_FLUSH);
    message.remove_prefix(kMaxSlice);
  }
  deflate_slice(message, out, Z_SYNC_FLUSH);
  // A sync flush ends on an empty stored block: drop its 00 00 FF FF (section 7.2.1).
  if (out.size() - start >= 4) out.truncate(out.size() - 4);
  if (no_context_takeover_) deflateReset(&z);
}

void Compressor::deflate_slice(std::string_view message, Buffer& out, int flush) {
  z_stream_s& z = *stream_;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(message.data()));
  z.avail_in = static_cast<uInt>(message.size());
  // deflateBound covers a whole stream; the sync flush adds its empty stored block (5 octets).
  std::size_t step = deflateBound(&z, static_cast<uLong>(message.size())) + 16;
  for (;;) {
    char* dst = out.grow(step);
    z.next_out = reinterpret_cast<Bytef*>(dst);
    z.avail_out = static_cast<uInt>(step);
    const int rc = deflate(&z, flush);
    out.commit(step - z.avail_out);
    if (rc != Z_OK && rc != Z_BUF_ERROR) throw std::bad_alloc();  // only a corrupted stream state
    if (z.avail_in == 0 && z.avail_out != 0) break;
    step = 64 * 1024;
  }
}

Decompressor::Decompressor(bool no_context_takeover) noexcept : no_context_takeover_(no_context_takeover) {}

Decompressor::~Decompressor() {
  if (stream_) inflateEnd(stream_.get());
}

InflateStatus Decompressor::feed(std::string_view piece, Buffer& out, std::uint64_t limit) {
  // zlib counts in 32 bits: a larger piece goes in slices.
  while (piece.size() > kMaxSlice) {
    const InflateStatus s = feed_slice(piece.substr(0, kMaxSlice), out, limit);
    if (s != InflateStatus::kOk) return s;
    piece.remove_prefix(kMaxSlice);
  }
  return feed_slice(piece, out, limit);
}

InflateStatus Decompressor::feed_slice(std::string_view piece, Buffer& out, std::uint64_t limit) {
  if (ended_) return out.size() > limit ? InflateStatus::kTooBig : InflateStatus::kOk;
  if (!stream_) {
    auto s = std::make_unique<z_stream_s>();
    // Always the largest window: it inflates every smaller one, whatever the peer chose.
    if (inflateInit2(s.get(), -15) != Z_OK) throw std::bad_alloc();
    stream_ = std::move(s);
  }
  z_stream_s& z = *stream_;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(piece.data()));
  z.avail_in = static_cast<uInt>(piece.size());
  for (;;) {
    if (out.size() > limit) return InflateStatus::kTooBig;
    // Room up to one octet past the limit, so passing it shows; never more than that.
    const std::uint64_t allowed = limit + 1 - out.size();
    const std::size_t step = static_cast<std::size_t>(
        std::min<std::uint64_t>({allowed, std::max<std::size_t>(kMinInflateStep, out.size()), kMaxSlice}));
    char* dst = out.grow(step);
    z.next_out = reinterpret_cast<Bytef*>(dst);
    z.avail_out = static_cast<uInt>(step);
    const uInt in_before = z.avail_in;
    const int rc = inflate(&z, Z_SYNC_FLUSH);
    out.commit(step - z.avail_out);
    if (rc == Z_MEM_ERROR) throw std::bad_alloc();
    // Output past the limit is reported first, whatever zlib found after it: the verdict then does
    // not depend on how the input was split.
    if (out.size() > limit) return InflateStatus::kTooBig;
    if (rc == Z_STREAM_END) {
      // The peer ended its DEFLATE stream with a final block (RFC 7692 section 7.2.3.4): the rest
      // of the message (the appended tail) follows the stream's end and is ignored; the next
      // message starts a new stream.
      ended_ = true;
      inflateReset(&z);
      break;
    }
    if (rc != Z_OK && rc != Z_BUF_ERROR) return InflateStatus::kError;
    // All input used and all output flushed, or no progress possible until more input arrives.
    if (z.avail_in == 0 && z.avail_out != 0) break;
    if (z.avail_in == in_before && z.avail_out == static_cast<uInt>(step)) break;
  }
  return out.size() > limit ? InflateStatus::kTooBig : InflateStatus::kOk;
}

InflateStatus Decompressor::finish(Buffer& out, std::uint64_t limit) {
  const InflateStatus s = feed({kTail, sizeof kTail}, out, limit);
  if (s == InflateStatus::kOk && no_context_takeover_ && !ended_) inflateReset(stream_.get());
  ended_ = false;
  return s;
}

}  // namespace kestrun::ws
