/*
 * Stores embedded text chunks in SQLite and answers nearest-neighbour queries through the vec0
 * extension. A chunk is one row in semantic_items and one in semantic_vectors, joined by vector_id
 * = rowid, and both are written or deleted within one transaction. Reads and writes start in
 * open_and_ensure, which takes the shared path lock, gets a pooled connection with vec0 registered
 * and checks the schema against the model. Removing the files takes the same lock exclusively, so
 * it cannot overlap with them.
 */
#include "semantic/internal/store.hpp"

#include <dlfcn.h>
#include <sqlite3.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "core/crypto.hpp"
#include "core/fs.hpp"
#include "core/time.hpp"
#include "semantic/internal/text.hpp"

#ifndef VF_VEC0_DEFAULT_LIBRARY
// A name without a slash makes dlopen go through the dynamic linker's search path; a build may
// define a full path instead.
#define VF_VEC0_DEFAULT_LIBRARY "vec0.so"
#endif

namespace vf::semantic {
namespace {

using VecInit = int (*)(sqlite3*, char**, const void*);

const void* g_captured_api = nullptr;
// Has the signature of an extension entry point, so SQLite calls it while opening a connection. It
// only notes the API table and reports success, which lets the open go on.
int capture_api(sqlite3*, char**, const void* api) {
  g_captured_api = api;
  return SQLITE_OK;
}

// vec0's entry point and the API table SQLite hands to extensions. The table is captured once
// through a momentary automatic extension on a private in-memory database; vec0 itself is only
// ever registered on index connections.
Result<std::pair<VecInit, const void*>> vec0_entry() {
  // The outcome is kept for the life of the process, failures included: after one failed load,
  // later calls return the same error without trying again.
  static std::once_flag once;
  static Result<std::pair<VecInit, const void*>> entry = std::unexpected(std::string("not loaded"));
  std::call_once(once, [] {
    const auto path = vec0_library_path().string();
    // RTLD_NOW makes unresolved symbols fail here rather than at the first call, and RTLD_LOCAL
    // keeps the library's symbols out of later lookups. The handle stays open on success because
    // the returned function pointer lives in that library.
    void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      const char* err = dlerror();
      entry = std::unexpected(fmt::format("could not load {}: {}", path, err ? err : "dlopen failed"));
      return;
    }
    auto init = reinterpret_cast<VecInit>(dlsym(handle, "sqlite3_vec_init"));
    if (init == nullptr) {
      entry = std::unexpected(fmt::format("{} has no sqlite3_vec_init", path));
      return;
    }
    // The order matters: opening the probe is what runs capture_api, and cancelling afterwards
    // keeps later connections from running it.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(capture_api));
    sqlite3* probe = nullptr;
    sqlite3_open_v2(":memory:", &probe, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    sqlite3_close(probe);
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(capture_api));
    // This is the test for the whole probe: a failed open also ends here, because the pointer was
    // never set. SQLite passes no table when it is built without extension loading.
    if (g_captured_api == nullptr) {
      entry = std::unexpected(std::string("could not reach SQLite's extension interface"));
      return;
    }
    entry = std::make_pair(init, g_captured_api);
  });
  return entry;
}

// Runs as the connection hook that open_semantic_index installs, because an extension registered
// this way belongs to a single connection.
Status register_vec0(db::Connection& conn) {
  // Queries scan every stored vector; map the file rather than copy its pages through the cache.
  VF_TRY_VOID(conn.exec("PRAGMA mmap_size = 1073741824"));
  VF_TRY(auto e, vec0_entry());
  char* err = nullptr;
  // Calls the entry point directly with the captured table, as SQLite would do when loading the
  // extension itself.
  const int rc = e.first(conn.handle(), &err, e.second);
  if (rc != SQLITE_OK) {
    // The message is copied before it is freed, since it comes from SQLite's allocator.
    // sqlite3_free accepts null, so the fallback text needs no branch of its own.
    std::string text = err ? err : conn.error_text(rc);
    sqlite3_free(err);
    return std::unexpected("could not register vec0: " + text);
  }
  return {};
}

std::unexpected<SemanticError> db_failed(const std::string& error) {
  return semantic_error(ErrorCode::VectorStoreFailed, "Semantic search database failed: " + error);
}

// Bridges the database layer's string errors to SemanticError, so that VF_TRY can pass them up
// from functions returning SResult.
template <class T>
SResult<T> db_try(Result<T> r) {
  if (!r) return db_failed(r.error());
  if constexpr (std::is_void_v<T>) return {};
  else return std::move(*r);
}

// Run before a vector is stored or searched with. A single NaN or infinity would make the
// distances computed from it meaningless.
SStatus check_vector(const Vector& v, std::size_t dims) {
  if (v.size() != dims) {
    return semantic_error(ErrorCode::InvalidRequest,
                          fmt::format("Semantic vector has {} dimensions, expected {}.", v.size(), dims));
  }
  for (float x : v)
    if (!std::isfinite(x))
      return semantic_error(ErrorCode::InvalidRequest, "Semantic vector contains a non-finite value.");
  return {};
}

std::mutex g_hooks_mutex;
// Pool keys that already have the vec0 hook, guarded by g_hooks_mutex.
std::set<std::filesystem::path> g_hooked;

// An open store with the shared hold on its path lock.
struct OpenStore {
  // Member order matters: members are destroyed in reverse, so the connection is given up before
  // the lock. Swapped, remove_database_files could start while the connection was still out.
  std::shared_lock<std::shared_mutex> hold;
  db::PooledConnection conn;
};

SResult<OpenStore> open_and_ensure(const SemanticIndexStore& store) {
  // Taken before opening, because opening may create the file that a concurrent removal is about
  // to delete. The lock travels inside the OpenStore, which must be destroyed on this same thread.
  std::shared_lock hold(index_path_lock(store.path));
  VF_TRY(auto conn, open_semantic_index(store));
  VF_TRY_VOID(ensure_index_schema(store, *conn));
  return OpenStore{std::move(hold), std::move(conn)};
}

// Distinguishes three outcomes: an error for a database failure, an empty optional for a chunk not
// yet indexed, and otherwise its vector id and hash. The five compared columns are those of the
// UNIQUE constraint, so at most one row matches.
SResult<std::optional<std::pair<std::int64_t, std::string>>> lookup_indexed_chunk(db::Connection& conn,
                                                                                  const SemanticChunk& chunk,
                                                                                  const EmbeddingModelSpec& model) {
  VF_TRY(auto st, db_try(conn.prepare("SELECT vector_id, content_hash FROM semantic_items WHERE source_type = ?1 "
                                      "AND source_id = ?2 AND chunk_index = ?3 AND model_id = ?4 "
                                      "AND model_revision = ?5 LIMIT 1")));
  st.bind(1, chunk.source_type)
      .bind(2, chunk.source_id)
      .bind(3, chunk.chunk_index)
      .bind(4, model.model_id)
      .bind(5, model.model_revision);
  VF_TRY(bool row, db_try(st.step()));
  if (!row) return std::optional<std::pair<std::int64_t, std::string>>{};
  return std::optional<std::pair<std::int64_t, std::string>>(std::make_pair(st.column_int64(0), st.column_string(1)));
}

// Nothing in the schema cascades between the two tables, so both rows are deleted by hand. Call it
// inside a transaction, or a failure in between leaves an item without its vector.
SStatus delete_indexed_item(db::Connection& conn, std::int64_t id) {
  VF_TRY_VOID(db_try(conn.execute("DELETE FROM semantic_vectors WHERE rowid = ?1", id)));
  VF_TRY_VOID(db_try(conn.execute("DELETE FROM semantic_items WHERE vector_id = ?1", id)));
  return {};
}

// Runs `body` inside BEGIN DEFERRED ... COMMIT, rolling back on failure.
template <class T, class F>
SResult<T> in_transaction(db::Connection& conn, F body) {
  VF_TRY_VOID(db_try(conn.exec("BEGIN DEFERRED")));
  auto result = body();
  // A failed COMMIT turns a successful body into an error, so the caller never sees counts for
  // changes that were not kept.
  if (result) {
    if (auto st = conn.exec("COMMIT"); !st) result = db_failed(st.error());
  }
  // SQLite ends the transaction by itself on some errors, such as a full disk, hence the test
  // before ROLLBACK.
  if (!result && conn.in_transaction()) (void)conn.exec("ROLLBACK");  // its own failure changes nothing
  return result;
}

// Ids (and keys) of every row of a type for the model; unreadable rows are passed over and a
// failing step ends the scan.
template <class Pick>
SResult<std::vector<std::int64_t>> pick_rows(db::Connection& conn, const SemanticIndexStore& store,
                                             const std::string& sql, const std::string& source_type, Pick pick) {
  // The SQL must select vector_id first and source_id second, and take type, model id and revision
  // as ?1 to ?3. `pick` returns true for rows to collect. Ids are gathered first and deleted by
  // the caller, so the table does not change under the scan.
  VF_TRY(auto st, db_try(conn.prepare(sql)));
  st.bind(1, source_type).bind(2, store.model.model_id).bind(3, store.model.model_revision);
  std::vector<std::int64_t> ids;
  for (;;) {
    auto row = st.step();
    if (!row || !*row) break;
    if (st.column_type(0) != db::ValueType::Integer || st.column_type(1) != db::ValueType::Text) continue;
    if (pick(st)) ids.push_back(st.column_int64(0));
  }
  return ids;
}

}  // namespace

