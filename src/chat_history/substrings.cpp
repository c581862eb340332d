#include "chat_history/substrings.hpp"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <boost/asio/post.hpp>

#include "core/async/runtime.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/pool.hpp"

namespace vf::chat_history {

namespace stdfs = std::filesystem;

namespace {

constexpr std::string_view kTarget = "chat_history.substrings";
// Documents indexed per transaction by the background rebuild: short enough that a writer waiting
// behind one step stays well inside its busy timeout.
constexpr int kRebuildStep = 2000;

// Set when attaching failed on some connection of this process: writes through that connection
// would not reach the index, so this process never reads it (the next start checks it again).
std::atomic<bool> g_unusable{false};
// The first search of the process on each database compares the index with the documents once.
std::mutex g_checked_mutex;
std::set<std::string> g_checked;

std::string main_file_of(db::Connection& conn) {
  const char* f = sqlite3_db_filename(conn.handle(), "main");
  return f ? std::string(f) : std::string();
}

bool checked(db::Connection& conn) {
  std::lock_guard lock(g_checked_mutex);
  return g_checked.contains(main_file_of(conn));
}

void set_checked(db::Connection& conn, bool value) {
  std::lock_guard lock(g_checked_mutex);
  if (value) g_checked.insert(main_file_of(conn));
  else g_checked.erase(main_file_of(conn));
}
std::atomic<bool> g_rebuilding{false};
std::atomic<bool> g_tidying{false};
std::mutex g_rebuild_mutex;
std::condition_variable g_rebuild_done;

// Every write adds a segment to the index and FTS5's own merging leaves about ten of them, each
// read for every token of a lookup. After this many new documents (and at the first search of the
// process) a background step merges the small segments into few, without rewriting the large one.
std::atomic<std::int64_t> g_tidy_every{1000};
std::mutex g_tidied_mutex;
std::unordered_map<std::string, std::int64_t> g_tidied_through;  // newest document id at the last tidy

std::mutex g_installed_mutex;
std::unordered_set<std::string> g_installed;

constexpr std::string_view kCreateTables =
    "CREATE TABLE IF NOT EXISTS chat_substrings.substring_state (\n"
    "  id INTEGER PRIMARY KEY CHECK (id = 1),\n"
    "  ready INTEGER NOT NULL DEFAULT 0\n"
    ");\n"
    "INSERT OR IGNORE INTO chat_substrings.substring_state (id, ready) VALUES (1, 0);\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS chat_substrings.doc_substrings USING fts5(\n"
    "  content_text, tokenize = 'trigram', detail = none, columnsize = 0);\n"
    "CREATE TABLE IF NOT EXISTS chat_substrings.title_rows (\n"
    "  row INTEGER PRIMARY KEY,\n"
    "  conversation_id TEXT NOT NULL UNIQUE,\n"
    "  title TEXT NOT NULL\n"
    ");\n"
    "CREATE VIRTUAL TABLE IF NOT EXISTS chat_substrings.title_substrings USING fts5(\n"
    "  title, content = 'title_rows', content_rowid = 'row', tokenize = 'trigram', detail = none,\n"
    "  columnsize = 0);\n";

constexpr std::string_view kDropTables =
    "DROP TABLE IF EXISTS chat_substrings.doc_substrings;\n"
    "DROP TABLE IF EXISTS chat_substrings.title_substrings;\n"
    "DROP TABLE IF EXISTS chat_substrings.title_rows;\n";

// Every statement removes before it adds, so a row left over from an interrupted commit of the
// other file never makes the application's own write fail.
constexpr std::string_view kCreateTriggers =
    "CREATE TEMP TRIGGER IF NOT EXISTS chat_substrings_docs_ai AFTER INSERT ON main.chat_search_docs BEGIN\n"
    "  DELETE FROM doc_substrings WHERE rowid = new.id;\n"
    "  INSERT INTO doc_substrings (rowid, content_text) VALUES (new.id, new.content_text);\n"
    "END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS chat_substrings_docs_au AFTER UPDATE OF id, content_text ON main.chat_search_docs\n"
    "WHEN old.id IS NOT new.id OR old.content_text IS NOT new.content_text BEGIN\n"
    "  DELETE FROM doc_substrings WHERE rowid = old.id;\n"
    "  DELETE FROM doc_substrings WHERE rowid = new.id;\n"
    "  INSERT INTO doc_substrings (rowid, content_text) VALUES (new.id, new.content_text);\n"
    "END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS chat_substrings_docs_ad AFTER DELETE ON main.chat_search_docs BEGIN\n"
    "  DELETE FROM doc_substrings WHERE rowid = old.id;\n"
    "END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS chat_substrings_titles_ai AFTER INSERT ON main.conversations BEGIN\n"
    "  INSERT INTO title_substrings (title_substrings, rowid, title)\n"
    "    SELECT 'delete', row, title FROM title_rows WHERE conversation_id = new.id;\n"
    "  DELETE FROM title_rows WHERE conversation_id = new.id;\n"
    "  INSERT INTO title_rows (conversation_id, title) SELECT new.id, new.title WHERE new.title IS NOT NULL;\n"
    "  INSERT INTO title_substrings (rowid, title)\n"
    "    SELECT row, title FROM title_rows WHERE conversation_id = new.id;\n"
    "END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS chat_substrings_titles_au AFTER UPDATE OF id, title ON main.conversations\n"
    "WHEN old.id IS NOT new.id OR old.title IS NOT new.title BEGIN\n"
    "  INSERT INTO title_substrings (title_substrings, rowid, title)\n"
    "    SELECT 'delete', row, title FROM title_rows WHERE conversation_id IN (old.id, new.id);\n"
    "  DELETE FROM title_rows WHERE conversation_id IN (old.id, new.id);\n"
    "  INSERT INTO title_rows (conversation_id, title) SELECT new.id, new.title WHERE new.title IS NOT NULL;\n"
    "  INSERT INTO title_substrings (rowid, title)\n"
    "    SELECT row, title FROM title_rows WHERE conversation_id = new.id;\n"
    "END;\n"
    "CREATE TEMP TRIGGER IF NOT EXISTS chat_substrings_titles_ad AFTER DELETE ON main.conversations BEGIN\n"
    "  INSERT INTO title_substrings (title_substrings, rowid, title)\n"
    "    SELECT 'delete', row, title FROM title_rows WHERE conversation_id = old.id;\n"
    "  DELETE FROM title_rows WHERE conversation_id = old.id;\n"
    "END;\n";

constexpr std::string_view kTriggerNames[] = {"chat_substrings_docs_ai",   "chat_substrings_docs_au",
                                              "chat_substrings_docs_ad",   "chat_substrings_titles_ai",
                                              "chat_substrings_titles_au", "chat_substrings_titles_ad"};

constexpr std::string_view kFillTitles =
    "INSERT INTO chat_substrings.title_rows (conversation_id, title)\n"
    "  SELECT id, title FROM main.conversations WHERE title IS NOT NULL;\n"
    "INSERT INTO chat_substrings.title_substrings (title_substrings) VALUES ('rebuild');\n";

Result<bool> has_row(db::Connection& conn, std::string_view sql) {
  VF_TRY(auto st, conn.prepare(sql));
  return st.step();
}

// The index is always a file, so an attached index has a file name.
Result<bool> attached(db::Connection& conn) {
  const char* file = sqlite3_db_filename(conn.handle(), "chat_substrings");
  return file != nullptr && *file != '\0';
}

stdfs::path index_path_of(const stdfs::path& app_database) {
  return app_database.parent_path() / kSubstringIndexFileName;
}

Status set_ready(db::Connection& conn, bool ready) {
  return conn.exec(ready ? "UPDATE chat_substrings.substring_state SET ready = 1 WHERE id = 1"
                         : "UPDATE chat_substrings.substring_state SET ready = 0 WHERE id = 1");
}

Status refill_all(db::Connection& conn) {
  VF_TRY_VOID(conn.exec(kDropTables));
  VF_TRY_VOID(conn.exec(kCreateTables));
  VF_TRY_VOID(
      conn.exec("INSERT INTO chat_substrings.doc_substrings (rowid, content_text)\n"
                "  SELECT id, content_text FROM main.chat_search_docs"));
  VF_TRY_VOID(conn.exec(kFillTitles));
  return set_ready(conn, true);
}

// One document range [after, through] copied afresh on an open immediate transaction.
Status copy_document_range(db::Connection& conn, std::int64_t after, std::int64_t through) {
  VF_TRY_VOID(
      conn.execute("DELETE FROM chat_substrings.doc_substrings WHERE rowid > ?1 AND rowid <= ?2", after, through));
  return conn.execute(
      "INSERT INTO chat_substrings.doc_substrings (rowid, content_text)\n"
      "  SELECT id, content_text FROM main.chat_search_docs WHERE id > ?1 AND id <= ?2",
      after, through);
}

// Runs `work` on a pooled connection to the file on the blocking pool; `busy`, set by the caller,
// is cleared and the waiters woken when it ends.
template <class Work>
void run_in_background(std::atomic<bool>& busy, std::string app_database, std::string_view what, Work work) {
  auto& rt = async::Runtime::get();
  boost::asio::post(rt.blocking_pool(), [job = rt.blocking_job(), &busy, what, work = std::move(work),
                                         app_database = std::move(app_database)] {
    auto conn = db::pooled_connection(app_database);
    if (!conn) {
      VF_LOG_WARN(kTarget, "substring index {} could not open the database: {}", what, conn.error());
    } else if (auto done = work(**conn); !done) {
      VF_LOG_WARN(kTarget, "substring index {} failed: {}", what, done.error());
    }
    std::lock_guard lock(g_rebuild_mutex);
    busy = false;
    g_rebuild_done.notify_all();
  });
}

void start_background_rebuild(std::string app_database) {
  {
    std::lock_guard lock(g_rebuild_mutex);
    if (g_rebuilding.exchange(true)) return;
  }
  run_in_background(g_rebuilding, std::move(app_database), "rebuild",
                    [](db::Connection& conn) { return rebuild_substring_index(conn); });
}

// One merge pass of both tables in steps of bounded work, each in its own transaction; a step
// that writes nothing ends a table's pass. `first_step_pages` negative merges every segment into
// one; positive, only levels holding at least 'usermerge' segments.
Status merge_in_steps(db::Connection& conn, int first_step_pages, int pages) {
  for (const char* table : {"doc_substrings", "title_substrings"}) {
    for (int step = 0; step < 100000; ++step) {
      VF_TRY(auto tx, db::Transaction::begin(conn));
      const auto before = conn.total_changes();
      VF_TRY_VOID(conn.exec(fmt::format("INSERT INTO chat_substrings.{0} ({0}, rank) VALUES ('merge', {1})", table,
                                        step == 0 ? first_step_pages : pages)));
      const bool worked = conn.total_changes() - before > 1;
      VF_TRY_VOID(tx.commit());
      if (!worked) break;
    }
  }
  return {};
}

void start_background_tidy(std::string app_database) {
  if (g_rebuilding || g_tidying.exchange(true)) return;
  run_in_background(g_tidying, std::move(app_database), "merge",
                    [](db::Connection& conn) { return tidy_substring_index(conn); });
}

// Starts a tidy when this process has not tidied the file yet or the documents grew by the
// interval since.
void tidy_when_grown(db::Connection& conn, std::int64_t newest) {
  auto file = main_file_of(conn);
  {
    std::lock_guard lock(g_tidied_mutex);
    auto [it, fresh] = g_tidied_through.try_emplace(file, newest);
    if (!fresh && newest - it->second < g_tidy_every) return;
    it->second = newest;
  }
  start_background_tidy(std::move(file));
}

// Marks the index incomplete and rebuilds it in the background.
void mark_stale(db::Connection& conn) {
  if (auto st = set_ready(conn, false); !st)
    VF_LOG_WARN(kTarget, "could not mark the substring index stale: {}", st.error());
  start_background_rebuild(main_file_of(conn));
}

}  // namespace

void install_substring_index(const stdfs::path& app_database) {
  const auto key = db::pool_key_path(app_database);
  {
    std::lock_guard lock(g_installed_mutex);
    if (!g_installed.insert(key.native()).second) return;
  }
  db::register_connection_hook(key, attach_substring_index);
}

Status attach_substring_index(db::Connection& conn) {
  auto work = [&conn]() -> Status {
    VF_TRY(bool is_attached, attached(conn));
    if (is_attached) return {};
    VF_TRY(bool migrated,
           has_row(conn, "SELECT 1 FROM main.sqlite_master WHERE type = 'table' AND name = 'chat_search_docs'"));
    if (!migrated) return {};
    const auto main_file = main_file_of(conn);
    if (main_file.empty()) return {};
    const auto path = index_path_of(stdfs::path(main_file));
    // ATTACH would create the file with the process's umask: it holds message texts.
    db::precreate_private_database(path);
    VF_TRY(auto st, conn.prepare("ATTACH DATABASE ?1 AS chat_substrings"));
    st.bind(1, std::string_view(path.native()));
    VF_TRY_VOID(st.run());
    VF_TRY_VOID(conn.exec("PRAGMA chat_substrings.journal_mode = WAL; PRAGMA chat_substrings.synchronous = NORMAL"));
    VF_TRY(bool has_state, has_row(conn, "SELECT 1 FROM chat_substrings.sqlite_master WHERE name = 'substring_state'"));
    if (!has_state) {
      VF_TRY(auto tx, db::Transaction::begin(conn));
      VF_TRY_VOID(conn.exec(kCreateTables));
      VF_TRY_VOID(tx.commit());
    }
    return conn.exec(kCreateTriggers);
  };
  if (auto st = work(); !st) {
    g_unusable = true;
    (void)drop_substring_triggers(conn);                 // tearing down after the failure already reported
    (void)conn.exec("DETACH DATABASE chat_substrings");  // tearing down after the failure already reported
    VF_LOG_WARN(kTarget, "substring index not attached; searches read every message: {}", st.error());
  }
  return {};
}

bool substring_index_usable(db::Connection& conn) {
  if (g_unusable) return false;
  auto check = [&conn]() -> Result<bool> {
    VF_TRY(bool is_attached, attached(conn));
    if (!is_attached) return false;
    // Documents written by a connection without the triggers end the index's use until rebuilt:
    // each search compares the newest document id (two index lookups), the first search of the
    // process also the counts. One statement reads the state row and both ids.
    VF_TRY(db::Statement * st,
           conn.cached("SELECT state.ready, docs.newest,\n"
                       "  docs.newest <= coalesce((SELECT max(id) FROM chat_substrings.doc_substrings_content), 0)\n"
                       "FROM chat_substrings.substring_state AS state,\n"
                       "  (SELECT coalesce((SELECT max(id) FROM main.chat_search_docs), 0) AS newest) AS docs\n"
                       "WHERE state.id = 1"));
    auto row = st->step();
    const bool found = row && *row;
    const std::int64_t ready = found ? st->column_int64(0) : 0;
    const std::int64_t newest = found ? st->column_int64(1) : 0;
    bool level = found && st->column_int64(2) != 0;
    st->reset();
    if (!row) return std::unexpected(row.error());
    if (ready != 1) {
      start_background_rebuild(main_file_of(conn));
      return false;
    }
    if (level && !checked(conn)) {
      VF_TRY(level, has_row(conn,
                            "SELECT 1 WHERE (SELECT count(*) FROM main.chat_search_docs)\n"
                            "  = (SELECT count(*) FROM chat_substrings.doc_substrings_content)\n"
                            "  AND (SELECT count(*) FROM main.conversations WHERE title IS NOT NULL)\n"
                            "  = (SELECT count(*) FROM chat_substrings.title_rows)"));
      if (level) set_checked(conn, true);
    }
    if (!level) {
      mark_stale(conn);
      return false;
    }
    tidy_when_grown(conn, newest);
    return true;
  };
  auto usable = check();
  if (!usable) {
    VF_LOG_WARN(kTarget, "substring index unreadable; searching every message: {}", usable.error());
    return false;
  }
  return *usable;
}

std::optional<std::string> substring_match_query(const ChatHistorySearchPlan& plan) {
  // Up to this many tokens: the windows that cover each run side by side first, then the ones
  // between them. Fewer tokens only widen the candidates, which the LIKE clauses then narrow.
  constexpr std::size_t kMaxTokens = 16;
  std::vector<std::string> covering, between;
  std::set<std::string> seen;
  for (const auto& term : plan.terms) {
    std::size_t start = 0;
    while (start <= term.text.size()) {
      std::size_t end = term.text.find('*', start);
      if (end == std::string::npos) end = term.text.size();
      const std::string_view run(term.text.data() + start, end - start);
      start = end + 1;
      std::vector<std::size_t> offsets;  // of each character of the run
      for (std::size_t i = 0; i < run.size(); i += std::max<std::size_t>(1, text::utf8_sequence_length(run, i)))
        offsets.push_back(i);
      offsets.push_back(run.size());
      const std::size_t chars = offsets.size() - 1;
      for (std::size_t c = 0; c + 3 <= chars; ++c) {
        std::string token(run.substr(offsets[c], offsets[c + 3] - offsets[c]));
        if (!seen.insert(token).second) continue;
        (c % 3 == 0 || c + 3 == chars ? covering : between).push_back(std::move(token));
      }
    }
  }
  if (covering.empty()) return std::nullopt;
  covering.insert(covering.end(), between.begin(), between.end());
  if (covering.size() > kMaxTokens) covering.resize(kMaxTokens);
  std::string out;
  for (const auto& token : covering) {
    if (!out.empty()) out += " AND ";
    out += '"';
    for (char c : token) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  return out;
}

Status drop_substring_triggers(db::Connection& conn) {
  for (auto name : kTriggerNames) VF_TRY_VOID(conn.exec(fmt::format("DROP TRIGGER IF EXISTS temp.{}", name)));
  return {};
}

Status refill_substring_index(db::Connection& conn) {
  VF_TRY(bool is_attached, attached(conn));
  if (!is_attached) return {};
  VF_TRY_VOID(refill_all(conn));
  VF_TRY_VOID(conn.exec(kCreateTriggers));
  set_checked(conn, true);
  return {};
}

Result<std::uint64_t> rebuild_substring_index(db::Connection& conn) {
  VF_TRY(bool is_attached, attached(conn));
  if (!is_attached) return fail("the substring index is not attached");
  std::int64_t last = 0;
  {
    // Empty tables first: from here on the triggers keep every later change, and each step below
    // copies one id range under the write lock, so no change made in between is overwritten.
    VF_TRY(auto tx, db::Transaction::begin(conn));
    VF_TRY_VOID(set_ready(conn, false));
    VF_TRY_VOID(conn.exec(kDropTables));
    VF_TRY_VOID(conn.exec(kCreateTables));
    VF_TRY_VOID(conn.exec(kFillTitles));
    VF_TRY(auto max_id, conn.query_int64("SELECT coalesce(max(id), 0) FROM main.chat_search_docs"));
    last = max_id.value_or(0);
    VF_TRY_VOID(tx.commit());
  }
  std::uint64_t indexed = 0;
  std::int64_t after = 0;
  while (after < last) {
    VF_TRY(auto tx, db::Transaction::begin(conn));
    VF_TRY(
        auto st,
        conn.prepare("SELECT id FROM main.chat_search_docs WHERE id > ?1 AND id <= ?2 ORDER BY id LIMIT 1 OFFSET ?3"));
    st.bind(1, after).bind(2, last).bind(3, kRebuildStep - 1);
    VF_TRY(bool more, st.step());
    const std::int64_t through = more ? st.column_int64(0) : last;
    st = db::Statement();
    VF_TRY_VOID(copy_document_range(conn, after, through));
    indexed += static_cast<std::uint64_t>(conn.changes());
    VF_TRY_VOID(tx.commit());
    after = through;
  }
  VF_TRY_VOID(set_ready(conn, true));
  set_checked(conn, false);  // the next search compares the counts again
  VF_TRY_VOID(compact_substring_index(conn));
  return indexed;
}

Status compact_substring_index(db::Connection& conn) {
  // The first step's negative count makes every segment, whatever its level, part of the merge,
  // so the steps end with one segment per table.
  constexpr int kMergePages = 2000;
  VF_TRY(bool is_attached, attached(conn));
  if (!is_attached) return {};
  return merge_in_steps(conn, -kMergePages, kMergePages);
}

Status tidy_substring_index(db::Connection& conn) {
  // 'usermerge' 2: a level of two segments is merged into the next, so the small segments end
  // up as one or two; the large segment of the last rebuild is only rewritten when the new
  // documents have grown as large.
  constexpr int kMergePages = 2000;
  VF_TRY(bool is_attached, attached(conn));
  if (!is_attached) return {};
  for (const char* table : {"doc_substrings", "title_substrings"}) {
    VF_TRY_VOID(conn.exec(fmt::format("INSERT INTO chat_substrings.{0} ({0}, rank) VALUES ('usermerge', 2)", table)));
  }
  return merge_in_steps(conn, kMergePages, kMergePages);
}

void set_substring_tidy_interval(std::int64_t documents) { g_tidy_every = documents; }

void wait_for_substring_rebuild() {
  std::unique_lock lock(g_rebuild_mutex);
  g_rebuild_done.wait(lock, [] { return !g_rebuilding.load() && !g_tidying.load(); });
}

std::uint64_t substring_index_file_size(const stdfs::path& app_database) {
  std::uint64_t total = 0;
  for (const char* suffix : {"", "-wal"}) {
    std::error_code ec;
    auto p = index_path_of(app_database);
    p += suffix;
    const auto n = stdfs::file_size(p, ec);
    if (!ec) total += n;
  }
  return total;
}

}  // namespace vf::chat_history
