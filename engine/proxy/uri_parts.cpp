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

std::string invalid_url_message(std::string_view url, http::UriError error) {
  std::string message = "invalid url ";
  http::append_quoted(url, message);
  message += ": ";
  message += http::uri_error_reason(error);
  return message;
}

}  // namespace kestrun::proxy
