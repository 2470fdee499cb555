// Building a header map from the fields of a parsed browser request (the head parse's last step).
#include <benchmark/benchmark.h>

#include <vector>

#include "engine/http/header_map.h"

namespace {

using kestrun::http::Field;
using kestrun::http::HeaderMap;

const std::vector<Field> kBrowserFields = {
    {"Host", "en.wikipedia.org"},
    {"User-Agent", "Mozilla/5.0 (X11; Linux x86_64; rv:128.0) Gecko/20100101 Firefox/128.0"},
    {"Accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
    {"Accept-Language", "en-US,en;q=0.5"},
    {"Accept-Encoding", "gzip, deflate, br"},
    {"Referer", "https://www.google.com/"},
    {"Connection", "keep-alive"},
    {"Upgrade-Insecure-Requests", "1"},
    {"Sec-Fetch-Dest", "document"},
    {"Sec-Fetch-Mode", "navigate"},
    {"Sec-Fetch-Site", "cross-site"},
    {"Cookie", "session=abc123"},
};

void BM_BuildFromParsedFields(benchmark::State& state) {
  for (auto _ : state) {
    HeaderMap map;
    map.reserve(kBrowserFields.size(), 512);
    bool ok = map.add_folding(kBrowserFields);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_BuildFromParsedFields);

}  // namespace

namespace {
// The same with the buffers' capacity kept: what the build costs without the allocator.
void BM_RebuildInPlace(benchmark::State& state) {
  kestrun::http::HeaderMap map;
  for (auto _ : state) {
    map.clear();
    bool ok = map.add_folding(kBrowserFields);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_RebuildInPlace);
}  // namespace
