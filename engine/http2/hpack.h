// HPACK header compression (RFC 7541): the decoder for received header blocks and the encoder for
// the blocks we send. One decoder and one encoder live per HTTP/2 connection; neither locks.
//
// Decoding hands out each header as views that stay valid until the next call into the decoder:
// raw strings point into the caller's input, Huffman strings into a scratch buffer the decoder
// reuses, indexed headers into the table. Nothing is allocated per header once the scratch buffer
// and the table storage have grown to the connection's working size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "engine/http/field.h"
#include "engine/http2/hpack_table.h"

namespace kestrun::http2 {

enum class HpackError : std::uint8_t {
  NeedMoreUnexpectedEndOfStream,  // input ended where a representation must start; empty literal name
  NeedMoreIntegerUnderflow,       // input ended inside an integer
  NeedMoreStringUnderflow,        // a string's declared length runs past the input
  InvalidRepresentation,          // kept for the error vocabulary; never produced
  InvalidIntegerPrefix,           // kept for the error vocabulary; never produced
  InvalidTableIndex,              // index 0, or past the static and dynamic tables
  InvalidHuffmanCode,             // bad code, EOS inside a string, or bad padding
  InvalidUtf8,                    // invalid name or value (see HpackDecoder)
  InvalidStatusCode,              // invalid :status whose name came from a table index
  InvalidPseudoheader,            // literal name starting with ':' that is no pseudo-header
  InvalidMaxDynamicSize,          // size update misplaced or above the local limit
  IntegerOverflow,                // integer longer than 5 octets
};

// The error's name as it appears in messages, e.g. "NeedMore(StringUnderflow)", "InvalidTableIndex".
std::string_view hpack_error_name(HpackError error) noexcept;

// The need-more family: the block may still complete when more octets (CONTINUATION) arrive.
constexpr bool is_need_more(HpackError error) noexcept {
  return error == HpackError::NeedMoreUnexpectedEndOfStream || error == HpackError::NeedMoreIntegerUnderflow ||
         error == HpackError::NeedMoreStringUnderflow;
}

// One decoded header. `pseudo` tells which pseudo-header it is (None for a regular field); the name
// view always holds the full name, colon included.
struct HpackHeader {
  http::Field field;
  PseudoHeader pseudo = PseudoHeader::None;

  // Size for table and header-list accounting (RFC 7541 section 4.1).
  std::size_t size() const noexcept { return field.name.size() + field.value.size() + kEntryOverhead; }
};

enum class DecodeStatus : std::uint8_t {
  Done,      // every octet consumed; the block may continue in a later fragment
  NeedMore,  // the input ends inside a representation; `error` says where (a NeedMore kind)
  Error,     // `error` holds the failure; the decoder refuses every later call
  Stopped,   // the sink asked to stop (decode only)
  Header,    // next() produced one header
};

struct [[nodiscard]] DecodeResult {
  DecodeStatus status = DecodeStatus::Done;
  HpackError error = HpackError::InvalidRepresentation;  // meaningful for NeedMore and Error
};

// Whether a fragment starts a header block or continues one whose earlier octets were decoded by
// previous calls: a dynamic table size update is allowed only before the block's first header
// (RFC 7541 section 4.2), and a queued local limit takes effect at a block's start.
enum class BlockPart : std::uint8_t { First, Continuation };

class HpackDecoder {
 public:
  HpackDecoder();

  // Queues a new local limit (our SETTINGS_HEADER_TABLE_SIZE) for the next block; the larger of a
  // still-queued limit and `size` is kept, since the peer may not have seen the smaller one yet.
  void set_recv_header_table_size(std::uint32_t size) noexcept;

  // Decodes representations from the front of `in` until it is empty, handing each header to
  // `sink(const HpackHeader&) -> bool` (false = stop at once). `in` is advanced past every complete
  // representation; on NeedMore it holds the octets of the unfinished one, to be prefixed to the next
  // fragment. Views handed to the sink are valid only during that call. After Error or Stopped the
  // decoder answers every later call with the same result.
  template <typename Sink>
  DecodeResult decode(std::string_view& in, Sink&& sink, BlockPart part = BlockPart::First) {
    if (part == BlockPart::First) begin_block();
    HpackHeader header;
    for (;;) {
      DecodeResult step = next(in, header);
      if (step.status != DecodeStatus::Header) return step;
      if (!sink(static_cast<const HpackHeader&>(header))) {
        // The rest of the block is never decoded, so the table may now lag the peer's: refuse
        // every later call the same way.
        stopped_ = true;
        return {DecodeStatus::Stopped, step.error};
      }
    }
  }

