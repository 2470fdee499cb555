// HTTP/1 request and response head parsing: the tokenizer's output turned into the decisions a
// connection needs before the body (RFC 9112 sections 6 and 9): body framing, keep-alive, tunnels,
// 100-continue, trailers, and a classified error with the status of the automatic error response.
//
// Results are views into the caller's buffer plus a caller-owned, reused vector of fields; nothing
// is copied. The caller builds its objects from them before dropping `consumed` bytes from the
// front of its buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "engine/http/field.h"
#include "engine/http/header_map.h"
#include "engine/http/method.h"
#include "engine/http/uri.h"
#include "engine/http1/body_kind.h"
#include "engine/http1/field_tokens.h"
#include "engine/http1/head_tokenizer.h"
#include "engine/http2/protocol.h"  // header-only: the preface text

namespace kestrun::http1 {

enum class ParseErrorKind : std::uint8_t {
  kMethod,
  kVersion,
  kVersionH2,
  kUri,
  kUriTooLong,
  kHeaderToken,
  kHeaderContentLengthInvalid,
  kHeaderTransferEncodingInvalid,
  kHeaderTransferEncodingUnexpected,
  kTooLarge,
  kStatus,
  kInternal,
};

// The kind as reported ("method", ..., "internal").
[[nodiscard]] std::string_view parse_error_name(ParseErrorKind kind) noexcept;
// The fixed message of the kind ("invalid HTTP method parsed", ...).
[[nodiscard]] std::string_view parse_error_message(ParseErrorKind kind) noexcept;

// Message lengths are 64-bit; the two largest values are kept free as markers for "chunked" and
// "close-delimited" in the body codecs, so the largest declared length accepted is 2^64 - 3.
inline constexpr std::uint64_t kMaxContentLength = UINT64_MAX - 2;
// Field lines of a response head, and the default for request heads. Bounds per-message work and
// the size of the header map a peer can make us build.
inline constexpr std::size_t kDefaultMaxHeaders = http::kDefaultMaxHeaders;
// Default cap on the bytes an incomplete head may occupy: 8 KiB of start line plus 100 fields of
// 4 KiB. Without it a peer could make us buffer without end while we wait for the blank line.
inline constexpr std::size_t kDefaultMaxBufSize = 8192 + 100 * 4096;
// Smallest cap accepted: room for one ordinary head.
inline constexpr std::size_t kMinMaxBufSize = 8192;
// Longest request-target accepted (longer: 414, RFC 9112 section 3).
inline constexpr std::size_t kMaxTargetLength = http::kMaxUriLength;
// Longest field name accepted: the header map's limit.
inline constexpr std::size_t kMaxFieldNameLength = http::kMaxFieldNameLength;
// The HTTP/2 client connection preface (RFC 9113 section 3.4): recognised in a failed request head
// so the caller can tell an HTTP/2 client from a broken HTTP/1 one.
inline constexpr std::string_view kH2Preface = http2::kPreface;

enum class ParseStatus : std::uint8_t { kDone, kNeedMore, kError };

struct [[nodiscard]] ParseOutcome {
  ParseStatus status = ParseStatus::kNeedMore;
  ParseErrorKind error = ParseErrorKind::kInternal;  // when status is kError
  // Request heads: the status of the automatic error response (400, 414 or 431); 0 when none is to
  // be written (an HTTP/2 preface, a status or internal failure). Always 0 for response heads.
  std::uint16_t error_status = 0;
  // Bytes the caller must drop from the front of its buffer before the next call, whatever the
  // status: the head on kDone; interim responses handled (also with kNeedMore); on kError also the
  // head when the failure was found after the head was complete and well-formed (a bad URI, a bad
  // framing field). The head's views stay valid until the caller drops the bytes.
  std::size_t consumed = 0;
};

struct ParsedRequestHead {
  http::Method method;
  // Request-target. Its text for the application is target.canonical(): the path and query as
  // received for origin-form and "*", the authority as received for authority-form, the canonical
  // URL for absolute-form. target.canonical_is_text() says when target.text() is already that.
  http::Uri target;
  BodyKind body_kind = BodyKind::kEmpty;
  std::uint64_t content_length = 0;  // N for kLength, 0 otherwise
  bool keep_alive = true;
  bool expect_continue = false;
  bool is_upgrade = false;
  bool http10 = false;
  bool allow_trailers = false;
};

struct ParsedResponseHead {
  std::uint16_t status = 0;
  std::string_view reason;  // as received; not needed for any decision
  BodyKind body_kind = BodyKind::kEmpty;
  std::uint64_t content_length = 0;  // N for kLength, 0 otherwise
  bool keep_alive = true;
  bool is_upgrade = false;
  bool http10 = false;
};

struct RequestParserOptions {
  // Field lines a request head may carry (nullopt: kDefaultMaxHeaders; 0: none at all).
  std::optional<std::size_t> max_headers;
  // Skip malformed field lines instead of failing.
  bool ignore_invalid_headers = false;
  // Cap on the bytes of a head, complete or still arriving (larger: kTooLarge, a 431).
  std::size_t max_buf_size = kDefaultMaxBufSize;
};

// Parses request heads from the front of a connection's read buffer. Call parse() with the whole
// buffer after every read; the object keeps its progress between calls, so the buffer may only
// grow at the end until parse() returns kDone or kError (or reset() is called).
class RequestHeadParser {
 public:
  explicit RequestHeadParser(RequestParserOptions options = {}) noexcept;

  // On kDone, `head` and `fields` (cleared, then filled in received order, less the Content-Length
  // fields dropped by the framing rules) hold views into `buffer`.
  ParseOutcome parse(std::string_view buffer, ParsedRequestHead& head, std::vector<http::Field>& fields);
  void reset() noexcept { tokenizer_.reset(); }
  [[nodiscard]] const RequestParserOptions& options() const noexcept { return options_; }

 private:
  ParseOutcome fail(std::string_view buffer, ParseErrorKind kind, std::size_t consumed) noexcept;

  RequestParserOptions options_;
  HeadTokenizer tokenizer_;
};

// Parses response heads; same buffer contract as RequestHeadParser. Interim (1xx other than 101)
// responses are consumed silently: they count in `consumed` and parsing goes on with the bytes
// after them (RFC 9110 section 15.2).
class ResponseHeadParser {
 public:
  explicit ResponseHeadParser(std::size_t max_buf_size = kDefaultMaxBufSize) noexcept;

  // `request_method`: the method of the request this response answers (HEAD and CONNECT change the
  // framing); nullopt when unknown.
  ParseOutcome parse(std::string_view buffer, std::optional<http::StandardMethod> request_method,
                     ParsedResponseHead& head, std::vector<http::Field>& fields);
  void reset() noexcept { tokenizer_.reset(); }

 private:
  std::size_t max_buf_size_;
  HeadTokenizer tokenizer_;
};

}  // namespace kestrun::http1
