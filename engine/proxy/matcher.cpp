#include "engine/proxy/matcher.h"

#include <cstdlib>
#include <utility>

#include "engine/http/chars.h"
#include "engine/http/uri.h"
#include "engine/http/utf8.h"
#include "engine/proxy/base64.h"
#include "engine/proxy/percent.h"

namespace kestrun::proxy {
namespace {

constexpr bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::optional<ProxyKind> proxy_kind(const http::Uri& uri) {
  // http and https are case-insensitive like every scheme; the SOCKS names are matched exactly.
  switch (uri.scheme_kind()) {
    // A URL whose scheme kind is kNone is treated as an HTTP proxy.
    case http::SchemeKind::kNone:
    case http::SchemeKind::kHttp: return ProxyKind::Http;
    case http::SchemeKind::kHttps: return ProxyKind::Https;
    case http::SchemeKind::kOther: break;
  }
  std::string_view scheme = uri.scheme_as_written();
  if (scheme == "socks4") return ProxyKind::Socks4;
  if (scheme == "socks4a") return ProxyKind::Socks4a;
  if (scheme == "socks5") return ProxyKind::Socks5;
  if (scheme == "socks5h") return ProxyKind::Socks5h;
  return std::nullopt;
}

// Strips every leading "[" and trailing "]" so that bracketed IPv6 hosts reach the address parser.
// It does not check that the brackets pair up.
std::string_view unbracket(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

constexpr std::string_view kind_scheme(ProxyKind kind) {
  switch (kind) {
    case ProxyKind::Http: return "http";
    case ProxyKind::Https: return "https";
    case ProxyKind::Socks4: return "socks4";
    case ProxyKind::Socks4a: return "socks4a";
    case ProxyKind::Socks5: return "socks5";
    case ProxyKind::Socks5h: return "socks5h";
  }
  // Reached only for a value outside the enumerators; it keeps every path returning.
  return "http";
}

// Percent-decodes one userinfo part and keeps the bytes when they are valid UTF-8. Otherwise it
// returns the lossy form, with U+FFFD in place of the ill-formed parts.
std::string decode_userinfo_part(std::string_view part) {
  std::string bytes;
  percent_decode(part, bytes);
  if (http::is_valid_utf8(bytes)) return bytes;
  std::string text;
  append_utf8_lossy(bytes, text);
  return text;
}

// "name:port" or "[v6]:port" with a decimal port; fills host and port.
bool split_port(std::string_view piece, std::string_view& host, std::uint16_t& port) {
  std::size_t colon = piece.rfind(':');
  // rfind takes the last colon, so "[::1]:80" splits before "80". More than five digits is refused
  // before the loop, which caps the value at 99999, so it cannot overflow.
  if (colon == std::string_view::npos || colon + 1 == piece.size() || piece.size() - colon - 1 > 5) return false;
  unsigned value = 0;
  for (char c : piece.substr(colon + 1)) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value > http::kMaxPort) return false;
  host = piece.substr(0, colon);
  if (host.empty()) return false;
  if (host.front() == '[') {
    if (host.back() != ']') return false;
  } else if (host.find(':') != std::string_view::npos) {
    return false;  // an unbracketed IPv6 address, not host and port
  }
  port = static_cast<std::uint16_t>(value);
  return true;
}

bool port_matches(const std::optional<std::uint16_t>& wanted, std::uint16_t port) {
  return !wanted || *wanted == port;
}

bool domain_matches(std::string_view entry, std::string_view host) {
  if (http::iequals(entry, host)) return true;
  // A leading-dot entry also matches the bare domain, so ".example.com" covers "example.com".
  if (entry.front() == '.' && http::iequals(entry.substr(1), host)) return true;
  if (host.size() <= entry.size()) return false;
  std::size_t start = host.size() - entry.size();
  return http::iequals(host.substr(start), entry) && (entry.front() == '.' || host[start - 1] == '.');
}

}  // namespace

std::optional<ProxyIntercept> ProxyIntercept::parse(std::string_view text) {
  if (text.empty()) return std::nullopt;
  http::Uri url;
  if (http::Uri::parse(text, url) != http::UriError::kNone || !url.has_authority()) return std::nullopt;
  std::optional<ProxyKind> kind = proxy_kind(url);
  if (!kind) return std::nullopt;
  // The rebuilt URL needs a valid port: "host:" has none, "host:99999" is no URL.
  std::optional<std::uint16_t> port = url.port();
  if (!url.port_text().empty() && !port) return std::nullopt;

  ProxyIntercept proxy;
  proxy.kind_ = *kind;
  // The extra 10 covers "://", ":", up to five port digits and the closing "/".
  proxy.uri_.reserve(kind_scheme(*kind).size() + url.host().size() + 10);
  proxy.uri_.append(kind_scheme(*kind));
  proxy.uri_ += "://";
  proxy.uri_.append(url.host());
  if (port) {
    proxy.uri_ += ':';
    proxy.uri_ += std::to_string(*port);
  }
  proxy.uri_ += '/';

  if (url.has_userinfo()) {
    std::string_view userinfo = url.userinfo();
    // Only the first raw colon splits user from password, before any decoding. A "%3A" therefore
    // stays in the part it was written in, and the password may itself contain colons.
    std::size_t colon = userinfo.find(':');
    std::string user = decode_userinfo_part(userinfo.substr(0, colon));
    std::string password =
        colon == std::string_view::npos ? std::string() : decode_userinfo_part(userinfo.substr(colon + 1));
    // A SOCKS proxy keeps the decoded pair as it is. An HTTP or HTTPS proxy gets its header value
    // built once here: user "a" and password "b" become "a:b", then "Basic YTpi".
    if (proxy.is_socks()) {
      proxy.auth_ = Auth::Raw;
      proxy.user_ = std::move(user);
      proxy.password_ = std::move(password);
    } else {
      // RFC 7617 section 2: user-id ":" password, base64-encoded.
      std::string credentials;
      credentials.reserve(user.size() + 1 + password.size());
      credentials.append(user);
      credentials += ':';
      credentials.append(password);
      proxy.auth_ = Auth::Basic;
      proxy.basic_ = "Basic ";
      base64_encode(credentials, proxy.basic_);
    }
  }
  return proxy;
}

// The view points into basic_ and is valid only while this ProxyIntercept lives.
std::optional<std::string_view> ProxyIntercept::basic_auth() const noexcept {
  if (auth_ != Auth::Basic) return std::nullopt;
  return std::string_view(basic_);
}

// Both views point into user_ and password_ and share this object's lifetime.
std::optional<ProxyIntercept::RawAuth> ProxyIntercept::raw_auth() const noexcept {
  if (auth_ != Auth::Raw) return std::nullopt;
  return RawAuth{user_, password_};
}

// Only uri_ is shown, and it never holds user information, so credentials stay out of the text.
std::string ProxyIntercept::repr() const {
  std::string out = "ProxyIntercept(uri=";
  http::append_quoted(uri_, out);
  out += ')';
  return out;
}

// The order of the tests decides what a piece means. A slash makes it a network. Bracket-stripped
// text that parses is an address with any port. "*" matches every destination. "host:port" gives a
// port-limited address or domain, so "[::1]:8080" becomes ::1 on port 8080. Anything else is a
// domain for any port.
NoProxy NoProxy::parse(std::string_view list) {
  NoProxy no;
  while (true) {
    std::size_t comma = list.find(',');
    std::string_view piece = trim(list.substr(0, comma));
    if (!piece.empty()) {
      std::string_view host;
      std::uint16_t port = 0;
      if (std::optional<IpNetwork> network = parse_ip_network(piece)) {
        no.networks_.push_back(*network);
      } else if (std::optional<IpAddress> ip = parse_ip_address(unbracket(piece))) {
        no.addresses_.push_back({*ip, std::nullopt});
      } else if (piece == "*") {
        no.all_ = true;
      } else if (split_port(piece, host, port)) {
        if (std::optional<IpAddress> host_ip = parse_ip_address(unbracket(host)))
          no.addresses_.push_back({*host_ip, port});
        else
          no.domains_.push_back({std::string(host), port});
      } else {
        no.domains_.push_back({std::string(piece), std::nullopt});
      }
    }
    // The text after the last comma is the final piece, so a trailing comma only adds an empty
    // piece, which is dropped.
    if (comma == std::string_view::npos) break;
    list.remove_prefix(comma + 1);
  }
  return no;
}

bool NoProxy::excludes(std::string_view host, std::uint16_t port) const noexcept {
  // "*" means "never use a proxy", IP literals included.
  if (all_) return true;
  // Unbracketing lets "[::1]" in a URL match an entry written as "::1".
  host = unbracket(host);
  // An IP literal destination is checked only against address and network entries, never against
  // domain names.
  if (std::optional<IpAddress> ip = parse_ip_address(host)) {
    for (const Address& entry : addresses_)
      if (entry.ip == *ip && port_matches(entry.port, port)) return true;
    for (const IpNetwork& network : networks_)
      if (network.contains(*ip)) return true;
    return false;
  }
  for (const Domain& entry : domains_)
    if (port_matches(entry.port, port) && domain_matches(entry.name, host)) return true;
  return false;
}

EnvLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a null-terminated name, so the view is copied. The result is copied into a
    // std::string, which does not depend on getenv's buffer after return.
    std::string key(name);
    const char* value = std::getenv(key.c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

ProxyMatcher ProxyMatcher::from_parts(const Settings& settings) {
  ProxyMatcher matcher;
  std::shared_ptr<const ProxyIntercept> all;
  // The ALL_PROXY value is parsed once, and that one shared object backs both schemes. A specific
  // value that is empty or does not parse falls back to it.
  if (auto proxy = ProxyIntercept::parse(settings.all)) all = std::make_shared<const ProxyIntercept>(std::move(*proxy));
  if (auto proxy = ProxyIntercept::parse(settings.http))
    matcher.http_ = std::make_shared<const ProxyIntercept>(std::move(*proxy));
  else
    matcher.http_ = all;
  if (auto proxy = ProxyIntercept::parse(settings.https))
    matcher.https_ = std::make_shared<const ProxyIntercept>(std::move(*proxy));
  else
    matcher.https_ = all;
  matcher.no_ = NoProxy::parse(settings.no);
  return matcher;
}

ProxyMatcher ProxyMatcher::from_env(const EnvLookup& env) {
  // Any value, even an empty one, returns the default matcher with no proxies.
  if (env("REQUEST_METHOD")) return ProxyMatcher();
  // The uppercase variable wins when it is set, even to "", so a user can blank out a lowercase
  // value inherited from elsewhere. A value that is not UTF-8 counts as unset.
  auto read = [&](std::string_view upper, std::string_view lower) -> std::string {
    for (std::string_view name : {upper, lower}) {
      std::optional<std::string> value = env(name);
      if (value && http::is_valid_utf8(*value)) return std::move(*value);
    }
    return std::string();
  };
  std::string all = read("ALL_PROXY", "all_proxy");
  std::string http_value = read("HTTP_PROXY", "http_proxy");
  std::string https_value = read("HTTPS_PROXY", "https_proxy");
  std::string no = read("NO_PROXY", "no_proxy");
  // Settings only holds views of these local strings. from_parts keeps its own copies:
  // ProxyIntercept builds its strings, and NoProxy copies domain names into std::string.
  return from_parts({all, http_value, https_value, no});
}

std::shared_ptr<const ProxyIntercept> ProxyMatcher::intercept(std::string_view url) const noexcept {
  http::Uri uri;
  if (http::Uri::parse(url, uri) != http::UriError::kNone || !uri.has_authority()) return nullptr;
  // A pointer to the member avoids copying the shared_ptr until a proxy is actually returned.
  const std::shared_ptr<const ProxyIntercept>* proxy = nullptr;
  switch (uri.scheme_kind()) {
    case http::SchemeKind::kHttp: proxy = &http_; break;
    case http::SchemeKind::kHttps: proxy = &https_; break;
    case http::SchemeKind::kNone:
    case http::SchemeKind::kOther: return nullptr;
  }
  if (!*proxy) return nullptr;
  // A port outside 0..65535 makes the URL unusable; never fall back to the default port for it.
  if (!uri.port_text().empty() && !uri.port()) [[unlikely]] return nullptr;
  // The list is consulted only after a proxy exists for the scheme. The port passed is the
  // explicit or default port, or 0 when port_or_default gives none.
  if (no_.excludes(uri.host(), uri.port_or_default().value_or(0))) return nullptr;
  return *proxy;
}

}  // namespace kestrun::proxy