  // Pull interface behind decode(): call begin_block() at a block's first fragment, then next()
  // until it returns anything but Header. `out` stays valid until the next call into the decoder.
  void begin_block() noexcept;
  DecodeResult next(std::string_view& in, HpackHeader& out);

  bool failed() const noexcept { return failed_ || stopped_; }
  std::uint32_t size_limit() const noexcept { return size_limit_; }
  const DynamicTable& table() const noexcept { return table_; }

 private:
  DecodeResult fail(HpackError error) noexcept;
  // Reads a string (RFC 7541 section 5.2). A raw string is returned as `raw`, a view into `in`; a
  // Huffman string is decoded into the scratch buffer at `scratch_offset`, its length set in
  // `scratch_len` (views into the scratch buffer are formed by the caller once it stops growing).
  DecodeResult read_string(std::string_view& in, std::string_view& raw, std::size_t& scratch_offset,
                           std::size_t& scratch_len, bool& huffman);

  DynamicTable table_;
  std::uint32_t size_limit_ = kDefaultHeaderTableSize;
  std::uint32_t pending_size_limit_ = 0;
  bool has_pending_size_limit_ = false;
  bool size_update_allowed_ = true;
  bool failed_ = false;
  bool stopped_ = false;
  HpackError failure_ = HpackError::InvalidRepresentation;
  ScratchBuffer scratch_;
};

// A pseudo-header field to encode; the value of :status must be three digits.
struct PseudoField {
  PseudoHeader kind;
  std::string_view value;
};

class HpackEncoder {
 public:
  // The peer's SETTINGS_HEADER_TABLE_SIZE, capped at `ceiling` (the bound the connection puts on
  // the table it will keep for the peer); schedules the size updates for the next block.
  void set_send_header_table_size(std::uint32_t size, std::uint32_t ceiling = kDefaultHeaderTableSize);

  // Writes one complete header block: pseudo-header fields in the given order, then the regular
  // fields, where all values of one name must be adjacent (a field whose name equals the previous
  // field's name is a later value of that name). Names are lowercase tokens.
  void encode(std::span<const PseudoField> pseudo, std::span<const http::Field> fields, std::string& out);

  // Field-at-a-time form of encode() for callers that walk their own collection:
  // begin_block() once, then one call per field in wire order.
  void begin_block(std::string& out);
  void encode_pseudo(PseudoHeader kind, std::string_view value, std::string& out);
  void encode_field(std::string_view name, std::string_view value, bool first_of_name, bool sensitive,
                    std::string& out);

  const EncoderTable& table() const noexcept { return table_; }

 private:
  enum class PendingUpdate : std::uint8_t { None, One, Two };

  // Picks and writes the representation for one header (static name index 0 = none).
  void encode_header(std::string_view name, std::string_view value, PseudoHeader pseudo,
                     std::uint32_t static_name, std::uint32_t static_full, bool never_offered, bool sensitive,
                     std::string& out);

  EncoderTable table_;
  PendingUpdate pending_ = PendingUpdate::None;
  std::uint32_t pending_first_ = 0;   // One(size) / Two(smallest, _)
  std::uint32_t pending_second_ = 0;  // Two(_, final)
  // Index that names the current name after its first value: the table entry that value added, or
  // the index it used; later values of the name reuse it (0 = write the name literally).
  std::uint32_t last_name_index_ = 0;
};

// Integer and string primitives (RFC 7541 sections 5.1 and 5.2), exposed for tests and the fuzzer.
namespace hpack_detail {

// Decodes an integer with an N-bit prefix (1 <= prefix_bits <= 8) from the front of `in`. The prefix
// octet's high bits are ignored. Returns NeedMore(IntegerUnderflow) or IntegerOverflow on failure.
DecodeResult decode_integer(std::string_view& in, unsigned prefix_bits, std::uint32_t& value) noexcept;

// Appends the shortest encoding of `value` with an N-bit prefix; `first_bits` are or-ed into the
// prefix octet (the representation's pattern bits).
void encode_integer(std::uint32_t value, unsigned prefix_bits, std::uint8_t first_bits, std::string& out);

// Appends a string: Huffman-coded when non-empty, the single octet 0x00 when empty.
void encode_string(std::string_view value, std::string& out);

}  // namespace hpack_detail

}  // namespace kestrun::http2
