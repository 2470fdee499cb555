/*
 * Frames outgoing body chunks and builds the bytes that end a body, for length, chunked and close
 * framing. BodyEncoder::frame either passes a chunk through, cuts it to the declared length, or
 * wraps it in a chunk-size line and CRLF kept in FramedChunk's fixed prefix. end and
 * end_with_trailers yield a BodyEnd: nothing, the chunked terminator, or a last chunk whose
 * trailer lines sit in the caller's scratch string. The free functions move the encoder out of the
 * caller's slot first, so the slot is empty afterwards even on error; the size and write pairs let
 * a caller allocate once and copy every part in order.
 */
#include "engine/http1/body_encoder.h"

#include <cstring>
#include <limits>

#include "engine/http/chars.h"

namespace kestrun::http1 {

namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// Returns SIZE_MAX instead of wrapping: with a = SIZE_MAX - 1 and b = 5, b exceeds SIZE_MAX - a =
// 1, so the result is SIZE_MAX.
std::size_t add_saturating(std::size_t a, std::size_t b) noexcept {
  return b > kSizeMax - a ? kSizeMax : a + b;
}

// Skips memcpy for an empty view, whose data pointer may be null, and returns the position just
// past the copied bytes.
char* put(char* out, std::string_view s) noexcept {
  if (!s.empty()) std::memcpy(out, s.data(), s.size());
  return out + s.size();
}

// Fields a trailer section must not carry even when declared: framing, routing, request
// modifiers, authentication and content metadata (RFC 9110 section 6.5.1).
constexpr std::string_view kNeverTrailers[] = {
    "authorization", "cache-control", "content-encoding", "content-length",
    "content-range", "content-type",  "host",             "max-forwards",
    "set-cookie",    "te",            "trailer",          "transfer-encoding",
};

bool never_a_trailer(std::string_view name) noexcept {
  for (std::string_view banned : kNeverTrailers)
    if (http::iequals(name, banned)) return true;
  return false;
}

// Case-insensitive match against the declared trailer names; an empty list matches nothing.
bool declared(const std::vector<std::string>& allow, std::string_view name) noexcept {
  for (const std::string& allowed : allow)
    if (http::iequals(allowed, name)) return true;
  return false;
}

}  // namespace

FramedChunk FramedChunk::passthrough(std::string_view chunk) noexcept {
  FramedChunk f;
  f.body_ = chunk;
  f.passthrough_ = true;
  return f;
}

// Framing bytes stay empty and the passthrough flag stays false, even when `part` is the caller's
// whole chunk.
FramedChunk FramedChunk::cut(std::string_view part) noexcept {
  FramedChunk f;
  f.body_ = part;
  return f;
}

FramedChunk FramedChunk::chunked(std::string_view chunk) noexcept {
  static constexpr char kHexUpper[] = "0123456789ABCDEF";
  FramedChunk f;
  f.body_ = chunk;
  f.crlf_ = true;
  // Upper-case hexadecimal without leading zeros.
  std::uint64_t size = chunk.size();
  char digits[16];
  std::size_t count = 0;
  // Digits come out least significant first and are reversed below: a 300-byte chunk (0x12C) gives
  // 'C', '2', '1', so the prefix is "12C\r\n" with prefix_len_ 5. Sixteen digits plus CRLF fill
  // the 18-byte prefix at most.
  do {
    digits[count++] = kHexUpper[size & 0xF];
    size >>= 4;
  } while (size != 0);
  for (std::size_t i = 0; i < count; ++i) f.prefix_[i] = digits[count - 1 - i];
  f.prefix_[count] = '\r';
  f.prefix_[count + 1] = '\n';
  f.prefix_len_ = static_cast<std::uint8_t>(count + 2);
  return f;
}

std::size_t FramedChunk::size() const noexcept {
  // Example: a 300-byte chunk is 300 + 5 (size line) + 2 (CRLF) = 307 bytes.
  return add_saturating(body_.size(), prefix_len_ + (crlf_ ? 2u : 0u));
}

char* FramedChunk::write(char* out) const noexcept {
  out = put(out, prefix());
  out = put(out, body_);
  return put(out, suffix());
}

std::size_t BodyEnd::size() const noexcept {
  switch (kind) {
    case BodyEndKind::kNothing: return 0;
    case BodyEndKind::kTerminator: return kChunkedTerminator.size();
    // Five fixed bytes: "0\r\n" before the lines and "\r\n" after them.
    case BodyEndKind::kTrailers: return add_saturating(trailer_lines.size(), 5);
  }
  return 0;
}

char* BodyEnd::write(char* out) const noexcept {
  switch (kind) {
    case BodyEndKind::kNothing: return out;
    case BodyEndKind::kTerminator: return put(out, kChunkedTerminator);
    case BodyEndKind::kTrailers:
      out = put(out, "0\r\n");
      out = put(out, trailer_lines);
      return put(out, "\r\n");
  }
  return out;
}

