#include "engine/proxy/uri_parts.h"

#include "engine/http/utf8.h"

namespace kestrun::proxy {

UriPartsResult uri_parts(std::string_view url) {
  UriPartsResult result;
  http::Uri uri;
  if (http::UriError e = http::Uri::parse(url, uri); e != http::UriError::kNone) {
    result.error = e;
    return result;
  }
  const std::optional<std::uint16_t> port = uri.port();
  if (!port && !uri.port_text().empty()) [[unlikely]] {
    result.error = http::UriError::kInvalidPort;
    return result;
  }
  UriParts& parts = result.parts;
  if (uri.has_scheme()) parts.scheme = uri.scheme();
  parts.port = port ? port : uri.port_or_default();
  if (uri.has_authority()) {
    parts.host = uri.host_unbracketed();
    if (parts.port) parts.authority_host = uri.host();
  }
  return result;
}

std::string redact_url(std::string_view url) {
  std::size_t start = 0;
  if (url.starts_with("//")) {
    start = 2;  // network-path reference: the authority follows
  } else if (url.starts_with('/')) {
    return std::string(url);  // origin-form: no authority
  } else if (std::size_t sep = url.find("://");
             sep != std::string_view::npos && url.substr(0, sep).find_first_of("/?#@") == std::string_view::npos) {
    // Whatever precedes "://" is taken for a scheme, even a malformed one, unless it holds a
    // character that ends an authority or user information ("user:pw@host/a://b" is authority-form).
    start = sep + 3;
  }
  std::size_t end = url.find_first_of("/?#", start);
  if (end == std::string_view::npos) end = url.size();
  // The user information ends at the authority's last "@"; the password begins after its first ":".
  const std::size_t at = url.substr(start, end - start).rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  const std::size_t colon = url.substr(start, at).find(':');
  if (colon == std::string_view::npos) return std::string(url);  // a user name only: nothing to hide
  constexpr std::string_view kHidden = ":[secure]";
  std::string out;
  out.reserve(start + colon + kHidden.size() + (url.size() - start - at));
  out.append(url.substr(0, start + colon));
  out.append(kHidden);
  out.append(url.substr(start + at));
  return out;
}

std::string invalid_url_message(std::string_view url, http::UriError error) {
  std::string message = "invalid url ";
  http::append_quoted(url, message);
  message += ": ";
  message += http::uri_error_reason(error);
  return message;
}

}  // namespace kestrun::proxy
