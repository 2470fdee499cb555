// permessage-deflate (RFC 7692 section 7): each message is one DEFLATE (RFC 1951) stream segment,
// ended by a sync flush whose final 00 00 FF FF is left off the wire (section 7.2.1) and put back by
// the receiver (section 7.2.2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "engine/ws/buffer.h"

struct z_stream_s;

namespace kestrun::ws {

// What the handshake agreed (section 7.1). Window bits are 8..15; 15 when a side gave no limit.
struct DeflateParams {
  bool server_no_context_takeover = false;
  bool client_no_context_takeover = false;
  std::uint8_t server_max_window_bits = 15;
  std::uint8_t client_max_window_bits = 15;
  friend bool operator==(const DeflateParams&, const DeflateParams&) = default;
};

// One side's compressor. zlib cannot write a raw DEFLATE stream with a 256-octet window (8 bits):
// a sender held to 8 bits sends its messages uncompressed, which the extension always allows
// (section 6: RSV1 is per message), instead of risking a distance the peer cannot resolve.
class Compressor {
 public:
  Compressor(std::uint8_t window_bits, bool no_context_takeover) noexcept;
  ~Compressor();
  Compressor(const Compressor&) = delete;
  Compressor& operator=(const Compressor&) = delete;

  bool enabled() const noexcept { return window_bits_ >= 9; }
  // Whether each message starts from an empty window: then a message that did not shrink may go
  // out uncompressed instead, as the receiver's window does not depend on it.
  bool no_context_takeover() const noexcept { return no_context_takeover_; }
  // Appends the compressed message to `out`, the trailing 00 00 FF FF removed. The stream is
  // created on first use (an idle connection holds none); throws std::bad_alloc when zlib cannot
  // allocate it.
  void compress(std::string_view message, Buffer& out);

 private:
  void deflate_slice(std::string_view message, Buffer& out, int flush);
  std::unique_ptr<z_stream_s> stream_;
  std::uint8_t window_bits_;
  bool no_context_takeover_;
};

enum class InflateStatus : std::uint8_t { kOk, kTooBig, kError };

// One side's decompressor, fed a message in pieces as its frames arrive. The output is bounded:
// inflating stops as soon as the message would pass `limit` octets, so a small frame that expands
// enormously (a "decompression bomb") costs at most `limit` + 1 octets.
class Decompressor {
 public:
  explicit Decompressor(bool no_context_takeover) noexcept;
  ~Decompressor();
  Decompressor(const Decompressor&) = delete;
  Decompressor& operator=(const Decompressor&) = delete;

  // Inflates the next piece of a compressed message, appending to `out`.
  [[nodiscard]] InflateStatus feed(std::string_view piece, Buffer& out, std::uint64_t limit);
  // The end of the message: inflates the removed tail, and resets the window when the peer
  // promised not to take its context over.
  [[nodiscard]] InflateStatus finish(Buffer& out, std::uint64_t limit);

 private:
  InflateStatus feed_slice(std::string_view piece, Buffer& out, std::uint64_t limit);
  std::unique_ptr<z_stream_s> stream_;
  bool no_context_takeover_;
  bool ended_ = false;  // the peer's stream ended inside the current message
};

}  // namespace kestrun::ws
