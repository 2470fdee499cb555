#include "engine/http1/head_parser.h"

#include <algorithm>

#include "engine/http/chars.h"

namespace kestrun::http1 {

namespace {

using http::Field;
using http::iequals;

// Fields the framing and connection rules look at. Recognised by length first, so an ordinary
// field costs one switch.
enum class Special : std::uint8_t { kNone, kTe, kExpect, kUpgrade, kConnection, kContentLength, kTransferEncoding };

Special classify(std::string_view name) {
  switch (name.size()) {
    case 2: return iequals(name, "te") ? Special::kTe : Special::kNone;
    case 6: return iequals(name, "expect") ? Special::kExpect : Special::kNone;
    case 7: return iequals(name, "upgrade") ? Special::kUpgrade : Special::kNone;
    case 10: return iequals(name, "connection") ? Special::kConnection : Special::kNone;
    case 14: return iequals(name, "content-length") ? Special::kContentLength : Special::kNone;
    case 17: return iequals(name, "transfer-encoding") ? Special::kTransferEncoding : Special::kNone;
    default: return Special::kNone;
  }
}

// Connection options seen in a message (RFC 9112 section 9.3). Applied once all fields are known,
// so the result does not depend on their order:
// - "close" is final for the message, in either version: once a peer said close, reusing the
//   connection would race its closing it (RFC 9112 section 9.6);
// - "keep-alive" turns persistence on for HTTP/1.0 only; HTTP/1.1 persists by default and the
//   token means nothing there (section 9.3).
struct ConnectionOptions {
  bool close = false;
  bool keep_alive = false;

