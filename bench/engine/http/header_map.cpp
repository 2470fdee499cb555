// Building a header map from the fields of a parsed browser request (the head parse's last step).
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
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

namespace {
// The fields as a head parser hands them out: views into one buffer of "name: value\r\n" lines.
struct HeadBuffer {
  std::string text;
  std::vector<Field> fields;
  HeadBuffer() {
    std::vector<std::pair<std::size_t, std::size_t>> offsets;
    for (const Field& f : kBrowserFields) {
      offsets.emplace_back(text.size(), text.size() + f.name.size() + 2);
      text.append(f.name).append(": ").append(f.value).append("\r\n");
    }
    for (std::size_t i = 0; i < offsets.size(); ++i)
      fields.push_back(Field{std::string_view(text).substr(offsets[i].first, kBrowserFields[i].name.size()),
                             std::string_view(text).substr(offsets[i].second, kBrowserFields[i].value.size())});
  }
};

void BM_BuildFromHeadBuffer(benchmark::State& state) {
  const HeadBuffer head;
  for (auto _ : state) {
    HeaderMap map;
    bool ok = map.add_folding(head.fields);
    benchmark::DoNotOptimize(ok);
    benchmark::DoNotOptimize(map);
  }
}
BENCHMARK(BM_BuildFromHeadBuffer);
}  // namespace
