/*
 * Drives the request and response head parsers through tables. Each input maps to one summary
 * line: method or status, target, framing, keep-alive and other flags, kept fields, and leftover
 * bytes. For errors the line holds the error name, its status and whether bytes were consumed.
 * Each table runs at every scan level the CPU supports, fed both whole and one byte at a time.
 * Every call gets a freshly allocated, exactly sized copy of its input, so overreads and stale
 * pointers show under ASan. Response runs drop consumed interim heads from the front, as a read
 * buffer would. Further tests cover field count, length, buffer caps, the HTTP/2 preface,
 * pipelining, repeated errors and agreement between vector and scalar scans.
 */
#include "engine/http1/head_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "engine/http1/head_scan.h"

namespace kestrun::http1 {
namespace {

using http::StandardMethod;

// A copy of `s` in a heap block of exactly its size: a read past the end trips ASan.
class Exact {
 public:
  // Allocates exactly s.size() bytes with no terminator, so a read one byte past the view is a
  // heap overflow; empty input gives a zero-sized block.
  explicit Exact(std::string_view s) : data_(std::make_unique<char[]>(s.size())), size_(s.size()) {
    std::copy(s.begin(), s.end(), data_.get());
  }
  std::string_view view() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  std::size_t size_;
};

// Each field adds " | name: value" with the value as the parser stored it. An empty value shows as
// "Y:  | " in the middle of a line, and no fields adds nothing.
std::string fields_text(const std::vector<http::Field>& fields) {
  std::string s;
  for (const http::Field& f : fields) {
    s += " | ";
    s.append(f.name);
    s += ": ";
    s.append(f.value);
  }
  return s;
}

// "kept" means the parser consumed nothing, so the failed bytes stay in the caller's buffer; any
// nonzero count prints "dropped". Example: "error method 400 kept".
std::string error_text(const ParseOutcome& out) {
  std::string s = "error ";
  s.append(parse_error_name(out.error));
  s += " " + std::to_string(out.error_status);
  s += out.consumed == 0 ? " kept" : " dropped";
  return s;
}

// Only length framing prints its count. The EXPECT enforces that every other framing reports a
// length of 0.
std::string body_text(BodyKind kind, std::uint64_t length, bool keep_alive) {
  std::string s(body_kind_name(kind));
  if (kind == BodyKind::kLength) s += ":" + std::to_string(length);
  EXPECT_TRUE(kind == BodyKind::kLength || length == 0);
  s += keep_alive ? " ka" : " no-ka";
  return s;
}

// Everything a request parse decided, as one line (built while the buffer is alive).
// `rest`: bytes after the head, shown so tables say what stays in the buffer.
std::string describe_request(const ParseOutcome& out, const ParsedRequestHead& h, const std::vector<http::Field>& fields,
                             std::size_t rest) {
  // Errors and incomplete heads say nothing about the partly filled head, so they return before
  // any of its fields are read.
  if (out.status == ParseStatus::kError) return error_text(out);
  if (out.status == ParseStatus::kNeedMore) return "need-more";
  std::string s(h.method.text());
  // canonical() is what the tables compare: absolute-form targets are normalized, while origin,
  // authority and asterisk forms show as received.
  s += " " + h.target.canonical() + " " + body_text(h.body_kind, h.content_length, h.keep_alive);
  if (h.is_upgrade) s += " upgrade";
  if (h.expect_continue) s += " continue";
  if (h.allow_trailers) s += " trailers";
  if (h.http10) s += " 1.0";
  s += fields_text(fields);
  // Leftover bytes show as "+N". The runners pass 0 for errors, so only completed heads show a
  // tail.
  if (rest != 0) s += " +" + std::to_string(rest);
  return s;
}

// Feeds `input` whole, or one byte per call with each prefix in a fresh exactly sized block (so the
// buffer also moves between calls, as a growing read buffer does).
std::string run_request(std::string_view input, bool bytewise, RequestParserOptions options = {}) {
  // Reuses one parser for every prefix, so any progress it carries between calls is exercised.
  RequestHeadParser parser(options);
  ParsedRequestHead head;
  std::vector<http::Field> fields;
  // Bytewise runs start at a one-byte prefix (or the empty input, if that is all there is). Whole
  // runs start at k equal to the input size, so the loop runs once.
  for (std::size_t k = bytewise ? (input.empty() ? 0 : 1) : input.size(); k <= input.size(); ++k) {
    // A new block per prefix moves the bytes each call, so the parser must not keep pointers into
    // an earlier buffer.
    const Exact buf(input.substr(0, k));
    const ParseOutcome out = parser.parse(buf.view(), head, fields);
    if (out.status == ParseStatus::kNeedMore) {
      // Needing more never consumes, so the caller keeps every byte of the partial head.
      EXPECT_EQ(out.consumed, 0u);
      continue;
    }
    if (out.status == ParseStatus::kDone && bytewise) {
      // Bytewise, the head must complete on the exact prefix that ends it. The parser needs no
      // lookahead past the blank line, e.g. 19 bytes for "GET /a HTTP/1.1\r\n\r\n".
      EXPECT_EQ(out.consumed, k) << "a head completes on the byte that ends it";
    }
    return describe_request(out, head, fields, out.status == ParseStatus::kDone ? input.size() - out.consumed : 0);
  }
  // Reached only when every prefix, including the full input, still needed more.
  return "need-more";
}

// One parse over the whole input. It avoids the per-prefix copies of run_request, which grow with
// the square of the input size for the large limit inputs.
std::string run_request_whole(std::string_view input, RequestParserOptions options = {}) {
  RequestHeadParser parser(options);
  ParsedRequestHead head;
  std::vector<http::Field> fields;
  const Exact buf(input);
  const ParseOutcome out = parser.parse(buf.view(), head, fields);
  return describe_request(out, head, fields, out.status == ParseStatus::kDone ? input.size() - out.consumed : 0);
}

std::string describe_response(const ParseOutcome& out, const ParsedResponseHead& h, const std::vector<http::Field>& fields,
                              std::size_t dropped, std::size_t rest) {
  // Error lines use the total dropped across calls instead of this call's count, so consuming an
  // interim head before a later fault reads "dropped".
  if (out.status == ParseStatus::kError) {
    EXPECT_EQ(out.error_status, 0) << "responses get no automatic status";
    ParseOutcome total = out;
    total.consumed = dropped;  // interim heads dropped by earlier calls count too
    return error_text(total);
  }
  // Shows how many interim-head bytes were consumed while waiting. "HTTP/1.1 100 Continue\r\n\r\n"
  // is 21 + 4 = 25 bytes, giving dropped=25.
  if (out.status == ParseStatus::kNeedMore) return "need-more dropped=" + std::to_string(dropped);
  std::string s = std::to_string(h.status) + " " + body_text(h.body_kind, h.content_length, h.keep_alive);
  if (h.is_upgrade) s += " upgrade";
  if (h.http10) s += " 1.0";
  s += fields_text(fields);
  if (rest != 0) s += " +" + std::to_string(rest);
  return s;
}

// Like run_request; bytes the parser reports consumed are dropped from the front before the next
// call, as the caller's read buffer does.
std::string run_response(std::string_view input, std::optional<StandardMethod> method, bool bytewise) {
  // Response heads take the request method as an argument, so one parser is reused across calls
  // with no request state of its own.
  ResponseHeadParser parser;
  ParsedResponseHead head;
  std::vector<http::Field> fields;
  // Total bytes the parser has reported consumed. Each call sees only input[front, k), as a read
  // buffer would after removing those bytes.
  std::size_t front = 0;
  // Unlike run_request, bytewise starts at k = 1 even for empty input. The tables have no empty
  // response input.
  for (std::size_t k = bytewise ? 1 : input.size(); k <= input.size(); ++k) {
    const Exact buf(input.substr(front, k - front));
    const ParseOutcome out = parser.parse(buf.view(), method, head, fields);
    // Consumption can be nonzero even when more is needed, because interim 1xx heads are consumed
    // as they complete.
    front += out.consumed;
    if (out.status == ParseStatus::kNeedMore) continue;
    if (out.status == ParseStatus::kDone) {
      if (bytewise) {
        // front counts interim heads too, so it must equal k when the final head ends on byte k.
        EXPECT_EQ(front, k) << "a head completes on the byte that ends it";
      }
      return describe_response(out, head, fields, front, input.size() - front);
    }
    return describe_response(out, head, fields, front, 0);
  }
  // The loop ended with the last prefix still incomplete. front is passed so the line reports any
  // interim bytes already dropped.
  return describe_response(ParseOutcome{}, head, fields, front, 0);
}

// One table row: an input and the one-line summary expected for it.
struct Case {
  std::string input;
  std::string expect;
};

// Every table runs at each scan level the CPU has (scalar always), fed whole and byte by byte.
template <typename Run>
void check_all_ways(const std::vector<Case>& cases, Run&& run) {
  // The active level is saved and restored, so later tests run at the level they had before this
  // table.
  const scan::Level saved = scan::active_level();
  // Walks every level from 0 up to the one detected on this CPU, setting each in turn for the
  // parsers' scans.
  for (int level = 0; level <= static_cast<int>(scan::detected_level()); ++level) {
    scan::set_level(static_cast<scan::Level>(level));
    for (const Case& c : cases) {
      // The input is cut to 120 bytes in the trace, so rows with huge inputs don't flood failure
      // messages.
      SCOPED_TRACE("level " + std::to_string(level) + ": " + c.input.substr(0, 120));
      EXPECT_EQ(run(c.input, false), c.expect) << "fed whole";
      EXPECT_EQ(run(c.input, true), c.expect) << "fed byte by byte";
    }
  }
  scan::set_level(saved);
}

// Callers pass field lines that each end in CRLF. The function adds the CRLF after the start line
// and the blank line's CRLF, so req("") is the start line plus "\r\n\r\n".
std::string req(std::string_view fields, std::string_view start = "POST / HTTP/1.1") {
  return std::string(start) + "\r\n" + std::string(fields) + "\r\n";
}

// Main request table. Empty lines and bare LF are accepted before and within the head. Whitespace
// around a value is trimmed, inner whitespace kept. Content-Length must be plain digits: the value
// 18446744073709551613 is accepted, one more is too_large (431), and one past 64 bits is invalid
// (400). In these rows, faults met while scanning bytes or lines report "kept", while a bad
// Content-Length or an unusable target report "dropped".
TEST(RequestHead, Table) {
  const std::vector<Case> cases = {
      {"GET /index.html HTTP/1.1\r\nHost: example.com\r\n\r\n", "GET /index.html empty ka | Host: example.com"},
      // Empty lines before the start line; bare LF line endings (RFC 9112 section 2.2).
      {"\r\n\nGET / HTTP/1.1\nHost: a\n\n", "GET / empty ka | Host: a"},
      // Surrounding whitespace is not part of a value; inner whitespace is.
      {req("X:  \t v a l \t \r\nY:\r\nZ: \r\n"), "POST / empty ka | X: v a l | Y:  | Z: "},
      {req("X: caf\xC3\xA9 \x80\xFF\r\n"), "POST / empty ka | X: caf\xC3\xA9 \x80\xFF"},
      {"QUERY /q HTTP/1.1\r\n\r\n", "QUERY /q empty ka"},
      {"get / HTTP/1.1\r\n\r\n", "get / empty ka"},
      // Targets: absolute-form gets its canonical text, the others stay as received.
      {"GET HTTP://Example.com HTTP/1.1\r\n\r\n", "GET http://Example.com/ empty ka"},
      {"GET http://a:8080/b?c#d HTTP/1.1\r\n\r\n", "GET http://a:8080/b?c empty ka"},
      {"OPTIONS * HTTP/1.1\r\n\r\n", "OPTIONS * empty ka"},
      {"GET /a?{\"b\":1}&c=|x| HTTP/1.1\r\n\r\n", "GET /a?{\"b\":1}&c=|x| empty ka"},
      {"CONNECT example.com:443 HTTP/1.1\r\n\r\n", "CONNECT example.com:443 empty ka upgrade"},
      {"CONNECT h:443 HTTP/1.0\r\n\r\n", "CONNECT h:443 empty no-ka upgrade 1.0"},
      {"CONNECT h:443 HTTP/1.0\r\nUpgrade: x\r\n\r\n", "CONNECT h:443 empty no-ka 1.0 | Upgrade: x"},
      {"GET / HTTP/1.1\r\nUpgrade: websocket\r\n\r\n", "GET / empty ka upgrade | Upgrade: websocket"},
      {"GET / HTTP/1.0\r\nUpgrade: websocket\r\n\r\n", "GET / empty no-ka 1.0 | Upgrade: websocket"},
      // Keep-alive (RFC 9112 section 9.3): "close" is final in either version; "keep-alive" only
      // matters for HTTP/1.0.
      {"GET / HTTP/1.0\r\n\r\n", "GET / empty no-ka 1.0"},
      {"GET / HTTP/1.0\r\nConnection: Keep-Alive, Foo\r\n\r\n", "GET / empty ka 1.0 | Connection: Keep-Alive, Foo"},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n",
       "GET / empty no-ka 1.0 | Connection: keep-alive | Connection: close"},
      {"GET / HTTP/1.0\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n",
       "GET / empty no-ka 1.0 | Connection: close | Connection: keep-alive"},
      {"GET / HTTP/1.1\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n",
       "GET / empty no-ka | Connection: close | Connection: keep-alive"},
      {"GET / HTTP/1.1\r\nConnection: keep-alive\r\n\r\n", "GET / empty ka | Connection: keep-alive"},
      {"GET / HTTP/1.1\r\nConnection: upgrade ,\tCLOSE \r\n\r\n", "GET / empty no-ka | Connection: upgrade ,\tCLOSE"},
      {"GET / HTTP/1.1\r\nConnection: closed\r\n\r\n", "GET / empty ka | Connection: closed"},
      // A value with bytes outside visible ASCII holds no token.
      {"GET / HTTP/1.1\r\nConnection: close, \xFF\r\n\r\n", "GET / empty ka | Connection: close, \xFF"},
      // Content-Length.
      {req("Content-Length: 5\r\n"), "POST / length:5 ka | Content-Length: 5"},
      {req("Content-Length: 0\r\n"), "POST / empty ka | Content-Length: 0"},
      {req("Content-Length: 007\r\n"), "POST / length:7 ka | Content-Length: 007"},
      {req("Content-Length: 5\r\ncontent-length: 5\r\n"), "POST / length:5 ka | Content-Length: 5"},
      {req("Content-Length: 18446744073709551613\r\n"),
       "POST / length:18446744073709551613 ka | Content-Length: 18446744073709551613"},
      {req("Content-Length: 18446744073709551614\r\n"), "error too_large 431 dropped"},
      {req("Content-Length: 99999999999999999999\r\n"), "error header_content_length_invalid 400 dropped"},
      {req("Content-Length: +5\r\n"), "error header_content_length_invalid 400 dropped"},
      {req("Content-Length: -1\r\n"), "error header_content_length_invalid 400 dropped"},
      {req("Content-Length: 0x5\r\n"), "error header_content_length_invalid 400 dropped"},
      {req("Content-Length: 5 5\r\n"), "error header_content_length_invalid 400 dropped"},
      {req("Content-Length:\r\n"), "error header_content_length_invalid 400 dropped"},
      // Transfer-Encoding.
      {req("Transfer-Encoding: chunked\r\n"), "POST / chunked ka | Transfer-Encoding: chunked"},
      {req("Transfer-Encoding: gzip , Chunked \r\n"), "POST / chunked ka | Transfer-Encoding: gzip , Chunked"},
      {req("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n"),
       "POST / chunked ka | Transfer-Encoding: gzip | Transfer-Encoding: chunked"},
      // Expect, TE.
      {req("Expect: 100-CONTINUE\r\n"), "POST / empty ka continue | Expect: 100-CONTINUE"},
      {req("Expect: 100-continue, foo\r\n"), "POST / empty ka | Expect: 100-continue, foo"},
      {req("Expect: 100-continue\r\nExpect: x\r\n"), "POST / empty ka | Expect: 100-continue | Expect: x"},
      {req("Expect: x\r\nExpect: 100-continue\r\n"), "POST / empty ka continue | Expect: x | Expect: 100-continue"},
      {req("TE: gzip, Trailers\r\n"), "POST / empty ka trailers | TE: gzip, Trailers"},
      {req("TE: trailer\r\n"), "POST / empty ka | TE: trailer"},
      {req("TE: gzip\r\nte: deflate ,trailers\r\n"), "POST / empty ka trailers | TE: gzip | te: deflate ,trailers"},
      // Bytes after the head stay for the body decoder or the next request.
      {"GET /a HTTP/1.1\r\n\r\nGET /b HTTP/1.1\r\n\r\n", "GET /a empty ka +19"},
      // Start-line faults.
      {"G(T / HTTP/1.1\r\n\r\n", "error method 400 kept"},
      {" GET / HTTP/1.1\r\n\r\n", "error method 400 kept"},
      {"GET\r\n\r\n", "error method 400 kept"},
      {"GET\t/ HTTP/1.1\r\n\r\n", "error method 400 kept"},
      {"GET  / HTTP/1.1\r\n\r\n", "error uri 400 kept"},
      {"GET /a\x01 HTTP/1.1\r\n\r\n", "error uri 400 kept"},
      {"GET /\x7F HTTP/1.1\r\n\r\n", "error uri 400 kept"},
      {"GET http://a@b@c/ HTTP/1.1\r\n\r\n", "error uri 400 dropped"},
      {"GET /\xFF HTTP/1.1\r\n\r\n", "error uri 400 dropped"},
      {"GET a/b HTTP/1.1\r\n\r\n", "error uri 400 dropped"},
      // A well-formed version we do not speak is 505 (RFC 9110 section 15.6.6), a malformed one 400.
      {"GET / HTTP/1.2\r\n\r\n", "error version 505 kept"},
      {"GET / HTTP/2.0\r\n\r\n", "error version 505 kept"},
      {"GET / HTTP/3.0\n\n", "error version 505 kept"},
      {"GET / HTTP/2.0 \r\n\r\n", "error version 400 kept"},
      {"GET / HTTP/2.00\r\n\r\n", "error version 400 kept"},
      {"GET / HTTP/2\r\n\r\n", "error version 400 kept"},
      {"GET / HTTP/x.0\r\n\r\n", "error version 400 kept"},
      {"GET / http/1.1\r\n\r\n", "error version 400 kept"},
      {"GET / HTTP/1.10\r\n\r\n", "error version 400 kept"},
      {"GET / HTTP/1.1 \r\n\r\n", "error version 400 kept"},
      {"GET /\r\n\r\n", "error version 400 kept"},
      {"GET / HTTP/1.1\rX\r\n\r\n", "error header_token 400 kept"},
      {"\rGET / HTTP/1.1\r\n\r\n", "error header_token 400 kept"},
      {"GET / HTTP/1.1\r\n:x\r\n\r\n", "error header_token 400 kept"},
      {"GET / HTTP/1.1\r\nNo-Colon\r\n\r\n", "error header_token 400 kept"},
      {"GET / HTTP/1.1\r\nX\x80: y\r\n\r\n", "error header_token 400 kept"},
  };
  // Runs each row at every level, whole and bytewise, with default request options.
  check_all_ways(cases, [](std::string_view in, bool bytewise) { return run_request(in, bytewise); });
}

// Request smuggling vectors (RFC 9112 sections 6.1, 6.3, 11.2): each either fails or is framed the
// one safe way.
TEST(RequestHead, SmugglingVectors) {
  const std::vector<Case> cases = {
      {req("Content-Length: 5\r\nContent-Length: 6\r\n"), "error header_content_length_invalid 400 dropped"},
      {req("Content-Length: 5, 5\r\n"), "error header_content_length_invalid 400 dropped"},
      {req("Content-Length: 5,6\r\n"), "error header_content_length_invalid 400 dropped"},
      // CL and TE in either order: chunked, Content-Length gone, connection not reused.
      {req("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n"), "POST / chunked no-ka | Transfer-Encoding: chunked"},
      {req("Transfer-Encoding: chunked\r\nContent-Length: 5\r\n"), "POST / chunked no-ka | Transfer-Encoding: chunked"},
      {req("Content-Length: 5\r\nX: 1\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\nContent-Length: 7\r\n"),
       "POST / chunked no-ka | X: 1 | Transfer-Encoding: chunked"},
      // A bad Content-Length after Transfer-Encoding is dropped unread, the connection still ends.
      {req("Transfer-Encoding: chunked\r\nContent-Length: zz\r\n"), "POST / chunked no-ka | Transfer-Encoding: chunked"},
      // Transfer-Encoding that does not end in chunked: no knowable request length.
      {req("Transfer-Encoding: gzip\r\n"), "error header_transfer_encoding_invalid 400 dropped"},
      {req("Transfer-Encoding: chunked, gzip\r\n"), "error header_transfer_encoding_invalid 400 dropped"},
      {req("Transfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n"),
       "error header_transfer_encoding_invalid 400 dropped"},
      {req("Transfer-Encoding: xchunked\r\n"), "error header_transfer_encoding_invalid 400 dropped"},
      {req("Transfer-Encoding: chunked,\r\n"), "error header_transfer_encoding_invalid 400 dropped"},
      {req("Transfer-Encoding: \"chunked\"\r\n"), "error header_transfer_encoding_invalid 400 dropped"},
      // chunked applied twice (RFC 9112 section 7): on one line, on two, or with a coding between.
      {req("Transfer-Encoding: chunked, chunked\r\n"), "error header_transfer_encoding_invalid 400 dropped"},
      {req("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"),
       "error header_transfer_encoding_invalid 400 dropped"},
      {req("Transfer-Encoding: CHUNKED\r\nTransfer-Encoding: gzip, chunked\r\n"),
       "error header_transfer_encoding_invalid 400 dropped"},
      {req("Content-Length: 3\r\nTransfer-Encoding: identity\r\n"), "error header_transfer_encoding_invalid 400 dropped"},
      // HTTP/1.0 has no transfer codings.
      {req("Transfer-Encoding: chunked\r\n", "POST / HTTP/1.0"), "error header_transfer_encoding_unexpected 400 dropped"},
      {req("Content-Length: 5\r\nTransfer-Encoding: chunked\r\n", "POST / HTTP/1.0"),
       "error header_transfer_encoding_unexpected 400 dropped"},
      // Bytes that other parsers read differently: bare CR, controls, obs-fold, whitespace before
      // the colon, whitespace before the first field.
      {req("Transfer-Encoding: chunked\rX: y\r\n"), "error header_token 400 kept"},
      {req("Content-Length: 5\r\r\n"), "error header_token 400 kept"},
      {req("Transfer-Encoding: \x0B" "chunked\r\n"), "error header_token 400 kept"},
      {req(std::string("Content-Length: 5\0\r\n", 20)), "error header_token 400 kept"},
      {req("X: a\r\n b\r\n"), "error header_token 400 kept"},
      {req("Transfer-Encoding:\r\n\tchunked\r\n"), "error header_token 400 kept"},
      {req("Transfer-Encoding : chunked\r\n"), "error header_token 400 kept"},
      {req("Transfer-Encoding\t: chunked\r\n"), "error header_token 400 kept"},
      {req(" Transfer-Encoding: chunked\r\n"), "error header_token 400 kept"},
      {req("Content Length: 5\r\n"), "error header_token 400 kept"},
      // Bare LF line endings are one consistent reading, so they are accepted.
      {"POST / HTTP/1.1\nContent-Length: 5\n\nhello", "POST / length:5 ka | Content-Length: 5 +5"},
  };
  // Same runner as the main table; every vector must give the same answer at every level and feed
  // pattern.
  check_all_ways(cases, [](std::string_view in, bool bytewise) { return run_request(in, bytewise); });
}

// With ignore_invalid_headers set, malformed field lines are skipped instead of failing the head.
// max_headers is lowered to 2 so the last row can show which lines count.
TEST(RequestHead, IgnoreInvalidHeadersSkipsOnlyMalformedLines) {
  RequestParserOptions options;
  options.ignore_invalid_headers = true;
  options.max_headers = 2;
  // The first row keeps exactly two fields, reaching the limit without passing it, even though
  // five bad lines sit between them.
  const std::vector<Case> cases = {
      {req("Good: 1\r\nBad Name: x\r\nX: \x01y\r\n folded\r\nNo-Colon\r\n: v\r\nAlso-Good: 2\r\n"),
       "POST / empty ka | Good: 1 | Also-Good: 2"},
      // The folded half of a field is dropped, leaving a Transfer-Encoding that is refused.
      {req("Transfer-Encoding: gzip\r\n chunked\r\n"), "error header_transfer_encoding_invalid 400 dropped"},
      // A bare CR is never skipped.
      {req("Bad Name: a\rb\r\n"), "error header_token 400 kept"},
      // Skipped lines do not count against max_headers; kept ones do.
      {req("A: 1\r\nB: 2\r\nC: 3\r\n"), "error too_large 431 kept"},
  };
  // The lambda captures options by reference, so every run uses the lowered limit and the skip
  // flag.
  check_all_ways(cases, [&](std::string_view in, bool bytewise) { return run_request(in, bytewise, options); });
}

// Default options accept 100 fields and refuse 101 with 431 and nothing consumed. max_headers of 0
// allows a head with no fields only.
TEST(RequestHead, FieldCountLimit) {
  std::string hundred;
  for (int i = 0; i < 100; ++i) hundred += "F" + std::to_string(i) + ": v\r\n";
  const std::string ok = run_request_whole(req(hundred, "GET / HTTP/1.1"));
  // Only the prefix is compared, because the summary lists all 100 fields.
  EXPECT_EQ(ok.substr(0, 15), "GET / empty ka ");
  EXPECT_EQ(run_request_whole(req(hundred + "F100: v\r\n")), "error too_large 431 kept");

  RequestParserOptions none;
  none.max_headers = 0;
  EXPECT_EQ(run_request_whole("GET / HTTP/1.1\r\n\r\n", none), "GET / empty ka");
  EXPECT_EQ(run_request_whole("GET / HTTP/1.1\r\nA: b\r\n\r\n", none), "error too_large 431 kept");

  // A raised limit of 1000 works, and 1000 fields with the same name stay as 1000 separate entries
  // instead of being merged.
  RequestParserOptions many;
  many.max_headers = 1000;
  std::string lots;
  for (int i = 0; i < 1000; ++i) lots += "F: v\r\n";
  RequestHeadParser parser(many);
  ParsedRequestHead head;
  std::vector<http::Field> fields;
  // Parsed directly instead of through describe_request so the field count can be checked.
  const Exact buf(req(lots, "GET / HTTP/1.1"));
  EXPECT_EQ(parser.parse(buf.view(), head, fields).status, ParseStatus::kDone);
  EXPECT_EQ(fields.size(), 1000u);
}

// The limits apply to single items, not the whole head.
TEST(RequestHead, LengthLimits) {
  // Request-target: 65534 bytes accepted, 65535 refused with 414 before anything is consumed.
  EXPECT_EQ(run_request_whole("GET /" + std::string(65533, 'a') + " HTTP/1.1\r\n\r\n").substr(0, 6), "GET /a");
  // "/" plus 65534 bytes is a 65535-byte target, one over the accepted 65534, so it fails with 414
  // before anything is consumed.
  EXPECT_EQ(run_request_whole("GET /" + std::string(65534, 'a') + " HTTP/1.1\r\n\r\n"), "error uri_too_long 414 kept");
  // Field names: 65535 bytes accepted, 65536 refused with 431.
  EXPECT_EQ(run_request_whole(req(std::string(65535, 'n') + ": v\r\n", "GET / HTTP/1.1")).substr(0, 14),
            "GET / empty ka");
  // The 65536-byte name refusal is 431, like the field count limit, and also keeps the bytes.
  EXPECT_EQ(run_request_whole(req(std::string(65536, 'n') + ": v\r\n")), "error too_large 431 kept");
}

TEST(RequestHead, HeadCap) {
  // An incomplete head may fill the buffer up to one byte below the cap. A complete head may be
  // as large as the cap, and no larger, however its bytes arrived: a head over the cap that came
  // in one read is refused like one that came in pieces.
  const std::string start = "GET / HTTP/1.1\r\nX: ";
  // Sized so the buffer holds kDefaultMaxBufSize - 1 bytes with no head end, the most an
  // unfinished head may hold.
  const std::string partial = start + std::string(kDefaultMaxBufSize - 1 - start.size(), 'v');
  EXPECT_EQ(run_request_whole(partial), "need-more");
  EXPECT_EQ(run_request_whole(partial + "v"), "error too_large 431 kept");
  // A complete head past the cap is refused even though its end is in the same buffer.
  EXPECT_EQ(run_request_whole(partial + std::string(100000, 'v') + "\r\n\r\n"), "error too_large 431 kept");
  // Four bytes are left for the closing "\r\n\r\n", so the complete head is exactly the cap.
  const std::string at_cap = start + std::string(kDefaultMaxBufSize - 4 - start.size(), 'v') + "\r\n\r\n";
  ASSERT_EQ(at_cap.size(), kDefaultMaxBufSize);
  EXPECT_EQ(run_request_whole(at_cap).substr(0, 14), "GET / empty ka");
  // Bytes after a complete head don't count toward its size, so a pipelined request behind it does
  // not trip the cap.
  EXPECT_EQ(run_request_whole(at_cap + "GET / HTTP/1.1\r\n\r\n").substr(0, 14), "GET / empty ka");  // pipelined
  // Puts one more "v" in the value, making the complete head one byte over the cap; it is refused.
  EXPECT_EQ(run_request_whole("GET / HTTP/1.1\r\nX: v" + at_cap.substr(start.size())), "error too_large 431 kept");

  // Fed byte by byte the cap applies on the byte that reaches it.
  RequestParserOptions small;
  // The smallest cap, set through options, so bytewise runs stay short.
  small.max_buf_size = kMinMaxBufSize;
  // Fed one byte per call, the refusal comes on the prefix that reaches the cap, before the head
  // could end.
  EXPECT_EQ(run_request(start + std::string(kMinMaxBufSize, 'v'), true, small), "error too_large 431 kept");
  // Stops one byte short of the cap, so every prefix only asks for more.
  EXPECT_EQ(run_request(start + std::string(kMinMaxBufSize - 1 - start.size(), 'v'), true, small), "need-more");
}

// The HTTP/2 preface gets its own error with status 0, so no automatic error response is set, and
// nothing is consumed, so the bytes stay for another handler.
TEST(RequestHead, Http2Preface) {
  RequestHeadParser parser;
  ParsedRequestHead head;
  std::vector<http::Field> fields;
  const Exact whole(kH2Preface);
  // A default-constructed parser is reused for all three inputs; each call starts from the new
  // buffer.
  ParseOutcome out = parser.parse(whole.view(), head, fields);
  EXPECT_EQ(error_text(out), "error version_h2 0 kept");
  // Only part of it: an ordinary request line naming a version we do not speak.
  const Exact part(kH2Preface.substr(0, 18));
  out = parser.parse(part.view(), head, fields);
  EXPECT_EQ(error_text(out), "error version 505 kept");
  // The preface with more bytes after it is still recognised.
  const Exact more(std::string(kH2Preface) + "\x00\x00\x12\x04");
  out = parser.parse(more.view(), head, fields);
  EXPECT_EQ(error_text(out), "error version_h2 0 kept");
}

// After a completed head the caller drops the consumed bytes and calls the same parser again on
// the rest.
TEST(RequestHead, ParsesPipelinedHeadsAfterConsuming) {
  const std::string input = "GET /a HTTP/1.1\r\n\r\nPOST /b HTTP/1.1\r\nContent-Length: 2\r\n\r\nhi";
  RequestHeadParser parser;
  ParsedRequestHead head;
  std::vector<http::Field> fields;
  const Exact first(input);
  ParseOutcome out = parser.parse(first.view(), head, fields);
  ASSERT_EQ(out.status, ParseStatus::kDone);
  EXPECT_EQ(head.target.canonical(), "/a");
  // The second head is parsed from a new buffer holding only the remaining bytes, so nothing from
  // the first buffer is reused.
  const Exact second(std::string_view(input).substr(out.consumed));
  out = parser.parse(second.view(), head, fields);
  ASSERT_EQ(out.status, ParseStatus::kDone);
  EXPECT_EQ(head.method.text(), "POST");
  EXPECT_EQ(head.content_length, 2u);
  // consumed stops right after the head, leaving the two body bytes for a body decoder.
  EXPECT_EQ(second.view().substr(out.consumed), "hi");
  // Parsing an empty buffer asks for more.
  out = parser.parse({}, head, fields);
  EXPECT_EQ(out.status, ParseStatus::kNeedMore);
}

// The same parser and the same bytes are parsed twice. The second call must give the same result,
// so the failed call leaves nothing behind that changes it.
TEST(RequestHead, ErrorIsRepeatableAfterRetry) {
  // After a failure that kept the head, parsing the same bytes again gives the same failure.
  RequestHeadParser parser;
  ParsedRequestHead head;
  std::vector<http::Field> fields;
  const Exact buf("GET / HTTP/1.1\r\nBad Name: x\r\n\r\n");
  EXPECT_EQ(error_text(parser.parse(buf.view(), head, fields)), "error header_token 400 kept");
  EXPECT_EQ(error_text(parser.parse(buf.view(), head, fields)), "error header_token 400 kept");
}

// Response table. With no length field a body is close-delimited, shown as "close". 204 and 304
// have no body whatever the fields say, and 101 ends keep-alive as an upgrade. Interim 1xx heads
// are consumed and skipped: the 103 and 102 heads take 40 + 18 = 58 bytes. In the
// Transfer-Encoding rows the last field decides, chunked wins over Content-Length, and other
// codings fall back to close. Equal Content-Length lists are accepted here, unlike in requests.
// Every error status is 0.
TEST(ResponseHead, Table) {
  const std::vector<Case> cases = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc", "200 length:3 ka | Content-Length: 3 +3"},
      {"HTTP/1.1 200 OK\r\n\r\n", "200 close ka"},
      {"HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", "200 empty ka | Content-Length: 0"},
      {"HTTP/1.1 404 \xE9t\xE9\t!\r\nContent-Length: 1\r\n\r\n", "404 length:1 ka | Content-Length: 1"},
      {"\r\nHTTP/1.1 200 OK\nContent-Length: 1\n\nx", "200 length:1 ka | Content-Length: 1 +1"},
      // Interim responses are dropped; the final one follows in the same bytes or later.
      {"HTTP/1.1 100 Continue\r\n\r\n", "need-more dropped=25"},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\nabc",
       "200 length:3 ka | Content-Length: 3 +3"},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 102 X\r\n\r\nHTTP/1.1 204 No",
       "need-more dropped=58"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n\x81\x7f",
       "101 empty no-ka upgrade | Upgrade: websocket +2"},
      {"HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", "204 empty ka | Content-Length: 5"},
      {"HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n", "304 empty ka | Transfer-Encoding: chunked"},
      // Connection.
      {"HTTP/1.0 200 OK\r\n\r\n", "200 close no-ka 1.0"},
      {"HTTP/1.0 200 OK\r\nConnection: keep-alive\r\n\r\n", "200 close ka 1.0 | Connection: keep-alive"},
      {"HTTP/1.0 200 OK\r\nContent-Length: 2\r\nConnection: close, keep-alive\r\n\r\nhi",
       "200 length:2 no-ka 1.0 | Content-Length: 2 | Connection: close, keep-alive +2"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\nConnection: keep-alive\r\n\r\n",
       "200 close no-ka | Connection: close | Connection: keep-alive"},
      // Transfer-Encoding: the last field decides; it overrides Content-Length.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "200 close ka | Transfer-Encoding: gzip"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "200 chunked ka | Transfer-Encoding: gzip, chunked"},
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       "200 close ka | Transfer-Encoding: chunked | Transfer-Encoding: gzip"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n",
       "200 chunked ka | Content-Length: 5 | Transfer-Encoding: chunked"},
      {"HTTP/1.0 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n", "error header_transfer_encoding_unexpected 0 dropped"},
      // Content-Length lists.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5, 5\r\ncontent-length: 5\r\n\r\n",
       "200 length:5 ka | Content-Length: 5, 5 | content-length: 5"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
       "error header_content_length_invalid 0 dropped"},
      {"HTTP/1.1 200 OK\r\nContent-Length: +5\r\n\r\n", "error header_content_length_invalid 0 dropped"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5,,5\r\n\r\n", "error header_content_length_invalid 0 dropped"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\xA0\r\n\r\n", "error header_content_length_invalid 0 dropped"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551614\r\n\r\n", "error too_large 0 dropped"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551613\r\n\r\n",
       "200 length:18446744073709551613 ka | Content-Length: 18446744073709551613"},
      // Status-line faults.
      {"HTTP/1.1 099 Low\r\n\r\n", "error status 0 kept"},
      {"HTTP/1.1 20 OK\r\n\r\n", "error status 0 kept"},
      {"HTTP/1.1 2000 OK\r\n\r\n", "error status 0 kept"},
      {"HTTP/1.1  200 OK\r\n\r\n", "error status 0 kept"},
      {"HTTP/1.1 2x0 OK\r\n\r\n", "error status 0 kept"},
      {"HTTP/1.1 200 O\x01K\r\n\r\n", "error status 0 kept"},
      {"HTTP/1.1\t200 OK\r\n\r\n", "error version 0 kept"},
      {"HTTP/2 200 OK\r\n\r\n", "error version 0 kept"},
      {"ICY 200 OK\r\n\r\n", "error version 0 kept"},
      {"HTTP/1.1 200 OK\r\r\n\r\n", "error header_token 0 kept"},
      {"HTTP/1.1 200 OK\r\nX : y\r\n\r\n", "error header_token 0 kept"},
      {"HTTP/1.1 200 OK\r\nX: y\r\n z\r\n\r\n", "error header_token 0 kept"},
      // A fault in the final head after an interim one: the interim one is still consumed.
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nBad Name: x\r\n\r\n", "error header_token 0 dropped"},
  };
  // No request method, so framing follows the status and fields alone.
  check_all_ways(cases, [](std::string_view in, bool bytewise) { return run_response(in, std::nullopt, bytewise); });
}

