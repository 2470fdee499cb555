/*
 * Fills a HeaderBlock from decoded headers and builds the request, response and trailer blocks to
 * send. On receipt, one HeaderCollector runs per decoding pass. Each field goes first through
 * account(), which counts its size and stops decoding past the abuse limit, and then through
 * may_keep(), which decides whether it is stored or dropped while decoding goes on.
 * content_length_of reads the assembled block afterwards. On sending, request_block and
 * response_block check their inputs and return a BuildResult that carries either a block or a
 * BuildError.
 */
#include "engine/http2/header_block.h"

#include "engine/http/chars.h"
#include "engine/http/date_clock.h"
#include "engine/http2/frame.h"
#include "engine/http/method.h"
#include "engine/http/uri.h"

namespace kestrun::http2 {

namespace {

// Relies on each PseudoHeader value being its slot in HeaderBlock::pseudo.
std::size_t index_of(PseudoHeader p) noexcept { return static_cast<std::size_t>(p); }

}  // namespace

bool HeaderBlock::end_stream() const { return (flags & flags::kEndStream) != 0; }

// Status is stored as a number rather than text, so its slot in `pseudo` is skipped and its value
// always counts as three octets, matching what pseudo() accounted.
std::uint64_t HeaderBlock::pseudo_size() const {
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < kPseudoCount; ++i) {
    if (i == index_of(PseudoHeader::Status)) {
      if (status) total += pseudo_header_name(static_cast<PseudoHeader>(i)).size() + 3 + kEntryOverhead;  // always three digits
    } else if (pseudo[i]) {
      total += pseudo_header_name(static_cast<PseudoHeader>(i)).size() + pseudo[i]->size() + kEntryOverhead;
    }
  }
  return total;
}

// --- receiving ------------------------------------------------------------------------------

std::uint64_t HeaderCollector::abuse_limit(std::uint32_t max_header_list_size) noexcept {
  // Widened to 64 bits before multiplying: 16384 gives 65536, while 2^31 would give 2^33 and is
  // clamped to 0xffffffff.
  const std::uint64_t limit = std::uint64_t{max_header_list_size} * 4;
  return limit > 0xffffffffu ? 0xffffffffu : limit;
}

// The running size starts from what earlier passes over the same block kept, so a block split over
// CONTINUATION fragments is limited as a whole.
HeaderCollector::HeaderCollector(HeaderBlock& block, std::uint32_t max_header_list_size, HeadLimits head) noexcept
    : block_(block),
      max_list_(max_header_list_size),
      head_(head),
      abuse_limit_(abuse_limit(max_header_list_size)),
      list_size_(block.pseudo_size() + block.field_size) {
  // Fields already stored count as regular fields seen, so a pseudo-header in a later fragment is
  // marked malformed.
  if (!block_.fields.empty()) block_.regular_seen = true;
}

bool HeaderCollector::account(std::uint64_t size) noexcept {
  list_size_ += size;  // sizes are below 2^33 each and passes end at the abuse limit: no overflow
  // Crossing the abuse limit makes regular() or pseudo() return false, and outcome() then reports
  // Abuse.
  if (list_size_ > abuse_limit_) [[unlikely]] {
    abuse_ = true;
    return false;
  }
  return true;
}

bool HeaderCollector::may_keep() noexcept {
  // Once a block is marked, nothing more is kept, even an entry small enough to fit.
  if (block_.too_large || block_.over_size) return false;
  // The head limits are checked first, so a block over both kinds of limit is marked too_large and
  // answered 431.
  if ((head_.max_list_size != 0 && list_size_ > head_.max_list_size) ||
      (head_.max_fields != 0 && block_.field_count > head_.max_fields)) [[unlikely]] {
    block_.too_large = true;
    return false;
  }
  // Uses >=, so an entry that brings the list exactly to max_list_ is dropped: with a limit of
  // 100, a list at 100 is over size.
  if (list_size_ >= max_list_) [[unlikely]] {
    block_.over_size = true;
    return false;
  }
  return true;
}

