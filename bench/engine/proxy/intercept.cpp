// ProxyMatcher::intercept against a 20-entry NO_PROXY list: the per-request cost of proxy selection.
#include <benchmark/benchmark.h>

#include "engine/proxy/matcher.h"

namespace {

using kestrun::proxy::ProxyMatcher;

constexpr std::string_view kNoProxy =
    "localhost, 127.0.0.1, ::1, .internal.example, corp.example.com, 10.0.0.0/8, 172.16.0.0/12, "
    "192.168.0.0/16, fd00::/8, .svc.cluster.local, metadata.google.test, 169.254.169.254, "
    "build.example.org:8080, .lan, printer.office, git.example.net, registry.example.io, "
    "[2001:db8::1]:443, .local, api.partner.test";

const ProxyMatcher& matcher() {
  static const ProxyMatcher m =
      ProxyMatcher::from_parts({.all = "http://user:secret@proxy.example:3128", .no = kNoProxy});
  return m;
}

void run(benchmark::State& state, std::string_view url, bool expect_proxy) {
  const ProxyMatcher& m = matcher();
  if ((m.intercept(url) != nullptr) != expect_proxy) {
    state.SkipWithError("unexpected result");
    return;
  }
  for (auto _ : state) {
    auto p = m.intercept(url);
    benchmark::DoNotOptimize(p);
  }
}

// Scans every domain entry and finds none: the common case for an outside destination.
void BM_DomainMiss(benchmark::State& state) { run(state, "https://www.python.example/downloads/release?x=1", true); }
// Matches a leading-dot entry part-way through the list.
void BM_DomainHit(benchmark::State& state) { run(state, "http://api.svc.cluster.local:8080/v1/items", false); }
// An IPv4 destination: address and network entries only.
void BM_Ipv4Hit(benchmark::State& state) { run(state, "http://192.168.10.20/status", false); }
void BM_Ipv4Miss(benchmark::State& state) { run(state, "http://203.0.113.7/status", true); }
void BM_Ipv6Miss(benchmark::State& state) { run(state, "https://[2001:db8::2]:8443/", true); }
// Not an http(s) destination: decided by the scheme alone.
void BM_OtherScheme(benchmark::State& state) { run(state, "ftp://files.example/", false); }

BENCHMARK(BM_DomainMiss);
BENCHMARK(BM_DomainHit);
BENCHMARK(BM_Ipv4Hit);
BENCHMARK(BM_Ipv4Miss);
BENCHMARK(BM_Ipv6Miss);
BENCHMARK(BM_OtherScheme);

}  // namespace
