// Serialisation of outgoing HTTP/1 message heads (RFC 9112 sections 3 to 6): the start line,
// the header fields, and the repairs HTTP/1 ties to the head: Connection against the peer's
// version and the keep-alive decision, Content-Length / Transfer-Encoding against the chosen
// body framing, bodyless responses (RFC 9110 sections 6.4.1 and 8.6), and the Date field.
// The head is appended to a caller-owned buffer; the chosen body framing comes back as the
// encoder for the body.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/http/field.h"
#include "engine/http/method.h"
#include "engine/http/status.h"
#include "engine/http/uri.h"
#include "engine/http1/body_encoder.h"
#include "engine/http1/user_error.h"

namespace kestrun::http1 {

struct RequestHeadOptions {
  bool http10 = false;  // the peer is known to speak HTTP/1.0
  std::optional<std::uint64_t> content_length = std::nullopt;
  bool chunked = false;  // unknown length, whatever content_length says
};

struct EncodedRequestHead {
  BodyEncoder encoder;
  bool connection_close;  // some Connection field of the caller carried "close"
};

// Appends the request head to `out`. Conflicting caller fields are repaired, never refused.
// `headers` is in header-map iteration order (the values of one name adjacent).
[[nodiscard]] EncodedRequestHead encode_request_head(const http::Method& method, const http::Uri& uri,
                                              std::span<const http::Field> headers,
                                              const RequestHeadOptions& options, std::string& out);

struct ResponseHeadOptions {
  bool keep_alive = true;  // the connection should stay open after this response
  bool http10 = false;     // the request was HTTP/1.0
  std::optional<std::uint64_t> content_length = std::nullopt;
  bool chunked = false;
  bool title_case_headers = false;
  bool date_header = true;
  // The method of the request being answered (HEAD and CONNECT change the framing).
  std::optional<http::Method> request_method = std::nullopt;
  // The Date value to write; empty: the calling thread's clock.
  std::string_view date = {};
};

struct [[nodiscard]] EncodedResponseHead {
  std::optional<UserError> error;  // set: `out` is as it was before the call
  std::optional<BodyEncoder> encoder;
  bool is_last = false;          // the connection closes after this response
  bool close_delimited = false;  // the body ends with the connection
};

// Appends the response head to `out`. Fails (unexpected_header) for conflicting or invalid
// length fields and (unsupported_status_code) for a 1xx status other than 101.
[[nodiscard]] EncodedResponseHead encode_response_head(http::StatusCode status, std::span<const http::Field> headers,
                                                const ResponseHeadOptions& options, std::string& out);

}  // namespace kestrun::http1
