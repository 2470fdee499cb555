// Framing of an outgoing HTTP/1 message body (RFC 9112 section 6): a declared Content-Length,
// the chunked transfer coding with an optional trailer section (section 7.1), or a body that
// ends when the connection closes. Results are described as views plus small fixed parts, so
// the caller can hand the body chunk back untouched or build the output in one exact-size
// allocation with one copy.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/http/field.h"
#include "engine/http1/body_kind.h"
#include "engine/http1/user_error.h"

namespace kestrun::http1 {

// The end of every chunked body without trailers: the last chunk and the empty trailer section.
inline constexpr std::string_view kChunkedTerminator = "0\r\n\r\n";

// One framed body chunk: prefix (chunk-size line), body (a view into the caller's chunk,
// possibly cut short) and suffix (CRLF after chunk data).
class FramedChunk {
 public:
  // The result is the caller's whole chunk, unchanged: hand the same object back.
  [[nodiscard]] bool is_passthrough() const noexcept { return passthrough_; }
  [[nodiscard]] std::string_view prefix() const noexcept { return {prefix_.data(), prefix_len_}; }
  [[nodiscard]] std::string_view body() const noexcept { return body_; }
  [[nodiscard]] std::string_view suffix() const noexcept { return crlf_ ? std::string_view("\r\n") : std::string_view(); }
  [[nodiscard]] std::size_t size() const noexcept;  // saturates at SIZE_MAX
  // Writes the framed bytes at `out` (size() bytes); returns the end.
  char* write(char* out) const noexcept;

  static FramedChunk passthrough(std::string_view chunk) noexcept;
  static FramedChunk cut(std::string_view part) noexcept;
  static FramedChunk chunked(std::string_view chunk) noexcept;

 private:
  // "FFFFFFFFFFFFFFFF\r\n": the longest size line of a 64-bit size.
  std::array<char, 18> prefix_{};
  std::uint8_t prefix_len_ = 0;
  bool crlf_ = false;
  bool passthrough_ = false;
  std::string_view body_;
};

enum class BodyEndKind : std::uint8_t {
  kNothing,     // no bytes: length or close framing, or no encoder
  kTerminator,  // kChunkedTerminator
  kTrailers,    // "0\r\n", the trailer lines, "\r\n"
};

struct BodyEnd {
  BodyEndKind kind = BodyEndKind::kNothing;
  std::string_view trailer_lines;  // kTrailers: the field lines, each ending in CRLF

  [[nodiscard]] std::size_t size() const noexcept;
  char* write(char* out) const noexcept;
};

struct [[nodiscard]] EndResult {
  std::optional<UserError> error;  // set: nothing may be written
  BodyEnd end;
};

class BodyEncoder {
 public:
  [[nodiscard]] static BodyEncoder length(std::uint64_t n, bool is_last = false) {
    return BodyEncoder(BodyKind::kLength, n, {}, is_last);
  }
  // An empty allow-list means the message declared no trailer fields.
  [[nodiscard]] static BodyEncoder chunked(std::vector<std::string> trailer_allow_list = {},
                                           bool is_last = false) {
    return BodyEncoder(BodyKind::kChunked, 0, std::move(trailer_allow_list), is_last);
  }
  [[nodiscard]] static BodyEncoder close_delimited(bool is_last = false) {
    return BodyEncoder(BodyKind::kClose, 0, {}, is_last);
  }

  [[nodiscard]] BodyKind framing() const noexcept { return framing_; }
  [[nodiscard]] std::uint64_t remaining() const noexcept { return remaining_; }
  [[nodiscard]] bool is_last() const noexcept { return is_last_; }
  [[nodiscard]] const std::vector<std::string>& trailer_allow_list() const noexcept { return allow_; }
  // A length framing with nothing (left) to send: the message carries no (more) body.
  [[nodiscard]] bool is_eof() const noexcept { return framing_ == BodyKind::kLength && remaining_ == 0; }

  // Frames one non-empty chunk. A length framing never sends more than it declared: the
  // excess is dropped.
  [[nodiscard]] FramedChunk frame(std::string_view chunk) noexcept;

  // The end of the body without trailers.
  [[nodiscard]] EndResult end() const noexcept;
  // The end with those `trailers` the message's Trailer field declared, minus fields never
  // allowed in a trailer section (RFC 9110 section 6.5.1). Lines are built in `scratch`
  // (cleared first), which the result's view points into.
  [[nodiscard]] EndResult end_with_trailers(std::span<const http::Field> trailers, bool trailers_allowed,
                                            std::string& scratch) const;

 private:
  BodyEncoder(BodyKind framing, std::uint64_t remaining, std::vector<std::string> allow, bool is_last)
      : framing_(framing), remaining_(remaining), allow_(std::move(allow)), is_last_(is_last) {}

  BodyKind framing_;
  std::uint64_t remaining_;
  std::vector<std::string> allow_;  // lower-case names
  bool is_last_;
};

// The encoder slot of a codec: at most one body in flight. The operations below take the
// encoder out of the slot whether they succeed or fail.

// Finishes the body: nothing for no encoder.
[[nodiscard]] EndResult end_body(std::optional<BodyEncoder>& slot) noexcept;
// Finishes the body with trailers (ignored unless allowed and declared).
[[nodiscard]] EndResult end_body_with_trailers(std::optional<BodyEncoder>& slot,
                                               std::span<const http::Field> trailers,
                                               bool trailers_allowed, std::string& scratch);

// A whole message (head, framed body, end) described for one exact-size write.
struct [[nodiscard]] HeadAndBody {
  std::optional<UserError> error;  // set: nothing may be written
  std::string_view head;
  FramedChunk body;
  BodyEnd end;

  [[nodiscard]] std::size_t size() const noexcept;  // saturates at SIZE_MAX
  char* write(char* out) const noexcept;
};

// `trailers` null: the caller gave none. A bodyless framing (or no encoder) yields the head
// alone, ignoring body and trailers.
[[nodiscard]] HeadAndBody head_and_body(std::optional<BodyEncoder>& slot, std::string_view head,
                                        std::string_view body, const std::span<const http::Field>* trailers,
                                        bool trailers_allowed, std::string& scratch);

}  // namespace kestrun::http1
