// HTTP/1 head parsing at engine level: the full request parse (tokenizer, URI, framing rules,
// field vector) and the tokenizer alone, at the scan level the CPU offers and forced scalar.
// Throughput is reported as bytes of head per second.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "engine/http1/head_parser.h"
#include "engine/http1/head_scan.h"

namespace {

using namespace kestrun;
using namespace kestrun::http1;

// A browser fetching a script: 471 bytes, 12 fields.
const std::string kBrowserGet =
    "GET /assets/js/app.min.js?v=12a HTTP/1.1\r\n"
    "Host: www.example.com\r\n"
    "Connection: keep-alive\r\n"
    "sec-ch-ua: \"Chromium\";v=\"120\", \"Not?A_Brand\";v=\"8\"\r\n"
    "sec-ch-ua-mobile: ?0\r\n"
    "User-Agent: Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) "
    "Chrome/120.0.0.0 Safari/537.36\r\n"
    "sec-ch-ua-platform: \"Linux\"\r\n"
    "Accept: */*\r\n"
    "Sec-Fetch-Site: same-origin\r\n"
    "Sec-Fetch-Mode: no-cors\r\n"
    "Sec-Fetch-Dest: script\r\n"
    "Referer: https://www.example.com/\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "\r\n";

// curl's default request: 78 bytes, 3 fields.
const std::string kCurlGet =
    "GET / HTTP/1.1\r\n"
    "Host: localhost:8080\r\n"
    "User-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n"
    "\r\n";

const std::string kResponse =
    "HTTP/1.1 200 OK\r\n"
    "Date: Tue, 15 Dec 2026 03:00:00 GMT\r\n"
    "Content-Type: application/javascript; charset=utf-8\r\n"
    "Content-Length: 48213\r\n"
    "Cache-Control: public, max-age=31536000, immutable\r\n"
    "ETag: \"5f1b-61a3c2e4\"\r\n"
    "Vary: Accept-Encoding\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";

// Switches the process-wide scan level to the benchmark's argument. A result from scan::set_level
// other than the level asked for is treated as "not available", and SkipWithError before the timed
// loop makes Google Benchmark run no iterations of it.
void set_level(benchmark::State& state) {
  const auto wanted = static_cast<scan::Level>(state.range(0));
  if (scan::set_level(wanted) != wanted) state.SkipWithError("scan level not available on this CPU");
}

// The parser, head and field vector are declared outside the loop, so every iteration parses into
// the same objects and the timed work is the parse itself rather than their construction.
void BM_Request(benchmark::State& state, const std::string* text) {
  set_level(state);
  RequestHeadParser parser;
  ParsedRequestHead head;
  std::vector<http::Field> fields;
  for (auto _ : state) {
    const ParseOutcome out = parser.parse(*text, head, fields);
    // The text is a whole head ending in an empty line, so any status other than kDone means the
    // parser went wrong. The run aborts instead of timing a failed parse.
    if (out.status != ParseStatus::kDone) std::abort();
    benchmark::DoNotOptimize(head);
    // Passing the head and the field vector's storage to DoNotOptimize keeps the parse's outputs
    // observable, so the call cannot be optimised away.
    benchmark::DoNotOptimize(fields.data());
  }
  // The throughput is iterations times head length. For example, 1000 iterations of the 471-byte
  // browser head report 471000 bytes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
  // The scan level is process-wide, so it is put back to the detected level before the next
  // benchmark starts.
  scan::set_level(scan::detected_level());
}

// reset() runs before each feed so every iteration tokenizes the head from a fresh state.
// head_size() is the one output kept live.
void BM_Tokenizer(benchmark::State& state, const std::string* text) {
  set_level(state);
  HeadTokenizer tokenizer;
  for (auto _ : state) {
    tokenizer.reset();
    if (tokenizer.feed(*text) != TokenStatus::kComplete) std::abort();
    benchmark::DoNotOptimize(tokenizer.head_size());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text->size()));
  scan::set_level(scan::detected_level());
}

// The response is parsed as the reply to a GET, which is the request method the parser is given.
void BM_Response(benchmark::State& state) {
  set_level(state);
  ResponseHeadParser parser;
  ParsedResponseHead head;
  std::vector<http::Field> fields;
  for (auto _ : state) {
    const ParseOutcome out = parser.parse(kResponse, http::StandardMethod::kGet, head, fields);
    if (out.status != ParseStatus::kDone) std::abort();
    benchmark::DoNotOptimize(head);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kResponse.size()));
  scan::set_level(scan::detected_level());
}

// Arg: the scan level (0 scalar, 1 SSE2, 2 AVX2).
BENCHMARK_CAPTURE(BM_Request, browser_471B, &kBrowserGet)->Arg(0)->Arg(1)->Arg(2);
// Only the full request parse is measured at all three levels. The tokenizer and the response
// parse run scalar and at level 2.
BENCHMARK_CAPTURE(BM_Request, curl_78B, &kCurlGet)->Arg(0)->Arg(1)->Arg(2);
BENCHMARK_CAPTURE(BM_Tokenizer, browser_471B, &kBrowserGet)->Arg(0)->Arg(2);
BENCHMARK_CAPTURE(BM_Tokenizer, curl_78B, &kCurlGet)->Arg(0)->Arg(2);
BENCHMARK(BM_Response)->Arg(0)->Arg(2);

}  // namespace
