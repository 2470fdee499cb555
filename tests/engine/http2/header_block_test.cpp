// Header-block rules (RFC 9113 section 8): collecting received headers, content length, and the
// request, response and trailer blocks we build.
#include "engine/http2/header_block.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "engine/http2/frame.h"

namespace kestrun::http2 {
namespace {

using Items = std::vector<std::pair<std::string, std::string>>;

// Flattens a HeaderMap into name/value pairs in the order for_each visits them, dropping the third
// (bool) argument, so stored fields can be compared with a plain vector.
Items items_of(const http::HeaderMap& m) {
  Items out;
  m.for_each([&](std::string_view n, std::string_view v, bool) { out.emplace_back(n, v); });
  return out;
}

// Each add is wrapped in EXPECT_TRUE, so a field the map refuses fails the calling test instead of
// quietly disappearing from its input.
http::HeaderMap map_of(const Items& items) {
  http::HeaderMap m;
  for (const auto& [n, v] : items) EXPECT_TRUE(m.add(n, v));
  return m;
}

// One received header: a pseudo-header when the name starts with ':'.
struct In {
  std::string name;
  std::string value;
};

// Only these six names are treated as pseudo-headers; any other name, including an unknown one
// starting with ':', returns nullopt and is fed through regular().
std::optional<PseudoHeader> pseudo_of(std::string_view name) {
  for (PseudoHeader p : {PseudoHeader::Method, PseudoHeader::Scheme, PseudoHeader::Authority, PseudoHeader::Path, PseudoHeader::Status, PseudoHeader::Protocol})
    if (pseudo_header_name(p) == name) return p;
  return std::nullopt;
}

// Feeds headers as the HPACK decoder would; returns how many were accepted before a stop.
std::size_t collect(HeaderBlock& block, std::uint32_t limit, const std::vector<In>& headers,
                    HeaderCollector::Outcome* outcome = nullptr) {
  // The collector writes into the caller's block, so several calls on one block act as successive
  // passes over the same header list.
  HeaderCollector c(block, limit);
  std::size_t n = 0;
  for (const In& h : headers) {
    const auto p = pseudo_of(h.name);
    const bool go = p ? c.pseudo(*p, h.value) : c.regular(h.name, h.value);
    // The count is raised before the break, so the header that made the collector stop is included
    // in the result.
    ++n;
    if (!go) break;
  }
  if (outcome) *outcome = c.outcome();
  return n;
}

TEST(HeaderCollector, FieldRules) {
  using O = HeaderCollector::Outcome;
  struct Case {
    const char* what;
    std::vector<In> headers;
    O outcome;
    Items kept;
  };
  // The kept lists show that a malformed mark does not stop collection: the offending field is not
  // stored, but later regular fields still are. Pseudo-headers never land in fields. te is
  // accepted only with the exact value "trailers".
  const Case cases[] = {
      {"request", {{":method", "GET"}, {":path", "/"}, {"accept", "*/*"}, {"te", "trailers"}}, O::Ok,
       {{"accept", "*/*"}, {"te", "trailers"}}},
      {"pseudo after regular", {{":method", "GET"}, {"accept", "*/*"}, {":path", "/"}}, O::Malformed, {{"accept", "*/*"}}},
      {"second :method", {{":method", "GET"}, {":method", "POST"}}, O::Malformed, {}},
      {"second :status", {{":status", "200"}, {":status", "204"}}, O::Malformed, {}},
      {"empty :path", {{":method", "GET"}, {":path", ""}, {"accept", "*/*"}}, O::Malformed, {{"accept", "*/*"}}},
      {":path *", {{":method", "OPTIONS"}, {":path", "*"}}, O::Ok, {}},
      {"connection", {{":status", "200"}, {"connection", "close"}, {"x", "1"}}, O::Malformed, {{"x", "1"}}},
      {"transfer-encoding", {{"transfer-encoding", "chunked"}}, O::Malformed, {}},
      {"upgrade", {{"upgrade", "h2c"}}, O::Malformed, {}},
      {"keep-alive", {{"keep-alive", "1"}}, O::Malformed, {}},
      {"proxy-connection", {{"proxy-connection", "x"}}, O::Malformed, {}},
      {"te gzip", {{"te", "gzip"}}, O::Malformed, {}},
      {"te Trailers", {{"te", "Trailers"}}, O::Malformed, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HeaderBlock b;
    O outcome{};
    // The outcome is read after the whole list is fed, so a later field cannot clear an earlier
    // malformed mark.
    collect(b, kDefaultMaxFrameSize * 1024, c.headers, &outcome);
    EXPECT_EQ(outcome, c.outcome);
    EXPECT_EQ(items_of(b.fields), c.kept);
  }

  HeaderBlock b;
  collect(b, 1 << 20, {{":method", "GET"}, {":scheme", "https"}, {":authority", "h"}, {":path", "/p"},
                       {":protocol", "websocket"}, {"a", "1"}, {"a", "2"}});
  EXPECT_EQ(b.method(), "GET");
  EXPECT_EQ(b.scheme(), "https");
  EXPECT_EQ(b.authority(), "h");
  EXPECT_EQ(b.path(), "/p");
  EXPECT_EQ(b.protocol(), "websocket");
  // No :status was fed, so a request block leaves status empty.
  EXPECT_FALSE(b.status);
  // Only regular fields are counted here: each "a" field costs 1 + 1 + 32 = 34 octets, and 2 × 34
  // = 68. The five pseudo-headers add nothing to field_size.
  EXPECT_EQ(b.field_size, 2u * (1 + 1 + 32));
  EXPECT_FALSE(b.over_size);

  HeaderBlock resp;
  collect(resp, 1 << 20, {{":status", "103"}});
  EXPECT_EQ(resp.status, 103);
  // 103 is in the 1xx range, so the block counts as an informational response.
  EXPECT_TRUE(resp.is_informational());
}

TEST(HeaderCollector, SizeLimits) {
  using O = HeaderCollector::Outcome;
  // Each field "aa: bb" costs 36 octets, :status 42.
  {
    // Limit 100: the third field brings the list to exactly 108 > 100; the second to 72 < 100.
    // A field that makes the list reach the limit is dropped with every later one.
    HeaderBlock b;
    O outcome{};
    collect(b, 100, {{"aa", "b1"}, {"aa", "b2"}, {"aa", "b3"}, {"x", ""}}, &outcome);
    // Dropping fields for size is not malformed, so the outcome stays Ok even though over_size is
    // set.
    EXPECT_EQ(outcome, O::Ok);
    EXPECT_EQ(items_of(b.fields), (Items{{"aa", "b1"}, {"aa", "b2"}}));
    EXPECT_TRUE(b.over_size);
    // Dropped fields are not added, so field_size stays at the 36 + 36 of the two stored fields.
    // The trailing "x" field (1 + 0 + 32 = 33) is dropped too, although it would fit on its own.
    EXPECT_EQ(b.field_size, 72u);
  }
  {
    // Exactly at the limit counts as reached.
    HeaderBlock b;
    // The first field brings the list to 36. The second brings it to 72, which equals the limit,
    // so it is dropped.
    collect(b, 72, {{"aa", "b1"}, {"aa", "b2"}});
    EXPECT_EQ(items_of(b.fields), (Items{{"aa", "b1"}}));
    EXPECT_TRUE(b.over_size);
  }
  {
    // Pseudo-headers count towards the list too and are dropped the same way.
    HeaderBlock b;
    // ":status" "200" costs 7 + 3 + 32 = 42. ":path" "/x" costs 5 + 2 + 32 = 39, which makes 81 >
    // 80, so the path is dropped while the status is kept.
    collect(b, 80, {{":status", "200"}, {":path", "/x"}});
    EXPECT_EQ(b.status, 200);
    EXPECT_FALSE(b.path());
    EXPECT_TRUE(b.over_size);
  }
  {
    // Beyond four times the limit decoding stops at once.
    HeaderBlock b;
    O outcome{};
    std::vector<In> many(20, In{"aa", "bb"});  // 720 octets
    const std::size_t seen = collect(b, 100, many, &outcome);
    EXPECT_EQ(outcome, O::Abuse);
    // Eleven fields come to 396, which does not pass 400, so the twelfth is the one that stops the
    // collector.
    EXPECT_EQ(seen, 12u);  // 12 * 36 = 432 > 400
  }
  // abuse_limit is four times the limit, but it stops at the uint32 maximum instead of wrapping.
  EXPECT_EQ(HeaderCollector::abuse_limit(0xffffffffu), 0xffffffffu);  // saturates
  EXPECT_EQ(HeaderCollector::abuse_limit(100), 400u);
}

TEST(HeaderCollector, PassesContinueTheSameBlock) {
  // A second pass (a CONTINUATION fragment) starts from the sizes and marks of the first.
  HeaderBlock b;
  collect(b, 1 << 20, {{":status", "200"}, {"a", "1"}});
  HeaderCollector::Outcome outcome{};
  // The second collector sees the regular field stored by the first pass, so the :path that
  // follows counts as a pseudo-header after a regular one.
  collect(b, 1 << 20, {{":path", "/"}}, &outcome);
  EXPECT_EQ(outcome, HeaderCollector::Outcome::Malformed);  // pseudo after a regular field of the first pass

  HeaderBlock c;
  collect(c, 1 << 20, {{"connection", "x"}});  // malformed, and nothing stored
  collect(c, 1 << 20, {{"b", "2"}}, &outcome);
  EXPECT_EQ(outcome, HeaderCollector::Outcome::Malformed);  // the mark survives the pass

  HeaderBlock d;
  // The size carries over between passes: 72 octets from this pass plus 36 in the next gives 108 >
  // 100.
  collect(d, 100, {{"aa", "b1"}, {"aa", "b2"}});  // 72
  collect(d, 100, {{"aa", "b3"}});                // 108: dropped
  EXPECT_TRUE(d.over_size);
  EXPECT_EQ(d.fields.size(), 2u);
}

// content_length_of reads only the first content-length value. A value that fails to parse yields
// no length and sets the second member.
TEST(ContentLength, FirstValueParsed) {
  struct Case {
    Items fields;
    ContentLength want;
  };
  // An empty value parses as 0. A leading space, a sign or a trailing letter is rejected. The
  // 20-digit value is refused even though it fits in 64 bits, while the 19-digit value parses.
  // Later duplicates are ignored, even when they differ or are invalid.
  const Case cases[] = {
      {{}, {}},
      {{{"content-length", "5"}}, {5, false}},
      {{{"content-length", "5x"}}, {std::nullopt, true}},
      {{{"content-length", ""}}, {0, false}},
      {{{"content-length", "-1"}}, {std::nullopt, true}},
      {{{"content-length", " 5"}}, {std::nullopt, true}},
      {{{"content-length", "18446744073709551615"}}, {std::nullopt, true}},  // 20 digits
      {{{"content-length", "1844674407370955161"}}, {1844674407370955161ull, false}},
      {{{"content-length", "5"}, {"content-length", "7"}}, {5, false}},
      {{{"content-length", "5"}, {"content-length", "x"}}, {5, false}},
  };
  for (const Case& c : cases) {
    HeaderBlock b;
    b.fields = map_of(c.fields);
    EXPECT_EQ(content_length_of(b), c.want) << (c.fields.empty() ? "" : c.fields[0].second);
  }
}

// Gathers the four request pseudo-headers so one case can state them together.
struct Pseudos {
  std::optional<std::string> method, scheme, authority, path;
};

Pseudos pseudos_of(const HeaderBlock& b) { return {b.method(), b.scheme(), b.authority(), b.path()}; }

TEST(RequestBlock, TargetForms) {
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string_view> scheme, authority;
    Pseudos want;
  };
  using std::nullopt;
  // An absolute URL overrides the connection's scheme and authority, and a bare path uses them. An
  // absolute URL without a path gets "/". CONNECT sends only method and authority. The scheme is
  // lowercased while the host keeps its case. Userinfo and fragment are dropped.
  const Case cases[] = {
      {"GET", "https://h/a?b", "http", "other", {"GET", "https", "h", "/a?b"}},
      {"GET", "/x", "http", "h:8080", {"GET", "http", "h:8080", "/x"}},
      {"OPTIONS", "*", "https", "h", {"OPTIONS", "https", "h", "*"}},
      {"OPTIONS", "https://h", nullopt, nullopt, {"OPTIONS", "https", "h", "/"}},
      {"GET", "https://h", nullopt, nullopt, {"GET", "https", "h", "/"}},
      {"CONNECT", "https://h:443", nullopt, nullopt, {"CONNECT", nullopt, "h:443", nullopt}},
      {"get", "/", "http", "h", {"get", "http", "h", "/"}},  // extension method, sent as given
      {"POST", "HTTPS://H/q", nullopt, nullopt, {"POST", "https", "H", "/q"}},
      {"GET", "https://user:pw@h/", nullopt, nullopt, {"GET", "https", "h", "/"}},  // no userinfo
      {"GET", "/a#frag", "http", "h", {"GET", "http", "h", "/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // end_stream is true here, so each block should carry both END_HEADERS and END_STREAM.
    BuildResult r = request_block(1, c.method, c.target, map_of({{"x", "1"}}), true, c.scheme, c.authority);
    ASSERT_TRUE(r.ok()) << r.error->message();
    const Pseudos got = pseudos_of(r.block);
    EXPECT_EQ(got.method, c.want.method);
    EXPECT_EQ(got.scheme, c.want.scheme);
    EXPECT_EQ(got.authority, c.want.authority);
    EXPECT_EQ(got.path, c.want.path);
    EXPECT_EQ(items_of(r.block.fields), (Items{{"x", "1"}}));
    EXPECT_EQ(r.block.flags, flags::kEndHeaders | flags::kEndStream);
    EXPECT_EQ(r.block.stream_id, 1u);
  }
  // With end_stream false, only END_HEADERS is set and the stream stays open for a body.
  BuildResult open = request_block(3, "GET", "/", {}, false, "http", "h");
  ASSERT_TRUE(open.ok());
  EXPECT_EQ(open.block.flags, flags::kEndHeaders);
}

TEST(RequestBlock, Refusals) {
  const std::string bare =
      "request target is a bare path but the connection has no authority; pass authority=... to H2Connection or use "
      "an absolute-URL target";
  struct Case {
    const char* method;
    const char* target;
    std::optional<std::string_view> scheme, authority;
    std::string message;
  };
  using std::nullopt;
  // A bare path needs both scheme and authority, and a missing one gives the same message. An
  // authority that is present but empty is refused as an empty string instead.
  const Case cases[] = {
      {"BAD METHOD", "/", "http", "h", "invalid method: invalid HTTP method"},
      {"", "/", "http", "h", "invalid method: invalid HTTP method"},
      {"GET", "", "http", "h", "invalid url: empty string"},
      {"GET", "/a b", "http", "h", "invalid url: invalid uri character"},
      {"GET", "/x", "http", nullopt, bare},
      {"GET", "/x", nullopt, "h", bare},
      {"GET", "/x", "ht tp", "h", "invalid url: invalid scheme"},
      {"GET", "/x", std::string_view("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"), "h",
       "invalid url: scheme too long"},
      {"GET", "/x", "http", "", "invalid url: empty string"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    BuildResult r = request_block(1, c.method, c.target, {}, false, c.scheme, c.authority);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), c.message);
  }
  // A bad method is reported before a bad target.
  BuildResult r = request_block(1, "A B", "", {}, false, std::nullopt, std::nullopt);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error->kind, BuildError::Kind::InvalidMethod);
}

TEST(ResponseBlock, StatusAndDate) {
  // 101 cannot be sent on HTTP/2 (RFC 9113 section 8.6).
  for (std::uint32_t bad : {0u, 99u, 101u, 1000u, 65535u}) {
    BuildResult r = response_block(1, bad, {}, false, false);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error->message(), "invalid status: invalid status code");
  }
  // The last argument is false, so no date is added and the fields stay empty.
  BuildResult r = response_block(1, 100, {}, false, false);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.block.status, 100);
  EXPECT_EQ(pseudos_of(r.block).method, std::nullopt);
  EXPECT_TRUE(r.block.fields.empty());

