// Semantic search figures, each beside its floor in the same run:
// - a top-20 nearest-neighbour query over 100,000 chunks of 384 dimensions through the index
//   file (sqlite-vec), beside a plain brute-force cosine scan in C++ over the same vectors;
// - embedding throughput at batch 32 on a BERT-shaped model of the product's size (random
//   weights) through our runtime layer, beside the same model in onnxruntime-node.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <random>
#include <thread>

#include "core/ids.hpp"
#include "inference/ort.hpp"
#include "semantic/internal/store.hpp"

namespace {

namespace stdfs = std::filesystem;
using vf::semantic::Vector;
// At 384 floats of 4 bytes, 100,000 vectors take about 154 MB in memory, on top of what the index
// file holds.
constexpr std::size_t kChunks = 100000;
constexpr std::size_t kDims = 384;

// Waits for the command to end and returns its standard output. A failed popen gives an empty
// string and the exit status is dropped, so a caller has to judge success from the text or from
// files the command leaves behind.
std::string run_capture(const std::string& command) {
  std::string out;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  return out;
}

// Draws each component from a normal distribution and divides by the length, which spreads
// directions evenly over the sphere. The brute-force scan relies on the unit length: it takes a
// plain dot product as the cosine.
Vector random_unit(std::mt19937& rng) {
  std::normal_distribution<float> dist;
  Vector v(kDims);
  float s = 0;
  for (auto& x : v) {
    x = dist(rng);
    s += x * x;
  }
  for (auto& x : v) x /= std::sqrt(s);
  return v;
}

// Holds the vectors twice, in the index file and in `vectors`, where position i matches the chunk
// with source_id i. Both query benchmarks draw on the same `queries`.
struct Index {
  stdfs::path dir = stdfs::temp_directory_path() / ("vf-bench-semantic-" + vf::ids::uuid_v4_simple());
  vf::semantic::SemanticIndexStore store;
  std::vector<Vector> vectors;
  std::vector<Vector> queries;

  Index() {
    vf::semantic::EmbeddingModelSpec spec;
    spec.model_id = "bench/model";
    spec.model_revision = "r1";
    spec.variant = "fp32";
    store = {dir / "bench.sqlite", spec};
    // The fixed seed gives the same chunks and queries in each run. Queries come from the same
    // generator after the chunks, so they are fresh draws and not copies of stored vectors.
    std::mt19937 rng(42);
    std::vector<std::pair<vf::semantic::SemanticChunk, Vector>> batch;
    for (std::size_t i = 0; i < kChunks; ++i) {
      vectors.push_back(random_unit(rng));
      vf::semantic::SemanticChunk c;
      c.source_type = "bench";
      c.source_id = std::to_string(i);
      c.text = c.source_id;
      batch.emplace_back(std::move(c), vectors.back());
      // Nothing flushes a remainder after the loop, so kChunks must stay a multiple of 2000:
      // 100,000 / 2000 = 50 full batches.
      if (batch.size() == 2000) {
        if (auto r = vf::semantic::upsert_chunks(store, batch); !r) throw std::runtime_error(r.error().message);
        batch.clear();
      }
    }
    for (int i = 0; i < 64; ++i) queries.push_back(random_unit(rng));
  }
  ~Index() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

// Built on the first call. The benchmarks call it ahead of their loops, so the 100,000 upserts
// stay out of the measured times.
Index& index() {
  static Index i;
  return i;
}

// Sorts the samples in place and takes the upper median: with 60 samples that is ms[30], the 31st
// smallest. No samples give 0.
void report_p50(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms.empty() ? 0 : ms[ms.size() / 2];
}

void BM_IndexTop20Query(benchmark::State& state) {
  auto& idx = index();
  std::vector<double> ms;
  std::size_t q = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    // With 64 queries and 60 iterations no query comes round twice, so a repeated query cannot
    // flatter the median.
    auto hits = vf::semantic::search_nearest(idx.store, idx.queries[q++ % idx.queries.size()], 20, {});
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!hits || hits->size() != 20) state.SkipWithError("query failed");
  }
  report_p50(state, ms);
}
BENCHMARK(BM_IndexTop20Query)->Unit(benchmark::kMillisecond)->Iterations(60);

// Floor: every vector scored in memory, the best 20 kept.
void BM_BruteForceCosineTop20(benchmark::State& state) {
  auto& idx = index();
  std::vector<double> ms;
  // Allocated once outside the loop, so the scan's time holds no allocation.
  std::vector<std::pair<float, std::size_t>> scored(kChunks);
  std::size_t q = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto& query = idx.queries[q++ % idx.queries.size()];
    for (std::size_t i = 0; i < kChunks; ++i) {
      float dot = 0;
      const float* v = idx.vectors[i].data();
      for (std::size_t d = 0; d < kDims; ++d) dot += v[d] * query[d];
      // For unit vectors 1 - dot is the cosine distance: 0 for the same direction, 1 at right
      // angles, 2 for opposite. Smaller is nearer, so the pairs' default ascending order fits, and
      // equal distances fall back to the lower index.
      scored[i] = {1.0f - dot, i};
    }
    // Only the first 20 places end up sorted. The order left in the rest does not matter, since
    // the next iteration overwrites all the entries.
    std::partial_sort(scored.begin(), scored.begin() + 20, scored.end());
    benchmark::DoNotOptimize(scored.data());
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  report_p50(state, ms);
}
BENCHMARK(BM_BruteForceCosineTop20)->Unit(benchmark::kMillisecond)->Iterations(60);

