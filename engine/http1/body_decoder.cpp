/*
 * Decodes an HTTP/1 message body framed by a fixed length, by connection close or by chunked
 * transfer coding, and hands out body bytes as views of the input. A BodyDecoder is a resumable
 * state machine: decode(input, eof) consumes what it can and reports data, need-more, completion
 * or an error, keeping chunk state, counters and the raw trailer bytes between calls. The buffered
 * path (feed, then decode(), then take_buffered) keeps an owned buffer with a consumed-prefix
 * offset head_ and runs the same step function. After the final chunk, the collected trailer
 * section is tokenized into fields and checked for control bytes, and take_trailers hands the
 * fields out once. Any failure sets failed_ and an error code that error_message turns into text.
 */
#include "engine/http1/body_decoder.h"

#include "engine/http/utf8.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "engine/http/chars.h"

namespace kestrun::http1 {

namespace {


// Largest chunk size that can take one more hex digit without losing high bits in the shift by 4.
constexpr std::uint64_t kMaxSizeBeforeShift = std::numeric_limits<std::uint64_t>::max() >> 4;

bool is_ws(char c) { return c == ' ' || c == '\t'; }

// --- Trailer section parse --------------------------------------------------------------
//
// The trailer section is a block of header fields (RFC 9112 section 7.1.2) with the field
// syntax of section 5: token name, colon, optional whitespace, value, optional whitespace,
// CRLF or bare LF; obsolete line folding and whitespace before the colon are refused; the
// block ends with an empty line. Value bytes are judged after tokenizing (see below).

enum class BlockStatus : std::uint8_t { kComplete, kPartial, kInvalidName, kInvalidNewLine, kTooMany };

// Splits one buffered field block into name/value pairs taken as substrings of block. It stops at
// the empty line that ends the block, at the first syntax fault, or when block runs out, which
// gives kPartial.
BlockStatus tokenize_field_block(std::string_view block, std::size_t max_fields,
                                 std::vector<http::Field>& out) {
  std::size_t pos = 0;
  const std::size_t n = block.size();
  while (true) {
    if (pos == n) return BlockStatus::kPartial;
    if (block[pos] == '\n') return BlockStatus::kComplete;
    if (block[pos] == '\r') {
      // A CR as the last byte may still be followed by LF, so this is incomplete rather than
      // invalid.
      if (pos + 1 == n) return BlockStatus::kPartial;
      return block[pos + 1] == '\n' ? BlockStatus::kComplete : BlockStatus::kInvalidNewLine;
    }
    // Checked before each new field and after the empty-line tests, so a block holding exactly
    // max_fields fields still completes.
    if (out.size() == max_fields) [[unlikely]] return BlockStatus::kTooMany;

    const std::size_t name_start = pos;
    while (pos < n && http::is_token_char(static_cast<unsigned char>(block[pos]))) ++pos;
    if (pos == n) return BlockStatus::kPartial;
    // An empty name covers a line starting with whitespace (obsolete folding) or with ':'.
    // Whitespace before the colon is not a token byte, so it also stops at a byte other than ':'.
    if (pos == name_start || block[pos] != ':') [[unlikely]] return BlockStatus::kInvalidName;
    const std::string_view name = block.substr(name_start, pos - name_start);
    ++pos;

    while (pos < n && is_ws(block[pos])) ++pos;
    const std::size_t value_start = pos;
    while (pos < n && block[pos] != '\r' && block[pos] != '\n') ++pos;
    if (pos == n) return BlockStatus::kPartial;
    std::size_t value_end = pos;
    // A bare LF ends the line here, while a CR must be followed by LF.
    if (block[pos] == '\r') {
      if (pos + 1 == n) return BlockStatus::kPartial;
      if (block[pos + 1] != '\n') [[unlikely]] return BlockStatus::kInvalidNewLine;
      ++pos;
    }
    ++pos;
    while (value_end > value_start && is_ws(block[value_end - 1])) --value_end;
    out.push_back({name, block.substr(value_start, value_end - value_start)});
  }
}

// Header { name: "x", value: "y" }, the value as a list of byte numbers when not UTF-8.
std::string render_field(const http::Field& field) {
  // The name is always quoted. The value is quoted only when it is valid UTF-8; otherwise it is
  // written as decimal bytes, so 'a' followed by 0xFF gives [97, 255].
  std::string out = "Header { name: ";
  http::append_quoted(field.name, out);
  out += ", value: ";
  if (http::is_valid_utf8(field.value)) {
    http::append_quoted(field.value, out);
  } else {
    out.push_back('[');
    for (std::size_t i = 0; i < field.value.size(); ++i) {
      if (i != 0) out += ", ";
      out += std::to_string(static_cast<unsigned>(static_cast<unsigned char>(field.value[i])));
    }
    out.push_back(']');
  }
  out += " }";
  return out;
}

// Control characters other than tab, and DEL (RFC 9110 section 5.5).
bool has_forbidden_value_byte(std::string_view value) {
  for (char c : value) {
    const auto b = static_cast<unsigned char>(c);
    // Tab passes, and bytes from 0x80 upward pass as obs-text.
    if ((b < 0x20 && b != '\t') || b == 0x7f) return true;
  }
  return false;
}

}  // namespace

// End-of-input errors map to kUnexpectedEof, and the listed limit and hard-rule errors map to
// kInvalidData. Everything else, including all syntax and trailer-parse errors, maps to
// kInvalidInput.
BodyIoKind io_kind_of(BodyErrorCode code) noexcept {
  switch (code) {
    case BodyErrorCode::kEofBeforeLength:
    case BodyErrorCode::kEofInSizeLine:
      return BodyIoKind::kUnexpectedEof;
    // Values a peer sent that break a limit or a hard rule, rather than the line syntax.
    case BodyErrorCode::kSizeOverflow:
    case BodyErrorCode::kExtensionNewline:
    case BodyErrorCode::kExtensionsOverLimit:
    case BodyErrorCode::kTrailerBytesOverLimit:
    case BodyErrorCode::kTrailerCountOverflow:
      return BodyIoKind::kInvalidData;
    default:
      return BodyIoKind::kInvalidInput;
  }
}

std::string_view io_kind_name(BodyIoKind kind) noexcept {
  switch (kind) {
    case BodyIoKind::kUnexpectedEof: return "unexpected_eof";
    case BodyIoKind::kInvalidInput: return "invalid_input";
    case BodyIoKind::kInvalidData: return "invalid_data";
  }
  return "other";
}

std::string_view reason(BodyErrorCode code) noexcept {
  switch (code) {
    case BodyErrorCode::kEofBeforeLength: return "end of file before message length reached";
    case BodyErrorCode::kEofInSizeLine: return "unexpected EOF during chunk size line";
    case BodyErrorCode::kMissingSizeDigit: return "Invalid chunk size line: missing size digit";
    case BodyErrorCode::kInvalidSize: return "Invalid chunk size line: Invalid Size";
    case BodyErrorCode::kInvalidSizeWhitespace: return "Invalid chunk size linear white space";
    case BodyErrorCode::kSizeOverflow: return "invalid chunk size: overflow";
    case BodyErrorCode::kInvalidSizeLf: return "Invalid chunk size LF";
    case BodyErrorCode::kExtensionNewline: return "invalid chunk extension contains newline";
    case BodyErrorCode::kExtensionsOverLimit: return "chunk extensions over limit";
    case BodyErrorCode::kInvalidExtension: return "Invalid chunk extension";
    case BodyErrorCode::kInvalidBodyCr: return "Invalid chunk body CR";
    case BodyErrorCode::kInvalidBodyLf: return "Invalid chunk body LF";
    case BodyErrorCode::kInvalidTrailerEndLf: return "Invalid trailer end LF";
    case BodyErrorCode::kInvalidEndLf: return "Invalid chunk end LF";
    case BodyErrorCode::kTrailerBytesOverLimit: return "chunk trailers bytes over limit";
    case BodyErrorCode::kTrailerCountOverflow: return "chunk trailers count overflow";
    case BodyErrorCode::kTrailerInvalidName: return "invalid header name";
    case BodyErrorCode::kTrailerInvalidNewLine: return "invalid new line";
    case BodyErrorCode::kTrailerTooManyFields: return "too many headers";
    case BodyErrorCode::kTrailerPartial: return "Partial header";
    // error_message appends the rendered offending field after this text.
    case BodyErrorCode::kTrailerInvalidValue: return "Invalid header value: ";
  }
  return "";
}

BodyDecoder::BodyDecoder(BodyKind framing, std::uint64_t length, ChunkSyntax syntax) noexcept
    : framing_(framing), syntax_(syntax) {
  // kChunked and kClose start incomplete. A length of 0 is complete at once, so decode reports
  // kComplete without reading input.
  switch (framing) {
    case BodyKind::kEmpty: complete_ = true; break;
    case BodyKind::kLength:
      remaining_ = length;
      complete_ = length == 0;
      break;
    case BodyKind::kChunked:
    case BodyKind::kClose: break;
  }
}

BodyDecoder BodyDecoder::from_kind(std::string_view kind, std::uint64_t length) noexcept {
  // A kind string that parse_body_kind does not recognize falls back to kEmpty, which is already
  // complete.
  return BodyDecoder(parse_body_kind(kind).value_or(BodyKind::kEmpty), length);
}

std::string BodyDecoder::error_message() const {
  std::string message(kBodyErrorPrefix);
  message += reason(error_);
  // Only the invalid-value error carries a detail: the offending field as render_field wrote it.
  if (error_ == BodyErrorCode::kTrailerInvalidValue) message += error_detail_;
  return message;
}

std::span<const http::Field> BodyDecoder::take_trailers() noexcept {
  // Asking before the body is complete must not use up the one hand-out.
  if (trailers_taken_ || trailers_.empty()) return {};
  trailers_taken_ = true;
  return trailers_;
}

void BodyDecoder::feed(std::string_view bytes) {
  if (bytes.empty()) return;
  // Drop the decoded prefix when that costs no more than the bytes it frees, or when the
  // append would reallocate (and copy) anyway.
  if (head_ != 0 &&
      (head_ >= buffer_.size() - head_ || buffer_.capacity() - buffer_.size() < bytes.size())) {
    // The head_ bytes at the front were already decoded. Erasing them moves the undecoded tail to
    // offset 0: with 100 bytes buffered and head_ at 60, 60 >= 40, so the prefix goes. A view
    // returned by an earlier decode() points into buffer_ and may be left dangling by this erase
    // or by the append, so use it before feeding again.
    buffer_.erase(0, head_);
    head_ = 0;
  }
  buffer_.append(bytes);
}

std::string BodyDecoder::take_buffered() {
  std::string out;
  if (head_ == 0) {
    // With nothing consumed the whole buffer is swapped out without a copy; otherwise only the
    // unconsumed tail is copied.
    out.swap(buffer_);
  } else {
    out.assign(buffer_, head_);
    buffer_.clear();
  }
  head_ = 0;
  return out;
}

DecodeResult BodyDecoder::decode() {
  // Runs the step function on the unconsumed bytes, with the stored end-of-input flag, then
  // advances head_ by what it consumed.
  const DecodeStep step = decode(std::string_view(buffer_).substr(head_), eof_);
  head_ += step.consumed;
  // A kData view points into buffer_, so the buffer is reset only when no view was just handed
  // out.
  if (head_ == buffer_.size() && step.status != DecodeStatus::kData) {
    buffer_.clear();
    head_ = 0;
  }
  return {step.status, step.data};
}

DecodeStep BodyDecoder::decode(std::string_view input, bool eof) {
  // Once failed, every later call reports the error again and consumes nothing.
  if (failed_) [[unlikely]] return {DecodeStatus::kError, 0, {}};
  if (complete_) return {DecodeStatus::kComplete, 0, {}};
  switch (framing_) {
    case BodyKind::kLength: return decode_length(input, eof);
    case BodyKind::kClose: return decode_close(input, eof);
    case BodyKind::kChunked: return decode_chunked(input, eof);
    case BodyKind::kEmpty: break;
  }
  complete_ = true;
  return {DecodeStatus::kComplete, 0, {}};
}

// consumed tells the caller how many bytes this call used before the refused one.
DecodeStep BodyDecoder::fail(BodyErrorCode code, std::size_t consumed) {
  failed_ = true;
  error_ = code;
  return {DecodeStatus::kError, consumed, {}};
}

DecodeStep BodyDecoder::decode_length(std::string_view input, bool eof) {
  if (input.empty()) {
    if (eof) [[unlikely]] return fail(BodyErrorCode::kEofBeforeLength, 0);
    return {DecodeStatus::kNeedMore, 0, {}};
  }
  // take is capped by remaining_, so bytes past the body stay unconsumed for whoever reads next.
  // With remaining_ 5 and 8 input bytes, take is 5 and the body completes.
  const std::size_t take =
      remaining_ < input.size() ? static_cast<std::size_t>(remaining_) : input.size();
  remaining_ -= take;
  complete_ = remaining_ == 0;
  return {DecodeStatus::kData, take, input.substr(0, take)};
}

DecodeStep BodyDecoder::decode_close(std::string_view input, bool eof) {
  if (input.empty()) {
    if (eof) {
      complete_ = true;
      return {DecodeStatus::kComplete, 0, {}};
    }
    return {DecodeStatus::kNeedMore, 0, {}};
  }
  // The body ends only at end of input. Each piece is capped at kMaxClosePiece, and the rest waits
  // for the next call.
  const std::size_t take = std::min(input.size(), kMaxClosePiece);
  return {DecodeStatus::kData, take, input.substr(0, take)};
}

bool BodyDecoder::trailer_append(std::string_view bytes) {
  // Checked before appending, so the section never holds more than the limit.
  if (bytes.size() > kMaxTrailerBytes - trailer_section_.size()) [[unlikely]] return false;
  trailer_section_.insert(trailer_section_.end(), bytes.begin(), bytes.end());
  return true;
}

// RFC 9112 section 7.1: chunk = chunk-size [ chunk-ext ] CRLF chunk-data CRLF, ended by a
// zero-size chunk, the trailer section and CRLF. Bare LF is refused everywhere in the
// framing: a peer that disagrees about line ends with an intermediary is how bodies get
// smuggled.
DecodeStep BodyDecoder::decode_chunked(std::string_view input, bool eof) {
  // i counts the bytes consumed in this call and goes out as consumed with every result. All
  // progress lives in state_, chunk_size_ and the counters, so the caller can resume with only the
  // unconsumed bytes.
  const char* const p = input.data();
  const std::size_t n = input.size();
  std::size_t i = 0;
  while (true) {
    if (state_ == ChunkState::kEnd) {
      // The trailer block is tokenized only once its closing CRLF has been read, when all of it is
      // buffered. parse_trailers sets error_ itself.
      if (has_trailer_section_ && !parse_trailers()) [[unlikely]] {
        failed_ = true;
        return {DecodeStatus::kError, i, {}};
      }
      complete_ = true;
      return {DecodeStatus::kComplete, i, {}};
    }
    // Input is used up. At eof, a cut inside chunk data is reported as kEofBeforeLength; a cut in
    // any other state, including trailers and CRLFs, is reported as kEofInSizeLine.
    if (i == n) {
      if (eof) [[unlikely]] {
        if (state_ == ChunkState::kData) {
          chunk_size_ = 0;
          return fail(BodyErrorCode::kEofBeforeLength, i);
        }
        return fail(BodyErrorCode::kEofInSizeLine, i);
      }
      return {DecodeStatus::kNeedMore, i, {}};
    }

    const char c = p[i];
    switch (state_) {
      case ChunkState::kStart: {
        // A negative kHexValue entry marks a byte that is not a hex digit, so a size line must
        // start with at least one digit.
        const std::int8_t digit = http::kHexValue[static_cast<unsigned char>(c)];
        if (digit < 0) [[unlikely]] return fail(BodyErrorCode::kMissingSizeDigit, i);
        chunk_size_ = static_cast<std::uint64_t>(digit);
        state_ = ChunkState::kSize;
        ++i;
        break;
      }
      case ChunkState::kSize: {
        const std::int8_t digit = http::kHexValue[static_cast<unsigned char>(c)];
        if (digit >= 0) {
          // The check comes before the shift, so sixteen 'f' digits (2^64 - 1) fit, while a
          // seventeenth digit of any value fails. Leading zeros keep the value at 0 and never trip
          // the check.
          if (chunk_size_ > kMaxSizeBeforeShift) [[unlikely]] return fail(BodyErrorCode::kSizeOverflow, i);
          chunk_size_ = (chunk_size_ << 4) | static_cast<std::uint64_t>(digit);
        } else if (is_ws(c)) {
          state_ = ChunkState::kSizeWhitespace;
        } else if (c == ';') {
          // Lenient syntax skips the extension grammar and only counts bytes up to the CR. Strict
          // syntax checks each byte with next_in_extension.
          state_ = syntax_ == ChunkSyntax::kStrict ? ChunkState::kExtBeforeName : ChunkState::kExtension;
        } else if (c == '\r') {
          state_ = ChunkState::kSizeLf;
        } else [[unlikely]] {
          return fail(BodyErrorCode::kInvalidSize, i);
        }
        ++i;
        break;
      }
      case ChunkState::kSizeWhitespace:
        if (c == ';') {
          state_ = syntax_ == ChunkSyntax::kStrict ? ChunkState::kExtBeforeName : ChunkState::kExtension;
        } else if (c == '\r') {
          // Strict: BWS is only allowed before ";" (RFC 9112 section 7.1.1), never before CRLF.
          if (syntax_ == ChunkSyntax::kStrict) [[unlikely]] return fail(BodyErrorCode::kInvalidSizeWhitespace, i);
          state_ = ChunkState::kSizeLf;
        } else if (!is_ws(c)) [[unlikely]] {
          return fail(BodyErrorCode::kInvalidSizeWhitespace, i);
        }
        ++i;
        break;
      case ChunkState::kExtension: {
        // Extension contents are ignored; only their volume is bounded.
        std::size_t j = i;
        while (j < n && p[j] != '\r' && p[j] != '\n') ++j;
        // Scans a whole run of extension bytes in one step. The subtraction keeps extension_bytes_
        // at or below kMaxExtensionBytes, and the count accumulates across chunks.
        const std::uint64_t run = j - i;
        if (run > kMaxExtensionBytes - extension_bytes_) [[unlikely]]
          return fail(BodyErrorCode::kExtensionsOverLimit, i);
        extension_bytes_ += run;
        i = j;
        // The run reached the end of input without a line end, so the state stays kExtension until
        // more bytes arrive.
        if (i == n) break;
        // A bare LF is refused. A CR moves to kSizeLf, which then demands LF.
        if (p[i] == '\n') [[unlikely]] return fail(BodyErrorCode::kExtensionNewline, i);
        state_ = ChunkState::kSizeLf;
        ++i;
        break;
      }
      case ChunkState::kExtBeforeName:
      case ChunkState::kExtName:
      case ChunkState::kExtAfterName:
      case ChunkState::kExtBeforeValue:
      case ChunkState::kExtToken:
      case ChunkState::kExtQuoted:
      case ChunkState::kExtQuotedPair:
      case ChunkState::kExtClosedQuote:
      case ChunkState::kExtAfterValue: {
        const ChunkState next = next_in_extension(state_, c);
        // next_in_extension returns kStart as its refusal marker, since no extension byte leads
        // back to a new size line.
        if (next == ChunkState::kStart) [[unlikely]]
          return fail(c == '\n' ? BodyErrorCode::kExtensionNewline : BodyErrorCode::kInvalidExtension, i);
        // The closing CR is not counted; every other extension byte adds one toward
        // kMaxExtensionBytes.
        if (next != ChunkState::kSizeLf) {
          if (extension_bytes_ == kMaxExtensionBytes) [[unlikely]]
            return fail(BodyErrorCode::kExtensionsOverLimit, i);
          ++extension_bytes_;
        }
        state_ = next;
        ++i;
        break;
      }
      case ChunkState::kSizeLf:
        if (c != '\n') [[unlikely]] return fail(BodyErrorCode::kInvalidSizeLf, i);
        // A size of zero marks the last chunk, so parsing moves to the trailers or the final CRLF
        // instead of data.
        state_ = chunk_size_ > 0 ? ChunkState::kData : ChunkState::kEndCr;
        ++i;
        break;
      case ChunkState::kData: {
        // Returns a data view at once, at most chunk_size_ bytes long. A chunk split across calls
        // resumes in kData with the lowered count: size 10 with 4 bytes available yields 4 and
        // leaves 6.
        const std::size_t avail = n - i;
        const std::size_t take =
            chunk_size_ < avail ? static_cast<std::size_t>(chunk_size_) : avail;
        chunk_size_ -= take;
        if (chunk_size_ == 0) state_ = ChunkState::kDataCr;
        return {DecodeStatus::kData, i + take, input.substr(i, take)};
      }
      case ChunkState::kDataCr:
        if (c != '\r') [[unlikely]] return fail(BodyErrorCode::kInvalidBodyCr, i);
        state_ = ChunkState::kDataLf;
        ++i;
        break;
      case ChunkState::kDataLf:
        if (c != '\n') [[unlikely]] return fail(BodyErrorCode::kInvalidBodyLf, i);
        state_ = ChunkState::kStart;
        ++i;
        break;
      case ChunkState::kEndCr:
        // A CR at the start of a line begins either the final CRLF after the last chunk or the
        // blank line that ends the trailer section.
        if (c == '\r') {
          // Bytes are recorded only once a trailer line has been seen. Without trailers the
          // section stays empty and parse_trailers is skipped.
          if (has_trailer_section_ && !trailer_append("\r")) [[unlikely]]
            return fail(BodyErrorCode::kTrailerBytesOverLimit, i);
          state_ = ChunkState::kEndLf;
          ++i;
        } else {
          // The byte starts (or continues) the trailer section; kTrailer takes it.
          if (!has_trailer_section_) {
            has_trailer_section_ = true;
            trailer_section_.reserve(64);
          }
          // i is not advanced, so kTrailer reads this same byte again.
          state_ = ChunkState::kTrailer;
        }
        break;
      case ChunkState::kTrailer: {
        // Appends the line up to the next CR, or the rest of the input when there is none, in a
        // single step.
        const void* cr = std::memchr(p + i, '\r', n - i);
        const std::size_t j = cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - p) : n;
        if (!trailer_append(input.substr(i, j - i))) [[unlikely]]
          return fail(BodyErrorCode::kTrailerBytesOverLimit, i);
        i = j;
        if (i == n) break;
        if (!trailer_append("\r")) [[unlikely]] return fail(BodyErrorCode::kTrailerBytesOverLimit, i);
        state_ = ChunkState::kTrailerLf;
        ++i;
        break;
      }
      case ChunkState::kTrailerLf:
        if (c != '\n') [[unlikely]] return fail(BodyErrorCode::kInvalidTrailerEndLf, i);
        // Counts trailer lines ended by CRLF. The same count later sizes trailers_ and caps the
        // number of fields the tokenizer may produce.
        if (++trailer_lines_ > kMaxTrailerLines) [[unlikely]]
          return fail(BodyErrorCode::kTrailerCountOverflow, i);
        if (!trailer_append("\n")) [[unlikely]] return fail(BodyErrorCode::kTrailerBytesOverLimit, i);
        // Returns to kEndCr, where the next line is either another trailer or the closing blank
        // line.
        state_ = ChunkState::kEndCr;
        ++i;
        break;
      case ChunkState::kEndLf:
        if (c != '\n') [[unlikely]] return fail(BodyErrorCode::kInvalidEndLf, i);
        // With trailers, the final CRLF is also recorded, so the block ends with the empty line
        // the tokenizer needs to report kComplete.
        if (has_trailer_section_ && !trailer_append("\n")) [[unlikely]]
          return fail(BodyErrorCode::kTrailerBytesOverLimit, i);
        state_ = ChunkState::kEnd;
        ++i;
        break;
      case ChunkState::kEnd:
        break;  // handled before reading a byte
    }
  }
}