  // 999 is the largest accepted code. With the last argument true, a date field is appended after
  // the given fields, which is why it sits at index 1.
  r = response_block(5, 999, map_of({{"a", "1"}}), true, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.block.flags, flags::kEndHeaders | flags::kEndStream);
  const Items got = items_of(r.block.fields);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].first, "date");
  EXPECT_EQ(got[1].second.size(), 29u);  // IMF-fixdate
  EXPECT_EQ(got[1].second.substr(got[1].second.size() - 4), " GMT");

  // A date the caller already supplied is kept as is and not added a second time.
  r = response_block(5, 200, map_of({{"date", "then"}}), false, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(items_of(r.block.fields), (Items{{"date", "then"}}));  // kept, once

  // An interim head gets no date of its own (RFC 9110 section 6.6.1 asks it of final ones).
  r = response_block(5, 103, map_of({{"link", "</a.css>; rel=preload"}}), false, true);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(items_of(r.block.fields), (Items{{"link", "</a.css>; rel=preload"}}));
}

TEST(TrailersBlock, AlwaysEndsTheStream) {
  // A trailers block always ends the stream and holds no pseudo-headers.
  const HeaderBlock b = trailers_block(9, map_of({{"grpc-status", "0"}}));
  EXPECT_EQ(b.flags, flags::kEndHeaders | flags::kEndStream);
  EXPECT_EQ(b.stream_id, 9u);
  EXPECT_EQ(b.pseudo_size(), 0u);
  EXPECT_EQ(items_of(b.fields), (Items{{"grpc-status", "0"}}));
}

