// Splitting a destination URL into what a connector needs, with the request-target parser
// (engine/http/uri.h) so destinations and request targets agree on what a URL is.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/http/uri.h"

namespace kestrun::proxy {

struct UriParts {
  // "http" / "https" in lower case whatever their case; any other scheme as written.
  std::optional<std::string_view> scheme;
  // The host without IPv6 brackets (the form to dial); none without an authority.
  std::optional<std::string_view> host;
  // The explicit port, else 80 for "http" and "ws", 443 for "https" and "wss".
  std::optional<std::uint16_t> port;
  // With a port: the host as written (brackets kept), the first part of the authority below.
  std::optional<std::string_view> authority_host;

  // authority_host + ":" + port: the HTTP/1 Host and HTTP/2 :authority form. Callers that build
  // their own string from the two parts skip this allocation.
  [[nodiscard]] std::optional<std::string> authority() const {
    if (!authority_host || !port) return std::nullopt;
    return std::string(*authority_host) + ':' + std::to_string(*port);
  }
};

struct UriPartsResult {
  http::UriError error = http::UriError::kNone;
  UriParts parts;  // views into the parsed text
  bool ok() const noexcept { return error == http::UriError::kNone; }
};

// A port outside 0..65535 is refused with kInvalidPort rather than replaced by the scheme's
// default, which would send the request somewhere the caller never named.
UriPartsResult uri_parts(std::string_view url);

// `url` as messages, reprs and logs may show it: the password of its user information (RFC 3986
// section 3.2.1) replaced by "[secure]", the user name kept ("http://user:[secure]@host/"). A URL
// can carry a password and error messages end up in logs. The authority is delimited the RFC 3986
// way without parsing the rest, so a URL that fails to parse is still cut where any parser would cut it.
std::string redact_url(std::string_view url);

// "invalid url " + `url` quoted + ": " + the parser's reason.
std::string invalid_url_message(std::string_view url, http::UriError error);

}  // namespace kestrun::proxy
