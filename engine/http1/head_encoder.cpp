#include "engine/http1/head_encoder.h"

#include <charconv>
#include <cstring>
#include <vector>

#include "engine/http/chars.h"
#include "engine/http/date_clock.h"
#include "engine/http1/field_tokens.h"

namespace kestrun::http1 {

namespace {

using http::Field;
using http::iequals;
using http::StandardMethod;

constexpr std::string_view kConnection = "connection";
constexpr std::string_view kContentLength = "content-length";
constexpr std::string_view kTransferEncoding = "transfer-encoding";
constexpr std::string_view kTrailer = "trailer";
constexpr std::string_view kDate = "date";

template <typename Fn>  // fn(std::string_view element)
void for_each_element(std::string_view value, Fn&& fn) {
  any_element(value, [&](std::string_view element) {
    fn(element);
    return false;
  });
}

// Header names declared by a Trailer value (RFC 9110 section 6.6.2), lower-cased; elements
// that are not tokens are skipped.
void collect_trailer_names(std::string_view value, std::vector<std::string>& out) {
  if (!is_visible_ascii(value)) return;
  for_each_element(value, [&](std::string_view element) {
    if (!http::is_token(element)) return;
    std::string name;
    name.reserve(element.size());
    for (char c : element) name.push_back(static_cast<char>(http::to_lower_ascii(static_cast<unsigned char>(c))));
    out.push_back(std::move(name));
  });
}

void append_decimal(std::string& out, std::uint64_t v) {
  char buf[20];
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  (void)ec;  // 20 digits always fit
  out.append(buf, static_cast<std::size_t>(end - buf));
}

void append_lower(std::string& out, std::string_view name) {
  const std::size_t at = out.size();
  out.append(name);
  for (std::size_t i = at; i < out.size(); ++i)
    out[i] = static_cast<char>(http::to_lower_ascii(static_cast<unsigned char>(out[i])));
}

// "content-type" -> "Content-Type": the first character and each one after "-" upper-cased
// when it is a lower-case letter; everything else is copied.
void append_title(std::string& out, std::string_view name) {
  const std::size_t at = out.size();
  out.append(name);
  bool upper = true;
  for (std::size_t i = at; i < out.size(); ++i) {
    const char c = out[i];
    if (upper && c >= 'a' && c <= 'z') out[i] = static_cast<char>(c - ('a' - 'A'));
    upper = c == '-';
  }
}

class LineWriter {
 public:
  LineWriter(std::string& out, bool title_case) : out_(out), title_case_(title_case) {}
  void name(std::string_view name) {
    if (title_case_)
      append_title(out_, name);
    else
      append_lower(out_, name);
    out_ += ": ";
  }
  void line(std::string_view name, std::string_view value) {
    if (title_case_) {
      this->name(name);
      out_ += value;
      out_ += "\r\n";
      return;
    }
    // The usual line, sized once and written in place.
    const std::size_t at = out_.size();
    out_.resize(at + name.size() + value.size() + 4);
    char* p = out_.data() + at;
    for (char c : name) *p++ = static_cast<char>(http::to_lower_ascii(static_cast<unsigned char>(c)));
    *p++ = ':';
    *p++ = ' ';
    if (!value.empty()) std::memcpy(p, value.data(), value.size());
    p += value.size();
    p[0] = '\r';
    p[1] = '\n';
  }
 private:
  std::string& out_;
  bool title_case_;
};

std::size_t reserve_size(std::size_t fields) { return 30 + 30 * fields; }

enum class Requested : std::uint8_t { kNone, kKnown, kUnknown };

Requested requested_length(const std::optional<std::uint64_t>& content_length, bool chunked) {
  if (chunked) return Requested::kUnknown;
  return content_length ? Requested::kKnown : Requested::kNone;
}

// The length all values of all Content-Length fields agree on (comma lists allowed, each
// element digits only); nullopt when there is none or they disagree.
std::optional<std::uint64_t> agreed_content_length(std::span<const Field> headers) noexcept {
  std::optional<std::uint64_t> agreed;
  bool ok = true;
  bool any = false;
  for (const Field& field : headers) {
    if (!ok) break;
    if (!iequals(field.name, kContentLength)) continue;
    any = true;
    if (!is_visible_ascii(field.value)) {
      ok = false;
      break;
    }
    for_each_element(field.value, [&](std::string_view element) {
      const std::optional<std::uint64_t> v = parse_decimal_u64(element);
      if (!v || (agreed && *agreed != *v)) ok = false;
      else agreed = v;
    });
  }
  if (!any || !ok) return std::nullopt;
  return agreed;
}

}  // namespace

// --- Requests ---------------------------------------------------------------------------

EncodedRequestHead encode_request_head(const http::Method& method, const http::Uri& uri,
                                       std::span<const Field> headers, const RequestHeadOptions& options,
                                       std::string& out) {
  // What the caller's fields say.
  bool connection_close = false;
  bool have_connection = false;
  bool first_connection_keep_alive = false;
  bool have_te = false;
  bool have_cl = false;
  std::size_t last_te = 0;
  std::vector<std::string> trailer_names;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const Field& field = headers[i];
    if (iequals(field.name, kConnection)) {
      if (!have_connection) first_connection_keep_alive = value_has_token(field.value, "keep-alive");
      have_connection = true;
      connection_close = connection_close || value_has_token(field.value, "close");
    } else if (iequals(field.name, kTransferEncoding)) {
      have_te = true;
      last_te = i;
    } else if (iequals(field.name, kContentLength)) {
      have_cl = true;
    } else if (iequals(field.name, kTrailer)) {
      collect_trailer_names(field.value, trailer_names);
    }
  }
  // Plain value and flag rather than an optional: GCC's release builds misreport it as
  // maybe-uninitialized.
  std::uint64_t field_length = 0;
  bool have_field_length = false;
  if (have_cl) {
    if (const std::optional<std::uint64_t> agreed = agreed_content_length(headers)) {
      field_length = *agreed;
      have_field_length = true;
    }
  }

