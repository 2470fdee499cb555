/*
 * Tests Uri::parse and the separate validators with tables of request targets. The helper parse
 * copies each text into a heap block of exactly its length and keeps that block in Parsed beside
 * the Uri, so the bytes the Uri was read from stay alive while its parts are checked. Accepted
 * targets are checked part by part, including the canonical form and whether it equals the input.
 * Refused ones are checked by the reason text uri_error_reason gives for the returned UriError.
 */
#include "engine/http/uri.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>

namespace kestrun::http {
namespace {

// Parses a copy placed in an exactly sized heap block, so any read past the end trips ASan.
struct Parsed {
  UriError error;
  Uri uri;
  std::unique_ptr<char[]> storage;
};
Parsed parse(const std::string& text) {
  Parsed p;
  // For the empty case this is a zero-length array and nothing is copied; no terminator is added,
  // so the parser sees exactly text.size() bytes.
  p.storage = std::make_unique<char[]>(text.size());
  std::copy(text.begin(), text.end(), p.storage.get());
  p.error = Uri::parse(std::string_view(p.storage.get(), text.size()), p.uri);
  return p;
}

// One expected parse, where an empty string stands for an absent part. has_query tells "/p?",
// which has an empty query, from a target without one, and it stays false for rows that leave it
// out.
struct Good {
  std::string text;
  UriForm form;
  std::string scheme, authority, host, port, path, query, canonical;
  bool has_query = false;
};

TEST(Uri, AcceptedFormsAndTheirParts) {
  const Good cases[] = {
      {"/", UriForm::kOrigin, "", "", "", "", "/", "", "/"},
      {"/a/b?x=1&y", UriForm::kOrigin, "", "", "", "", "/a/b", "x=1&y", "/a/b?x=1&y", true},
      {"//double", UriForm::kOrigin, "", "", "", "", "//double", "", "//double"},
      {"/p?", UriForm::kOrigin, "", "", "", "", "/p", "", "/p?", true},
      {"/q?a?b/c", UriForm::kOrigin, "", "", "", "", "/q", "a?b/c", "/q?a?b/c", true},
      // Fragments are accepted and never part of the target.
      {"/f#frag", UriForm::kOrigin, "", "", "", "", "/f", "", "/f"},
      // Bytes clients send unencoded in practice.
      {"/j?{\"a\":[1|2]}^`", UriForm::kOrigin, "", "", "", "", "/j", "{\"a\":[1|2]}^`", "/j?{\"a\":[1|2]}^`", true},
      {"/caf\xC3\xA9", UriForm::kOrigin, "", "", "", "", "/caf\xC3\xA9", "", "/caf\xC3\xA9"},
      {"*", UriForm::kAsterisk, "", "", "", "", "*", "", "*"},
      {"http://example.com/a?b", UriForm::kAbsolute, "http", "example.com", "example.com", "", "/a", "b",
       "http://example.com/a?b", true},
      // Standard schemes are written in lower case; an empty path becomes "/".
      {"HTTPS://Example.COM", UriForm::kAbsolute, "https", "Example.COM", "Example.COM", "", "", "",
       "https://Example.COM/"},
      {"http://h?q", UriForm::kAbsolute, "http", "h", "h", "", "", "q", "http://h/?q", true},
      {"Ws+x.y-z://h:1/", UriForm::kAbsolute, "Ws+x.y-z", "h:1", "h", "1", "/", "", "Ws+x.y-z://h:1/"},
      {"http://u:p%20w@h:8080/x", UriForm::kAbsolute, "http", "u:p%20w@h:8080", "h", "8080", "/x", "",
       "http://u:p%20w@h:8080/x"},
      {"http://[::1]:8080/", UriForm::kAbsolute, "http", "[::1]:8080", "[::1]", "8080", "/", "",
       "http://[::1]:8080/"},
      {"http://[fe80::1%25eth0]/", UriForm::kAbsolute, "http", "[fe80::1%25eth0]", "[fe80::1%25eth0]", "", "/", "",
       "http://[fe80::1%25eth0]/"},
      {"http://h:/", UriForm::kAbsolute, "http", "h:", "h", "", "/", "", "http://h:/"},
      {"example.com:443", UriForm::kAuthority, "", "example.com:443", "example.com", "443", "", "",
       "example.com:443"},
      {"localhost", UriForm::kAuthority, "", "localhost", "localhost", "", "", "", "localhost"},
      {"[::1]:443", UriForm::kAuthority, "", "[::1]:443", "[::1]", "443", "", "", "[::1]:443"},
      {"h", UriForm::kAuthority, "", "h", "h", "", "", "", "h"},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse(c.text);
    // On failure the reason text is printed, so the rule that refused the case shows.
    ASSERT_EQ(p.error, UriError::kNone) << uri_error_reason(p.error);
    const Uri& u = p.uri;
    EXPECT_EQ(u.form(), c.form);
    EXPECT_EQ(u.scheme(), c.scheme);
    EXPECT_EQ(u.authority(), c.authority);
    EXPECT_EQ(u.host(), c.host);
    EXPECT_EQ(u.port_text(), c.port);
    EXPECT_EQ(u.path(), c.path);
    EXPECT_EQ(u.has_query(), c.has_query);
    EXPECT_EQ(u.query(), c.query);
    EXPECT_EQ(u.canonical(), c.canonical);
    EXPECT_EQ(u.canonical_size(), c.canonical.size());
    EXPECT_EQ(u.canonical_is_text(), c.canonical == c.text);
  }
}

TEST(Uri, Faults) {
  // Each row pairs an input with its reason text. The 65535-byte target is one byte over the
  // longest one accepted, and the 65-byte scheme is one over the 64 accepted; both bounds are
  // checked after the loop.
  const std::pair<std::string, std::string_view> cases[] = {
      {"", "empty string"},
      {std::string(65535, 'a'), "uri too long"},
      {"/a b", "invalid uri character"},
      {"/a\x7f", "invalid uri character"},
      {std::string("/a\0", 3), "invalid uri character"},
      {"/\xC3", "invalid uri character"},          // truncated UTF-8
      {"/\xC0\xAF", "invalid uri character"},      // overlong
      {"/\xED\xA0\x80", "invalid uri character"},  // surrogate
      {"/\xF4\x90\x80\x80", "invalid uri character"},
      {"/a?b c", "invalid uri character"},
      {"http://h/a#b c", "invalid uri character"},
      {"http://h\"/", "invalid uri character"},
      {"http://h\xC3\xA9/", "invalid uri character"},
      {"1http://h/", "invalid scheme"},
      {"+a://h/", "invalid scheme"},
      {std::string(65, 'a') + "://h/", "scheme too long"},
      {"http:///p", "invalid format"},
      {"http://?q", "invalid format"},
      {"host/path", "invalid format"},
      {"http:/x", "invalid format"},
      {"http://a@b@c/", "invalid authority"},
      {"http://u@/", "invalid authority"},
      {"http://h:1:2/", "invalid authority"},
      {"http://[::1/", "invalid authority"},
      {"http://[]/", "invalid authority"},
      {"http://[::1]x/", "invalid authority"},
      {"http://h]/", "invalid authority"},
      {"http://[a[b]/", "invalid authority"},
      {"http://h%41/", "invalid authority"},
      {"http://:80/", "invalid authority"},
      {"http://h:8a/", "invalid port"},
      {"http://h:+80/", "invalid port"},
      {"h:-1", "invalid port"},
  };
  for (const auto& [text, reason] : cases) {
    // Only the first 80 bytes go into the trace, so the long rows keep short messages.
    SCOPED_TRACE(text.substr(0, 80));
    const Parsed p = parse(text);
    EXPECT_EQ(uri_error_reason(p.error), reason);
  }
  // Longest accepted.
  EXPECT_EQ(parse("/" + std::string(65533, 'a')).error, UriError::kNone);
  // A 64-byte scheme is the longest accepted, just as the 65534-byte target above is the longest
  // target.
  EXPECT_EQ(parse(std::string(64, 'a') + "://h/").error, UriError::kNone);
}

TEST(Uri, EmptyUserinfoIsLegal) {
  const Parsed p = parse("http://@h/");
  ASSERT_EQ(p.error, UriError::kNone);
  // An "@" with nothing before it still marks userinfo as present, with an empty value.
  EXPECT_TRUE(p.uri.has_userinfo());
  EXPECT_EQ(p.uri.userinfo(), "");
  EXPECT_EQ(p.uri.host(), "h");
}

TEST(Uri, PortsAndDefaults) {
  struct Case {
    std::string text;
    // port is the port written in the target; with_default falls back to the scheme's default when
    // no usable port is written.
    std::optional<std::uint16_t> port, with_default;
    std::string host_unbracketed;
  };
  // HTTP in capitals still gets 80, while WSS in capitals, like ftp, gets no default. Out-of-range
  // ports, 65536 and the long run of 9s, give no port but still the default. Leading zeros are
  // read by value, so the zero-padded 80 gives 80. A path-only target has no host.
  const Case cases[] = {
      {"http://h/", std::nullopt, 80, "h"},
      {"HTTP://h/", std::nullopt, 80, "h"},
      {"https://h/", std::nullopt, 443, "h"},
      {"ws://h/", std::nullopt, 80, "h"},
      {"wss://h/", std::nullopt, 443, "h"},
      {"WSS://h/", std::nullopt, std::nullopt, "h"},
      {"ftp://h/", std::nullopt, std::nullopt, "h"},
      {"http://h:0/", 0, 0, "h"},
      {"http://h:65535/", 65535, 65535, "h"},
      {"http://h:65536/", std::nullopt, 80, "h"},
      {"http://h:000000000000000000000080/", 80, 80, "h"},
      {"http://h:99999999999999999999999/", std::nullopt, 80, "h"},
      {"http://[::1]:8080/", 8080, 8080, "::1"},
      {"/path", std::nullopt, std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Parsed p = parse(c.text);
    ASSERT_EQ(p.error, UriError::kNone);
    EXPECT_EQ(p.uri.port(), c.port);
    EXPECT_EQ(p.uri.port_or_default(), c.with_default);
    // The brackets of an IP literal are dropped, so "[::1]" gives "::1".
    EXPECT_EQ(p.uri.host_unbracketed(), c.host_unbracketed);
  }
}

// An IP literal holds an IPv6 address (with an optional zone, RFC 6874) or an IPvFuture (RFC 3986
// section 3.2.2), nothing else; the same rule holds in URLs, authority-form targets and authorities
// checked alone (HTTP/2 :authority, proxy destinations).
TEST(Uri, IpLiteralsAreIpv6AddressesOrIpvFutures) {
  const char* const valid[] = {
      "[::1]", "[::]", "[2001:db8::1]", "[0:0:0:0:0:0:0:1]", "[::ffff:192.0.2.1]", "[FE80::ABCD]",
      "[fe80::1%25eth0]", "[fe80::1%eth0]", "[v1.x]", "[VF.a:b!$&'()*+,;=-._~]",
  };
  // Each valid literal must pass alone, with a port, and inside an absolute URL; "[fe80::1%eth0]"
  // shows that a zone after a bare "%" is also taken.
  for (const char* literal : valid) {
    SCOPED_TRACE(literal);
    EXPECT_EQ(Uri::validate_authority(literal), UriError::kNone);
    EXPECT_EQ(Uri::validate_authority(std::string(literal) + ":8080"), UriError::kNone);
    EXPECT_EQ(parse(std::string("http://") + literal + "/").error, UriError::kNone);
  }
  // Among these, "[::1%]" has an empty zone, "[12345::]" has a five-digit group, "[v1]" is a
  // version with no "." or text after it, and "[1:]" ends in a single colon.
  const char* const invalid[] = {
      "[xyz]", "[example.com]", "[192.0.2.1]", "[1]", "[::1::]", "[1:2:3:4:5:6:7:8:9]", "[12345::]",
      "[::1%]", "[::256.0.0.1]", "[::01.2.3.4]", "[v.x]", "[v1]", "[v1.]", "[vg.x]", "[v1.x@y]",
      "[v1.%41]", "[:1]", "[1:]",
  };
  // Each must give kInvalidAuthority in three settings: alone, in an absolute URL with a port and
  // a path, and as an authority-form target with port 443.
  for (const char* literal : invalid) {
    SCOPED_TRACE(literal);
    EXPECT_EQ(Uri::validate_authority(literal), UriError::kInvalidAuthority);
    EXPECT_EQ(parse(std::string("http://") + literal + ":80/x").error, UriError::kInvalidAuthority);
    EXPECT_EQ(parse(std::string(literal) + ":443").error, UriError::kInvalidAuthority);
  }
}

TEST(Uri, SeparatePartValidation) {
  EXPECT_EQ(Uri::validate_scheme("http"), UriError::kNone);
  EXPECT_EQ(Uri::validate_scheme("git+ssh"), UriError::kNone);
  // An empty scheme reports kEmpty, not kInvalidScheme, and the 64-byte bound is the same one
  // parse applies.
  EXPECT_EQ(Uri::validate_scheme(""), UriError::kEmpty);
  EXPECT_EQ(Uri::validate_scheme("1x"), UriError::kInvalidScheme);
  EXPECT_EQ(Uri::validate_scheme("ht tp"), UriError::kInvalidScheme);
  EXPECT_EQ(Uri::validate_scheme(std::string(65, 'a')), UriError::kSchemeTooLong);

  EXPECT_EQ(Uri::validate_authority("h:8080"), UriError::kNone);
  EXPECT_EQ(Uri::validate_authority("[::1]"), UriError::kNone);
  EXPECT_EQ(Uri::validate_authority(""), UriError::kEmpty);
  // A "/" is reported as a bad character, not as a bad authority.
  EXPECT_EQ(Uri::validate_authority("h/x"), UriError::kInvalidUriChar);
  EXPECT_EQ(Uri::validate_authority("a:b:c"), UriError::kInvalidAuthority);
  EXPECT_EQ(Uri::validate_authority("[::1"), UriError::kInvalidAuthority);
  // Delimiters count on their own side of the "@", and a bad byte anywhere outranks them.
  struct AuthorityCase {
    const char* text;
    UriError want;
  };
  // "u[@h" alone is kInvalidAuthority, but adding "^" makes it kInvalidUriChar. With two "@",
  // "a^@b@c" gives kInvalidUriChar while "a@b@c^" stays kInvalidAuthority.
  const AuthorityCase authorities[] = {
      {"u:p@h:80", UriError::kNone},         {"u%41@h", UriError::kNone},
      {"u@h:1:2", UriError::kInvalidAuthority}, {"u@h%41", UriError::kInvalidAuthority},
      {"u[@h", UriError::kInvalidAuthority},   {"u[@h^", UriError::kInvalidUriChar},
      {"a@b@c", UriError::kInvalidAuthority},  {"a@b@c^", UriError::kInvalidAuthority},
      {"a^@b@c", UriError::kInvalidUriChar},   {"u@", UriError::kInvalidAuthority},
      {"u@h:8x", UriError::kInvalidPort},      {"u@[::1]:8", UriError::kNone},
  };
  for (const AuthorityCase& c : authorities) EXPECT_EQ(Uri::validate_authority(c.text), c.want) << c.text;

  EXPECT_EQ(Uri::validate_path_and_query("/a?b"), UriError::kNone);
  EXPECT_EQ(Uri::validate_path_and_query("*"), UriError::kNone);
  // Only origin or asterisk form is taken. An empty input gives kPathMissing, a missing leading
  // slash gives kPathNotStartingWithSlash, and "#" counts as a bad character here, though parse
  // accepts and drops a fragment.
  EXPECT_EQ(Uri::validate_path_and_query(""), UriError::kPathMissing);
  EXPECT_EQ(Uri::validate_path_and_query("a"), UriError::kPathNotStartingWithSlash);
  EXPECT_EQ(Uri::validate_path_and_query("/a#b"), UriError::kInvalidUriChar);
}

}  // namespace
}  // namespace kestrun::http
