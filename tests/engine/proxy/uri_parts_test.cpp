#include "engine/proxy/uri_parts.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace kestrun::proxy {
namespace {

using http::UriError;

TEST(UriParts, SplitsDestinations) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> scheme, host;
    std::optional<std::uint16_t> port;
    std::optional<std::string_view> authority;
  };
  const Case cases[] = {
      {"https://h/", "https", "h", 443, "h:443"},
      {"http://h", "http", "h", 80, "h:80"},
      {"wss://h/chat", "wss", "h", 443, "h:443"},
      {"ws://h", "ws", "h", 80, "h:80"},
      {"HTTP://Example.COM/", "http", "Example.COM", 80, "Example.COM:80"},
      {"HttpS://h", "https", "h", 443, "h:443"},
      {"WS://h", "WS", "h", std::nullopt, std::nullopt},  // defaults compare exactly, in lower case
      {"ftp://files.test/x", "ftp", "files.test", std::nullopt, std::nullopt},
      {"ftp://files.test:21/", "ftp", "files.test", 21, "files.test:21"},
      {"http://[::1]:8080/", "http", "::1", 8080, "[::1]:8080"},
      {"https://[2001:db8::1]", "https", "2001:db8::1", 443, "[2001:db8::1]:443"},
      {"http://user:pw@h:81/p?q#f", "http", "h", 81, "h:81"},
      {"http://h:/", "http", "h", 80, "h:80"},
      {"http://h:0", "http", "h", 0, "h:0"},
      {"http://h:0080", "http", "h", 80, "h:80"},
      {"http://h:65535", "http", "h", 65535, "h:65535"},
      {"h:8080", std::nullopt, "h", 8080, "h:8080"},
      {"h", std::nullopt, "h", std::nullopt, std::nullopt},
      {"/a/path?q", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"*", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = uri_parts(c.url);
    ASSERT_TRUE(r.ok()) << c.url << ": " << http::uri_error_reason(r.error);
    EXPECT_EQ(r.parts.scheme, c.scheme) << c.url;
    EXPECT_EQ(r.parts.host, c.host) << c.url;
    EXPECT_EQ(r.parts.port, c.port) << c.url;
    EXPECT_EQ(r.parts.authority(), c.authority) << c.url;
  }
}

TEST(UriParts, RefusesBadUrlsWithAQuotedMessage) {
  struct Case {
    std::string_view url;
    UriError error;
    std::string_view message;
  };
  const Case cases[] = {
      {"http://h h/", UriError::kInvalidUriChar, R"(invalid url "http://h h/": invalid uri character)"},
      {"", UriError::kEmpty, R"(invalid url "": empty string)"},
      // Out of range: refused, never replaced by the default port.
      {"http://h:65536/", UriError::kInvalidPort, R"(invalid url "http://h:65536/": invalid port)"},
      {"http://h:99999999999999999999/", UriError::kInvalidPort,
       R"(invalid url "http://h:99999999999999999999/": invalid port)"},
      {"http://h\"\n/", UriError::kInvalidUriChar, R"(invalid url "http://h\"\n/": invalid uri character)"},
  };
  for (const auto& c : cases) {
    auto r = uri_parts(c.url);
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_EQ(r.error, c.error) << c.url;
    EXPECT_EQ(invalid_url_message(c.url, r.error), c.message);
  }
}

TEST(UriParts, RedactsThePasswordOnly) {
  struct Case {
    std::string_view url;
    std::string_view shown;
  };
  const Case cases[] = {
      {"http://user:pw@example.org/a", "http://user:[secure]@example.org/a"},
      {"http://user@example.org/a", "http://user@example.org/a"},  // no password: nothing to hide
      {"http://user:@example.org/", "http://user:[secure]@example.org/"},
      {"http://a:b:c@example.org:81/", "http://a:[secure]@example.org:81/"},
      // The user information ends at the authority's last "@"; an "@" past the authority is data.
      {"http://a@b:c@bad host/?q=x@y", "http://a@b:[secure]@bad host/?q=x@y"},
      {"http://example.org/a?to=x:y@z", "http://example.org/a?to=x:y@z"},
      {"http://h#frag:x@y", "http://h#frag:x@y"},
      // Authority-form, network-path and origin-form references.
      {"user:pw@bad host", "user:[secure]@bad host"},
      {"user:pw@host/a://b", "user:[secure]@host/a://b"},
      {"//u:p@host/x", "//u:[secure]@host/x"},
      {"/bad path:x@y", "/bad path:x@y"},
      {"", ""},
      {"socks5://u:p@proxy:1080", "socks5://u:[secure]@proxy:1080"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_url(c.url), c.shown) << c.url;
}

}  // namespace
}  // namespace kestrun::proxy