  // Connection: an HTTP/1.0 peer must be asked to keep the connection (RFC 9112 section
  // 9.3); on HTTP/1.1 "close" is all that matters, so it is the only token left.
  std::string_view connection_value;
  if (options.http10 && !connection_close && !first_connection_keep_alive)
    connection_value = "keep-alive";
  else if (!options.http10 && connection_close)
    connection_value = "close";

  // Body framing.
  enum class TeAction : std::uint8_t { kKeep, kDrop, kRepairLast };
  enum class ClAction : std::uint8_t { kKeep, kDrop, kSet };
  TeAction te_action = TeAction::kKeep;
  ClAction cl_action = ClAction::kKeep;
  bool add_chunked = false;
  std::uint64_t set_length = 0;
  std::optional<BodyEncoder> encoder;
  const Requested requested = requested_length(options.content_length, options.chunked);

  if (requested == Requested::kNone) {
    te_action = TeAction::kDrop;
    // A Content-Length the caller wrote stays, and the body is held to it: framing 0 under
    // "content-length: 3" would let the next request be read as this one's body.
    encoder = BodyEncoder::length(field_length);
  } else if (options.http10) {
    // No chunked coding for an HTTP/1.0 peer (RFC 9112 section 6.1).
    te_action = TeAction::kDrop;
    if (have_field_length) {
      encoder = BodyEncoder::length(field_length);
    } else if (requested == Requested::kUnknown) {
      encoder = BodyEncoder::length(0);  // without a length an HTTP/1.0 request has no body
    } else {
      cl_action = ClAction::kSet;
      set_length = *options.content_length;
      encoder = BodyEncoder::length(set_length);
    }
  } else if (have_te) {
    if (!value_ends_in_chunked(headers[last_te].value)) te_action = TeAction::kRepairLast;
    // A message with Transfer-Encoding must not carry Content-Length (RFC 9112 section
    // 6.1): a receiver that trusted the wrong one would split the stream elsewhere.
    if (have_cl) cl_action = ClAction::kDrop;
    encoder = BodyEncoder::chunked(std::move(trailer_names));
  } else if (have_field_length) {
    encoder = BodyEncoder::length(field_length);
  } else if (requested == Requested::kUnknown) {
    if (method.is(StandardMethod::kGet) || method.is(StandardMethod::kHead) ||
        method.is(StandardMethod::kConnect)) {
      encoder = BodyEncoder::length(0);
    } else {
      add_chunked = true;
      if (have_cl) cl_action = ClAction::kDrop;  // an unusable Content-Length, see above
      encoder = BodyEncoder::chunked(std::move(trailer_names));
    }
  } else {
    cl_action = ClAction::kSet;
    set_length = *options.content_length;
    encoder = BodyEncoder::length(set_length);
  }

