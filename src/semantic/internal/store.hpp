// Index files: sqlite-vec vec0 vectors beside their chunk rows, tied to one embedding model.
//
// Every operation is synchronous (run it on the blocking pool), borrows a pooled connection on
// which vec0 was registered, brings the schema up to date and checks the model metadata first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/pool.hpp"
#include "semantic/error.hpp"
#include "semantic/internal/embeddings.hpp"

namespace vf::semantic {

struct SemanticIndexStore {
  std::filesystem::path path;
  EmbeddingModelSpec model;
};

struct IndexCounts {
  std::uint64_t indexed_chunks = 0;
  std::uint64_t indexed_sources = 0;
  std::optional<std::string> last_indexed_at;
};

// Only std::bad_alloc can escape its implicit members (a JSON value's destructor flattens nested values into a
// vector), which ends the process anyway.
// NOLINTNEXTLINE(bugprone-exception-escape): only std::bad_alloc can escape
struct SemanticChunk {
  std::string source_type;
  std::string source_id;
  std::optional<std::string> parent_id;
  std::int64_t chunk_index = 0;
  std::string text;
  std::optional<std::string> title;
  std::optional<std::string> source_created_at;
  std::optional<std::string> source_updated_at;
  nlohmann::json metadata;  // null when absent
};

struct UpsertSummary {
  std::uint64_t inserted = 0;
  std::uint64_t updated = 0;
  std::uint64_t skipped = 0;
  std::uint64_t deleted = 0;
  nlohmann::ordered_json to_json() const {
    return {{"inserted", inserted}, {"updated", updated}, {"skipped", skipped}, {"deleted", deleted}};
  }
};

struct VectorSearchFilter {
  std::vector<std::string> source_types;
  std::vector<std::string> parent_ids;
};

// Only std::bad_alloc can escape its implicit members (a JSON value's destructor flattens nested values into a
// vector), which ends the process anyway.
// NOLINTNEXTLINE(bugprone-exception-escape): only std::bad_alloc can escape
struct SemanticHit {
  std::string source_type;
  std::string source_id;
  std::optional<std::string> parent_id;
  std::int64_t chunk_index = 0;
  float distance = 0;
  float score = 0;
  std::optional<std::string> title;
  nlohmann::json metadata;
};

// Where vec0.so is looked for: VF_SEMANTIC_VEC0_LIBRARY when set, else the build's default.
std::filesystem::path vec0_library_path();

// RFC 3339 UTC with "+00:00" and 0, 3, 6 or 9 fraction digits.
std::string index_time_now();
std::string content_sha256_hex(std::string_view text);
std::vector<std::uint8_t> vector_blob(const Vector& v);

// The lock of one index path: operations hold it shared, removal holds it alone.
std::shared_mutex& index_path_lock(const std::filesystem::path& path);

SResult<db::PooledConnection> open_semantic_index(const SemanticIndexStore& store);
SStatus ensure_index_schema(const SemanticIndexStore& store, db::Connection& conn);
SResult<std::map<std::string, std::string>> read_index_meta(db::Connection& conn);
SResult<std::string> read_vec_version(const SemanticIndexStore& store);
SResult<IndexCounts> count_indexed_chunks(const SemanticIndexStore& store, const std::string& source_type);

SResult<std::vector<bool>> unchanged_chunk_flags(const SemanticIndexStore& store,
                                                 const std::vector<SemanticChunk>& chunks);
SResult<UpsertSummary> upsert_chunks(const SemanticIndexStore& store,
                                     const std::vector<std::pair<SemanticChunk, Vector>>& batch);
SResult<std::uint64_t> delete_sources(const SemanticIndexStore& store, const std::string& source_type,
                                      const std::vector<std::string>& source_ids);
SResult<std::uint64_t> retain_sources(const SemanticIndexStore& store, const std::string& source_type,
                                      const std::set<std::string>& keep);
SResult<std::uint64_t> retain_chunks(const SemanticIndexStore& store, const std::string& source_type,
                                     const std::set<std::pair<std::string, std::int64_t>>& keep);

// The candidate count of a query: the limit without filters, else 4x limit within [limit, 500].
std::size_t candidate_count(std::size_t limit, const VectorSearchFilter& filter);
SResult<std::vector<SemanticHit>> search_nearest(const SemanticIndexStore& store, const Vector& query,
                                                 std::size_t limit, const VectorSearchFilter& filter);

// Removes the file, then "-wal", then "-shm"; missing files are skipped.
SStatus remove_database_files(const std::filesystem::path& path);

}  // namespace vf::semantic