bool HeaderCollector::regular(std::string_view name, std::string_view value) {
  // te is allowed only with the value exactly "trailers"; any other value is malformed.
  if (is_connection_specific(name) || (name == "te" && value != "trailers")) [[unlikely]] {
    block_.malformed = true;  // dropped; decoding goes on so the HPACK table stays in step
    return true;
  }
  block_.regular_seen = true;
  const std::uint64_t size = name.size() + value.size() + kEntryOverhead;
  if (!account(size)) return false;
  // Counts dropped fields too, so the max_fields check in may_keep sees every field received.
  ++block_.field_count;  // each field adds 32 or more to a list the abuse limit ends: no overflow
  if (may_keep()) {
    if (block_.fields.add(name, value))
      block_.field_size += static_cast<std::uint32_t>(size);  // below max_list_, a 32-bit value
    else
      block_.over_size = true;  // the collection's own entry limit
  }
  return true;
}

bool HeaderCollector::pseudo(PseudoHeader which, std::string_view value) {
  // PseudoHeader-headers come before regular fields, each at most once (RFC 9113 section 8.3); an
  // empty :path is malformed for the http and https schemes (section 8.3.1), the only ones served.
  if (block_.regular_seen || block_.has(which) || (which == PseudoHeader::Path && value.empty())) [[unlikely]] {
    block_.malformed = true;
    return true;
  }
  // For :status, three octets are counted whatever text was given, as in pseudo_size().
  const std::uint64_t size =
      pseudo_header_name(which).size() + (which == PseudoHeader::Status ? 3 : value.size()) + kEntryOverhead;
  if (!account(size)) return false;
  if (may_keep()) {
    if (which == PseudoHeader::Status) {
      std::uint16_t code = 0;
      // The caller has checked for three digits: "404" builds 4, 40, 404.
      for (char c : value) code = static_cast<std::uint16_t>(code * 10 + (c - '0'));
      block_.status = code;
    } else {
      block_.pseudo[index_of(which)].emplace(value);
    }
  }
  return true;
}

ContentLength content_length_of(const HeaderBlock& block) {
  ContentLength out;
  const std::optional<std::string_view> text = block.fields.first("content-length");
  if (!text) return out;
  // Twenty digits could exceed 2^64 - 1; such a value is refused rather than wrapped.
  if (text->size() >= 20) {
    out.invalid = true;
    return out;
  }
  std::uint64_t value = 0;
  for (char c : *text) {
    if (c < '0' || c > '9') {
      out.invalid = true;
      return out;
    }
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
  }
  out.value = value;
  return out;
}

// --- sending --------------------------------------------------------------------------------

std::string BuildError::message() const {
  switch (kind) {
    case Kind::InvalidMethod: return "invalid method: invalid HTTP method";
    case Kind::InvalidUrl: return std::string("invalid url: ").append(url_reason);
    case Kind::BarePath:
      return "request target is a bare path but the connection has no authority; pass authority=... to "
             "H2Connection or use an absolute-URL target";
    case Kind::InvalidStatus: return "invalid status: invalid status code";
    case Kind::InvalidProtocol: return "invalid protocol: extended CONNECT needs the CONNECT method and a token";
  }
  return {};
}

namespace {

// `reason` is kept as a view, so it must be static text such as uri_error_reason gives.
BuildResult build_error(BuildError::Kind kind, std::string_view reason = {}) {
  BuildResult r;
  r.error = BuildError{kind, reason};
  return r;
}

// END_HEADERS is always set because a block is sent whole; with end_stream the result is 0x5.
std::uint8_t block_flags(bool end_stream) {
  return static_cast<std::uint8_t>(flags::kEndHeaders | (end_stream ? flags::kEndStream : 0));
}

}  // namespace

