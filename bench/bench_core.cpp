#include <benchmark/benchmark.h>

#include <string>

#include "core/crypto.hpp"
#include "core/text.hpp"

static void BM_Sha256Base64url_64KiB(benchmark::State& state) {
  const std::string data(64 * 1024, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(vf::crypto::sha256_base64url(data));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha256Base64url_64KiB);

static void BM_TruncateWithEllipsis(benchmark::State& state) {
  std::string data;
  while (data.size() < 9000) data += "h\xC3\xA9llo w\xE2\x82\xACrld ";
  for (auto _ : state) benchmark::DoNotOptimize(vf::text::truncate_with_ellipsis(data, 8000));
}
BENCHMARK(BM_TruncateWithEllipsis);