  // Start line.
  out.reserve(out.size() + reserve_size(headers.size()) + uri.canonical_size() + method.text().size());
  out += method.text();
  out += ' ';
  uri.append_canonical(out);
  out += options.http10 ? " HTTP/1.0\r\n" : " HTTP/1.1\r\n";

  // Fields, always in lower case; replaced values take the position of the first one.
  LineWriter w(out, false);
  bool connection_written = false;
  bool length_written = false;
  for (std::size_t i = 0; i < headers.size(); ++i) {
    const Field& field = headers[i];
    if (!connection_value.empty() && iequals(field.name, kConnection)) {
      if (!connection_written) w.line(kConnection, connection_value);
      connection_written = true;
    } else if (te_action != TeAction::kKeep && iequals(field.name, kTransferEncoding)) {
      if (te_action == TeAction::kDrop) continue;
      w.name(kTransferEncoding);
      out += field.value;
      out += i == last_te ? ", chunked\r\n" : "\r\n";
    } else if (cl_action != ClAction::kKeep && iequals(field.name, kContentLength)) {
      if (cl_action == ClAction::kSet && !length_written) {
        w.name(kContentLength);
        append_decimal(out, set_length);
        out += "\r\n";
      }
      length_written = true;
    } else {
      w.line(field.name, field.value);
    }
  }
  if (!connection_value.empty() && !connection_written) w.line(kConnection, connection_value);
  if (cl_action == ClAction::kSet && !length_written) {
    w.name(kContentLength);
    append_decimal(out, set_length);
    out += "\r\n";
  }
  if (add_chunked) w.line(kTransferEncoding, "chunked");
  out += "\r\n";
  return {std::move(*encoder), connection_close};
}

// --- Responses --------------------------------------------------------------------------

namespace {

// What the status and the request method allow (RFC 9110 sections 6.4.1, 8.6, 9.3.2 and
// 9.3.6): no body after HEAD, 1xx, 204, 304, or a 2xx answer to CONNECT (the connection
// becomes a tunnel); no Content-Length on 1xx, 204, 304 or a tunnel.
struct ResponseRules {
  bool head_request;
  bool connect_success;
  bool can_chunk;  // also: may have a body
  bool may_carry_length;
  bool implicit_zero;

  ResponseRules(http::StatusCode status, const std::optional<http::Method>& method) noexcept {
    const std::uint16_t code = status.value();
    head_request = method && method->is(StandardMethod::kHead);
    connect_success = method && method->is(StandardMethod::kConnect) && status.is_success();
    const bool no_content = code == 204 || code == 304;
    can_chunk = !head_request && !connect_success && !status.is_informational() && !no_content;
    may_carry_length = !status.is_informational() && !connect_success && !no_content;
    implicit_zero = may_carry_length && !head_request;
  }
};

// One pass over the caller's fields in map order, writing each with its rule and deciding the
// framing the length fields impose. The values of one name arrive adjacent.
class ResponseFieldPass {
 public:
  ResponseFieldPass(std::span<const Field> headers, const ResponseHeadOptions& options, const ResponseRules& rules,
                    Requested requested, std::string_view connection_value, LineWriter& w, std::string& out)
      : headers_(headers), options_(options), rules_(rules), requested_(requested),
        connection_value_(connection_value), w_(w), out_(out) {
    // A tunnel takes no length fields at all.
    length_written = rules.connect_success;
  }

