// The framing state of one HTTP/2 connection: bytes in, frame events out (FrameDecoder); header
// blocks and control values in, frames out (FrameEncoder). Codec holds one of each.
//
// Plain values without locks: each owner serialises its calls. The two halves are separate types
// so that an owner may guard receiving and sending with different locks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/http2/frame.h"
#include "engine/http2/header_block.h"
#include "engine/http2/hpack.h"

namespace kestrun::http2 {

enum class Role : std::uint8_t { Client, Server };

// A complete header block (HEADERS plus any CONTINUATION frames).
struct HeadersFrame {
  std::uint32_t stream_id = 0;
  bool end_stream = false;  // END_STREAM of the HEADERS frame
  std::unique_ptr<HeaderBlock> block;
  ContentLength content_length;  // the first content-length of the block, parsed
};

// One decoded frame, in the order the frames arrived. Views inside an event (DATA data, GOAWAY
// debug data) point into the bytes given to receive() or into the decoder's read buffer; they
// stay valid until the next non-const call on the decoder and as long as those bytes live.
using Event = std::variant<HeadersFrame, DataFrame, PriorityFrame, RstStreamFrame, SettingsFrame, PingFrame,
                           GoAwayFrame, WindowUpdateFrame, StreamErrorFrame>;

struct [[nodiscard]] ReceiveResult {
  std::optional<ConnectionError> error;  // a connection error: the events of the call are discarded
  bool ok() const { return !error.has_value(); }
};

// Limits a peer's header block may use.
// CONTINUATION allowance: a peer may split a block into frames of any size, so the number of
// frames is bounded separately from the bytes; derived from the header-list and frame-size limits
// with a quarter of slack for fragments smaller than the frame size.
std::uint32_t continuation_allowance(std::uint32_t max_header_list_size, std::uint32_t max_recv_frame_size) noexcept;

inline constexpr std::uint32_t kDefaultMaxHeaderListSize = 16777216;  // 16 MiB

class FrameDecoder {
 public:
  // A server that reads the client preface itself sets expect_preface.
  explicit FrameDecoder(bool expect_preface = false);

  // Appends `data` and decodes every complete frame into `events` (cleared first). On a
  // connection error `events` is emptied; bytes consumed before the failing frame stay consumed.
  ReceiveResult receive(std::string_view data, std::vector<Event>& events);

  // Bytes buffered towards a frame not yet complete (the preface matcher's and a partial header
  // block's bytes are not counted).
  std::size_t buffered() const noexcept { return read_buf_.size() - consumed_; }

  // Client-preface matcher (RFC 9113 section 3.4): Matched moves the bytes after the preface to the
  // read buffer. It does not mark the preface done; an owner matching it itself calls
  // set_preface_done().
  PrefaceMatch feed_preface(std::string_view data);
  // Appends bytes to the read buffer without decoding them (bytes another reader took off the
  // transport).
  void append_input(std::string_view data);

  bool expect_preface() const noexcept { return expect_preface_; }
  bool preface_done() const noexcept { return preface_done_; }
  void set_preface_done() noexcept { preface_done_ = true; }

  // Range checks belong to the owner; each recomputes the CONTINUATION allowance.
  void set_max_recv_frame_size(std::uint32_t value) noexcept;
  void set_max_header_list_size(std::uint32_t value) noexcept;
  // A server's request-head limits (RFC 9113 section 10.5.1): a block over them is decoded in
  // full but keeps nothing past them and is marked too_large.
  void set_head_limits(HeadLimits limits) noexcept { head_limits_ = limits; }
  // Our SETTINGS_HEADER_TABLE_SIZE, queued for the next header block (RFC 7541 section 4.2).
  void set_recv_header_table_size(std::uint32_t value) noexcept { hpack_.set_recv_header_table_size(value); }

  std::uint32_t max_recv_frame_size() const noexcept { return max_recv_frame_size_; }
  std::uint32_t max_header_list_size() const noexcept { return max_header_list_size_; }
  HeadLimits head_limits() const noexcept { return head_limits_; }
  std::uint32_t max_continuation_frames() const noexcept { return max_continuation_frames_; }
  bool awaiting_continuation() const noexcept { return partial_ != nullptr; }
  const HpackDecoder& hpack() const noexcept { return hpack_; }

