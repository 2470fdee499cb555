// Incremental decoder for one received HTTP/1 message body (RFC 9112 section 6): a declared
// length, the chunked transfer coding (section 7.1) with its extensions and trailer section, or
// a body delimited by the end of the connection. Sans-I/O: bytes in, body data out as views.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http/field.h"
#include "engine/http1/body_kind.h"

namespace kestrun::http1 {

// The io_kind a body failure reports to callers.
enum class BodyIoKind : std::uint8_t { kUnexpectedEof, kInvalidInput, kInvalidData };

enum class BodyErrorCode : std::uint8_t {
  // End of file inside the body.
  kEofBeforeLength,
  kEofInSizeLine,
  // Chunk framing.
  kMissingSizeDigit,
  kInvalidSize,
  kInvalidSizeWhitespace,
  kSizeOverflow,
  kInvalidSizeLf,
  kExtensionNewline,
  kExtensionsOverLimit,
  kInvalidExtension,  // strict syntax only: a chunk-ext outside RFC 9112 section 7.1.1's grammar
  kInvalidBodyCr,
  kInvalidBodyLf,
  kInvalidTrailerEndLf,
  kInvalidEndLf,
  kTrailerBytesOverLimit,
  kTrailerCountOverflow,
  // The trailer section as a block of header fields.
  kTrailerInvalidName,
  kTrailerInvalidNewLine,
  kTrailerTooManyFields,
  kTrailerPartial,
  kTrailerInvalidValue,  // carries a rendering of the refused field
};

[[nodiscard]] BodyIoKind io_kind_of(BodyErrorCode code) noexcept;
// "unexpected_eof", "invalid_input" or "invalid_data".
[[nodiscard]] std::string_view io_kind_name(BodyIoKind kind) noexcept;
// The failure's own static text (for kTrailerInvalidValue the prefix before the rendering).
[[nodiscard]] std::string_view reason(BodyErrorCode code) noexcept;

// Every failure message starts with this, followed by the failure's own text.
inline constexpr std::string_view kBodyErrorPrefix = "error reading a body from connection: ";

// How chunk extensions are read. A client reading a response keeps the lenient reading (contents
// ignored, only their volume bounded). A server reading a request holds it to RFC 9112 section
// 7.1.1's grammar: a request framed one way here and another way by an intermediary in front of
// us is how request bodies get smuggled.
enum class ChunkSyntax : std::uint8_t { kLenient, kStrict };

enum class DecodeStatus : std::uint8_t {
  kData,      // `data` holds the next piece of the body
  kNeedMore,  // every given byte was used; feed more (or mark end of file)
  kComplete,  // the body is over; bytes after it were not consumed
  kError,     // see BodyDecoder::error(); every later call fails the same way
};

// One step of the decoder over caller-held input.
struct [[nodiscard]] DecodeStep {
  DecodeStatus status;
  std::size_t consumed;   // input bytes used by this step (including `data`)
  std::string_view data;  // points into the input; empty unless kData
};

// One step of the decoder over its own buffer.
struct [[nodiscard]] DecodeResult {
  DecodeStatus status;
  std::string_view data;  // points into the decoder's buffer; valid until the next non-const call
};

class BodyDecoder {
 public:
  // Chunk extensions, counted over the whole body: bounds the bytes a peer can make us scan
  // without producing body data.
  static constexpr std::uint64_t kMaxExtensionBytes = 16383;
  // Trailer section bytes (line ends included): the section is buffered whole before parsing.
  static constexpr std::size_t kMaxTrailerBytes = 16383;
  // Trailer lines: bounds the field slots the trailer parse allocates.
  static constexpr std::uint32_t kMaxTrailerLines = 100;
  // A close-delimited body is handed out in pieces no larger than this, bounding each result.
  static constexpr std::size_t kMaxClosePiece = 8192;

  // A length framing of 0 bytes and kEmpty are complete at once.
  explicit BodyDecoder(BodyKind framing, std::uint64_t length = 0,
                       ChunkSyntax syntax = ChunkSyntax::kLenient) noexcept;
  // "length", "chunked", "close"; any other text (including "empty") is an empty body.
  [[nodiscard]] static BodyDecoder from_kind(std::string_view kind, std::uint64_t length) noexcept;

  // --- Core: the caller holds the bytes. Present the unconsumed rest again on the next call.
  DecodeStep decode(std::string_view input, bool eof);

