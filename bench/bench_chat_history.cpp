// Chat history search over 1,000,000 messages (VF_BENCH_MESSAGES sets another count) written through the application's
// own triggers: p50 and p99 of one-term, two-term and prefix queries through chat_history_search (keyword mode: the FTS
// statement, its fallback when it finds nothing, and the title statement, then ranking and the JSON answer), each
// beside its floor in the same run: the same FTS5 statement text, bound and stepped through the bare sqlite3 C API on
// one connection.
#include <benchmark/benchmark.h>

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>

#include "chat_history/internal/history.hpp"
#include "chat_history/substrings.hpp"
#include "core/async/runtime.hpp"
#include "core/ids.hpp"
#include "db/app_db.hpp"
#include "db/internal/migrations.hpp"
#include "db/pool.hpp"
#include "paths/paths.hpp"

namespace {

namespace stdfs = std::filesystem;
constexpr int kPerConversation = 50;

// VF_BENCH_MESSAGES=N: a corpus of N messages instead of a million (10000, 100000 for the smaller
// sizes of the same comparison).
int message_count() {
  static const int n = [] {
    const char* v = std::getenv("VF_BENCH_MESSAGES");
    const int parsed = v ? std::atoi(v) : 0;
    return parsed > 0 ? parsed : 1000000;
  }();
  return n;
}

// A vocabulary of 5,000 made-up words of 4 to 9 letters; message words follow a skewed pick so
// common and rare terms both occur.
std::vector<std::string> vocabulary() {
  std::vector<std::string> words;
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> letter(0, 25), len(4, 9);
  while (words.size() < 5000) {
    std::string w;
    for (int i = len(rng); i > 0; --i) w.push_back(static_cast<char>('a' + letter(rng)));
    words.push_back(w);
  }
  return words;
}

struct Corpus {
  // VF_BENCH_CORPUS_DIR=path keeps the corpus there and reuses it in later runs (filling a
  // million messages takes minutes); remove the folder after changing how the corpus is written.
  const char* kept = std::getenv("VF_BENCH_CORPUS_DIR");
  stdfs::path dir = kept ? stdfs::path(kept)
                         : stdfs::temp_directory_path() / ("vf-bench-history-" + vf::ids::uuid_v4_simple());
  std::vector<std::string> words = vocabulary();