std::filesystem::path vec0_library_path() {
  // An empty variable counts as unset. vec0_entry asks for the path once, so a change in the
  // running process has no effect on an already attempted load.
  if (const char* env = std::getenv("VF_SEMANTIC_VEC0_LIBRARY"); env != nullptr && *env != '\0') return env;
  return VF_VEC0_DEFAULT_LIBRARY;
}

std::string index_time_now() { return time::now_rfc3339_auto_offset(); }

std::string content_sha256_hex(std::string_view text) { return crypto::sha256_hex(text); }

std::vector<std::uint8_t> vector_blob(const Vector& v) {
  std::vector<std::uint8_t> out(v.size() * 4);
  for (std::size_t i = 0; i < v.size(); ++i) {
    std::uint32_t bits;
    std::memcpy(&bits, &v[i], 4);
    for (int b = 0; b < 4; ++b) out[i * 4 + b] = static_cast<std::uint8_t>(bits >> (8 * b));
  }
  return out;
}

std::shared_mutex& index_path_lock(const std::filesystem::path& path) {
  static std::mutex guard;
  static std::map<std::filesystem::path, std::unique_ptr<std::shared_mutex>> locks;
  // Normalising lets "a/./b.db" and "a/b.db" share one lock. It works on the text alone, so two
  // names linked on disk still get separate locks.
  const auto key = path.lexically_normal();
  // Guards only the map lookup, not the wait for the path's own lock. Entries are never erased, so
  // the returned reference stays valid after the guard is gone.
  std::lock_guard lock(guard);
  auto& slot = locks[key];
  if (!slot) slot = std::make_unique<std::shared_mutex>();
  return *slot;
}