constexpr std::int64_t kBatch = 32, kSeq = 64;

// The model is generated on the first call, and both embedding benchmarks take their path from
// here, so they run the same weights.
const stdfs::path& bert_model() {
  static const stdfs::path path = [] {
    const auto p = stdfs::temp_directory_path() / ("vf-bench-bert-" + vf::ids::uuid_v4_simple()) / "model.onnx";
    run_capture(std::string(VF_SYSTEM_PYTHON) + " " + VF_MODELS_SCRIPT + " unused --bert " + p.string());
    std::atexit([] {
      std::error_code ec;
      stdfs::remove_all(bert_model().parent_path(), ec);
    });
    return p;
  }();
  return path;
}

void BM_EmbedBatch32(benchmark::State& state) {
  vf::inference::SessionSettings settings;
  // hardware_concurrency may return 0 when the count is unknown, hence the lower bound: 0 gives 1
  // thread, 2 gives 2, 16 gives 4.
  settings.intra_op_threads = static_cast<int>(std::min(4u, std::max(1u, std::thread::hardware_concurrency())));
  // With spinning off, idle pool threads block instead of burning CPU while they wait for work.
  settings.config_entries = {{"session.inter_op.allow_spinning", "0"}, {"session.intra_op.allow_spinning", "0"}};
  auto session = vf::inference::Session::open(bert_model(), settings);
  if (!session) {
    state.SkipWithError(session.error().message.c_str());
    return;
  }
  const std::vector<std::int64_t> shape = {kBatch, kSeq};
  std::vector<std::int64_t> ids(kBatch * kSeq);
  std::int64_t seed = 7;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    // A small multiplicative generator keeps the ids the same in each run, and the product fits
    // easily in 64 bits. Position 0 of each row of 64 gets 101, the others 1000 to 29999: at i = 1
    // the seed is 1278240558, which gives 8558.
    seed = (seed * 48271) % 2147483647;
    ids[i] = i % kSeq == 0 ? 101 : 1000 + seed % 29000;
  }
  const std::vector<std::pair<std::string, vf::inference::Int64Tensor>> feeds = {
      {"input_ids", {ids, shape}},
      {"attention_mask", {std::vector<std::int64_t>(ids.size(), 1), shape}},
      {"token_type_ids", {std::vector<std::int64_t>(ids.size(), 0), shape}}};
  (void)session->run_float(feeds);  // warm-up
  std::vector<double> ms;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    auto out = session->run_float(feeds);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!out) state.SkipWithError(out.error().message.c_str());
  }
  report_p50(state, ms);
  // The library divides this total by the elapsed time, which is wall time because of UseRealTime:
  // 20 iterations count as 640 texts.
  state.counters["texts_per_s"] = benchmark::Counter(static_cast<double>(kBatch) * state.iterations(),
                                                     benchmark::Counter::kIsRate);
}
BENCHMARK(BM_EmbedBatch32)->Unit(benchmark::kMillisecond)->Iterations(20)->UseRealTime();

// Floor: the same model and batch through the official node binding (median of 20 runs).
void BM_EmbedBatch32OfficialBinding(benchmark::State& state) {
  double median = 0;
  for (auto _ : state) {
    // The arguments 32, 64 and 20 repeat kBatch, kSeq and the iteration count of BM_EmbedBatch32
    // by hand and must change with them.
    const auto text = run_capture(std::string("VF_ORT_NODE_MODULE=") + VF_ORT_NODE_MODULE + " node " +
                                  VF_THROUGHPUT_SCRIPT + " " + bert_model().string() + " 32 64 20");
    // atof gives 0 for empty or non-numeric text, so a command that printed no number is caught by
    // the check below.
    median = std::atof(text.c_str());
    if (median <= 0) state.SkipWithError("the node binding gave no figure");
  }
  state.counters["p50_ms"] = median;
  // Batch size over the median in milliseconds: a median of 80 ms gives 32 * 1000 / 80 = 400 texts
  // per second.
  state.counters["texts_per_s"] = median > 0 ? 32.0 * 1000.0 / median : 0;
}
// One iteration is enough because the script repeats the batch itself. The benchmark's own time
// includes starting node, so compare the counters instead.
BENCHMARK(BM_EmbedBatch32OfficialBinding)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