  Corpus() {
    stdfs::create_directories(dir);
    try {
      fill();
    } catch (...) {
      std::error_code ec;
      if (!kept) stdfs::remove_all(dir, ec);  // a corpus of some GiB is not left behind
      throw;
    }
  }
  void fill() {
    setenv("APPDATA", dir.c_str(), 1);
    setenv("LOCALAPPDATA", dir.c_str(), 1);
    if (!vf::paths::initialize_brand_profile(vf::paths::application_identifier(vf::paths::BrandProfile::Development)))
      throw std::runtime_error("brand profile");
    if (auto r = vf::db::app_db_prepare_in(vf::paths::app_database_dir(), false); !r)
      throw std::runtime_error(r.error());
    // VF_BENCH_NO_SUBSTRINGS=1: without the substring index, as the search ran before it.
    const bool substrings = std::getenv("VF_BENCH_NO_SUBSTRINGS") == nullptr;
    if (substrings) vf::chat_history::install_substring_index(*vf::db::app_database_path());
    auto conn = vf::db::pooled_app_connection();
    if (!conn) throw std::runtime_error(conn.error());
    auto& c = **conn;
    auto check = [](const auto& st) {
      if (!st) throw std::runtime_error(st.error());
    };
    const auto marker = dir / ("filled-" + std::to_string(message_count()) + (substrings ? "" : "-plain"));
    if (kept && stdfs::exists(marker)) {
      report_sizes();
      return;
    }
    check(c.exec("BEGIN"));
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0, 1);
    auto pick = [&] { return words[static_cast<std::size_t>(std::pow(u(rng), 1.5) * words.size()) % words.size()]; };
    auto conv = c.prepare("INSERT INTO conversations(id, title, updated_at) VALUES (?1, ?2, ?3)");
    auto msg = c.prepare(
        "INSERT INTO messages(id, conversation_id, role, content, sequence, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
    check(conv);
    check(msg);
    for (int i = 0; i < message_count(); ++i) {
      const std::string cid = "c" + std::to_string(i / kPerConversation);
      const std::string stamp = fmt_time(i);
      if (i % kPerConversation == 0) {
        conv->reset();
        conv->bind(1, std::string_view(cid)).bind(2, pick() + " " + pick()).bind(3, std::string_view(stamp));
        check(conv->run());
      }
      std::string text;
      const int n = 8 + static_cast<int>(u(rng) * 30);
      for (int w = 0; w < n; ++w) (text += pick()) += ' ';
      msg->reset();
      msg->bind(1, "m" + std::to_string(i)).bind(2, std::string_view(cid)).bind(3, i % 2 ? "assistant" : "user");
      msg->bind(4, std::string_view(text)).bind(5, i % kPerConversation).bind(6, std::string_view(stamp));
      check(msg->run());
    }
    check(c.exec("COMMIT"));
    // Written through the triggers, but never yet checked: the first search would rebuild it.
    if (substrings) {
      check(c.exec("UPDATE chat_substrings.substring_state SET ready = 1"));
      if (!std::getenv("VF_BENCH_UNMERGED")) check(vf::chat_history::compact_substring_index(c));
    }
    if (kept) std::ofstream(marker) << "filled\n";
    report_sizes();
  }
  static void report_sizes() {
    std::fprintf(
        stderr, "substring index: %.1f MiB for %d messages (application database %.1f MiB)\n",
        static_cast<double>(vf::chat_history::substring_index_file_size(*vf::db::app_database_path())) / 1048576.0,
        message_count(), static_cast<double>(file_bytes(*vf::db::app_database_path())) / 1048576.0);
  }
  static std::uintmax_t file_bytes(const stdfs::path& p) {
    std::error_code ec;
    auto n = stdfs::file_size(p, ec);
    auto wal = p;
    wal += "-wal";
    auto w = stdfs::file_size(wal, ec);
    return n + (ec ? 0 : w);
  }
  ~Corpus() {
    vf::db::close_idle_connections(*vf::db::app_database_path());
    std::error_code ec;
    if (!kept) stdfs::remove_all(dir, ec);
  }

  static std::string fmt_time(int i) {
    char buf[40];
    const int minutes = i / 60, seconds = i % 60;
    std::snprintf(buf, sizeof buf, "2024-%02d-%02dT%02d:%02d:%02d.000Z", 1 + (minutes / 43200) % 12,
                  1 + (minutes / 1440) % 28, (minutes / 60) % 24, minutes % 60, seconds);
    return buf;
  }
};

Corpus& corpus() {
  static Corpus c;
  return c;
}

// A typo: the word's middle letters swapped, and more if that is still a word of the vocabulary.
std::string typo_of(std::string w) {
  const auto& words = corpus().words;
  for (std::size_t i = 1; i + 1 < w.size(); ++i) {
    std::swap(w[i], w[i + 1]);
    bool known = false;
    for (const auto& v : words) known = known || v.find(w) != std::string::npos;
    if (!known) return w;
  }
  return w + "q";
}

// Queries of one kind, from the middle of the vocabulary (each word in some thousands of messages).
std::vector<std::string> queries(int kind) {
  const auto& w = corpus().words;
  std::vector<std::string> out;
  for (int i = 0; i < 32; ++i) {
    const std::string& a = w[2000 + static_cast<std::size_t>(i * 37) % 2000];
    const std::string& b = w[1000 + static_cast<std::size_t>(i * 53 + 11) % 2000];
    if (kind == 0) out.push_back(a);
    else if (kind == 1) out.push_back(a + " " + b);
    else if (kind == 2) out.push_back(a.substr(0, 3) + "*");
    else out.push_back(typo_of(a));
  }
  return out;
}

void report(benchmark::State& state, std::vector<double>& ms) {
  std::sort(ms.begin(), ms.end());
  if (ms.empty()) return;
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

void BM_ChatHistorySearch(benchmark::State& state) {
  corpus();
  const auto qs = queries(static_cast<int>(state.range(0)));
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    vf::chat_history::ChatHistorySearchRequest request{.query = qs[i++ % qs.size()]};
    request.searchMode = vf::chat_history::SearchMode::keyword;
    const auto start = std::chrono::steady_clock::now();
    auto r = vf::async::block_on(vf::chat_history::chat_history_search(std::move(request)));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r) state.SkipWithError(r.error().c_str());
    else if (state.range(0) == 3 && *r != "[]") state.SkipWithError("a typo query found something");
    benchmark::DoNotOptimize(r);
  }
  report(state, ms);
}