SResult<db::PooledConnection> open_semantic_index(const SemanticIndexStore& store) {
  const auto parent = store.path.parent_path();
  // A path ending in a slash has no file name and is refused here, before any directory is
  // created.
  if (store.path.empty() || !store.path.has_filename()) {
    return semantic_error(ErrorCode::VectorStoreFailed, fmt::format("Could not resolve parent directory for {}",
                                                                    fs::path_to_string_lossy(store.path)));
  }
  // A bare file name has an empty parent and lies in the working directory, so there is nothing to
  // create. A directory that already exists is not an error.
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) {
      return semantic_error(
          ErrorCode::VectorStoreFailed,
          fmt::format("Could not create {}: {}", fs::path_to_string_lossy(parent), fs::os_error_text(ec)));
    }
  }
  const auto key = db::pool_key_path(store.path);
  {
    std::lock_guard lock(g_hooks_mutex);
    // insert reports true only the first time, so a path gets the hook once. It must be in place
    // before the pool opens a connection for this key, because the schema and the queries need
    // vec0.
    if (g_hooked.insert(key).second) db::register_connection_hook(key, register_vec0);
  }
  auto conn = db::pooled_connection(key, db::PoolOptions{true, std::chrono::milliseconds(5000)});
  if (!conn) return db_failed(conn.error());
  return std::move(*conn);
}

