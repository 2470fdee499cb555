/*
 * Checks the HTTP/1 request and response head encoders against tables. Each row gives a method or
 * status, the caller's fields and options, the exact head bytes expected, and the state the
 * returned body encoder must be in. Output goes into a string that already holds a marker, so
 * every row also shows the encoder appends without clearing. A failed response encoding must leave
 * only the marker behind. Table responses get a fixed date through opts(), so each expected head
 * can spell out its date line. One separate test checks the automatic date by its length and
 * ending only.
 */
#include "engine/http1/head_encoder.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine/http/date_clock.h"

namespace kestrun::http1 {
namespace {

using http::Field;
using http::Method;
using http::StandardMethod;

// Fixed date text that opts() writes into every table response, so the expected heads can be
// compared byte for byte.
constexpr std::string_view kDate = "Sun, 06 Nov 1994 08:49:37 GMT";

// The body encoder state a row expects next to its head. Rows written as {BodyKind::kChunked}
// leave remaining at 0 and the trailer list empty, so those defaults are checked too.
struct Expected {
  BodyKind framing;
  // Bytes the length-framed body must still carry. For a HEAD response the field may say 10 while
  // this stays 0, because no body follows.
  std::uint64_t remaining = 0;
  // Trailer names the encoder will let through, lowercased. A declared name that is not a valid
  // token is left out: "X-Sum, bad name, x-b" yields x-sum and x-b.
  std::vector<std::string> trailer_allow_list = {};
};

// Compares all three parts through the encoder's accessors, so a failure names the one part that
// differs.
void expect_encoder(const BodyEncoder& enc, const Expected& want) {
  EXPECT_EQ(enc.framing(), want.framing);
  EXPECT_EQ(enc.remaining(), want.remaining);
  EXPECT_EQ(enc.trailer_allow_list(), want.trailer_allow_list);
}

// --- Requests ---------------------------------------------------------------------------

struct RequestCase {
  // Used both as the generated test name and by PrintTo. It must be unique and contain only
  // letters, digits and underscores.
  const char* name;
  const char* method;
  const char* url;
  std::vector<Field> headers;
  // Encoder options. The rows use http10, chunked (body length unknown) and content_length (body
  // length known).
  RequestHeadOptions options;
  // Expected bytes after the "kept|" marker, including the blank line that ends the head.
  std::string head;
  Expected encoder;
  // Expected only when a close token ends up on the wire: either from the caller's own Connection
  // field or kept under HTTP/1.0.
  bool connection_close = false;
};

// gtest finds this overload by argument lookup and uses it to print a failing parameter. Printing
// only the name avoids dumping the field vectors.
void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

// Request rows. Field names are lowercased and kept in order. A caller's usable Content-Length
// beats options.content_length, and an unusable one is replaced where it stood. The last
// Transfer-Encoding field gets ", chunked" unless it already ends in chunked: with gzip then br,
// only br becomes "br, chunked". Content-Length is removed beside any Transfer-Encoding. GET and
// CONNECT with unknown length send no body. HTTP/1.0 gains "connection: keep-alive" unless a close
// token or a first keep-alive value is present.
std::vector<RequestCase> request_cases() {
  // Named optional so rows can set content_length through a designated initializer.
  const std::optional<std::uint64_t> five = 5;
  return {
      {"bare_get", "GET", "/", {}, {}, "GET / HTTP/1.1\r\n\r\n", {BodyKind::kLength, 0}},
      {"fields_lower_cased_in_order", "GET", "/a?b=c", {{"Host", "x"}, {"accept", "*/*"}, {"accept", "a/b"}}, {},
       "GET /a?b=c HTTP/1.1\r\nhost: x\r\naccept: */*\r\naccept: a/b\r\n\r\n", {BodyKind::kLength, 0}},
      {"absolute_form_gains_slash", "OPTIONS", "http://example.com", {}, {},
       "OPTIONS http://example.com/ HTTP/1.1\r\n\r\n", {BodyKind::kLength, 0}},
      {"extension_method", "QUERY", "/q", {}, {}, "QUERY /q HTTP/1.1\r\n\r\n", {BodyKind::kLength, 0}},
      {"unknown_length_post_is_chunked", "POST", "/x", {}, {.chunked = true},
       "POST /x HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", {BodyKind::kChunked}},
      {"unknown_length_get_has_no_body", "GET", "/x", {}, {.chunked = true}, "GET /x HTTP/1.1\r\n\r\n",
       {BodyKind::kLength, 0}},
      {"unknown_length_connect_has_no_body", "CONNECT", "example.com:443", {}, {.chunked = true},
       "CONNECT example.com:443 HTTP/1.1\r\n\r\n", {BodyKind::kLength, 0}},
      {"known_length_added", "PUT", "/x", {{"a", "1"}}, {.content_length = five},
       "PUT /x HTTP/1.1\r\na: 1\r\ncontent-length: 5\r\n\r\n", {BodyKind::kLength, 5}},
      {"caller_length_wins", "POST", "/x", {{"content-length", "7"}}, {.content_length = five},
       "POST /x HTTP/1.1\r\ncontent-length: 7\r\n\r\n", {BodyKind::kLength, 7}},
      {"caller_length_list_agrees", "POST", "/x", {{"content-length", "7, 7"}}, {.chunked = true},
       "POST /x HTTP/1.1\r\ncontent-length: 7, 7\r\n\r\n", {BodyKind::kLength, 7}},
      {"unusable_caller_length_replaced_in_place", "POST", "/x", {{"content-length", "abc"}, {"b", "2"}},
       {.content_length = five}, "POST /x HTTP/1.1\r\ncontent-length: 5\r\nb: 2\r\n\r\n", {BodyKind::kLength, 5}},
      {"transfer_coding_completed_with_chunked", "POST", "/x", {{"transfer-encoding", "gzip"}},
       {.content_length = five}, "POST /x HTTP/1.1\r\ntransfer-encoding: gzip, chunked\r\n\r\n", {BodyKind::kChunked}},
      {"only_the_last_coding_is_completed", "POST", "/x",
       {{"transfer-encoding", "gzip"}, {"transfer-encoding", "br"}}, {.chunked = true},
       "POST /x HTTP/1.1\r\ntransfer-encoding: gzip\r\ntransfer-encoding: br, chunked\r\n\r\n", {BodyKind::kChunked}},
      {"chunked_last_left_alone", "POST", "/x", {{"transfer-encoding", "gzip, Chunked "}}, {.chunked = true},
       "POST /x HTTP/1.1\r\ntransfer-encoding: gzip, Chunked \r\n\r\n", {BodyKind::kChunked}},
      {"length_removed_beside_transfer_coding", "POST", "/x",
       {{"content-length", "5"}, {"transfer-encoding", "gzip"}}, {.content_length = five},
       "POST /x HTTP/1.1\r\ntransfer-encoding: gzip, chunked\r\n\r\n", {BodyKind::kChunked}},
      // Never Content-Length beside Transfer-Encoding, even an unusable one (RFC 9112 6.1).
      {"unusable_length_removed_beside_transfer_coding", "POST", "/x",
       {{"content-length", "5, 6"}, {"transfer-encoding", "chunked"}}, {.chunked = true},
       "POST /x HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", {BodyKind::kChunked}},
      {"unusable_length_removed_when_chunking", "POST", "/x", {{"content-length", "x"}}, {.chunked = true},
       "POST /x HTTP/1.1\r\ntransfer-encoding: chunked\r\n\r\n", {BodyKind::kChunked}},
      {"no_body_drops_transfer_coding", "GET", "/", {{"transfer-encoding", "chunked"}, {"a", "1"}}, {},
       "GET / HTTP/1.1\r\na: 1\r\n\r\n", {BodyKind::kLength, 0}},
      // The caller's length stays on the wire, and the body is held to it.
      {"no_body_keeps_caller_length", "POST", "/", {{"content-length", "3"}}, {},
       "POST / HTTP/1.1\r\ncontent-length: 3\r\n\r\n", {BodyKind::kLength, 3}},
      {"trailer_names_for_chunked_body", "POST", "/",
       {{"trailer", "X-Sum, bad name, x-b"}, {"trailer", "\x01"}}, {.chunked = true},
       "POST / HTTP/1.1\r\ntrailer: X-Sum, bad name, x-b\r\ntrailer: \x01\r\ntransfer-encoding: chunked\r\n\r\n",
       {BodyKind::kChunked, 0, {"x-sum", "x-b"}}},
      {"close_token_leaves_a_single_close", "GET", "/", {{"connection", "keep-alive, close"}, {"a", "1"}}, {},
       "GET / HTTP/1.1\r\nconnection: close\r\na: 1\r\n\r\n", {BodyKind::kLength, 0}, true},
      {"keep_alive_untouched_on_http11", "GET", "/", {{"connection", "keep-alive"}}, {},
       "GET / HTTP/1.1\r\nconnection: keep-alive\r\n\r\n", {BodyKind::kLength, 0}},

      // HTTP/1.0 peers.
      {"http10_asks_for_keep_alive", "GET", "/", {{"a", "1"}}, {.http10 = true},
       "GET / HTTP/1.0\r\na: 1\r\nconnection: keep-alive\r\n\r\n", {BodyKind::kLength, 0}},
      {"http10_replaces_other_connection_values", "GET", "/", {{"connection", "upgrade"}}, {.http10 = true},
       "GET / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n", {BodyKind::kLength, 0}},
      {"http10_close_kept", "GET", "/", {{"connection", "close"}}, {.http10 = true},
       "GET / HTTP/1.0\r\nconnection: close\r\n\r\n", {BodyKind::kLength, 0}, true},
      {"http10_first_value_keep_alive_kept", "GET", "/", {{"connection", "Keep-Alive"}, {"connection", "x"}},
       {.http10 = true}, "GET / HTTP/1.0\r\nconnection: Keep-Alive\r\nconnection: x\r\n\r\n", {BodyKind::kLength, 0}},
      {"http10_unknown_length_means_no_body", "POST", "/", {{"transfer-encoding", "chunked"}},
       {.http10 = true, .chunked = true}, "POST / HTTP/1.0\r\nconnection: keep-alive\r\n\r\n",
       {BodyKind::kLength, 0}},
      {"http10_known_length", "POST", "/", {}, {.http10 = true, .content_length = five},
       "POST / HTTP/1.0\r\nconnection: keep-alive\r\ncontent-length: 5\r\n\r\n", {BodyKind::kLength, 5}},
      {"http10_caller_length", "POST", "/", {{"content-length", "2"}}, {.http10 = true, .chunked = true},
       "POST / HTTP/1.0\r\ncontent-length: 2\r\nconnection: keep-alive\r\n\r\n", {BodyKind::kLength, 2}},
  };
}

// Stateless fixture; each parameter is one RequestCase.
class RequestTable : public ::testing::TestWithParam<RequestCase> {};

// Method and URL are parsed first because the encoder takes parsed types. The ASSERTs stop the row
// before an empty optional could be dereferenced.
TEST_P(RequestTable, Encodes) {
  const RequestCase& c = GetParam();
  const std::optional<Method> method = Method::parse(c.method);
  ASSERT_TRUE(method);
  const std::optional<http::Uri> uri = http::Uri::parse(c.url);
  ASSERT_TRUE(uri);
  std::string out = "kept|";  // appended to, never cleared
  const EncodedRequestHead head = encode_request_head(*method, *uri, c.headers, c.options, out);
  // The marker is part of the expected text, so any clearing or rewriting of earlier output fails
  // here.
  EXPECT_EQ(out, "kept|" + c.head);
  expect_encoder(head.encoder, c.encoder);
  // The close decision is reported apart from the bytes, so a caller can know the connection ends
  // without rescanning the head.
  EXPECT_EQ(head.connection_close, c.connection_close);
}

// The lambda turns each row's name into its test name, e.g. Cases/RequestTable.Encodes/bare_get.
INSTANTIATE_TEST_SUITE_P(Cases, RequestTable, ::testing::ValuesIn(request_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// --- Responses --------------------------------------------------------------------------

struct ResponseCase {
  // Test name for the generated case, and the text PrintTo shows.
  const char* name;
  std::uint16_t status;
  std::vector<Field> headers;
  ResponseHeadOptions options;
  std::string head;  // "" when the encoding fails
  // Most rows expect length framing of zero, so they can leave this out.
  Expected encoder = {BodyKind::kLength, 0};
  // Checked against both the head result and the encoder's own is_last, so the two must always
  // agree.
  bool is_last = false;
  // When set, the row expects this failure. The head text and encoder fields are then unused.
  std::optional<UserErrorCode> error = std::nullopt;
};

// Same role as the request PrintTo: failures show the row name only.
void PrintTo(const ResponseCase& c, std::ostream* os) { *os << c.name; }

// Takes the options by value and fills in the fixed date. The date line still disappears when
// date_header is false, and a caller's date field still wins.
ResponseHeadOptions opts(ResponseHeadOptions o) {
  o.date = kDate;
  return o;
}

// Response rows. A response with no body gets "content-length: 0", except 204 and HEAD replies;
// 304 drops even a known length. The date line is written after the framing fields. Caller
// Transfer-Encoding fields are joined into one line and completed with chunked. With a known
// length, the first caller Content-Length is written and frames the body: fields 3 and 4 with
// argument 10 write "content-length: 3" and expect 3 bytes. CONNECT 200 sends no framing and ends
// the connection. Status 100 or 103, or conflicting length fields, fail with the listed code.
std::vector<ResponseCase> response_cases() {
  // The date line opts() produces, appended after the framing lines in most expected heads.
  const std::string date = "date: " + std::string(kDate) + "\r\n";
  // Request methods a response answers. Both change the framing the encoder chooses.
  const auto head = Method::standard(StandardMethod::kHead);
  const auto connect = Method::standard(StandardMethod::kConnect);
  const std::optional<std::uint64_t> ten = 10;
  const std::optional<std::uint64_t> zero = 0;
  // Short alias so the failure rows fit on a line.
  const auto unexpected = UserErrorCode::kUnexpectedHeader;
  return {
      {"plain_200", 200, {}, opts({}), "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n" + date + "\r\n"},
      {"without_date", 200, {}, opts({.date_header = false}), "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n"},
      {"caller_date_wins", 200, {{"date", "yesterday"}}, opts({}),
       "HTTP/1.1 200 OK\r\ndate: yesterday\r\ncontent-length: 0\r\n\r\n"},
      {"known_length_zero_is_no_body", 200, {{"content-length", "0"}}, opts({.content_length = zero}),
       "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n" + date + "\r\n"},
      {"known_length", 200, {{"a", "1"}}, opts({.content_length = ten}),
       "HTTP/1.1 200 OK\r\na: 1\r\ncontent-length: 10\r\n" + date + "\r\n", {BodyKind::kLength, 10}},
      {"no_content_has_no_length", 204, {}, opts({}), "HTTP/1.1 204 No Content\r\n" + date + "\r\n"},
      {"not_modified_drops_known_length", 304, {}, opts({.content_length = ten}),
       "HTTP/1.1 304 Not Modified\r\n" + date + "\r\n"},
      {"head_keeps_length_but_sends_no_body", 200, {}, opts({.content_length = ten, .request_method = head}),
       "HTTP/1.1 200 OK\r\ncontent-length: 10\r\n" + date + "\r\n"},
      {"head_no_body_has_no_implicit_zero", 200, {}, opts({.request_method = head}), "HTTP/1.1 200 OK\r\n" + date + "\r\n"},
      {"head_writes_caller_length", 200, {{"content-length", "42"}}, opts({.request_method = head}),
       "HTTP/1.1 200 OK\r\ncontent-length: 42\r\n" + date + "\r\n"},
      {"head_unknown_length", 200, {}, opts({.chunked = true, .request_method = head}), "HTTP/1.1 200 OK\r\n" + date + "\r\n"},
      {"caller_length_dropped_without_body", 200, {{"content-length", "42"}}, opts({}),
       "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n" + date + "\r\n"},
      {"chunked", 200, {}, opts({.chunked = true}),
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n" + date + "\r\n", {BodyKind::kChunked}},
      {"chunked_with_declared_trailers", 200, {{"trailer", "X-Sum, x-b"}, {"trailer", "x-c"}}, opts({.chunked = true}),
       "HTTP/1.1 200 OK\r\ntrailer: X-Sum, x-b, x-c\r\ntransfer-encoding: chunked\r\n" + date + "\r\n",
       {BodyKind::kChunked, 0, {"x-sum", "x-b", "x-c"}}},
      {"caller_transfer_codings_joined_and_completed", 200,
       {{"transfer-encoding", "gzip"}, {"transfer-encoding", "br"}}, opts({.content_length = ten}),
       "HTTP/1.1 200 OK\r\ntransfer-encoding: gzip, br, chunked\r\n" + date + "\r\n", {BodyKind::kChunked}},
      {"caller_chunked_kept", 200, {{"transfer-encoding", "chunked"}}, opts({}),
       "HTTP/1.1 200 OK\r\ntransfer-encoding: chunked\r\n" + date + "\r\n", {BodyKind::kChunked}},
      {"unknown_length_caller_length", 200, {{"content-length", "12"}, {"content-length", "12"}},
       opts({.chunked = true}), "HTTP/1.1 200 OK\r\ncontent-length: 12\r\n" + date + "\r\n", {BodyKind::kLength, 12}},
      // The peer frames by the written field, so the body is held to it, not to the argument.
      {"known_length_caller_field_frames", 200, {{"content-length", "3"}, {"content-length", "4"}},
       opts({.content_length = ten}), "HTTP/1.1 200 OK\r\ncontent-length: 3\r\n" + date + "\r\n",
       {BodyKind::kLength, 3}},
      {"known_length_unusable_field_written_argument_frames", 200, {{"content-length", "many"}},
       opts({.content_length = ten}), "HTTP/1.1 200 OK\r\ncontent-length: many\r\n" + date + "\r\n",
       {BodyKind::kLength, 10}},
      {"connection_values_joined", 200, {{"connection", "keep-alive"}, {"connection", "Upgrade"}}, opts({}),
       "HTTP/1.1 200 OK\r\nconnection: keep-alive, Upgrade\r\ncontent-length: 0\r\n" + date + "\r\n"},
      {"status_without_phrase", 599, {}, opts({}), "HTTP/1.1 599 <none>\r\ncontent-length: 0\r\n" + date + "\r\n"},
      {"status_phrase_203", 203, {}, opts({}),
       "HTTP/1.1 203 Non Authoritative Information\r\ncontent-length: 0\r\n" + date + "\r\n"},
      {"title_case", 404, {{"x-request-id", "1"}, {"www-authenticate", "b"}, {"x--y", "2"}},
       opts({.title_case_headers = true}),
       "HTTP/1.1 404 Not Found\r\nX-Request-Id: 1\r\nWww-Authenticate: b\r\nX--Y: 2\r\nContent-Length: 0\r\nDate: " +
           std::string(kDate) + "\r\n\r\n"},
      {"title_case_fixed_lines", 200, {}, opts({.keep_alive = false, .chunked = true, .title_case_headers = true}),
       "HTTP/1.1 200 OK\r\nConnection: close\r\nTransfer-Encoding: chunked\r\nDate: " + std::string(kDate) +
           "\r\n\r\n",
       {BodyKind::kChunked}, true},

      // Keep-alive and the peer's version.
      {"not_keep_alive", 200, {{"a", "1"}}, opts({.keep_alive = false}),
       "HTTP/1.1 200 OK\r\na: 1\r\nconnection: close\r\ncontent-length: 0\r\n" + date + "\r\n", {BodyKind::kLength, 0},
       true},
      {"not_keep_alive_replaces_connection", 200, {{"connection", "keep-alive"}}, opts({.keep_alive = false}),
       "HTTP/1.1 200 OK\r\nconnection: close\r\ncontent-length: 0\r\n" + date + "\r\n", {BodyKind::kLength, 0}, true},
      {"caller_close_makes_it_last", 200, {{"connection", "Close"}}, opts({}),
       "HTTP/1.1 200 OK\r\nconnection: Close\r\ncontent-length: 0\r\n" + date + "\r\n", {BodyKind::kLength, 0}, true},
      {"http10_keep_alive", 200, {}, opts({.http10 = true}),
       "HTTP/1.0 200 OK\r\nconnection: keep-alive\r\ncontent-length: 0\r\n" + date + "\r\n"},
      {"http10_unknown_length_is_close_delimited", 200, {{"trailer", "x"}}, opts({.keep_alive = false, .http10 = true, .chunked = true}),
       "HTTP/1.0 200 OK\r\n" + date + "\r\n", {BodyKind::kClose}, true},
      {"http10_drops_both_length_fields_without_body", 200,
       {{"transfer-encoding", "chunked"}, {"content-length", "5"}}, opts({.keep_alive = false, .http10 = true}),
       "HTTP/1.0 200 OK\r\ncontent-length: 0\r\n" + date + "\r\n", {BodyKind::kLength, 0}, true},

      // Upgrades and tunnels.
      {"switching_protocols", 101, {{"upgrade", "websocket"}}, opts({}),
       "HTTP/1.1 101 Switching Protocols\r\nupgrade: websocket\r\n" + date + "\r\n", {BodyKind::kLength, 0}, true},
      {"connect_tunnel", 200, {}, opts({.content_length = ten, .request_method = connect}),
       "HTTP/1.1 200 OK\r\n" + date + "\r\n", {BodyKind::kLength, 0}, true},
      {"connect_refused_is_framed", 407, {}, opts({.content_length = ten, .request_method = connect}),
       "HTTP/1.1 407 Proxy Authentication Required\r\ncontent-length: 10\r\n" + date + "\r\n", {BodyKind::kLength, 10}},

      // Failures.
      {"informational", 100, {}, opts({}), "", {}, false, UserErrorCode::kUnsupportedStatusCode},
      {"early_hints", 103, {}, opts({}), "", {}, false, UserErrorCode::kUnsupportedStatusCode},
      {"connect_tunnel_with_length", 200, {{"content-length", "0"}}, opts({.request_method = connect}), "", {},
       false, unexpected},
      {"connect_tunnel_with_transfer_coding", 200, {{"transfer-encoding", "chunked"}},
       opts({.request_method = connect}), "", {}, false, unexpected},
      {"length_then_transfer_coding", 200, {{"content-length", "5"}, {"transfer-encoding", "chunked"}},
       opts({.content_length = ten}), "", {}, false, unexpected},
      {"transfer_coding_then_length", 200, {{"transfer-encoding", "chunked"}, {"content-length", "5"}},
       opts({.content_length = ten}), "", {}, false, unexpected},
      {"unknown_length_signed_field", 200, {{"content-length", "+5"}}, opts({.chunked = true}), "", {}, false,
       unexpected},
      {"unknown_length_list_field", 200, {{"content-length", "5, 5"}}, opts({.chunked = true}), "", {}, false,
       unexpected},
      {"unknown_length_overflowing_field", 200, {{"content-length", "18446744073709551616"}},
       opts({.chunked = true}), "", {}, false, unexpected},
      {"unknown_length_disagreeing_fields", 200, {{"content-length", "5"}, {"content-length", "6"}},
       opts({.chunked = true}), "", {}, false, unexpected},
  };
}

// Stateless fixture; each parameter is one ResponseCase.
class ResponseTable : public ::testing::TestWithParam<ResponseCase> {};

// Encodes one row and checks either the failure path or the head bytes, body encoder,
// end-of-connection flag and close framing.
TEST_P(ResponseTable, Encodes) {
  const ResponseCase& c = GetParam();
  const std::optional<http::StatusCode> status = http::StatusCode::from_u16(c.status);
  ASSERT_TRUE(status);
  std::string out = "kept|";
  const EncodedResponseHead head = encode_response_head(*status, c.headers, c.options, out);
  // Failure path: an error code, no encoder, and the output cut back to the marker.
  if (c.error) {
    ASSERT_TRUE(head.error);
    EXPECT_EQ(head.error->code, *c.error);
    EXPECT_FALSE(head.encoder);
    EXPECT_EQ(out, "kept|");  // the partial head is discarded
    return;
  }
  // gtest builds the streamed message only when the assertion fails, so head.error is set whenever
  // it is dereferenced here.
  ASSERT_FALSE(head.error) << user_error_kind(head.error->code);
  EXPECT_EQ(out, "kept|" + c.head);
  ASSERT_TRUE(head.encoder);
  expect_encoder(*head.encoder, c.encoder);
  EXPECT_EQ(head.is_last, c.is_last);
  // The encoder carries its own end-of-connection flag, and it must match the head's.
  EXPECT_EQ(head.encoder->is_last(), c.is_last);
  // close_delimited is true only for kClose framing. In the table that is the HTTP/1.0
  // unknown-length row, which sends no length field.
  EXPECT_EQ(head.close_delimited, c.encoder.framing == BodyKind::kClose);
}

// Names each generated test after its row, like the request table.
INSTANTIATE_TEST_SUITE_P(Cases, ResponseTable, ::testing::ValuesIn(response_cases()),
                         [](const auto& p) { return std::string(p.param.name); });

// Default options write a date from the thread's clock. Its value is not known to the test, so
// only its shape is checked.
TEST(ResponseHeadEncoding, AutomaticDateComesFromTheThreadClock) {
  std::string out;
  const EncodedResponseHead head = encode_response_head(*http::StatusCode::from_u16(200), {}, {}, out);
  ASSERT_FALSE(head.error);
  const std::string prefix = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\ndate: ";
  // The prefix, then exactly kHttpDateLength date bytes, then 4 more: the CRLF ending the date
  // line and the CRLF ending the head.
  ASSERT_EQ(out.size(), prefix.size() + http::kHttpDateLength + 4);
  EXPECT_EQ(out.substr(0, prefix.size()), prefix);
  // Starts 3 bytes before the date ends, so the date must end in GMT and be followed directly by
  // both line endings.
  EXPECT_EQ(out.substr(prefix.size() + http::kHttpDateLength - 3), "GMT\r\n\r\n");
}

}  // namespace
}  // namespace kestrun::http1
