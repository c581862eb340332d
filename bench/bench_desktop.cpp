#include <benchmark/benchmark.h>

#include "desktop/access.hpp"
#include "desktop/assets.hpp"

// Serving the page: key lookup plus brotli decode, as every request does.
static void BM_ServeIndexPage(benchmark::State& state) {
  const auto& table = vf::desktop::embedded_assets();
  for (auto _ : state) benchmark::DoNotOptimize(vf::desktop::serve_asset(table, "/"));
}
BENCHMARK(BM_ServeIndexPage);

static void BM_AssetLookupMiss(benchmark::State& state) {
  const auto& table = vf::desktop::embedded_assets();
  for (auto _ : state) benchmark::DoNotOptimize(table.find("/assets/nothing-ABCDEFGH.js"));
}
BENCHMARK(BM_AssetLookupMiss);

// The admission check every module call passes.
static void BM_CheckPluginCall(benchmark::State& state) {
  const auto& rules = vf::desktop::frontend_access_rules();
  vf::desktop::CallOrigin origin{true, "vfapp://localhost/index.html"};
  for (auto _ : state) {
    benchmark::DoNotOptimize(vf::desktop::check_plugin_call(rules, "plugin:event|listen", "main", "main", origin));
  }
}
BENCHMARK(BM_CheckPluginCall);