// The search's own statement text and bindings, stepped with the bare C API: the FTS statement is
// the floor; the title statement alone shows what the title step adds.
// One run of a built statement through the bare C API: prepared, bound, stepped to its end, in ms.
double bare_statement_ms(sqlite3* db, const vf::chat_history::StatementBuilder& b) {
  const auto start = std::chrono::steady_clock::now();
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, b.sql().c_str(), -1, &st, nullptr);
  int k = 0;
  for (const auto& v : b.values()) {
    ++k;
    if (const auto* s = std::get_if<std::string>(&v))
      sqlite3_bind_text(st, k, s->data(), static_cast<int>(s->size()), SQLITE_TRANSIENT);
    else sqlite3_bind_int64(st, k, std::get<std::int64_t>(v));
  }
  std::size_t bytes = 0;
  while (sqlite3_step(st) == SQLITE_ROW) bytes += static_cast<std::size_t>(sqlite3_column_bytes(st, 11));
  sqlite3_finalize(st);
  benchmark::DoNotOptimize(bytes);
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// The corpus, and a bare read-only connection to it (none, with the benchmark skipped, on failure).
sqlite3* open_bare(benchmark::State& state) {
  corpus();
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(vf::db::app_database_path()->c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(db);
    state.SkipWithError("open");
    return nullptr;
  }
  return db;
}

void run_bare(benchmark::State& state, bool title) {
  sqlite3* db = open_bare(state);
  if (!db) return;
  const auto qs = queries(static_cast<int>(state.range(0)));
  std::vector<double> ms;
  std::size_t i = 0;
  for (auto _ : state) {
    auto plan = *vf::chat_history::build_search_plan({.query = qs[i++ % qs.size()]});
    ms.push_back(
        bare_statement_ms(db, title ? vf::chat_history::title_statement(plan) : vf::chat_history::fts_statement(plan)));
  }
  sqlite3_close(db);
  report(state, ms);
}

// The command and its floor taken in turn for each query, so a change in the machine's load
// between the two benchmarks above does not move the ratio: p50 of each and their ratio.
void BM_SearchBesideFloor(benchmark::State& state) {
  sqlite3* db = open_bare(state);
  if (!db) return;
  const auto qs = queries(static_cast<int>(state.range(0)));
  std::vector<double> ms, floor_ms;
  std::size_t i = 0;
  for (auto _ : state) {
    const auto& q = qs[i++ % qs.size()];
    floor_ms.push_back(
        bare_statement_ms(db, vf::chat_history::fts_statement(*vf::chat_history::build_search_plan({.query = q}))));
    vf::chat_history::ChatHistorySearchRequest request{.query = q};
    request.searchMode = vf::chat_history::SearchMode::keyword;
    const auto start = std::chrono::steady_clock::now();
    auto r = vf::async::block_on(vf::chat_history::chat_history_search(std::move(request)));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  sqlite3_close(db);
  report(state, ms);
  std::sort(floor_ms.begin(), floor_ms.end());
  if (floor_ms.empty()) return;
  state.counters["floor_p50_ms"] = floor_ms[floor_ms.size() / 2];
  state.counters["ratio"] = state.counters["p50_ms"] / floor_ms[floor_ms.size() / 2];
}

void BM_FloorBareFtsStatement(benchmark::State& state) { run_bare(state, false); }
void BM_BareTitleStatement(benchmark::State& state) { run_bare(state, true); }

// Arg: 0 one term, 1 two terms, 2 prefix, 3 a typo that matches nothing (the FTS statement finds
// nothing and the fallback runs).
BENCHMARK(BM_ChatHistorySearch)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_FloorBareFtsStatement)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SearchBesideFloor)->Arg(1)->Arg(3)->Iterations(200)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

namespace {
BENCHMARK(BM_BareTitleStatement)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Arg(3)
    ->Iterations(200)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
}  // namespace