// A failing step is returned as an error instead of a partial map, because ensure_index_schema
// takes an empty map to mean a new index.
SResult<std::map<std::string, std::string>> read_index_meta(db::Connection& conn) {
  VF_TRY(auto st, db_try(conn.prepare("SELECT key, value FROM semantic_meta")));
  std::map<std::string, std::string> out;
  for (;;) {
    VF_TRY(bool row, db_try(st.step()));
    if (!row) break;
    out[st.column_string(0)] = st.column_string(1);
  }
  return out;
}

// Creates what is absent, compares the stored metadata with the model, and only then rewrites the
// metadata. A mismatch thus returns before the old values are overwritten. The connection must
// already have vec0 registered.
SStatus ensure_index_schema(const SemanticIndexStore& store, db::Connection& conn) {
  // AUTOINCREMENT keeps a deleted vector_id from being handed out again, so an id never comes to
  // stand for another chunk. The UNIQUE constraint lets the same chunk exist once per model
  // revision.
  VF_TRY_VOID(db_try(conn.exec(R"(
CREATE TABLE IF NOT EXISTS semantic_meta (
  key TEXT PRIMARY KEY,
  value TEXT NOT NULL
);
CREATE TABLE IF NOT EXISTS semantic_items (
  vector_id INTEGER PRIMARY KEY AUTOINCREMENT,
  source_type TEXT NOT NULL,
  source_id TEXT NOT NULL,
  parent_id TEXT,
  chunk_index INTEGER NOT NULL DEFAULT 0,
  content_hash TEXT NOT NULL,
  content_chars INTEGER NOT NULL DEFAULT 0,
  token_count INTEGER,
  title TEXT,
  source_created_at TEXT,
  source_updated_at TEXT,
  indexed_at TEXT NOT NULL,
  model_id TEXT NOT NULL,
  model_revision TEXT NOT NULL,
  metadata_json TEXT,
  UNIQUE(source_type, source_id, chunk_index, model_id, model_revision)
);
CREATE INDEX IF NOT EXISTS idx_semantic_items_source ON semantic_items(source_type, source_id);
CREATE INDEX IF NOT EXISTS idx_semantic_items_parent ON semantic_items(parent_id);
CREATE INDEX IF NOT EXISTS idx_semantic_items_model ON semantic_items(model_id, model_revision);
CREATE INDEX IF NOT EXISTS idx_semantic_items_updated ON semantic_items(source_updated_at);
)")));
  // The vector width is fixed when the table is created, and IF NOT EXISTS leaves an older table
  // of another width alone. The `dimensions` comparison below catches that case.
  VF_TRY_VOID(db_try(conn.exec(fmt::format(
      "CREATE VIRTUAL TABLE IF NOT EXISTS semantic_vectors USING vec0(embedding float[{}] distance_metric=cosine)",
      store.model.dimensions))));
  VF_TRY(auto vst, db_try(conn.prepare("SELECT vec_version()")));
  VF_TRY(bool has, db_try(vst.step()));
  const std::string vec_version = has ? vst.column_string(0) : std::string();
  std::vector<std::pair<std::string, std::string>> expected = {
      {"schema_version", "1"},
      {"sqlite_vec_version", vec_version},
      {"model_id", store.model.model_id},
      {"model_revision", store.model.model_revision},
      {"model_variant", store.model.variant},
      {"dimensions", std::to_string(store.model.dimensions)},
      {"distance_metric", "cosine"},
      {"vector_format", "float32"},
  };
  VF_TRY(auto stored, read_index_meta(conn));
  if (!stored.empty()) {
    // sqlite_vec_version and model_variant are left out on purpose of the comparison: a change in
    // them is accepted and overwritten below. With stored dimensions of 384 and a model of 768,
    // the call fails with IndexNotReady.
    for (const char* key :
         {"schema_version", "model_id", "model_revision", "dimensions", "distance_metric", "vector_format"}) {
      auto it = stored.find(key);
      // A key absent from older metadata is tolerated and gets filled in by the writes below.
      if (it == stored.end()) continue;
      for (const auto& [k, v] : expected) {
        if (k == key && v != it->second) {
          return semantic_error(ErrorCode::IndexNotReady, fmt::format("Semantic index metadata mismatch for {}.", key));
        }
      }
    }
  }
  const auto now = index_time_now();
  // The metadata rows are written in one transaction: one commit (and one sync) per operation
  // instead of ten, and a failure leaves the rows as they were.
  auto written = in_transaction<bool>(conn, [&]() -> SResult<bool> {
    // Written only into an empty table, so created_at keeps its first value while updated_at moves
    // with each successful call.
    if (stored.empty()) {
      VF_TRY_VOID(db_try(conn.execute("INSERT INTO semantic_meta(key, value) VALUES ('created_at', ?1)", now)));
    }
    for (const auto& [k, v] : expected) {
      VF_TRY_VOID(db_try(conn.execute(
          "INSERT INTO semantic_meta(key, value) VALUES (?1, ?2) ON CONFLICT(key) DO UPDATE SET value = excluded.value",
          k, v)));
    }
    VF_TRY_VOID(db_try(conn.execute(
        "INSERT INTO semantic_meta(key, value) VALUES ('updated_at', ?1) ON CONFLICT(key) DO UPDATE SET value = "
        "excluded.value",
        now)));
    return true;
  });
  if (!written) return std::unexpected(written.error());
  return {};
}

SResult<std::string> read_vec_version(const SemanticIndexStore& store) {
  VF_TRY(auto open, open_and_ensure(store));
  // Asks the loaded library itself rather than the metadata row, which shows that vec0 works on
  // this connection.
  VF_TRY(auto st, db_try(open.conn->prepare("SELECT vec_version()")));
  VF_TRY(bool row, db_try(st.step()));
  if (!row) return db_failed("vec_version() returned no row");
  return st.column_string(0);
}

SResult<IndexCounts> count_indexed_chunks(const SemanticIndexStore& store, const std::string& source_type) {
  VF_TRY(auto open, open_and_ensure(store));
  // An aggregate without GROUP BY yields one row even when nothing matches: both counts are 0 and
  // MAX is NULL, which leaves last_indexed_at empty. One source with three chunks counts as 3
  // chunks and 1 source.
  VF_TRY(auto st,
         db_try(open.conn->prepare("SELECT COUNT(*) AS indexed_chunks, COUNT(DISTINCT source_id) AS indexed_sources, "
                                   "MAX(indexed_at) AS last_indexed_at FROM semantic_items WHERE source_type = ?1 "
                                   "AND model_id = ?2 AND model_revision = ?3")));
  st.bind(1, source_type).bind(2, store.model.model_id).bind(3, store.model.model_revision);
  VF_TRY(bool row, db_try(st.step()));
  IndexCounts counts;
  if (row) {
    counts.indexed_chunks = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.column_int64(0)));
    counts.indexed_sources = static_cast<std::uint64_t>(std::max<std::int64_t>(0, st.column_int64(1)));
    counts.last_indexed_at = st.column_optional_string(2);
  }
  return counts;
}

