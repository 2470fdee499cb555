// The HTTP request-target / URL type (RFC 9112 section 3.2, RFC 3986): one parse, then views.
//
// A Uri holds views into the text it was parsed from and copies nothing; the caller keeps that text
// alive. It serves HTTP/1 request-targets, HTTP/1 and HTTP/2 request building (:scheme, :authority,
// :path), URL splitting and proxy selection, so all of them agree on what a URL is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kestrun::http {

enum class UriError : std::uint8_t {
  kNone,
  kInvalidUriChar,
  kInvalidScheme,
  kInvalidAuthority,
  kInvalidPort,
  kInvalidFormat,
  kSchemeMissing,
  kAuthorityMissing,
  kPathMissing,
  kPathNotStartingWithSlash,
  kTooLong,
  kEmpty,
  kSchemeTooLong,
};

// The fault description ("invalid uri character", ..., "scheme too long"); empty for kNone.
[[nodiscard]] std::string_view uri_error_reason(UriError error) noexcept;

// Longest accepted URI text. Bounds what one target may cost to parse, copy and log; the HTTP/1
// parser answers longer request-targets with 414 (RFC 9112 section 3).
inline constexpr std::size_t kMaxUriLength = 65534;
// The largest port: a TCP port number is 16 bits.
inline constexpr std::uint32_t kMaxPort = 65535;
// Longest accepted scheme name: real schemes are a few letters; this keeps a long "xxx://" garbage
// prefix from being taken for one.
inline constexpr std::size_t kMaxSchemeLength = 64;

// RFC 9112 section 3.2.
enum class UriForm : std::uint8_t {
  kOrigin,     // "/path?query"
  kAbsolute,   // "scheme://authority/path?query"
  kAuthority,  // "host:port"
  kAsterisk,   // "*"
};

enum class SchemeKind : std::uint8_t { kNone, kHttp, kHttps, kOther };

class Uri {
 public:
  // Parses `text`. Forms, tried in this order: "*"; a text starting with "/" (origin-form); a scheme
  // followed by "://" (absolute-form, authority required); otherwise the whole text is an authority
  // (authority-form). A fragment ("#...") is accepted and kept apart: it is never part of
  // path_and_query() or of the canonical text (RFC 9110 section 4.2.5: fragments are not sent).
  [[nodiscard]] static UriError parse(std::string_view text, Uri& out) noexcept;
  [[nodiscard]] static std::optional<Uri> parse(std::string_view text) noexcept {
    Uri uri;
    if (parse(text, uri) != UriError::kNone) return std::nullopt;
    return uri;
  }

  // Stand-alone checks for parts given separately (HTTP/2 :scheme and :authority arguments).
  // scheme: RFC 3986 section 3.1 grammar, at most kMaxSchemeLength bytes; "" gives kEmpty.
  [[nodiscard]] static UriError validate_scheme(std::string_view scheme) noexcept;
  // authority: RFC 3986 section 3.2 (userinfo, host or IP-literal, port); "" gives kEmpty.
  [[nodiscard]] static UriError validate_authority(std::string_view authority) noexcept;
  // path-and-query: must start with "/" (or be "*"); "" gives kPathMissing.
  [[nodiscard]] static UriError validate_path_and_query(std::string_view path_and_query) noexcept;
  [[nodiscard]] static SchemeKind classify_scheme(std::string_view scheme) noexcept;

  Uri() noexcept = default;

  [[nodiscard]] std::string_view text() const noexcept { return text_; }
  [[nodiscard]] UriForm form() const noexcept { return form_; }
  [[nodiscard]] SchemeKind scheme_kind() const noexcept { return scheme_kind_; }
  [[nodiscard]] bool has_scheme() const noexcept { return scheme_kind_ != SchemeKind::kNone; }
  [[nodiscard]] bool has_authority() const noexcept { return !authority_.empty(); }

  // "http" / "https" in lower case for those two schemes, whatever case was received; any other
  // scheme as written; "" when there is none.
  [[nodiscard]] std::string_view scheme() const noexcept;
  [[nodiscard]] std::string_view scheme_as_written() const noexcept { return scheme_; }
  // The whole authority as written, user information included; "" when there is none.
  [[nodiscard]] std::string_view authority() const noexcept { return authority_; }
  // Text before the "@" of the authority; has_userinfo() tells an empty one from none.
  [[nodiscard]] bool has_userinfo() const noexcept { return has_userinfo_; }
  [[nodiscard]] std::string_view userinfo() const noexcept { return userinfo_; }
  // The host as written (IPv6 literals keep their brackets).
  [[nodiscard]] std::string_view host() const noexcept { return host_; }
  // The host with all leading "[" and trailing "]" removed: the form to resolve or dial.
  [[nodiscard]] std::string_view host_unbracketed() const noexcept;
  // host:port exactly as written after the user information.
  [[nodiscard]] std::string_view host_port() const noexcept { return host_port_; }
  // The digits after the port colon; has_port() tells "host:" from "host".
  [[nodiscard]] bool has_port() const noexcept { return has_port_; }
  [[nodiscard]] std::string_view port_text() const noexcept { return port_; }
  // The explicit port when it is a decimal number 0 to 65535.
  [[nodiscard]] std::optional<std::uint16_t> port() const noexcept;
  // The explicit port, else the default of the scheme: 80 for "http" and "ws", 443 for "https" and
  // "wss" (exact lower-case match), else nullopt.
  [[nodiscard]] std::optional<std::uint16_t> port_or_default() const noexcept;

  // The path as received: "" when absent (authority-form, or absolute-form without a path), "*" for
  // the asterisk form.
  [[nodiscard]] std::string_view path() const noexcept { return path_; }
  [[nodiscard]] bool has_query() const noexcept { return has_query_; }
  [[nodiscard]] std::string_view query() const noexcept { return query_; }
  // Path, "?" and query as one view of the received text (no fragment); "" when there is no path
  // and no query.
  [[nodiscard]] std::string_view path_and_query() const noexcept { return path_and_query_; }
  [[nodiscard]] bool has_fragment() const noexcept { return has_fragment_; }
  [[nodiscard]] std::string_view fragment() const noexcept { return fragment_; }

  // Canonical text: origin-form: the path and query as received; asterisk: "*"; authority-form: the
  // authority as received; absolute-form: scheme(), "://", the authority, the path ("/" when empty)
  // and, when present, "?" and the query.
  [[nodiscard]] std::size_t canonical_size() const noexcept;
  // True when the canonical text equals text(): callers can then hand out the input unchanged.
  [[nodiscard]] bool canonical_is_text() const noexcept;
  // Writes canonical_size() bytes at `out` and returns the end.
  char* write_canonical(char* out) const noexcept;
  void append_canonical(std::string& out) const;
  [[nodiscard]] std::string canonical() const;

 private:
  std::string_view text_;
  std::string_view scheme_;
  std::string_view authority_;
  std::string_view userinfo_;
  std::string_view host_port_;
  std::string_view host_;
  std::string_view port_;
  std::string_view path_;
  std::string_view query_;
  std::string_view path_and_query_;
  std::string_view fragment_;
  UriForm form_ = UriForm::kOrigin;
  SchemeKind scheme_kind_ = SchemeKind::kNone;
  bool has_userinfo_ = false;
  bool has_port_ = false;
  bool has_query_ = false;
  bool has_fragment_ = false;

  friend struct UriParser;
};

}  // namespace kestrun::http