TEST(SendChecks, ConnectionSpecificFields) {
  struct Case {
    Items fields;
    bool ok;
  };
  const Case cases[] = {
      {{}, true},
      {{{"accept", "*/*"}, {"te", "trailers"}}, true},
      {{{"te", "trailers"}, {"te", "gzip"}}, true},  // only the first te value is judged
      {{{"te", "gzip"}, {"te", "trailers"}}, false},
      {{{"connection", "close"}}, false},
      {{{"transfer-encoding", "chunked"}}, false},
      {{{"upgrade", "x"}}, false},
      {{{"a", "1"}, {"keep-alive", "1"}}, false},
      {{{"proxy-connection", "x"}}, false},
  };
  // check_send_headers rejects any connection-specific name anywhere in the list, but judges only
  // the first te value.
  for (const Case& c : cases) EXPECT_EQ(check_send_headers(map_of(c.fields)), c.ok);

  // method_is_head compares exactly and is case-sensitive. An invalid method simply yields false.
  EXPECT_TRUE(method_is_head("HEAD"));
  EXPECT_FALSE(method_is_head("head"));
  EXPECT_FALSE(method_is_head("GET"));
  EXPECT_FALSE(method_is_head("BAD METHOD"));
}

}  // namespace
}  // namespace kestrun::http2
