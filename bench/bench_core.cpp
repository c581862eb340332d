/*
 * Times hashing, text truncation and JSON record conversion, with each input built before the
 * timed loop so that only the conversion or call itself is measured. The JSON runs all start from
 * the one wide record that sample() fills, so decoding from text, decoding from a parsed value,
 * encoding and the plain parse can be compared with each other. Results pass through
 * DoNotOptimize, which keeps the compiler from dropping work whose result is otherwise unused.
 */
#include <benchmark/benchmark.h>

#include <string>

#include "core/crypto.hpp"
#include "core/text.hpp"

static void BM_Sha256Base64url_64KiB(benchmark::State& state) {
  const std::string data(64 * 1024, 'x');
  for (auto _ : state) benchmark::DoNotOptimize(vf::crypto::sha256_base64url(data));
  // Total bytes over the whole run, from which the library derives a rate: 1,000 iterations count
  // as 65,536,000 bytes.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Sha256Base64url_64KiB);

static void BM_TruncateWithEllipsis(benchmark::State& state) {
  // The repeated piece is 15 bytes but 12 code points, as it holds a two-byte and a three-byte
  // character. The loop stops at 600 copies: 9,000 bytes, 7,200 code points. The limit of 8,000
  // passed below lies between the two counts.
  std::string data;
  while (data.size() < 9000) data += "h\xC3\xA9llo w\xE2\x82\xACrld ";
  for (auto _ : state) benchmark::DoNotOptimize(vf::text::truncate_with_ellipsis(data, 8000));
}
BENCHMARK(BM_TruncateWithEllipsis);

// ---- JSON record codec ----

#include <map>
#include <optional>
#include <vector>

#include "core/json/codec.hpp"

namespace bench_json {

enum class Level { low, mid, high };
VF_JSON_ENUM(Level, {Level::low, "low"}, {Level::mid, "mid"}, {Level::high, "high"});

struct Part {
  std::string name;
  std::int64_t size = 0;
  bool enabled = false;
};
VF_JSON_RECORD(Part, VF_FIELD(name), VF_DEFAULT(size), VF_DEFAULT(enabled));

// Mixes strings, optionals, flags, signed and unsigned integers, doubles, an enum, nested records,
// a list and a map, so one conversion exercises them all. A new member must also be added to the
// VF_JSON_RECORD list below, which names them in declaration order.
struct Wide {
  std::string id, title, owner, path, model, provider, style, runtime, image, created_at, updated_at;
  std::optional<std::string> note, instructions, binding, mode, last_error;
  bool shell = false, web = false, network = false, protect = false, outputs = false, computer = false, lens = false;
  std::optional<bool> flag_a, flag_b;
  std::int64_t count = 0, limit = 0;
  std::uint64_t memory = 0;
  double cpu = 0, share = 0;
  Level level = Level::low;
  std::vector<Part> parts;
  std::vector<std::string> tags;
  std::optional<Part> main_part;
  std::map<std::string, std::int64_t> counters;
};
VF_JSON_RECORD(Wide, VF_FIELD(id), VF_FIELD(title), VF_FIELD(owner), VF_FIELD(path), VF_FIELD(model),
               VF_FIELD(provider), VF_FIELD(style), VF_FIELD(runtime), VF_FIELD(image), VF_FIELD(created_at),
               VF_FIELD(updated_at), VF_OPTIONAL(note), VF_OPTIONAL(instructions), VF_OPTIONAL(binding),
               VF_OPTIONAL(mode), VF_OPTIONAL(last_error), VF_DEFAULT(shell), VF_DEFAULT(web), VF_DEFAULT(network),
               VF_DEFAULT(protect), VF_DEFAULT(outputs), VF_DEFAULT(computer), VF_DEFAULT(lens), VF_OPTIONAL(flag_a),
               VF_OPTIONAL(flag_b), VF_DEFAULT(count), VF_DEFAULT(limit), VF_DEFAULT(memory), VF_DEFAULT(cpu),
               VF_DEFAULT(share), VF_DEFAULT(level), VF_DEFAULT(parts), VF_DEFAULT(tags), VF_OPTIONAL(main_part),
               VF_DEFAULT(counters));

// Leaves binding, last_error and flag_b empty, so the record carries both filled and absent
// optionals.
Wide sample() {
  Wide w;
  w.id = "3f0c5b8e-8a4e-4f0e-9d43-6c1f1a2b3c4d";
  w.title = "Research helper";
  w.owner = "someone";
  w.path = "/home/someone/workspaces/research";
  w.model = "model-large";
  w.provider = "provider";
  w.style = "balanced";
  w.runtime = "container";
  w.image = "sandbox:latest";
  w.created_at = "2026-12-17T18:00:00.123+00:00";
  w.updated_at = "2026-12-17T18:05:00.456+00:00";
  // JSON must escape quotes and newlines, so this string takes more than a straight copy in both
  // directions.
  w.note = "a note with \"quotes\" and a newline\n";
  w.instructions = "Be brief.";
  w.mode = "proxy_enforced";
  w.shell = w.web = w.protect = true;
  // Engaged but false, which is a different state from the empty flag_b.
  w.flag_a = false;
  w.count = 42;
  w.limit = -7;
  w.memory = 2048;
  w.cpu = 1.5;
  w.share = 0.85;
  w.level = Level::high;
  // Sizes and flags vary by index: i = 3 gives "part-3", 3000, false and i = 4 gives "part-4",
  // 4000, true.
  for (int i = 0; i < 5; ++i) w.parts.push_back(Part{"part-" + std::to_string(i), i * 1000, i % 2 == 0});
  w.tags = {"alpha", "beta", "gamma", "delta"};
  w.main_part = Part{"main", 1, true};
  // The map sorts its keys, so iteration yields delete, read, write whatever the order here.
  w.counters = {{"read", 10}, {"write", 3}, {"delete", 0}};
  return w;
}

}  // namespace bench_json

static void BM_JsonRecordDecodeText(benchmark::State& state) {
  const std::string text = vf::json::to_text(bench_json::sample());
  for (auto _ : state) benchmark::DoNotOptimize(vf::json::from_text<bench_json::Wide>(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
}
BENCHMARK(BM_JsonRecordDecodeText);

static void BM_JsonRecordDecodeValue(benchmark::State& state) {
  // Parsing happens once, outside the loop, which leaves only the step from parsed value to record
  // in the timing.
  const auto value = vf::json::Json::parse(vf::json::to_text(bench_json::sample()));
  for (auto _ : state) benchmark::DoNotOptimize(vf::json::from_value<bench_json::Wide>(value));
}
BENCHMARK(BM_JsonRecordDecodeValue);

static void BM_JsonRecordEncodeText(benchmark::State& state) {
  const auto w = bench_json::sample();
  // Summed from the texts really produced, since the encoded size is not known before the first
  // call.
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto s = vf::json::to_text(w);
    bytes += s.size();
    benchmark::DoNotOptimize(s);
  }
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
}
BENCHMARK(BM_JsonRecordEncodeText);

static void BM_JsonRecordEncodeOrdered(benchmark::State& state) {
  const auto w = bench_json::sample();
  for (auto _ : state) benchmark::DoNotOptimize(vf::json::to_ordered(w));
}
BENCHMARK(BM_JsonRecordEncodeOrdered);

// Reference: the library's own parse of the same text, without record decoding.
static void BM_JsonLibraryParse(benchmark::State& state) {
  const std::string text = vf::json::to_text(bench_json::sample());
  for (auto _ : state) benchmark::DoNotOptimize(vf::json::Json::parse(text));
}
BENCHMARK(BM_JsonLibraryParse);