  // --- Buffered form: the decoder keeps received bytes until they are decoded.
  void feed(std::string_view bytes);
  void feed(std::span<const std::byte> bytes) {
    feed(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  }
  void mark_eof() noexcept { eof_ = true; }
  DecodeResult decode();
  // --- Straight through: decodes the buffered bytes followed by `bytes` as far as they go, without
  // buffering `bytes` first when nothing is buffered. Each body piece goes to `piece(view)`; the
  // views (into `bytes` or the buffer) stay valid until `done()` returns, so the caller can size
  // one output for all of them. Then the undecoded rest is kept. Returns the status that ended the
  // run (kNeedMore, kComplete or kError; never kData).
  template <typename Piece, typename Done>
  DecodeStatus decode_through(std::string_view bytes, Piece&& piece, Done&& done) {
    const bool direct = buffered() == 0;
    if (!direct) feed(bytes);
    const std::string_view input = direct ? bytes : unread();
    std::size_t consumed = 0;
    DecodeStep step{DecodeStatus::kNeedMore, 0, {}};
    for (;;) {
      step = decode(input.substr(consumed), eof_);
      consumed += step.consumed;
      if (step.status != DecodeStatus::kData) break;
      piece(step.data);
    }
    done();
    if (direct) {
      feed(input.substr(consumed));
    } else {
      head_ += consumed;
      if (head_ == buffer_.size()) discard_buffered();
    }
    return step.status;
  }

  // Bytes received and not decoded (after completion: the bytes that follow the body).
  [[nodiscard]] std::size_t buffered() const noexcept { return buffer_.size() - head_; }
  // Moves every buffered byte out, leaving the buffer empty.
  [[nodiscard]] std::string take_buffered();
  // The buffered bytes as a view (valid until the next non-const call), and dropping them.
  [[nodiscard]] std::string_view unread() const noexcept { return std::string_view(buffer_).substr(head_); }
  void discard_buffered() noexcept {
    buffer_.clear();
    head_ = 0;
  }

  [[nodiscard]] BodyKind framing() const noexcept { return framing_; }
  [[nodiscard]] ChunkSyntax chunk_syntax() const noexcept { return syntax_; }
  [[nodiscard]] bool is_complete() const noexcept { return complete_; }
  [[nodiscard]] bool failed() const noexcept { return failed_; }
  [[nodiscard]] bool eof() const noexcept { return eof_; }
  // Body bytes still expected by a length framing (0 otherwise).
  [[nodiscard]] std::uint64_t remaining() const noexcept { return remaining_; }

  // The failure; meaningful only when failed().
  [[nodiscard]] BodyErrorCode error() const noexcept { return error_; }
  [[nodiscard]] BodyIoKind error_io_kind() const noexcept { return io_kind_of(error_); }
  // kBodyErrorPrefix followed by the failure's text.
  [[nodiscard]] std::string error_message() const;

  // The trailer fields of a complete chunked body, as views into the decoder (valid while it
  // lives). Empty when the body had none.
  [[nodiscard]] std::span<const http::Field> trailers() const noexcept { return trailers_; }
  // Hands the trailers out once they exist: calls after the one that returned them get an
  // empty span.
  [[nodiscard]] std::span<const http::Field> take_trailers() noexcept;

 private:
  enum class ChunkState : std::uint8_t {
    kStart,
    kSize,
    kSizeWhitespace,
    kExtension,  // lenient: anything up to the line end
    // Strict: chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
    kExtBeforeName,   // after ";": BWS, then a token
    kExtName,         // inside the name token
    kExtAfterName,    // BWS after the name: "=" or ";" must follow
    kExtBeforeValue,  // after "=": BWS, then a token or a quoted-string
    kExtToken,        // inside a token value
    kExtQuoted,       // inside a quoted-string
    kExtQuotedPair,   // after a backslash in a quoted-string
    kExtClosedQuote,  // right after a quoted-string's closing quote
    kExtAfterValue,   // after a value: BWS, then ";" or the line end
    kSizeLf,
    kData,
    kDataCr,
    kDataLf,
    kEndCr,
    kTrailer,
    kTrailerLf,
    kEndLf,
    kEnd,
  };

  DecodeStep decode_length(std::string_view input, bool eof);
  DecodeStep decode_close(std::string_view input, bool eof);
  DecodeStep decode_chunked(std::string_view input, bool eof);
  DecodeStep fail(BodyErrorCode code, std::size_t consumed);
  // The strict extension grammar: the state after byte `c` in extension state `state`, or kStart
  // when `c` is refused there (kStart is never a successor).
  [[nodiscard]] static ChunkState next_in_extension(ChunkState state, char c) noexcept;
  // Appends to the trailer section; false when the section would exceed its limit.
  [[nodiscard]] bool trailer_append(std::string_view bytes);
  [[nodiscard]] bool parse_trailers();

  std::string buffer_;     // buffered form only
  std::size_t head_ = 0;   // decoded prefix of buffer_
  std::uint64_t remaining_ = 0;        // length framing
  std::uint64_t chunk_size_ = 0;       // chunked: the size being read, then the data still owed
  std::uint64_t extension_bytes_ = 0;  // chunked: over the whole body
  std::uint32_t trailer_lines_ = 0;
  BodyKind framing_;
  ChunkSyntax syntax_;
  ChunkState state_ = ChunkState::kStart;
  BodyErrorCode error_ = BodyErrorCode::kEofBeforeLength;
  bool eof_ = false;
  bool complete_ = false;
  bool failed_ = false;
  bool has_trailer_section_ = false;
  bool trailers_taken_ = false;
  // A vector, not a string: moving a vector keeps its elements in place, so the views in
  // trailers_ survive a move of the decoder.
  std::vector<char> trailer_section_;
  std::vector<http::Field> trailers_;  // views into trailer_section_
  std::string error_detail_;           // the rendering carried by kTrailerInvalidValue
};

}  // namespace kestrun::http1