// Returns one flag per chunk in input order. False covers both a chunk not yet indexed and one
// whose text differs; the hash covers the text alone, not title or metadata.
SResult<std::vector<bool>> unchanged_chunk_flags(const SemanticIndexStore& store,
                                                 const std::vector<SemanticChunk>& chunks) {
  VF_TRY(auto open, open_and_ensure(store));
  std::vector<bool> flags;
  for (const auto& chunk : chunks) {
    VF_TRY(auto found, lookup_indexed_chunk(*open.conn, chunk, store.model));
    flags.push_back(found && found->second == content_sha256_hex(chunk.text));
  }
  return flags;
}

SResult<UpsertSummary> upsert_chunks(const SemanticIndexStore& store,
                                     const std::vector<std::pair<SemanticChunk, Vector>>& batch) {
  VF_TRY(auto open, open_and_ensure(store));
  auto& conn = *open.conn;
  // The batch succeeds or fails as a whole: if the third vector has the wrong size, the first two
  // inserts are rolled back as well.
  return in_transaction<UpsertSummary>(conn, [&]() -> SResult<UpsertSummary> {
    UpsertSummary summary;
    const auto now = index_time_now();
    for (const auto& [chunk, vector] : batch) {
      VF_TRY_VOID(check_vector(vector, store.model.dimensions));
      const auto hash = content_sha256_hex(chunk.text);
      VF_TRY(auto found, lookup_indexed_chunk(conn, chunk, store.model));
      // Repeats the test of unchanged_chunk_flags, because the index may have changed since then
      // and the batch may hold duplicates.
      if (found && found->second == hash) {
        ++summary.skipped;
        continue;
      }
      if (found) {
        // The old pair is deleted and inserted anew, since the UNIQUE constraint would reject a
        // second row for the same chunk. The chunk gets a new vector_id.
        VF_TRY_VOID(delete_indexed_item(conn, found->first));
        ++summary.updated;
      } else {
        ++summary.inserted;
      }
      std::string metadata;
      // dump() throws on text that is not valid UTF-8. Turning that into a returned error lets
      // in_transaction roll back, which an exception passing through it would bypass.
      try {
        metadata = chunk.metadata.dump();
      } catch (const std::exception& e) {
        return semantic_error(ErrorCode::InvalidRequest,
                              std::string("Semantic document metadata could not be encoded: ") + e.what());
      }
      VF_TRY(auto ins, db_try(conn.prepare(
                           "INSERT INTO semantic_items (source_type, source_id, parent_id, chunk_index, content_hash, "
                           "content_chars, token_count, title, source_created_at, source_updated_at, indexed_at, "
                           "model_id, model_revision, metadata_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, ?7, ?8, "
                           "?9, ?10, ?11, ?12, ?13)")));
      ins.bind(1, chunk.source_type).bind(2, chunk.source_id).bind(3, chunk.parent_id).bind(4, chunk.chunk_index);
      ins.bind(5, hash).bind(6, static_cast<std::int64_t>(count_chars(chunk.text))).bind(7, chunk.title);
      ins.bind(8, chunk.source_created_at).bind(9, chunk.source_updated_at).bind(10, now);
      ins.bind(11, store.model.model_id).bind(12, store.model.model_revision).bind(13, metadata);
      VF_TRY_VOID(db_try(ins.run()));
      // Must be read before the vector insert, because this id becomes the vector's rowid and is
      // what search_nearest joins on.
      const auto id = conn.last_insert_rowid();
      VF_TRY(auto vec, db_try(conn.prepare("INSERT INTO semantic_vectors(rowid, embedding) VALUES (?1, ?2)")));
      const auto blob = vector_blob(vector);
      vec.bind(1, id).bind_blob(2, blob);
      VF_TRY_VOID(db_try(vec.run()));
    }
    return summary;
  });
}