  // False: conflicting or invalid length fields.
  [[nodiscard]] bool run() {
    for (std::size_t i = 0; i < headers_.size();) {
      const Field& field = headers_[i];
      if (iequals(field.name, kContentLength)) {
        if (!content_length(i)) [[unlikely]] return false;
      } else if (iequals(field.name, kTransferEncoding)) {
        if (!transfer_encoding(i)) [[unlikely]] return false;
      } else if (iequals(field.name, kConnection)) {
        connection(i);
      } else if (iequals(field.name, kTrailer)) {
        trailer(i);
      } else {
        if (iequals(field.name, kDate)) date_written = true;
        w_.line(field.name, field.value);
        ++i;
      }
    }
    if (!connection_value_.empty() && !connection_written_) w_.line(kConnection, connection_value_);
    return true;
  }

  BodyKind framing = BodyKind::kLength;
  std::uint64_t framing_length = 0;
  bool length_written = false;  // some Content-Length or Transfer-Encoding field was written
  bool close_token = false;     // a written Connection value holds "close"
  bool date_written = false;
  std::vector<std::string> trailer_names;

 private:
  bool content_length(std::size_t& i) {
    const Field& field = headers_[i++];
    if (length_written && !cl_written_) [[unlikely]] return false;
    switch (requested_) {
      case Requested::kKnown:
        if (cl_written_) return true;  // later values are dropped
        w_.line(kContentLength, field.value);
        // The peer frames by the written field, so the body is held to it; the argument
        // only counts when the field is not a usable length.
        if (const std::optional<std::uint64_t> written = agreed_content_length({&field, 1}))
          framing_length = *written;
        else
          framing_length = *options_.content_length;
        break;
      case Requested::kUnknown: {
        const std::optional<std::uint64_t> v = parse_decimal_u64(field.value);
        if (!v) [[unlikely]] return false;
        if (cl_written_) return *v == framing_length;  // an equal repeat is dropped
        w_.line(kContentLength, field.value);
        framing_length = *v;
        break;
      }
      case Requested::kNone:
        // Only a HEAD response may announce the length it did not send.
        if (!rules_.head_request) return true;
        w_.line(kContentLength, field.value);
        break;
    }
    framing = BodyKind::kLength;
    cl_written_ = length_written = true;
    return true;
  }

  bool transfer_encoding(std::size_t& i) {
    if (length_written && !te_written_) [[unlikely]] return false;
    if (options_.http10 || !rules_.can_chunk) {
      ++i;  // no transfer coding for an HTTP/1.0 peer or a response without body
      return true;
    }
    const std::string_view last = write_joined(i, kTransferEncoding);
    out_ += value_ends_in_chunked(last) ? "\r\n" : ", chunked\r\n";
    te_written_ = length_written = true;
    framing = BodyKind::kChunked;
    return true;
  }

  void connection(std::size_t& i) {
    if (!connection_value_.empty()) {  // replaced by the keep-alive decision
      if (!connection_written_) w_.line(kConnection, connection_value_);
      connection_written_ = true;
      ++i;
      return;
    }
    for (std::size_t j = i; j < headers_.size() && iequals(headers_[j].name, kConnection); ++j)
      if (value_has_token(headers_[j].value, "close")) close_token = true;
    write_joined(i, kConnection);
    out_ += "\r\n";
    connection_written_ = true;
  }

  void trailer(std::size_t& i) {
    if (options_.http10 || !rules_.can_chunk) {
      ++i;  // no trailer section will follow
      return;
    }
    for (std::size_t j = i; j < headers_.size() && iequals(headers_[j].name, kTrailer); ++j)
      collect_trailer_names(headers_[j].value, trailer_names);
    write_joined(i, kTrailer);
    out_ += "\r\n";
  }

  // Writes the adjacent values of `name` from `i` on as one line joined by ", " (without the
  // line end); moves `i` past them and returns the last value.
  std::string_view write_joined(std::size_t& i, std::string_view name) {
    w_.name(name);
    std::string_view last;
    for (bool first = true; i < headers_.size() && iequals(headers_[i].name, name); ++i, first = false) {
      if (!first) out_ += ", ";
      out_ += headers_[i].value;
      last = headers_[i].value;
    }
    return last;
  }