// RFC 9112 section 7.1.1, with RFC 9110 section 5.6.4's quoted-string and section 5.6.1's BWS:
//   chunk-ext = *( BWS ";" BWS chunk-ext-name [ BWS "=" BWS chunk-ext-val ] )
//   chunk-ext-name = token; chunk-ext-val = token / quoted-string
// The line may end right after a name or a value, never after whitespace or a bare ";".
BodyDecoder::ChunkState BodyDecoder::next_in_extension(ChunkState state, char c) noexcept {
  // Each state is a position in the grammar. kSizeLf means a CR ended the line, and kStart means
  // the byte is refused.
  const auto u = static_cast<unsigned char>(c);
  const bool tchar = http::is_token_char(u);
  const bool ws = is_ws(c);
  switch (state) {
    case ChunkState::kExtBeforeName:
      if (ws) return ChunkState::kExtBeforeName;
      if (tchar) return ChunkState::kExtName;
      break;
    case ChunkState::kExtName:
      if (tchar) return ChunkState::kExtName;
      if (ws) return ChunkState::kExtAfterName;
      if (c == '=') return ChunkState::kExtBeforeValue;
      if (c == ';') return ChunkState::kExtBeforeName;
      // CR is accepted only straight after a complete name or value, so a line ending in
      // whitespace, '=' or ';' is refused.
      if (c == '\r') return ChunkState::kSizeLf;
      break;
    case ChunkState::kExtAfterName:
      if (ws) return ChunkState::kExtAfterName;
      if (c == '=') return ChunkState::kExtBeforeValue;
      if (c == ';') return ChunkState::kExtBeforeName;
      break;
    case ChunkState::kExtBeforeValue:
      if (ws) return ChunkState::kExtBeforeValue;
      if (tchar) return ChunkState::kExtToken;
      if (c == '"') return ChunkState::kExtQuoted;
      break;
    case ChunkState::kExtToken:
      if (tchar) return ChunkState::kExtToken;
      if (ws) return ChunkState::kExtAfterValue;
      if (c == ';') return ChunkState::kExtBeforeName;
      if (c == '\r') return ChunkState::kSizeLf;
      break;
    case ChunkState::kExtQuoted:
      // qdtext = HTAB / SP / %x21 / %x23-5B / %x5D-7E / obs-text
      if (c == '"') return ChunkState::kExtClosedQuote;
      if (c == '\\') return ChunkState::kExtQuotedPair;
      // This excludes '"' and '\' (handled above) and every control byte except tab.
      if (ws || u == 0x21 || (u >= 0x23 && u <= 0x7e) || u >= 0x80) return ChunkState::kExtQuoted;
      break;
    case ChunkState::kExtQuotedPair:
      // quoted-pair = "\" ( HTAB / SP / VCHAR / obs-text )
      if (ws || (u >= 0x21 && u <= 0x7e) || u >= 0x80) return ChunkState::kExtQuoted;
      break;
    case ChunkState::kExtClosedQuote:
      if (ws) return ChunkState::kExtAfterValue;
      if (c == ';') return ChunkState::kExtBeforeName;
      if (c == '\r') return ChunkState::kSizeLf;
      break;
    case ChunkState::kExtAfterValue:
      if (ws) return ChunkState::kExtAfterValue;
      if (c == ';') return ChunkState::kExtBeforeName;
      break;
    default: break;
  }
  return ChunkState::kStart;  // refused
}