// Returns the number of chunks deleted, not of sources. An unknown id adds 0, and so does an id
// listed a second time, as its rows are already gone.
SResult<std::uint64_t> delete_sources(const SemanticIndexStore& store, const std::string& source_type,
                                      const std::vector<std::string>& source_ids) {
  if (source_ids.empty()) return 0;
  VF_TRY(auto open, open_and_ensure(store));
  auto& conn = *open.conn;
  return in_transaction<std::uint64_t>(conn, [&]() -> SResult<std::uint64_t> {
    std::uint64_t total = 0;
    for (const auto& id : source_ids) {
      VF_TRY(auto st,
             db_try(conn.prepare("SELECT vector_id FROM semantic_items WHERE source_type = ?1 AND source_id = ?2 "
                                 "AND model_id = ?3 AND model_revision = ?4")));
      st.bind(1, source_type).bind(2, id).bind(3, store.model.model_id).bind(4, store.model.model_revision);
      std::vector<std::int64_t> ids;
      for (;;) {
        auto row = st.step();
        if (!row || !*row) break;
        ids.push_back(st.column_int64(0));
      }
      // Lets go of the finished SELECT before rows of the same table are deleted.
      st = db::Statement();
      total += ids.size();
      for (auto v : ids) VF_TRY_VOID(delete_indexed_item(conn, v));
    }
    return total;
  });
}