// A HEAD reply has no body, and its Content-Length is not even checked: "bogus" is accepted. For
// CONNECT, a 2xx opens a tunnel with no body, keep-alive off and the following bytes left over,
// while other statuses are framed normally.
TEST(ResponseHead, RequestMethodChangesFraming) {
  const std::vector<Case> head = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n", "200 empty ka | Content-Length: 10"},
      {"HTTP/1.1 200 OK\r\nContent-Length: bogus\r\n\r\n", "200 empty ka | Content-Length: bogus"},
  };
  check_all_ways(head, [](std::string_view in, bool bw) { return run_response(in, StandardMethod::kHead, bw); });
  const std::vector<Case> connect = {
      {"HTTP/1.1 200 Connection established\r\n\r\n\x16\x03", "200 empty no-ka upgrade +2"},
      {"HTTP/1.1 407 Proxy Auth\r\nContent-Length: 5\r\n\r\n", "407 length:5 ka | Content-Length: 5"},
      {"HTTP/1.1 204 No Content\r\n\r\n", "204 empty ka"},
  };
  check_all_ways(connect, [](std::string_view in, bool bw) { return run_response(in, StandardMethod::kConnect, bw); });
}

// Responses share the request limits: 100 fields accepted, 101 refused, a 65536-byte name refused,
// all with nothing consumed.
TEST(ResponseHead, Limits) {
  std::string fields;
  for (int i = 0; i < 100; ++i) fields += "F: v\r\n";
  EXPECT_EQ(run_response("HTTP/1.1 204 X\r\n" + fields + "\r\n", std::nullopt, false).substr(0, 12), "204 empty ka");
  EXPECT_EQ(run_response("HTTP/1.1 204 X\r\n" + fields + "F: v\r\n\r\n", std::nullopt, false),
            "error too_large 0 kept");
  EXPECT_EQ(run_response("HTTP/1.1 204 X\r\n" + std::string(65536, 'n') + ": v\r\n\r\n", std::nullopt, false),
            "error too_large 0 kept");

  // The cap is passed to the constructor. kMinMaxBufSize - 1 bytes without a head end still asks
  // for more, and reaching kMinMaxBufSize fails.
  ResponseHeadParser parser(kMinMaxBufSize);
  ParsedResponseHead head;
  std::vector<http::Field> out;
  const std::string partial = "HTTP/1.1 200 OK\r\nX: " + std::string(kMinMaxBufSize, 'v');
  const Exact below(std::string_view(partial).substr(0, kMinMaxBufSize - 1));
  EXPECT_EQ(parser.parse(below.view(), std::nullopt, head, out).status, ParseStatus::kNeedMore);
  const Exact at(std::string_view(partial).substr(0, kMinMaxBufSize));
  EXPECT_EQ(error_text(parser.parse(at.view(), std::nullopt, head, out)), "error too_large 0 kept");
}