  void add(std::string_view value) {
    if (!is_visible_ascii(value)) return;
    any_element(value, [this](std::string_view e) {
      if (iequals(e, "close")) close = true;
      else if (iequals(e, "keep-alive")) keep_alive = true;
      return false;
    });
  }
  bool persistent(bool http10) const { return !close && (!http10 || keep_alive); }
};

ParseErrorKind map_token_error(TokenError error, bool request, bool method_complete) {
  switch (error) {
    case TokenError::kHeaderName:
    case TokenError::kHeaderValue:
    case TokenError::kNewLine: return ParseErrorKind::kHeaderToken;
    case TokenError::kToken:
      if (!request) return ParseErrorKind::kHeaderToken;
      return method_complete ? ParseErrorKind::kUri : ParseErrorKind::kMethod;
    case TokenError::kStatus: return ParseErrorKind::kStatus;
    case TokenError::kTooManyHeaders: return ParseErrorKind::kTooLarge;
    case TokenError::kVersion:
    case TokenError::kVersionUnsupported: return ParseErrorKind::kVersion;
    case TokenError::kNone: break;
  }
  return ParseErrorKind::kInternal;
}

std::uint16_t automatic_status(ParseErrorKind kind) {
  switch (kind) {
    case ParseErrorKind::kMethod:
    case ParseErrorKind::kVersion:
    case ParseErrorKind::kUri:
    case ParseErrorKind::kHeaderToken:
    case ParseErrorKind::kHeaderContentLengthInvalid:
    case ParseErrorKind::kHeaderTransferEncodingInvalid:
    case ParseErrorKind::kHeaderTransferEncodingUnexpected: return 400;
    case ParseErrorKind::kUriTooLong: return 414;
    case ParseErrorKind::kTooLarge: return 431;
    case ParseErrorKind::kVersionH2:
    case ParseErrorKind::kStatus:
    case ParseErrorKind::kInternal: break;
  }
  return 0;
}

ParseOutcome error_outcome(ParseErrorKind kind, std::size_t consumed) {
  ParseOutcome out;
  out.status = ParseStatus::kError;
  out.error = kind;
  out.consumed = consumed;
  return out;
}

ParseOutcome done_outcome(std::size_t consumed) {
  ParseOutcome out;
  out.status = ParseStatus::kDone;
  out.consumed = consumed;
  return out;
}

// Response Content-Length (RFC 9110 section 8.6, RFC 9112 section 6.3 rule 5): a list of equal
// decimal values across all fields is accepted as that value; anything else yields nothing.
std::optional<std::uint64_t> response_length(const std::vector<Field>& fields) {
  std::optional<std::uint64_t> length;
  bool valid = true;
  for (const Field& f : fields) {
    if (!valid) break;
    if (classify(f.name) != Special::kContentLength) continue;
    if (!is_visible_ascii(f.value)) return std::nullopt;
    any_element(f.value, [&](std::string_view e) {
      const auto n = parse_decimal_u64(e);
      if (!n || (length && *length != *n)) {
        valid = false;
        return true;
      }
      length = n;
      return false;
    });
  }
  if (!valid) return std::nullopt;
  return length;
}

}  // namespace

std::string_view parse_error_name(ParseErrorKind kind) noexcept {
  switch (kind) {
    case ParseErrorKind::kMethod: return "method";
    case ParseErrorKind::kVersion: return "version";
    case ParseErrorKind::kVersionH2: return "version_h2";
    case ParseErrorKind::kUri: return "uri";
    case ParseErrorKind::kUriTooLong: return "uri_too_long";
    case ParseErrorKind::kHeaderToken: return "header_token";
    case ParseErrorKind::kHeaderContentLengthInvalid: return "header_content_length_invalid";
    case ParseErrorKind::kHeaderTransferEncodingInvalid: return "header_transfer_encoding_invalid";
    case ParseErrorKind::kHeaderTransferEncodingUnexpected: return "header_transfer_encoding_unexpected";
    case ParseErrorKind::kTooLarge: return "too_large";
    case ParseErrorKind::kStatus: return "status";
    case ParseErrorKind::kInternal: return "internal";
  }
  return {};
}

std::string_view parse_error_message(ParseErrorKind kind) noexcept {
  switch (kind) {
    case ParseErrorKind::kMethod: return "invalid HTTP method parsed";
    case ParseErrorKind::kVersion: return "invalid HTTP version parsed";
    case ParseErrorKind::kVersionH2: return "invalid HTTP version parsed (found HTTP2 preface)";
    case ParseErrorKind::kUri: return "invalid URI";
    case ParseErrorKind::kUriTooLong: return "URI too long";
    case ParseErrorKind::kHeaderToken: return "invalid HTTP header parsed";
    case ParseErrorKind::kHeaderContentLengthInvalid: return "invalid content-length parsed";
    case ParseErrorKind::kHeaderTransferEncodingInvalid: return "invalid transfer-encoding parsed";
    case ParseErrorKind::kHeaderTransferEncodingUnexpected: return "unexpected transfer-encoding parsed";
    case ParseErrorKind::kTooLarge: return "message head is too large";
    case ParseErrorKind::kStatus: return "invalid HTTP status-code parsed";
    case ParseErrorKind::kInternal:
      return "internal error inside Quorbel and/or its dependencies, please report";
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Requests

RequestHeadParser::RequestHeadParser(RequestParserOptions options) noexcept
    : options_(options),
      tokenizer_(TokenizerOptions{HeadKind::kRequest, options.max_headers.value_or(kDefaultMaxHeaders),
                                  options.ignore_invalid_headers}) {}

ParseOutcome RequestHeadParser::fail(std::string_view buffer, ParseErrorKind kind, std::size_t consumed) noexcept {
  tokenizer_.reset();
  // An HTTP/2 client talking to an HTTP/1 endpoint: no HTTP/1 error response is owed to it.
  if (buffer.size() >= kH2Preface.size() && buffer.substr(0, kH2Preface.size()) == kH2Preface)
    kind = ParseErrorKind::kVersionH2;
  ParseOutcome out = error_outcome(kind, consumed);
  out.error_status = automatic_status(kind);
  return out;
}

ParseOutcome RequestHeadParser::parse(std::string_view buffer, ParsedRequestHead& head, std::vector<Field>& fields) {
  if (buffer.empty()) {
    tokenizer_.reset();
    return {};
  }
  switch (tokenizer_.feed(buffer)) {
    case TokenStatus::kIncomplete:
      if (buffer.size() >= options_.max_buf_size) [[unlikely]]
        return fail(buffer, ParseErrorKind::kTooLarge, 0);
      return {};
    case TokenStatus::kError: {
      const TokenError error = tokenizer_.error();
      ParseOutcome out = fail(buffer, map_token_error(error, true, tokenizer_.method_complete()), 0);
      // A version we do not speak, as opposed to a malformed one (RFC 9110 section 15.6.6).
      if (error == TokenError::kVersionUnsupported && out.error == ParseErrorKind::kVersion) out.error_status = 505;
      return out;
    }
    case TokenStatus::kComplete: break;
  }
  const std::string_view target_text = tokenizer_.target(buffer);
  if (target_text.size() > kMaxTargetLength) [[unlikely]]
    return fail(buffer, ParseErrorKind::kUriTooLong, 0);
  // The cap holds for a head that arrived whole as much as for one still arriving: otherwise its
  // effect would depend on how the peer's bytes happened to be split into reads.
  if (tokenizer_.head_size() > options_.max_buf_size) [[unlikely]]
    return fail(buffer, ParseErrorKind::kTooLarge, 0);
  const auto method = http::Method::parse(tokenizer_.method(buffer));
  if (!method) [[unlikely]]
    return fail(buffer, ParseErrorKind::kMethod, 0);
  if (tokenizer_.longest_field_name() > kMaxFieldNameLength) [[unlikely]]
    return fail(buffer, ParseErrorKind::kTooLarge, 0);

  // From here on a failure consumes the head: it was well-formed, its content is refused.
  const std::size_t head_size = tokenizer_.head_size();
  head.method = *method;
  if (http::Uri::parse(target_text, head.target) != http::UriError::kNone) [[unlikely]]
    return fail(buffer, ParseErrorKind::kUri, head_size);

  const bool http10 = tokenizer_.http10();
  enum class Length : std::uint8_t { kNone, kDeclared, kChunked };
  Length length = Length::kNone;
  std::uint64_t declared = 0;
  bool length_seen = false;  // a Content-Length field, kept or dropped
  bool te_seen = false;
  bool te_last_chunked = false;
  std::size_t chunked_codings = 0;  // over every Transfer-Encoding line
  ConnectionOptions connection;
  bool expect_continue = false;
  bool is_upgrade = head.method.is(http::StandardMethod::kConnect);
  bool allow_trailers = false;

  fields.clear();
  const std::size_t count = tokenizer_.field_count();
  for (std::size_t i = 0; i < count; ++i) {
    // Stored first and read in place: a Field copy, made of halves stored separately and loaded
    // whole, stalls on store forwarding once per field.
    fields.push_back(tokenizer_.field(buffer, i));
    const Field* f = &fields.back();
    switch (classify(f->name)) {
      case Special::kNone: break;
      case Special::kTransferEncoding:
        // RFC 9112 section 6.1: HTTP/1.0 has no transfer codings; a message that claims one is
        // framed differently by different recipients, so it is refused.
        if (http10) [[unlikely]]
          return fail(buffer, ParseErrorKind::kHeaderTransferEncodingUnexpected, head_size);
        // RFC 9112 section 6.3 rule 3: Transfer-Encoding overrides Content-Length; the length
        // fields are removed so nothing downstream frames by them.
        if (length == Length::kDeclared) {
          std::erase_if(fields, [](const Field& g) { return classify(g.name) == Special::kContentLength; });
          f = &fields.back();  // moved down
          length = Length::kNone;
        }
        te_last_chunked = value_ends_in_chunked(f->value);
        chunked_codings += count_chunked(f->value);
        if (te_last_chunked) length = Length::kChunked;
        te_seen = true;
        break;
      case Special::kContentLength: {
        length_seen = true;
        if (te_seen) {  // overridden by Transfer-Encoding: dropped
          fields.pop_back();
          continue;
        }
        // RFC 9110 section 8.6: a request gets no list form; a value that is not exactly one
        // decimal number, or that differs from an earlier one, is refused (RFC 9112 section 6.3
        // rule 5), since recipients disagreeing on the length is request smuggling.
        const auto n = parse_decimal_u64(f->value);
        if (!n) [[unlikely]]
          return fail(buffer, ParseErrorKind::kHeaderContentLengthInvalid, head_size);
        if (length == Length::kDeclared) {
          if (*n != declared) [[unlikely]]
            return fail(buffer, ParseErrorKind::kHeaderContentLengthInvalid, head_size);
          fields.pop_back();  // a repeat of the same value: dropped
          continue;
        }
        if (*n > kMaxContentLength) [[unlikely]]
          return fail(buffer, ParseErrorKind::kTooLarge, head_size);
        length = Length::kDeclared;
        declared = *n;
        break;
      }
      case Special::kConnection: connection.add(f->value); break;
      case Special::kExpect: expect_continue = iequals(f->value, "100-continue"); break;
      case Special::kUpgrade: is_upgrade = !http10; break;
      case Special::kTe:
        if (!allow_trailers) allow_trailers = value_has_token(f->value, "trailers");
        break;
    }
  }

  // RFC 9112 section 6.3 rule 4: a request whose final coding is not chunked has no knowable length.
  if (te_seen && !te_last_chunked) [[unlikely]]
    return fail(buffer, ParseErrorKind::kHeaderTransferEncodingInvalid, head_size);
  // RFC 9112 section 7: chunked is applied at most once. "chunked, chunked" (or the coding on two
  // lines) leaves it open whether the body is decoded once or twice: refused.
  if (chunked_codings > 1) [[unlikely]]
    return fail(buffer, ParseErrorKind::kHeaderTransferEncodingInvalid, head_size);

  head.http10 = http10;
  head.expect_continue = expect_continue;
  head.is_upgrade = is_upgrade;
  head.allow_trailers = allow_trailers;
  // RFC 9112 section 6.1: a message with both Content-Length and Transfer-Encoding may be an
  // attempt at smuggling; the connection is not reused after it.
  head.keep_alive = connection.persistent(http10) && !(length_seen && te_seen);
  switch (length) {
    case Length::kChunked:
      head.body_kind = BodyKind::kChunked;
      head.content_length = 0;
      break;
    case Length::kDeclared:
      head.body_kind = declared == 0 ? BodyKind::kEmpty : BodyKind::kLength;
      head.content_length = declared;
      break;
    case Length::kNone:
      head.body_kind = BodyKind::kEmpty;
      head.content_length = 0;
      break;
  }
  tokenizer_.reset();
  return done_outcome(head_size);
}

// ---------------------------------------------------------------------------------------------
// Responses

ResponseHeadParser::ResponseHeadParser(std::size_t max_buf_size) noexcept
    : max_buf_size_(max_buf_size), tokenizer_(TokenizerOptions{HeadKind::kResponse, kDefaultMaxHeaders, false}) {}

ParseOutcome ResponseHeadParser::parse(std::string_view buffer, std::optional<http::StandardMethod> request_method,
                                       ParsedResponseHead& head, std::vector<Field>& fields) {
  std::size_t offset = 0;  // bytes of interim responses already handled in this call
  for (;;) {
    const std::string_view rest = buffer.substr(offset);
    if (rest.empty()) {
      tokenizer_.reset();
      ParseOutcome out;
      out.consumed = offset;
      return out;
    }
    switch (tokenizer_.feed(rest)) {
      case TokenStatus::kIncomplete: {
        if (rest.size() >= max_buf_size_) [[unlikely]] {
          tokenizer_.reset();
          return error_outcome(ParseErrorKind::kTooLarge, offset);
        }
        ParseOutcome out;
        out.consumed = offset;
        return out;
      }
      case TokenStatus::kError: {
        const ParseErrorKind kind = map_token_error(tokenizer_.error(), false, false);
        tokenizer_.reset();
        return error_outcome(kind, offset);
      }
      case TokenStatus::kComplete: break;
    }

    const std::uint16_t status = tokenizer_.status();
    if (status < 100 || tokenizer_.longest_field_name() > kMaxFieldNameLength) [[unlikely]] {
      tokenizer_.reset();
      return error_outcome(status < 100 ? ParseErrorKind::kStatus : ParseErrorKind::kTooLarge, offset);
    }
    const std::size_t head_end = offset + tokenizer_.head_size();

    // RFC 9110 section 15.2: interim responses precede the final one; they are dropped here.
    if (status >= 100 && status < 200 && status != 101) {
      tokenizer_.reset();
      offset = head_end;
      continue;
    }

    const bool http10 = tokenizer_.http10();
    fields.clear();
    ConnectionOptions connection;
    std::optional<std::string_view> last_te;
    bool has_length = false;
    const std::size_t count = tokenizer_.field_count();
    fields.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      fields.push_back(tokenizer_.field(rest, i));
      switch (classify(fields.back().name)) {
        case Special::kConnection: connection.add(fields.back().value); break;
        case Special::kTransferEncoding: last_te = fields.back().value; break;
        case Special::kContentLength: has_length = true; break;
        default: break;
      }
    }
    head.status = status;
    head.reason = tokenizer_.reason(rest);
    head.http10 = http10;
    head.is_upgrade = false;
    head.content_length = 0;
    tokenizer_.reset();

    // Framing: RFC 9112 section 6.3, rules 1 to 7 in order.
    const bool connect = request_method == http::StandardMethod::kConnect;
    if (status == 101) {
      head.body_kind = BodyKind::kEmpty;
      head.is_upgrade = true;
    } else if (status == 204 || status == 304 || request_method == http::StandardMethod::kHead) {
      head.body_kind = BodyKind::kEmpty;
    } else if (connect && status >= 200 && status < 300) {
      head.body_kind = BodyKind::kEmpty;
      head.is_upgrade = true;
    } else if (last_te) {
      if (http10) [[unlikely]]
        return error_outcome(ParseErrorKind::kHeaderTransferEncodingUnexpected, head_end);
      head.body_kind = value_ends_in_chunked(*last_te) ? BodyKind::kChunked : BodyKind::kClose;
    } else if (has_length) {
      const auto n = response_length(fields);
      if (!n) [[unlikely]]
        return error_outcome(ParseErrorKind::kHeaderContentLengthInvalid, head_end);
      if (*n > kMaxContentLength) [[unlikely]]
        return error_outcome(ParseErrorKind::kTooLarge, head_end);
      head.body_kind = *n == 0 ? BodyKind::kEmpty : BodyKind::kLength;
      head.content_length = *n;
    } else {
      head.body_kind = BodyKind::kClose;
    }
    head.keep_alive = connection.persistent(http10) && !head.is_upgrade;
    return done_outcome(head_end);
  }
}

}  // namespace kestrun::http1