// Keeps or drops sources as a whole. An empty `keep` removes all readable rows of the type for
// this model.
SResult<std::uint64_t> retain_sources(const SemanticIndexStore& store, const std::string& source_type,
                                      const std::set<std::string>& keep) {
  VF_TRY(auto open, open_and_ensure(store));
  auto& conn = *open.conn;
  return in_transaction<std::uint64_t>(conn, [&]() -> SResult<std::uint64_t> {
    VF_TRY(auto ids,
           pick_rows(conn, store,
                     "SELECT vector_id, source_id FROM semantic_items WHERE source_type = ?1 AND model_id = ?2 "
                     "AND model_revision = ?3",
                     source_type, [&](db::Statement& st) { return !keep.contains(st.column_string(1)); }));
    for (auto v : ids) VF_TRY_VOID(delete_indexed_item(conn, v));
    return static_cast<std::uint64_t>(ids.size());
  });
}

// Compares chunk by chunk, which matters when a source shrinks: going from three chunks to two,
// its id is still kept, but the pair with index 2 is not in `keep` and is deleted.
SResult<std::uint64_t> retain_chunks(const SemanticIndexStore& store, const std::string& source_type,
                                     const std::set<std::pair<std::string, std::int64_t>>& keep) {
  VF_TRY(auto open, open_and_ensure(store));
  auto& conn = *open.conn;
  return in_transaction<std::uint64_t>(conn, [&]() -> SResult<std::uint64_t> {
    VF_TRY(auto ids, pick_rows(conn, store,
                               "SELECT vector_id, source_id, chunk_index FROM semantic_items WHERE source_type = ?1 "
                               "AND model_id = ?2 AND model_revision = ?3",
                               source_type, [&](db::Statement& st) {
                                 return !keep.contains({st.column_string(1), st.column_int64(2)});
                               }));
    for (auto v : ids) VF_TRY_VOID(delete_indexed_item(conn, v));
    return static_cast<std::uint64_t>(ids.size());
  });
}

// Filters are applied after the nearest-neighbour step, so a filtered search asks for four times
// as many candidates: a limit of 10 gives 40, and 200 gives 800, capped to 500. Without filters no
// candidate is lost to them and the limit is enough.
std::size_t candidate_count(std::size_t limit, const VectorSearchFilter& filter) {
  if (filter.source_types.empty() && filter.parent_ids.empty()) return limit;
  // Compares by division first, so the multiplication cannot wrap around for a huge limit.
  std::size_t k = limit > SIZE_MAX / 4 ? SIZE_MAX : limit * 4;
  k = std::max(k, limit);
  return std::min<std::size_t>(k, 500);
}

