#include "engine/proxy/matcher.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

namespace kestrun::proxy {
namespace {

constexpr std::string_view kProxy = "http://proxy.test:3128";

EnvLookup env_of(std::map<std::string, std::string, std::less<>> vars) {
  return [vars = std::move(vars)](std::string_view name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::optional<std::string> uri_for(const ProxyMatcher& m, std::string_view url) {
  auto p = m.intercept(url);
  if (!p) return std::nullopt;
  return p->uri();
}

struct NoProxyCase {
  std::string_view no;
  std::string_view url;
  bool excluded;
};

TEST(NoProxy, DecidesWhichDestinationsGoDirect) {
  const NoProxyCase cases[] = {
      // Domains: exact, any letter case, subdomains, not a mere common ending.
      {"example.com", "http://example.com/", true},
      {"example.com", "http://EXAMPLE.Com/x", true},
      {"EXAMPLE.com", "https://example.COM/", true},
      {"example.com", "http://www.example.com/", true},
      {"example.com", "http://a.b.example.com:8080/", true},
      {"example.com", "http://notexample.com/", false},
      {"example.com", "http://example.com.evil.test/", false},
      {"example.com", "http://example.org/", false},
      {"localhost", "http://localhost:3000/", true},
      {"127.0.0.1", "http://localhost/", false},
      // Leading dot: the bare domain and its subdomains.
      {".example.com", "http://example.com/", true},
      {".example.com", "http://www.Example.com/", true},
      {".example.com", "http://badexample.com/", false},
      // "*" turns the proxy off for everything, IP literals included.
      {"*", "http://anything.test/", true},
      {"*", "http://10.0.0.1/", true},
      {"*", "http://[::1]:8080/", true},
      {"*", "https://[2001:db8::1]/", true},
      {"a.test, *", "http://b.test/", true},
      // IPv4 addresses and networks.
      {"192.168.1.1", "http://192.168.1.1:8080/", true},
      {"192.168.1.1", "http://192.168.1.10/", false},
      {"1.2.3.4", "http://1.2.3.4.nip.test/", false},
      {"10.0.0.0/8", "http://10.1.2.3/", true},
      {"10.0.0.0/8", "http://11.0.0.1/", false},
      {"10.1.2.3/8", "http://10.200.0.1/", true},
      {"192.168.0.0/31", "http://192.168.0.1/", true},
      {"192.168.0.0/31", "http://192.168.0.2/", false},
      {"0.0.0.0/0", "http://203.0.113.9/", true},
      {"0.0.0.0/0", "http://[::1]/", false},
      // IPv6 addresses and networks, destinations in brackets.
      {"::1", "http://[::1]/", true},
      {"::1", "http://[0:0:0:0:0:0:0:1]:81/", true},
      {"::1", "http://[::2]/", false},
      {"[::1]", "http://[::1]/", true},
      {"fd00::/8", "http://[fd12:3456::1]/", true},
      {"fd00::/8", "http://[fe80::1]/", false},
      {"2001:db8::/32", "https://[2001:db8:ffff::1]/", true},
      {"10.0.0.1", "http://[::ffff:10.0.0.1]/", false},
      // Ports: a destination port does not matter to a bare entry; an entry with a port matches
      // only that port, the scheme's default included.
      {"example.com:8080", "http://example.com:8080/", true},
      {"example.com:8080", "http://example.com/", false},
      {"example.com:443", "https://example.com/", true},
      {".example.com:80", "http://www.example.com/", true},
      {"10.0.0.1:80", "http://10.0.0.1/", true},
      {"10.0.0.1:80", "http://10.0.0.1:81/", false},
      {"[::1]:8080", "http://[::1]:8080/", true},
      {"[::1]:8080", "http://[::1]/", false},
      // Empty and white-space pieces are dropped; pieces are trimmed.
      {"", "http://example.com/", false},
      {" , ,,\t", "http://example.com/", false},
      {" example.com , ,\t.test.org ", "http://foo.test.org/", true},
      {" example.com , ,\t.test.org ", "http://example.com/", true},
      {"a.test,,b.test", "http://b.test/", true},
  };
  for (const auto& c : cases) {
    auto m = ProxyMatcher::from_parts({.all = kProxy, .no = c.no});
    EXPECT_EQ(m.intercept(c.url) == nullptr, c.excluded) << "no=\"" << c.no << "\" url=" << c.url;
  }
}

TEST(ProxyMatcher, PicksTheProxyByDestinationScheme) {
  auto all = ProxyMatcher::from_parts({.all = "http://all:1"});
  EXPECT_EQ(uri_for(all, "http://h/"), "http://all:1/");
  EXPECT_EQ(uri_for(all, "https://h/"), "http://all:1/");
  EXPECT_EQ(uri_for(all, "HTTPS://h/"), "http://all:1/");

  auto http_only = ProxyMatcher::from_parts({.http = "http://h1:1"});
  EXPECT_EQ(uri_for(http_only, "http://h/"), "http://h1:1/");
  EXPECT_EQ(uri_for(http_only, "https://h/"), std::nullopt);

  auto both = ProxyMatcher::from_parts({.all = "http://all:1", .https = "http://s:2"});
  EXPECT_EQ(uri_for(both, "http://h/"), "http://all:1/");
  EXPECT_EQ(uri_for(both, "https://h/"), "http://s:2/");

  // An unusable specific proxy falls back to the all proxy.
  auto fallback = ProxyMatcher::from_parts({.all = "http://all:1", .http = "ftp://x"});
  EXPECT_EQ(uri_for(fallback, "http://h/"), "http://all:1/");

  EXPECT_EQ(uri_for(ProxyMatcher::from_parts({}), "http://h/"), std::nullopt);
}

TEST(ProxyMatcher, UnusableDestinationsGetNoProxy) {
  auto m = ProxyMatcher::from_parts({.all = kProxy});
  for (std::string_view url : {"", "not a url", "http://", "http://h h/", "/just/a/path", "*", "h:80",
                               "ftp://h/", "ws://h/", "socks5://h/", "http://[::1/", "http://h:99999/",
                               "http://\xff/"})
    EXPECT_EQ(m.intercept(url), nullptr) << url;
}

TEST(ProxyMatcher, EnvironmentPrecedence) {
  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> vars;
    std::string_view url;
    std::optional<std::string> proxy;
  };
  const std::string bad_utf8 = "http://\xff\xfe:1";
  const Case cases[] = {
      {"lowercase alone", {{"http_proxy", "http://low:1"}}, "http://h/", "http://low:1/"},
      {"uppercase wins", {{"HTTP_PROXY", "http://up:1"}, {"http_proxy", "http://low:1"}}, "http://h/",
       "http://up:1/"},
      {"uppercase set but empty wins", {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}}, "http://h/",
       std::nullopt},
      {"empty uppercase leaves the all proxy",
       {{"HTTP_PROXY", ""}, {"http_proxy", "http://low:1"}, {"all_proxy", "http://all:1"}}, "http://h/",
       "http://all:1/"},
      {"uppercase not UTF-8 counts as unset", {{"HTTPS_PROXY", bad_utf8}, {"https_proxy", "http://low:2"}},
       "https://h/", "http://low:2/"},
      {"ALL_PROXY for both", {{"ALL_PROXY", "socks5://s:1080"}}, "https://h/", "socks5://s:1080/"},
      {"https variable for https", {{"HTTPS_PROXY", "http://s:1"}, {"HTTP_PROXY", "http://p:1"}}, "https://h/",
       "http://s:1/"},
      {"NO_PROXY applies", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", "h"}}, "http://h/", std::nullopt},
      {"empty NO_PROXY beats no_proxy", {{"HTTP_PROXY", "http://p:1"}, {"NO_PROXY", ""}, {"no_proxy", "h"}},
       "http://h/", "http://p:1/"},
      {"no_proxy alone", {{"HTTP_PROXY", "http://p:1"}, {"no_proxy", "h"}}, "http://h/", std::nullopt},
      // A CGI script: any client can set HTTP_PROXY through a "Proxy:" request header.
      {"REQUEST_METHOD set", {{"REQUEST_METHOD", "GET"}, {"HTTP_PROXY", "http://p:1"}}, "http://h/", std::nullopt},
      {"REQUEST_METHOD empty",
       {{"REQUEST_METHOD", ""}, {"ALL_PROXY", "http://p:1"}, {"HTTPS_PROXY", "http://p:2"}}, "https://h/",
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto m = ProxyMatcher::from_env(env_of(c.vars));
    EXPECT_EQ(uri_for(m, c.url), c.proxy) << c.what;
  }
}

TEST(ProxyMatcher, CgiGuardLeavesNothingBehind) {
  auto m = ProxyMatcher::from_env(env_of({{"REQUEST_METHOD", "POST"}, {"ALL_PROXY", "http://p:1"}, {"NO_PROXY", "x"}}));
  EXPECT_EQ(m.http(), nullptr);
  EXPECT_EQ(m.https(), nullptr);
  EXPECT_TRUE(m.no_proxy().empty());
}

struct ProxyUrlCase {
  std::string_view text;
  std::optional<std::string_view> uri;  // none: not a usable proxy
  std::optional<std::string_view> basic = std::nullopt;
  std::optional<std::pair<std::string_view, std::string_view>> raw = std::nullopt;
};

TEST(ProxyIntercept, ParsesProxyUrls) {
  using P = std::pair<std::string_view, std::string_view>;
  const ProxyUrlCase cases[] = {
      {"proxy.local:3128", "http://proxy.local:3128/"},
      {"proxy.local", "http://proxy.local/"},
      {"http://proxy.local", "http://proxy.local/"},
      {"HTTP://Proxy.Local:8080/path?q", "http://Proxy.Local:8080/"},
      {"https://p:443", "https://p:443/"},
      {"http://p:03128", "http://p:3128/"},
      {"http://p:", "http://p/"},
      {"http://[::1]:3128", "http://[::1]:3128/"},
      {"socks4://p:1080", "socks4://p:1080/"},
      {"socks4a://p:1080", "socks4a://p:1080/"},
      {"socks5://p:1080", "socks5://p:1080/"},
      {"socks5h://p", "socks5h://p/"},
      // Refused.
      {"", std::nullopt},
      {"SOCKS5://p:1080", std::nullopt},
      {"ftp://p", std::nullopt},
      {"http://", std::nullopt},
      {"/path", std::nullopt},
      {"not a proxy", std::nullopt},
      {"http://p:99999", std::nullopt},
      {"p:3128/", std::nullopt},
      {"http://a@b@p", std::nullopt},
      // Credentials: percent-decoded, then base64 for HTTP-like proxies, raw for SOCKS.
      {"http://user:pa%20ss@p:8080", "http://p:8080/", "Basic dXNlcjpwYSBzcw=="},
      {"http://user@p", "http://p/", "Basic dXNlcjo="},
      {"http://user:@p", "http://p/", "Basic dXNlcjo="},
      {"http://:pw@p", "http://p/", "Basic OnB3"},
      {"https://%75ser:p%zz@p", "https://p/", "Basic dXNlcjpwJXp6"},
      {"http://u:%ff@p", "http://p/", "Basic dTrvv70="},  // invalid UTF-8 becomes U+FFFD
      {"user:pa%20ss@p:1", "http://p:1/", "Basic dXNlcjpwYSBzcw=="},
      {"socks5://alice@p:1080", "socks5://p:1080/", std::nullopt, P{"alice", ""}},
      {"socks5h://a%40b:c%3Ad@p", "socks5h://p/", std::nullopt, P{"a@b", "c:d"}},
      {"socks4://u:p%C3%A9@p", "socks4://p/", std::nullopt, P{"u", "p\xC3\xA9"}},
  };
  for (const auto& c : cases) {
    auto p = ProxyIntercept::parse(c.text);
    ASSERT_EQ(p.has_value(), c.uri.has_value()) << c.text;
    if (!p) continue;
    EXPECT_EQ(p->uri(), *c.uri) << c.text;
    EXPECT_EQ(p->basic_auth(), c.basic) << c.text;
    auto raw = p->raw_auth();
    ASSERT_EQ(raw.has_value(), c.raw.has_value()) << c.text;
    if (raw) {
      EXPECT_EQ(raw->user, c.raw->first) << c.text;
      EXPECT_EQ(raw->password, c.raw->second) << c.text;
    }
  }
}

TEST(ProxyIntercept, ReprNeverShowsCredentials) {
  for (std::string_view text : {"http://sekrit:hunter2@p.test:8080", "socks5://sekrit:hunter2@p.test:8080"}) {
    auto p = ProxyIntercept::parse(text);
    ASSERT_TRUE(p);
    std::string repr = p->repr();
    EXPECT_EQ(repr.find("sekrit"), std::string::npos) << repr;
    EXPECT_EQ(repr.find("hunter2"), std::string::npos) << repr;
    EXPECT_EQ(p->uri().find("sekrit"), std::string::npos);
  }
  EXPECT_EQ(ProxyIntercept::parse("http://u:p@p.test:8080")->repr(), R"(ProxyIntercept(uri="http://p.test:8080/"))");
}

TEST(ProxyMatcher, InterceptSharesTheMatchersProxy) {
  auto m = ProxyMatcher::from_parts({.all = "http://u:p@all:1"});
  auto a = m.intercept("http://x/");
  auto b = m.intercept("https://y/");
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a.get(), b.get());
  EXPECT_EQ(a->basic_auth(), "Basic dTpw");
}

}  // namespace
}  // namespace kestrun::proxy