 private:
  // A HEADERS frame whose block continues in CONTINUATION frames.
  struct Partial {
    std::unique_ptr<HeaderBlock> block;
    std::string pending;  // HPACK octets of a representation split across frames
    std::uint32_t continuations = 0;
  };

  // Decodes the frames at the front of `src`; `pos` ends at the first byte not consumed.
  std::optional<ConnectionError> decode_frames(std::string_view src, std::size_t& pos, std::vector<Event>& events);
  std::optional<ConnectionError> decode_frame(const FrameHead& head, std::string_view payload,
                                              std::vector<Event>& events);
  std::optional<ConnectionError> on_headers(const FrameHead& head, std::string_view payload,
                                            std::vector<Event>& events);
  std::optional<ConnectionError> on_continuation(const FrameHead& head, std::string_view payload,
                                                 std::vector<Event>& events);
  // Decodes `in` into `block` and settles the block; `in` is advanced past what was consumed.
  std::optional<ConnectionError> decode_block(std::unique_ptr<HeaderBlock> block, std::string_view& in,
                                              bool first, bool end_headers, std::uint32_t continuations,
                                              std::string* pending, std::vector<Event>& events);
  void compact();

  std::string read_buf_;
  std::size_t consumed_ = 0;  // octets at the front of read_buf_ already decoded
  std::optional<std::string> preface_buf_;
  bool expect_preface_ = false;
  bool preface_done_ = true;
  std::unique_ptr<Partial> partial_;
  HpackDecoder hpack_;
  std::uint32_t max_header_list_size_ = kDefaultMaxHeaderListSize;
  HeadLimits head_limits_;
  std::uint32_t max_recv_frame_size_ = kDefaultMaxFrameSize;
  std::uint32_t max_continuation_frames_;
};

class FrameEncoder {
 public:
  // The peer's SETTINGS_HEADER_TABLE_SIZE, bounded by the table size we are willing to keep.
  void set_send_header_table_size(std::uint32_t value) { hpack_.set_send_header_table_size(value, table_ceiling_); }
  // The peer's SETTINGS_MAX_FRAME_SIZE (the owner checks the range).
  void set_max_send_frame_size(std::uint32_t value) noexcept { max_send_frame_size_ = value; }
  std::uint32_t max_send_frame_size() const noexcept { return max_send_frame_size_; }
  std::uint32_t table_ceiling() const noexcept { return table_ceiling_; }

  // One DATA frame; a payload over max_send_frame_size is refused (PayloadTooLarge).
  [[nodiscard]] EncodeError encode_data(std::string& out, std::uint32_t stream_id, std::string_view payload,
                                        bool end_stream) const;
  // HPACK-encodes the block (updating the encoder's table) and writes HEADERS plus CONTINUATION
  // frames, END_STREAM from the block's flags. A refused block writes nothing and leaves the
  // table unchanged.
  [[nodiscard]] EncodeError encode_header_block(std::string& out, const HeaderBlock& block);

  const HpackEncoder& hpack() const noexcept { return hpack_; }

 private:
  HpackEncoder hpack_;
  std::string scratch_;  // the encoded block before it is cut into frames
  std::uint32_t table_ceiling_ = kDefaultHeaderTableSize;
  std::uint32_t max_send_frame_size_ = kDefaultMaxFrameSize;
};

// Appends the HPACK encoding of `block` (pseudo-headers in wire order, then the fields).
void encode_block_fields(HpackEncoder& encoder, const HeaderBlock& block, std::string& out);

struct Codec {
  explicit Codec(Role r, bool expect_preface = false) : decoder(expect_preface), role(r) {}

  FrameDecoder decoder;
  FrameEncoder encoder;
  Role role;

  bool is_client() const noexcept { return role == Role::Client; }
  ReceiveResult receive(std::string_view data, std::vector<Event>& events) { return decoder.receive(data, events); }
  std::size_t buffered() const noexcept { return decoder.buffered(); }
  PrefaceMatch feed_preface(std::string_view data) { return decoder.feed_preface(data); }
};

}  // namespace kestrun::http2