// Takes the nearest candidates from vec0, joins them to their items and filters by type and parent
// in the loop. With filters the result can be shorter than `limit`, because only the fetched
// candidates are considered.
SResult<std::vector<SemanticHit>> search_nearest(const SemanticIndexStore& store, const Vector& query,
                                                 std::size_t limit, const VectorSearchFilter& filter) {
  VF_TRY_VOID(check_vector(query, store.model.dimensions));
  VF_TRY(auto open, open_and_ensure(store));
  const std::unordered_set<std::string> types(filter.source_types.begin(), filter.source_types.end());
  const std::unordered_set<std::string> parents(filter.parent_ids.begin(), filter.parent_ids.end());
  VF_TRY(auto st,
         db_try(open.conn->prepare(
             "WITH vector_matches AS (SELECT rowid AS vector_id, distance FROM semantic_vectors "
             "WHERE embedding MATCH ?1 AND k = ?2) SELECT items.source_type, items.source_id, items.parent_id, "
             "items.chunk_index, vector_matches.distance, items.title, items.metadata_json FROM vector_matches "
             "JOIN semantic_items AS items ON items.vector_id = vector_matches.vector_id "
             "WHERE items.model_id = ?3 AND items.model_revision = ?4 ORDER BY vector_matches.distance ASC")));
  // Kept in a local that outlives the stepping below, so the bound bytes remain valid throughout
  // the query.
  const auto blob = vector_blob(query);
  st.bind_blob(1, blob).bind(2, static_cast<std::int64_t>(candidate_count(limit, filter)));
  st.bind(3, store.model.model_id).bind(4, store.model.model_revision);
  std::vector<SemanticHit> hits;
  // Rows arrive nearest first, so stopping at the limit leaves out only more distant ones.
  while (hits.size() < limit) {
    VF_TRY(bool row, db_try(st.step()));
    if (!row) break;
    // One unreadable row fails the whole search, unlike pick_rows, which passes over such rows.
    if (st.column_type(0) != db::ValueType::Text || st.column_type(1) != db::ValueType::Text ||
        st.column_type(3) != db::ValueType::Integer || st.column_type(6) != db::ValueType::Text) {
      return db_failed("a result column could not be read");
    }
    SemanticHit hit;
    hit.source_type = st.column_string(0);
    hit.source_id = st.column_string(1);
    hit.parent_id = st.column_optional_string(2);
    if (!types.empty() && !types.contains(hit.source_type)) continue;
    // With a parent filter set, an item without a parent never matches. Both filters run before
    // the metadata is parsed, so rejected rows cost no parsing.
    if (!parents.empty() && (!hit.parent_id || !parents.contains(*hit.parent_id))) continue;
    hit.chunk_index = st.column_int64(3);
    hit.distance = static_cast<float>(st.column_double(4));
    hit.title = st.column_optional_string(5);
    // Parsing without exceptions gives a discarded value for broken JSON. It is replaced by null,
    // so the hit itself is still returned.
    hit.metadata = nlohmann::json::parse(st.column_text(6), nullptr, false);
    if (hit.metadata.is_discarded()) hit.metadata = nullptr;
    // Cosine distance runs from 0 to 2, which maps to scores from 1 down to -1; a distance of 0.25
    // gives 0.75. The clamp absorbs rounding just outside that range.
    hit.score = std::min(1.0f, std::max(-1.0f, 1.0f - hit.distance));
    hits.push_back(std::move(hit));
  }
  return hits;
}

SStatus remove_database_files(const std::filesystem::path& path) {
  // Waits until each OpenStore on this path is gone. A thread that still holds the shared lock on
  // the path must not call this, as it would wait for itself.
  std::unique_lock hold(index_path_lock(path));
  // Idle connections would otherwise keep the deleted file open, and a later operation could be
  // handed one of them.
  db::close_idle_connections(db::pool_key_path(path));
  // The -wal and -shm files belong to the database and must go with it, so that a new database
  // does not meet an old log. A file that is already absent counts as removed; any other failure
  // stops the loop and leaves the remaining files in place.
  for (const auto& p :
       {path, std::filesystem::path(path.string() + "-wal"), std::filesystem::path(path.string() + "-shm")}) {
    if (::unlink(p.c_str()) != 0 && errno != ENOENT) {
      return semantic_error(
          ErrorCode::VectorStoreFailed,
          fmt::format("Could not remove {}: {}", fs::path_to_string_lossy(p), fs::os_error_text(errno)));
    }
  }
  return {};
}

}  // namespace vf::semantic