FramedChunk BodyEncoder::frame(std::string_view chunk) noexcept {
  switch (framing_) {
    case BodyKind::kEmpty:  // never built: a length of 0 stands for it
    case BodyKind::kLength:
      // While the chunk fits, the whole of it passes and is charged to remaining_; once remaining_
      // reaches 0, each later chunk becomes an empty cut.
      if (remaining_ >= chunk.size()) {
        remaining_ -= chunk.size();
        return FramedChunk::passthrough(chunk);
      } else {
        // The cast cannot lose bits, since remaining_ is below chunk.size() here. Example:
        // remaining_ 10 and a 25-byte chunk give a 10-byte cut, and 15 bytes are dropped.
        const auto keep = static_cast<std::size_t>(remaining_);
        remaining_ = 0;
        return FramedChunk::cut(chunk.substr(0, keep));
      }
    case BodyKind::kChunked:
      if (chunk.empty()) return FramedChunk::cut(chunk);  // a 0-size chunk would end the body
      return FramedChunk::chunked(chunk);
    // Close framing sends every chunk unchanged and keeps no count.
    case BodyKind::kClose:
      break;
  }
  return FramedChunk::passthrough(chunk);
}

EndResult BodyEncoder::end() const noexcept {
  switch (framing_) {
    case BodyKind::kEmpty:  // never built: a length of 0 stands for it
    case BodyKind::kLength:
      // A length body ended short reports the bytes still owed and writes no end bytes.
      if (remaining_ != 0) [[unlikely]]
        return {UserError{UserErrorCode::kBodyWriteAborted, remaining_}, {}};
      return {std::nullopt, {}};
    case BodyKind::kChunked: return {std::nullopt, {BodyEndKind::kTerminator, {}}};
    case BodyKind::kClose: break;
  }
  return {std::nullopt, {}};
}

EndResult BodyEncoder::end_with_trailers(std::span<const http::Field> trailers, bool trailers_allowed,
                                         std::string& scratch) const {
  // Trailer lines are produced only for an allowed, chunked body whose message declared trailer
  // names.
  if (!trailers_allowed || framing_ != BodyKind::kChunked || allow_.empty()) return end();
  scratch.clear();
  for (const http::Field& field : trailers) {
    // Undeclared or banned fields are dropped silently; the kept ones stay in their given order.
    if (!declared(allow_, field.name) || never_a_trailer(field.name)) continue;
    // Trailer names are always written in lower case.
    for (char c : field.name) scratch.push_back(static_cast<char>(http::to_lower_ascii(static_cast<unsigned char>(c))));
    scratch += ": ";
    scratch += field.value;
    scratch += "\r\n";
  }
  // When every field was dropped, the plain terminator replaces an empty trailer section.
  if (scratch.empty()) return end();
  // The view points into `scratch`, which must outlive the write of this end.
  return {std::nullopt, {BodyEndKind::kTrailers, scratch}};
}

EndResult end_body(std::optional<BodyEncoder>& slot) noexcept {
  if (!slot) return {std::nullopt, {}};
  const BodyEncoder encoder = std::move(*slot);
  slot.reset();
  return encoder.end();
}

EndResult end_body_with_trailers(std::optional<BodyEncoder>& slot, std::span<const http::Field> trailers,
                                 bool trailers_allowed, std::string& scratch) {
  if (!slot) return {std::nullopt, {}};
  const BodyEncoder encoder = std::move(*slot);
  slot.reset();
  return encoder.end_with_trailers(trailers, trailers_allowed, scratch);
}

std::size_t HeadAndBody::size() const noexcept {
  return add_saturating(add_saturating(head.size(), body.size()), end.size());
}

char* HeadAndBody::write(char* out) const noexcept {
  out = put(out, head);
  out = body.write(out);
  return end.write(out);
}

HeadAndBody head_and_body(std::optional<BodyEncoder>& slot, std::string_view head, std::string_view body,
                          const std::span<const http::Field>* trailers, bool trailers_allowed,
                          std::string& scratch) {
  // The default result is the head alone, with an empty body and no end bytes.
  HeadAndBody result{std::nullopt, head, FramedChunk::cut({}), {}};
  if (!slot) return result;
  BodyEncoder encoder = std::move(*slot);
  slot.reset();
  if (encoder.is_eof()) return result;  // bodyless: body and trailers are ignored
  if (!body.empty()) result.body = encoder.frame(body);
  EndResult end = trailers != nullptr ? encoder.end_with_trailers(*trailers, trailers_allowed, scratch)
                                      : encoder.end();
  // On error the head is dropped too, so no part of the message is written.
  if (end.error) [[unlikely]] return {end.error, {}, FramedChunk::cut({}), {}};
  result.end = end.end;
  return result;
}

}  // namespace kestrun::http1