BuildResult request_block(std::uint32_t stream_id, std::string_view method, std::string_view target,
                          http::HeaderMap fields, bool end_stream, std::optional<std::string_view> scheme,
                          std::optional<std::string_view> authority, std::optional<std::string_view> protocol) {
  const std::optional<http::Method> m = http::Method::parse(method);
  // The method is checked as a token before the target; a bad protocol is rejected before any URI
  // parsing.
  if (!m) return build_error(BuildError::Kind::InvalidMethod);
  // RFC 8441 section 4: the value is an HTTP Upgrade token, on a CONNECT request.
  if (protocol && (!m->is(http::StandardMethod::kConnect) || !http::is_token(*protocol)))
    return build_error(BuildError::Kind::InvalidProtocol);

  http::Uri uri;
  if (const http::UriError e = http::Uri::parse(target, uri); e != http::UriError::kNone)
    return build_error(BuildError::Kind::InvalidUrl, http::uri_error_reason(e));

  BuildResult r;
  HeaderBlock& b = r.block;
  std::string_view path = uri.path_and_query();
  // Both scheme and authority must be present for the target to count as absolute; anything else
  // falls back to the caller's values.
  if (uri.has_scheme() && uri.has_authority()) {
    // Absolute form: the target names its own scheme and authority. The authority goes without
    // user information (RFC 9113 section 8.3.1).
    b.pseudo[index_of(PseudoHeader::Scheme)].emplace(uri.scheme());
    b.pseudo[index_of(PseudoHeader::Authority)].emplace(uri.host_port());
    if (path.empty()) path = "/";
  } else {
    // A missing scheme or authority is rejected before either value is validated.
    if (!scheme || !authority) return build_error(BuildError::Kind::BarePath);
    if (const http::UriError e = http::Uri::validate_scheme(*scheme); e != http::UriError::kNone)
      return build_error(BuildError::Kind::InvalidUrl, http::uri_error_reason(e));
    if (const http::UriError e = http::Uri::validate_authority(*authority); e != http::UriError::kNone)
      return build_error(BuildError::Kind::InvalidUrl, http::uri_error_reason(e));
    b.pseudo[index_of(PseudoHeader::Scheme)].emplace(*scheme);
    b.pseudo[index_of(PseudoHeader::Authority)].emplace(*authority);
    // An asterisk target becomes "*"; an empty path becomes "*" for OPTIONS and "/" for any other
    // method.
    if (uri.form() == http::UriForm::kAsterisk)
      path = "*";
    else if (path.empty())
      path = m->is(http::StandardMethod::kOptions) ? "*" : "/";
  }
  b.pseudo[index_of(PseudoHeader::Method)].emplace(method);
  // Extended CONNECT keeps :scheme and :path; plain CONNECT has its :scheme reset and never gets a
  // :path.
  if (protocol) {
    b.pseudo[index_of(PseudoHeader::Protocol)].emplace(*protocol);
    b.pseudo[index_of(PseudoHeader::Path)].emplace(path);
  } else if (m->is(http::StandardMethod::kConnect)) {
    // A CONNECT request carries only :method and :authority (RFC 9113 section 8.5).
    b.pseudo[index_of(PseudoHeader::Scheme)].reset();
  } else {
    b.pseudo[index_of(PseudoHeader::Path)].emplace(path);
  }
  b.fields = std::move(fields);
  b.stream_id = stream_id;
  b.flags = block_flags(end_stream);
  return r;
}

BuildResult response_block(std::uint32_t stream_id, std::uint32_t status, http::HeaderMap fields,
                           bool end_stream, bool auto_date) {
  // 101 Switching Protocols has no place in HTTP/2 (RFC 9113 section 8.6).
  if (status < 100 || status > 999 || status == 101) return build_error(BuildError::Kind::InvalidStatus);
  BuildResult r;
  HeaderBlock& b = r.block;
  b.status = static_cast<std::uint16_t>(status);
  b.fields = std::move(fields);
  // Date is required on final responses only (RFC 9110 section 6.6.1); interim heads stay small.
  if (auto_date && !b.is_informational() && !b.fields.contains("date"))
    (void)b.fields.add("date", http::current_http_date());
  b.stream_id = stream_id;
  b.flags = block_flags(end_stream);
  return r;
}

HeaderBlock trailers_block(std::uint32_t stream_id, http::HeaderMap fields) {
  HeaderBlock b;
  b.fields = std::move(fields);
  b.stream_id = stream_id;
  // Trailers always end the stream, so both END_STREAM and END_HEADERS are set.
  b.flags = block_flags(true);
  return b;
}

bool check_send_headers(const http::HeaderMap& fields) {
  bool ok = true;
  // Every name is visited even after a failure; only the flag records it.
  fields.for_each_name([&](std::string_view name, std::size_t) {
    if (is_connection_specific(name)) ok = false;
  });
  if (!ok) return false;
  // Only the first te value is checked; later te values are not examined.
  const std::optional<std::string_view> te = fields.first("te");
  return !te || *te == "trailers";
}

// Delegates to http::method_is_head.
bool method_is_head(std::string_view method) { return http::method_is_head(method); }

}  // namespace kestrun::http2