namespace {
// What the asynchronous hop alone costs: a task on the runtime that awaits one blocking job.
vf::async::Task<int> one_blocking_hop() {
  co_return co_await vf::async::run_blocking([] { return 1; });
}
void BM_RuntimeHop(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(vf::async::block_on(one_blocking_hop()));
}
BENCHMARK(BM_RuntimeHop)->Unit(benchmark::kMicrosecond)->UseRealTime();
}  // namespace

namespace {
// The command's steps called directly on one pooled connection, each timed: where the time goes
// (the fallback only runs when the FTS statement finds nothing, as in the command).
void BM_SearchStepsDirect(benchmark::State& state) {
  corpus();
  const auto qs = queries(static_cast<int>(state.range(0)));
  std::vector<double> open_ms, fts_ms, fallback_ms, title_ms, rank_ms;
  std::size_t i = 0, new_handles = 0;
  const void* last_handle = nullptr;
  using clock = std::chrono::steady_clock;
  auto since = [](clock::time_point t) { return std::chrono::duration<double, std::milli>(clock::now() - t).count(); };
  for (auto _ : state) {
    auto plan = *vf::chat_history::build_search_plan({.query = qs[i++ % qs.size()]});
    auto t = clock::now();
    auto conn = vf::db::pooled_app_connection();
    open_ms.push_back(since(t));
    if ((*conn)->handle() != last_handle) ++new_handles;
    last_handle = (*conn)->handle();
    t = clock::now();
    auto rows = vf::chat_history::search_fts_rows(plan, **conn);
    fts_ms.push_back(since(t));
    if (rows && rows->empty()) {
      t = clock::now();
      rows = vf::chat_history::search_wildcard_rows(plan, **conn);
      fallback_ms.push_back(since(t));
    }
    t = clock::now();
    auto titles = vf::chat_history::search_title_rows(plan, **conn);
    title_ms.push_back(since(t));
    t = clock::now();
    rows->insert(rows->end(), titles->begin(), titles->end());
    auto ranked = vf::chat_history::rank_search_rows(plan, std::move(*rows));
    rank_ms.push_back(since(t));
  }
  auto p50 = [](std::vector<double>& v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
  };
  state.counters["open_p50"] = p50(open_ms);
  state.counters["fts_p50"] = p50(fts_ms);
  state.counters["fallback_p50"] = p50(fallback_ms);
  state.counters["title_p50"] = p50(title_ms);
  state.counters["rank_p50"] = p50(rank_ms);
  state.counters["new_handles"] = static_cast<double>(new_handles);
}
BENCHMARK(BM_SearchStepsDirect)->Arg(1)->Arg(3)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace

namespace {
// The search's statements on one pooled connection, with the substring index (as the command
// runs them now) and without it (the plain LIKE statements, as before the index): the same
// corpus, the same process, so the two are compared directly.
void run_steps(benchmark::State& state, bool plain) {
  corpus();
  const auto qs = queries(static_cast<int>(state.range(0)));
  std::vector<double> ms;
  std::size_t i = 0;
  auto conn = vf::db::pooled_app_connection();
  for (auto _ : state) {
    auto plan = *vf::chat_history::build_search_plan({.query = qs[i++ % qs.size()]});
    const auto start = std::chrono::steady_clock::now();
    auto rows = vf::chat_history::search_fts_rows(plan, **conn);
    if (rows->empty()) {
      rows = plain ? vf::chat_history::collect_rows(**conn, vf::chat_history::wildcard_statement(plan), "",
                                                    vf::chat_history::decode_search_hit_row)
                   : vf::chat_history::search_wildcard_rows(plan, **conn);
    }
    auto titles = plain ? vf::chat_history::collect_rows(**conn, vf::chat_history::title_statement(plan), "",
                                                         vf::chat_history::decode_search_hit_row)
                        : vf::chat_history::search_title_rows(plan, **conn);
    rows->insert(rows->end(), titles->begin(), titles->end());
    auto ranked = vf::chat_history::rank_search_rows(plan, std::move(*rows));
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    benchmark::DoNotOptimize(ranked);
  }
  report(state, ms);
}
void BM_StepsWithSubstringIndex(benchmark::State& state) { run_steps(state, false); }
void BM_StepsPlainStatements(benchmark::State& state) { run_steps(state, true); }
BENCHMARK(BM_StepsWithSubstringIndex)->Arg(1)->Arg(3)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StepsPlainStatements)->Arg(1)->Arg(3)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();
}  // namespace
