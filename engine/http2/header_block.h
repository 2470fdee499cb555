// HTTP/2 header blocks (RFC 9113 section 8): the record of one received or sent block, the
// collector that applies the field rules and size limits to decoded headers, and the builders of
// the request, response and trailer blocks we send.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/http/header_map.h"
#include "engine/http2/fields.h"

namespace kestrun::http2 {

struct HeaderBlock {
  // Text pseudo-headers (method, scheme, authority, path, protocol), indexed by PseudoHeader.
  std::array<std::optional<std::string>, kPseudoCount> pseudo;
  std::optional<std::uint16_t> status;
  http::HeaderMap fields;       // regular fields, in order
  std::uint32_t field_size = 0;  // sum of name + value + 32 over `fields`
  bool over_size = false;        // the list reached the header-list limit; later entries dropped
  // The block broke a request-head limit (HeadLimits); entries past it were dropped. Decoding
  // went on so that the HPACK table stays in step; the stream is answered 431.
  bool too_large = false;
  std::uint32_t field_count = 0;  // regular fields seen (kept or dropped for size)
  std::uint32_t stream_id = 0;
  std::uint8_t flags = 0;        // END_STREAM and END_HEADERS of the HEADERS frame

  // Marks kept while a received block is assembled over several fragments.
  bool malformed = false;
  bool regular_seen = false;

  const std::optional<std::string>& method() const { return pseudo[static_cast<std::size_t>(PseudoHeader::Method)]; }
  const std::optional<std::string>& scheme() const { return pseudo[static_cast<std::size_t>(PseudoHeader::Scheme)]; }
  const std::optional<std::string>& authority() const {
    return pseudo[static_cast<std::size_t>(PseudoHeader::Authority)];
  }
  const std::optional<std::string>& path() const { return pseudo[static_cast<std::size_t>(PseudoHeader::Path)]; }
  const std::optional<std::string>& protocol() const {
    return pseudo[static_cast<std::size_t>(PseudoHeader::Protocol)];
  }
  bool has(PseudoHeader p) const {
    return p == PseudoHeader::Status ? status.has_value() : pseudo[static_cast<std::size_t>(p)].has_value();
  }
  bool end_stream() const;
  // Header-list size of the stored pseudo-headers.
  std::uint64_t pseudo_size() const;
  // Informational (1xx) response head.
  bool is_informational() const { return status && *status >= 100 && *status <= 199; }
};

// --- receiving ------------------------------------------------------------------------------

// What a server accepts in a request head (RFC 9113 section 10.5.1): the header-list size it
// advertises and a count of regular fields. A block over either is still decoded in full (to
// keep the HPACK state in step) but keeps nothing past the limit. 0: no limit.
struct HeadLimits {
  std::uint32_t max_list_size = 0;
  std::uint32_t max_fields = 0;
};

// Applies the field rules to the headers of one decoding pass (one fragment) into a record.
// Size limits: fields beyond `max_header_list_size` (our SETTINGS_MAX_HEADER_LIST_SIZE) are dropped
// and the block is marked over size; a list beyond the abuse limit, four times that, stops decoding
// so that a peer cannot make us decode an unbounded list it knows we will drop.
class HeaderCollector {
 public:
  HeaderCollector(HeaderBlock& block, std::uint32_t max_header_list_size, HeadLimits head = {}) noexcept;

  // Each returns false when decoding must stop at once (the abuse limit).
  [[nodiscard]] bool regular(std::string_view name, std::string_view value);
  // `value` is the text of the field; for Status the caller has checked it is three digits.
  [[nodiscard]] bool pseudo(PseudoHeader which, std::string_view value);

  enum class Outcome : std::uint8_t { Ok, Malformed, Abuse };
  Outcome outcome() const noexcept {
    if (abuse_) return Outcome::Abuse;
    return block_.malformed ? Outcome::Malformed : Outcome::Ok;
  }

  static std::uint64_t abuse_limit(std::uint32_t max_header_list_size) noexcept;

 private:
  // Adds `size` to the running list size; false (and the abuse mark) above the abuse limit.
  bool account(std::uint64_t size) noexcept;
  // Whether an entry that brought the list to its current size may be kept; marks the block
  // over size or too large when not.
  bool may_keep() noexcept;

  HeaderBlock& block_;
  std::uint32_t max_list_;
  HeadLimits head_;
  std::uint64_t abuse_limit_;
  std::uint64_t list_size_;
  bool abuse_ = false;
};

// The first content-length of a received block (RFC 9110 section 8.6).
struct ContentLength {
  std::optional<std::uint64_t> value;
  bool invalid = false;
  friend bool operator==(const ContentLength&, const ContentLength&) = default;
};
ContentLength content_length_of(const HeaderBlock& block);

// --- sending --------------------------------------------------------------------------------

// Why a block could not be built; message() gives the full text.
struct BuildError {
  enum class Kind : std::uint8_t { InvalidMethod, InvalidUrl, BarePath, InvalidStatus, InvalidProtocol };
  Kind kind = Kind::InvalidMethod;
  std::string_view url_reason;  // static text, for InvalidUrl
  std::string message() const;
  friend bool operator==(const BuildError&, const BuildError&) = default;
};

struct [[nodiscard]] BuildResult {
  std::optional<BuildError> error;
  HeaderBlock block;  // meaningful when no error
  bool ok() const { return !error.has_value(); }
};

// Request block (RFC 9113 section 8.3.1). `fields` is the caller's copy of its header collection.
// An absolute-form target supplies scheme and authority itself; any other target needs both
// `scheme` and `authority`. With `protocol` the request is an extended CONNECT (RFC 8441 section
// 4): the method must be CONNECT, and the block keeps :scheme and :path beside :protocol.
BuildResult request_block(std::uint32_t stream_id, std::string_view method, std::string_view target,
                          http::HeaderMap fields, bool end_stream, std::optional<std::string_view> scheme,
                          std::optional<std::string_view> authority,
                          std::optional<std::string_view> protocol = std::nullopt);
// Response block (RFC 9113 section 8.3.2); with `auto_date` a missing date field is added to a
// final (non-1xx) head. 101 is refused as InvalidStatus (RFC 9113 section 8.6).
BuildResult response_block(std::uint32_t stream_id, std::uint32_t status, http::HeaderMap fields,
                           bool end_stream, bool auto_date);
// Trailer block: no pseudo-header, always ending the stream.
HeaderBlock trailers_block(std::uint32_t stream_id, http::HeaderMap fields);

// False when the fields hold a connection-specific field (RFC 9113 section 8.2.2): connection,
// transfer-encoding, upgrade, keep-alive, proxy-connection, or a te whose first value is not
// exactly "trailers".
bool check_send_headers(const http::HeaderMap& fields);

// True only for the method token exactly "HEAD" (methods are case-sensitive).
bool method_is_head(std::string_view method);

}  // namespace kestrun::http2