// The vector scans must agree with the scalar ones wherever the stop byte falls, including at the
// end of a block and past it.
TEST(HeadScan, LevelsAgree) {
  // Bytes placed at the stop position. Whether each one ends a run is decided by the reference
  // loops over the lookup tables, not by this list.
  const unsigned char stops[] = {0x00, 0x09, 0x0A, 0x0D, 0x1F, 0x20, 0x7F, 0x80, 0xFF, 'a'};
  for (int level = 0; level <= static_cast<int>(scan::detected_level()); ++level) {
    scan::set_level(static_cast<scan::Level>(level));
    for (std::size_t len = 0; len < 80; ++len) {
      for (std::size_t at = 0; at <= len; ++at) {
        for (unsigned char stop : stops) {
          std::string s(len, 'x');
          if (at < len) s[at] = static_cast<char>(stop);
          const Exact buf(s);
          const auto* p = reinterpret_cast<const unsigned char*>(buf.view().data());
          std::size_t value = 0, target = 0;
          while (value < len && scan::detail::kValueByte[p[value]]) ++value;
          while (target < len && scan::detail::kTargetByte[p[target]]) ++target;
          ASSERT_EQ(scan::value_run(p, p + len), value) << level << " " << len << " " << at << " " << int(stop);
          ASSERT_EQ(scan::target_run(p, p + len), target) << level << " " << len << " " << at << " " << int(stop);
        }
      }
    }
  }
  // Leaves the scan level at the detected one, not at whatever level was active before the test.
  scan::set_level(scan::detected_level());
}

}  // namespace
}  // namespace kestrun::http1