  std::span<const Field> headers_;
  const ResponseHeadOptions& options_;
  const ResponseRules& rules_;
  Requested requested_;
  std::string_view connection_value_;
  LineWriter& w_;
  std::string& out_;
  bool cl_written_ = false;
  bool te_written_ = false;
  bool connection_written_ = false;
};

// Connection against the version: an HTTP/1.0 peer is asked to keep the connection unless
// the caller's first value already does (RFC 9112 section 9.3); on HTTP/1.1 only "close"
// needs saying. Empty: the caller's fields stay.
std::string_view response_connection_value(std::span<const Field> headers, const ResponseHeadOptions& options) {
  if (!options.http10) return options.keep_alive ? std::string_view() : std::string_view("close");
  if (!options.keep_alive) return {};
  for (const Field& field : headers)
    if (iequals(field.name, kConnection))
      return value_has_token(field.value, "keep-alive") ? std::string_view() : std::string_view("keep-alive");
  return "keep-alive";
}

}  // namespace

EncodedResponseHead encode_response_head(http::StatusCode status, std::span<const Field> headers,
                                         const ResponseHeadOptions& options, std::string& out) {
  const std::uint16_t code = status.value();
  const ResponseRules rules(status, options.request_method);

  // A known length of 0 is no body at all.
  Requested requested = requested_length(options.content_length, options.chunked);
  if (requested == Requested::kKnown && *options.content_length == 0) requested = Requested::kNone;

  // Status disposition.
  bool is_last;
  if (code == 101 || rules.connect_success) {
    is_last = true;  // the connection is handed over
  } else if (status.is_informational()) [[unlikely]] {
    return {UserError{UserErrorCode::kUnsupportedStatusCode}, std::nullopt, false, false};
  } else {
    is_last = !options.keep_alive;
  }

  // Start line.
  const std::size_t start_size = out.size();
  out.reserve(out.size() + reserve_size(headers.size()));
  if (!options.http10 && code == 200) {
    out += "HTTP/1.1 200 OK\r\n";
  } else {
    out += options.http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
    const std::array<char, 3> digits = status.digits();
    out.append(digits.data(), digits.size());
    out += ' ';
    out += http::reason_phrase(code);
    out += "\r\n";
  }

  LineWriter w(out, options.title_case_headers);
  const std::string_view connection_value = response_connection_value(headers, options);
  ResponseFieldPass fields(headers, options, rules, requested, connection_value, w, out);
  if (!fields.run()) [[unlikely]] {
    out.resize(start_size);  // the partial head is discarded
    return {UserError{UserErrorCode::kUnexpectedHeader}, std::nullopt, false, false};
  }
  if (fields.close_token || connection_value == "close") is_last = true;

  // Framing when no length field was written.
  BodyKind framing = fields.framing;
  std::uint64_t framing_length = fields.framing_length;
  if (!fields.length_written) {
    switch (requested) {
      case Requested::kNone:
        if (rules.implicit_zero) w.line(kContentLength, "0");
        framing = BodyKind::kLength;
        framing_length = 0;
        break;
      case Requested::kUnknown:
        if (options.http10 || !rules.can_chunk) {
          framing = BodyKind::kClose;
        } else {
          w.line(kTransferEncoding, "chunked");
          framing = BodyKind::kChunked;
        }
        break;
      case Requested::kKnown:
        framing = BodyKind::kLength;
        framing_length = 0;
        if (rules.may_carry_length) {
          w.name(kContentLength);
          append_decimal(out, *options.content_length);
          out += "\r\n";
          framing_length = *options.content_length;
        }
        break;
    }
  }
  if (!rules.can_chunk) {
    framing = BodyKind::kLength;  // a HEAD response keeps the Content-Length it wrote
    framing_length = 0;
  }

  if (!fields.date_written && options.date_header)
    w.line(kDate, options.date.empty() ? http::current_http_date() : options.date);
  out += "\r\n";

  EncodedResponseHead result{std::nullopt, std::nullopt, is_last, framing == BodyKind::kClose};
  switch (framing) {
    case BodyKind::kEmpty:  // not decided here: no length field means a length of 0
    case BodyKind::kLength: result.encoder = BodyEncoder::length(framing_length, is_last); break;
    case BodyKind::kChunked:
      result.encoder = BodyEncoder::chunked(std::move(fields.trailer_names), is_last);
      break;
    case BodyKind::kClose: result.encoder = BodyEncoder::close_delimited(is_last); break;
  }
  return result;
}

}  // namespace kestrun::http1