bool BodyDecoder::parse_trailers() {
  const std::string_view block(trailer_section_.data(), trailer_section_.size());
  trailers_.reserve(trailer_lines_);
  // max_fields is the count of CRLF-ended lines, so kTooMany arises only when the block splits
  // into more fields than that count.
  const BlockStatus status = tokenize_field_block(block, trailer_lines_, trailers_);
  if (status != BlockStatus::kComplete) [[unlikely]] {
    trailers_.clear();  // a refused section hands out no fields
    switch (status) {
      case BlockStatus::kPartial: error_ = BodyErrorCode::kTrailerPartial; break;
      case BlockStatus::kInvalidName: error_ = BodyErrorCode::kTrailerInvalidName; break;
      case BlockStatus::kInvalidNewLine: error_ = BodyErrorCode::kTrailerInvalidNewLine; break;
      case BlockStatus::kTooMany:
      // kComplete cannot reach this switch; it is listed so that every status is covered.
      case BlockStatus::kComplete: error_ = BodyErrorCode::kTrailerTooManyFields; break;
    }
    return false;
  }
  // The tokenizer admits any value byte but CR and LF; field values must also hold no
  // control characters (RFC 9110 section 5.5). Names are tokens of at most
  // kMaxTrailerBytes bytes here, so they always pass the header-name rule.
  for (const http::Field& field : trailers_) {
    // The first field with a control byte fails the whole section and is kept, rendered, for
    // error_message.
    if (has_forbidden_value_byte(field.value)) [[unlikely]] {
      error_ = BodyErrorCode::kTrailerInvalidValue;
      error_detail_ = render_field(field);
      trailers_.clear();
      return false;
    }
  }
  return true;
}

}  // namespace kestrun::http1
