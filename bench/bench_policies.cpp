// Host matching against the built-in network guard bundle.
#include <benchmark/benchmark.h>

#include <array>

#include "policies/internal/bundle_store.hpp"
#include "policies/network_guard.hpp"

namespace {

using namespace vf::policies;

// Compiled once, on the first call, which `run` makes before its timed loop. A failed bundle or
// compile throws from value() instead of leaving an empty policy to measure.
const NetworkGuardPolicy& policy() {
  static const NetworkGuardPolicy p = [] {
    NetworkGuardConfig c;
    c.enabled = true;
    c.preset_id = "strict";
    c.custom_allow_hosts = {"*.example.org", "api.partner.example", "cdn.tools.example"};
    c.custom_deny_hosts = {"*.blocked.example", "bad.example"};
    return compile_network_guard(c, compiled_in_network_guard_bundle().value()).value();
  }();
  return p;
}

template <std::size_t N>
void run(benchmark::State& state, const std::array<const char*, N>& hosts, bool want_blocked) {
  const auto& p = policy();
  std::size_t i = 0;
  for (auto _ : state) {
    // Cycles through the hosts, so the time is a mean over the list. A value means blocked, an
    // empty result allowed.
    auto m = check_host(p, hosts[i++ % N]);
    if (m.has_value() != want_blocked) state.SkipWithError("unexpected verdict");
    benchmark::DoNotOptimize(m);
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_AllowedHost(benchmark::State& state) {
  run(state, std::array{"www.example.org", "api.partner.example", "a.b.c.example.org", "cdn.tools.example"}, false);
}
void BM_BlockedHost(benchmark::State& state) {
  // `a.blocked.example` falls under the custom deny list; the other hosts are in neither custom
  // list, so the bundle must block them.
  run(state,
      std::array{"www.google-analytics.com", "stats.g.doubleclick.net", "x.y.adnxs.net", "connect.facebook.net",
                 "a.blocked.example", "ads.linkedin.com"},
      true);
}
// These hosts match no custom entry and are still expected to pass under this preset.
void BM_UnknownHost(benchmark::State& state) {
  run(state, std::array{"www.wikipedia.org", "docs.python.org", "deep.sub.domain.of.some-site.io", "10.0.0.1"}, false);
}

BENCHMARK(BM_AllowedHost);
BENCHMARK(BM_BlockedHost);
BENCHMARK(BM_UnknownHost);

}  // namespace
