// sqlite_select of 1,000 rows through the session layer against the same query on the bare C API.
#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include <charconv>
#include <filesystem>
#include <future>
#include <string>

#include "core/ids.hpp"
#include "db/connect.hpp"
#include "db/internal/sessions.hpp"

namespace {

namespace stdfs = std::filesystem;
constexpr const char* kQuery = "SELECT id, title, score, note FROM items ORDER BY id";

struct Fixture {
  stdfs::path dir = stdfs::temp_directory_path() / ("vf-bench-db-" + vf::ids::uuid_v4_simple());
  vf::db::SqliteSessionManager manager{[this]() -> vf::Result<stdfs::path> { return dir; }};
  std::string id;

  Fixture() {
    id = *vf::async::block_on(manager.open("bench.db", std::nullopt));
    auto made = vf::async::block_on(manager.execute(
        id,
        "CREATE TABLE items (id INTEGER PRIMARY KEY, title TEXT, score REAL, note TEXT);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1000) "
        "INSERT INTO items SELECT i, 'item number ' || i, i * 0.5, CASE WHEN i % 3 = 0 THEN NULL ELSE 'note' END FROM n",
        nullptr));
    if (!made) throw std::runtime_error(made.error());
  }
  ~Fixture() {
    std::error_code ec;
    stdfs::remove_all(dir, ec);
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The path of the sqlite_select command: the calling thread hands the statement to the session's
// serial worker and waits for the answer it sends.
vf::Result<std::string> session_select(Fixture& f, const char* sql) {
  std::promise<vf::Result<std::string>> answer;
  auto rows = answer.get_future();
  f.manager.submit_select(f.id, sql, vf::json::Json::array(),
                          [&answer](vf::Result<std::string> r) { answer.set_value(std::move(r)); });
  return rows.get();
}

void BM_SessionSelect1000(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto rows = session_select(f, kQuery);
    if (!rows || rows->size() < 1000) state.SkipWithError("select failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SessionSelect1000)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The same conversion without the runtime hops: the row and JSON work alone.
void BM_DirectJsonSelect1000(benchmark::State& state) {
  auto& f = fixture();
  auto conn = vf::db::connect_sqlite_file(f.dir / "bench.db", vf::db::default_open_options(5, false),
                                          vf::db::Threading::OwnerOnly);
  vf::db::StatementCache cache;
  for (auto _ : state) {
    auto rows = vf::db::select_json_rows(*conn, cache, kQuery, vf::json::Json::array());
    if (!rows || rows->size() < 1000) state.SkipWithError("select failed");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_DirectJsonSelect1000)->Unit(benchmark::kMicrosecond);

void BM_BareCApiSelect1000(benchmark::State& state) {
  auto& f = fixture();
  sqlite3* db = nullptr;
  sqlite3_open_v2((f.dir / "bench.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  for (auto _ : state) {
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, kQuery, -1, &st, nullptr);
    std::size_t n = 0;
    while (sqlite3_step(st) == SQLITE_ROW) {
      benchmark::DoNotOptimize(sqlite3_column_int64(st, 0));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 1));
      benchmark::DoNotOptimize(sqlite3_column_double(st, 2));
      benchmark::DoNotOptimize(sqlite3_column_text(st, 3));
      ++n;
    }
    sqlite3_finalize(st);
    if (n != 1000) state.SkipWithError("select failed");
  }
  sqlite3_close_v2(db);
}
BENCHMARK(BM_BareCApiSelect1000)->Unit(benchmark::kMicrosecond);

// The floor for a select: the same rows stepped with the bare C API and written as JSON text by a
// plain writer (keys in ascending byte order, as the session layer writes them). The text must
// equal the session layer's byte for byte.
void append_plain_string(std::string& out, const unsigned char* p, int n) {
  out += '"';
  for (int i = 0; i < n; ++i) {
    const char c = static_cast<char>(p[i]);
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
}

std::string bare_json_select(sqlite3* db) {
  std::string out = "[";
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, kQuery, -1, &st, nullptr);
  char buf[32];
  bool first = true;
  while (sqlite3_step(st) == SQLITE_ROW) {
    out += first ? "{\"id\":" : ",{\"id\":";
    first = false;
    out.append(buf, std::to_chars(buf, buf + sizeof buf, sqlite3_column_int64(st, 0)).ptr);
    out += ",\"note\":";
    if (sqlite3_column_type(st, 3) == SQLITE_NULL) out += "null";
    else append_plain_string(out, sqlite3_column_text(st, 3), sqlite3_column_bytes(st, 3));
    out += ",\"score\":";
    const std::string_view score(buf, std::to_chars(buf, buf + sizeof buf, sqlite3_column_double(st, 2)).ptr);
    out += score;
    if (score.find_first_of(".e") == std::string_view::npos) out += ".0";
    out += ",\"title\":";
    append_plain_string(out, sqlite3_column_text(st, 1), sqlite3_column_bytes(st, 1));
    out += '}';
  }
  sqlite3_finalize(st);
  out += ']';
  return out;
}

void BM_BareCApiJsonSelect1000(benchmark::State& state) {
  auto& f = fixture();
  sqlite3* db = nullptr;
  sqlite3_open_v2((f.dir / "bench.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
  auto expected = vf::async::block_on(f.manager.select(f.id, kQuery, vf::json::Json::array()));
  if (!expected || bare_json_select(db) != *expected) state.SkipWithError("the plain writer's text differs");
  for (auto _ : state) {
    auto text = bare_json_select(db);
    benchmark::DoNotOptimize(text);
  }
  sqlite3_close_v2(db);
}
BENCHMARK(BM_BareCApiJsonSelect1000)->Unit(benchmark::kMicrosecond);

}  // namespace

namespace {
// The fixed cost of one session call: a one-row select.
void BM_SessionSelectOneRow(benchmark::State& state) {
  auto& f = fixture();
  for (auto _ : state) {
    auto rows = session_select(f, "SELECT 1 AS one");
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_SessionSelectOneRow)->Unit(benchmark::kMicrosecond)->UseRealTime();
}  // namespace
