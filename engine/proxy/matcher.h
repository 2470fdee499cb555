// Choosing the proxy for a destination from the conventional proxy variables (ALL_PROXY,
// HTTP_PROXY, HTTPS_PROXY, NO_PROXY and their lowercase twins) or from explicit settings.
// A matcher is immutable once built: intercept() is const, lock-free and does not allocate.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/proxy/ip.h"

namespace kestrun::proxy {

enum class ProxyKind : std::uint8_t { Http, Https, Socks4, Socks4a, Socks5, Socks5h };

// One selected proxy: its URL without user information, and its credentials. The credentials are
// secrets: no text form of this type shows them.
class ProxyIntercept {
 public:
  enum class Auth : std::uint8_t { None, Basic, Raw };

  // Parses one proxy URL. Empty text, a URL that does not parse, a missing authority or a scheme
  // other than http, https, socks4, socks4a, socks5 and socks5h give none.
  static std::optional<ProxyIntercept> parse(std::string_view text);

  ProxyKind kind() const noexcept { return kind_; }
  bool is_socks() const noexcept { return kind_ >= ProxyKind::Socks4; }
  // "scheme://host[:port]/".
  const std::string& uri() const noexcept { return uri_; }
  Auth auth() const noexcept { return auth_; }
  // "Basic " + base64(user ":" password) for an HTTP or HTTPS proxy with user information.
  std::optional<std::string_view> basic_auth() const noexcept;
  struct RawAuth {
    std::string_view user;
    std::string_view password;  // "" when the URL gave none
  };
  // (user, password) for a SOCKS proxy with user information.
  std::optional<RawAuth> raw_auth() const noexcept;
  // ProxyIntercept(uri="...").
  std::string repr() const;

 private:
  ProxyIntercept() = default;

  ProxyKind kind_ = ProxyKind::Http;
  Auth auth_ = Auth::None;
  std::string uri_;
  std::string basic_;     // Auth::Basic
  std::string user_;      // Auth::Raw
  std::string password_;  // Auth::Raw
};

// The NO_PROXY list: destinations reached directly.
class NoProxy {
 public:
  NoProxy() = default;
  // Comma-separated pieces, each trimmed of white space; empty pieces are dropped. A piece is an IP
  // network ("10.0.0.0/8", "fd00::/8"), else an IP address (IPv6 with or without brackets), else a
  // domain: "example.com" (that host and its subdomains), ".example.com" (the same), or "*" (every
  // destination). An address or domain may carry ":port" (IPv6 in brackets), limiting it to that port.
  static NoProxy parse(std::string_view list);

  // `host` as it appears in the URL (IPv6 brackets allowed); `port` is the destination port,
  // explicit or the scheme's default.
  bool excludes(std::string_view host, std::uint16_t port) const noexcept;
  bool empty() const noexcept { return !all_ && addresses_.empty() && networks_.empty() && domains_.empty(); }

 private:
  struct Address {
    IpAddress ip;
    std::optional<std::uint16_t> port;  // none: any port
  };
  struct Domain {
    std::string name;                   // as written; compared case-insensitively
    std::optional<std::uint16_t> port;  // none: any port
  };
  bool all_ = false;  // "*"
  std::vector<Address> addresses_;
  std::vector<IpNetwork> networks_;
  std::vector<Domain> domains_;
};

// Reads one environment variable: its raw bytes, or none when it is not set.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

// std::getenv behind EnvLookup.
EnvLookup process_environment();

class ProxyMatcher {
 public:
  // Settings as text; the empty string means unset. `all` backs both `http` and `https`.
  struct Settings {
    std::string_view all = {};
    std::string_view http = {};
    std::string_view https = {};
    std::string_view no = {};
  };

  ProxyMatcher() = default;  // no proxies
  static ProxyMatcher from_parts(const Settings& settings);
  // With REQUEST_METHOD set (a CGI script, where a client controls HTTP_PROXY through a request
  // header, CVE-2016-5385), no proxy at all. Otherwise each setting comes from the uppercase
  // variable when it is set (even empty) and valid UTF-8, else from the lowercase one.
  static ProxyMatcher from_env(const EnvLookup& env);

  // The proxy for an "http" or "https" destination URL, or null: excluded by the NO_PROXY list,
  // another scheme, no host, or a URL that does not parse. The pointer is shared with the matcher.
  std::shared_ptr<const ProxyIntercept> intercept(std::string_view url) const noexcept;

  const std::shared_ptr<const ProxyIntercept>& http() const noexcept { return http_; }
  const std::shared_ptr<const ProxyIntercept>& https() const noexcept { return https_; }
  const NoProxy& no_proxy() const noexcept { return no_; }

 private:
  std::shared_ptr<const ProxyIntercept> http_;
  std::shared_ptr<const ProxyIntercept> https_;
  NoProxy no_;
};

}  // namespace kestrun::proxy
