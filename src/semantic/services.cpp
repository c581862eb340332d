/*
 * Runs the blocking index functions on the blocking pool and awaits them, so SQLite work does not
 * hold up the calling executor. The store services resolve the path of their StoreKind before
 * touching the database, move their arguments into a lambda and hand it to store_task, which turns
 * exceptions into VectorStoreFailed errors. Searching and syncing also embed text between or
 * before the store calls. Syncing commits batch by batch, so batches already written stay in the
 * index when a later one fails or is cancelled.
 */
#include "semantic/services.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "ipc/event_names.hpp"
#include "semantic/internal/text.hpp"

namespace vf::semantic {
namespace {

// Ties the path to the current embedding model, so lookups, counts and searches see only rows of
// that model id and revision.
SemanticIndexStore store_at(std::filesystem::path path) { return {std::move(path), embedding_model_spec()}; }

// Runs `fn` on the blocking pool; a task that throws becomes `prefix` + its text.
template <class F>
auto store_task(std::string prefix, F fn) -> async::Task<std::invoke_result_t<F&>> {
  // Filled only when an exception escapes. An error that `fn` returns as a value goes back to the
  // caller unchanged, without the prefix.
  std::string failure;
  try {
    co_return co_await async::run_blocking(std::move(fn));
  } catch (const std::exception& e) {
    failure = e.what();
  } catch (...) {
    failure = "unknown failure";
  }
  co_return semantic_error(ErrorCode::VectorStoreFailed, prefix + failure);
}

// Posts the continuation instead of resuming inline, which gives handlers already queued on the
// same executor a turn.
async::Task<void> yield_once() {
  auto ex = co_await boost::asio::this_coro::executor;
  co_await boost::asio::post(ex, boost::asio::use_awaitable);
}

}  // namespace

async::Task<SStatus> ensure_semantic_store(StoreKind store) {
  auto path = semantic_search_store_paths(store);
  if (!path) co_return std::unexpected(path.error());
  // Locking, opening and schema setup stay in one job because a shared_mutex must be released by
  // the thread that acquired it; a co_await in between would not guarantee that.
  auto work = [s = store_at(*path)]() -> SStatus {
    std::shared_lock hold(index_path_lock(s.path));
    VF_TRY(auto conn, open_semantic_index(s));
    return ensure_index_schema(s, *conn);
  };
  co_return co_await store_task("Semantic Search setup failed: ", std::move(work));
}

async::Task<SStatus> remove_semantic_store_files(StoreKind store) {
  auto path = semantic_search_store_paths(store);
  if (!path) co_return std::unexpected(path.error());
  // Needs no model spec, as only files are touched. The job takes the path lock exclusively and so
  // waits for store operations in progress.
  auto work = [p = *path]() { return remove_database_files(p); };
  co_return co_await store_task("Semantic Search cleanup failed: ", std::move(work));
}

async::Task<SResult<std::string>> check_semantic_store_health(StoreKind store) {
  auto path = semantic_search_store_paths(store);
  if (!path) co_return std::unexpected(path.error());
  // Reading the version opens the store and ensures its schema first, so this check creates a
  // missing database and fails on one built for another model.
  auto work = [s = store_at(*path)]() { return read_vec_version(s); };
  co_return co_await store_task("Semantic Search health check failed: ", std::move(work));
}

// `keep` holds (source id, chunk index) pairs; stored chunks of the type that are not in it are
// deleted. An empty set therefore clears the whole type for the current model.
async::Task<SResult<std::uint64_t>> delete_source_vectors(StoreKind store, std::string source_type,
                                                          std::set<std::pair<std::string, std::int64_t>> keep) {
  auto path = semantic_search_store_paths(store);
  if (!path) co_return std::unexpected(path.error());
  auto work = [s = store_at(*path), t = std::move(source_type), k = std::move(keep)]() {
    return retain_chunks(s, t, k);
  };
  co_return co_await store_task("Semantic Search cleanup failed: ", std::move(work));
}

async::Task<SResult<std::vector<bool>>> indexed_chunk_flags(StoreKind store, std::vector<SemanticChunk> chunks) {
  // Answered before the path is resolved, so an empty request neither opens nor creates a
  // database.
  if (chunks.empty()) co_return std::vector<bool>{};
  auto path = semantic_search_store_paths(store);
  if (!path) co_return std::unexpected(path.error());
  auto work = [s = store_at(*path), c = std::move(chunks)]() { return unchanged_chunk_flags(s, c); };
  co_return co_await store_task("Semantic Search status check failed: ", std::move(work));
}

async::Task<SResult<IndexCounts>> source_type_index_stats(StoreKind store, std::string source_type) {
  auto path = semantic_search_store_paths(store);
  if (!path) co_return std::unexpected(path.error());
  auto work = [s = store_at(*path), t = std::move(source_type)]() { return count_indexed_chunks(s, t); };
  co_return co_await store_task("Semantic Search status check failed: ", std::move(work));
}

async::Task<SResult<std::vector<SemanticHit>>> search_vectors(std::string query, std::vector<std::string> source_types,
                                                              std::vector<std::string> parent_ids, StoreKind store,
                                                              std::int64_t limit) {
  // Checked first, so a blank query costs no embedding run.
  const std::string trimmed(trim_unicode(query));
  if (trimmed.empty()) co_return semantic_error(ErrorCode::InvalidRequest, "Semantic search requires a query.");
  // Clamped while still signed: a limit of -5 becomes 1, whereas casting it first would give a
  // huge unsigned number.
  const auto bounded = static_cast<std::size_t>(std::clamp<std::int64_t>(limit, 1, 500));
  auto path = semantic_search_store_paths(store);
  if (!path) co_return std::unexpected(path.error());
  // The text is marked as a Query here, while sync_semantic_chunks marks chunk text as a Document.
  std::vector<EmbeddingInput> inputs{{trimmed, EmbeddingInputKind::Query}};
  auto vectors = co_await embed_texts(std::move(inputs));
  if (!vectors) co_return std::unexpected(vectors.error());
  if (vectors->empty())
    co_return semantic_error(ErrorCode::InferenceFailed, "Semantic Search produced no query vector.");
  auto work = [s = store_at(*path), v = std::move(vectors->front()), bounded,
               f = VectorSearchFilter{std::move(source_types), std::move(parent_ids)}]() {
    return search_nearest(s, v, bounded, f);
  };
  co_return co_await store_task("Semantic Search query failed: ", std::move(work));
}

async::Task<SResult<UpsertSummary>> sync_semantic_chunks(StoreKind store, std::vector<SemanticChunk> chunks,
                                                         bool observe_cancellation, BatchProgress progress) {
  UpsertSummary totals;
  if (chunks.empty()) co_return totals;
  auto path = semantic_search_store_paths(store);
  if (!path) co_return std::unexpected(path.error());
  auto check = [observe_cancellation]() -> SStatus {
    return observe_cancellation ? check_search_update_cancelled() : SStatus{};
  };
  constexpr std::size_t kBatch = 32;
  const std::size_t total = chunks.size();
  // With 70 chunks the ranges are 0-32, 32-64 and 64-70, and progress reports (32, 70), (64, 70)
  // and (70, 70).
  for (std::size_t start = 0; start < total; start += kBatch) {
    const std::size_t end = std::min(total, start + kBatch);
    std::vector<SemanticChunk> batch(chunks.begin() + static_cast<std::ptrdiff_t>(start),
                                     chunks.begin() + static_cast<std::ptrdiff_t>(end));
    if (auto c = check(); !c) co_return std::unexpected(c.error());
    // The job gets its own copy because the batch is still needed afterwards, when its changed
    // chunks are moved into `pending`.
    auto flags_work = [s = store_at(*path), b = batch]() { return unchanged_chunk_flags(s, b); };
    auto flags = co_await store_task("Semantic Search indexing failed: ", std::move(flags_work));
    if (!flags) co_return std::unexpected(flags.error());
    if (auto c = check(); !c) co_return std::unexpected(c.error());
    std::vector<SemanticChunk> pending;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      // A chunk without a flag counts as changed and is embedded again.
      if (i < flags->size() && (*flags)[i]) ++totals.skipped;
      else pending.push_back(std::move(batch[i]));
    }
    if (!pending.empty()) {
      if (auto c = check(); !c) co_return std::unexpected(c.error());
      std::vector<EmbeddingInput> inputs;
      inputs.reserve(pending.size());
      for (const auto& p : pending) inputs.push_back({p.text, EmbeddingInputKind::Document});
      auto vectors = co_await embed_texts(std::move(inputs));
      if (!vectors) co_return std::unexpected(vectors.error());
      // A stop noticed here drops the fresh vectors before anything of this batch is written.
      if (auto c = check(); !c) co_return std::unexpected(c.error());
      std::vector<std::pair<SemanticChunk, Vector>> pairs;
      for (std::size_t i = 0; i < pending.size() && i < vectors->size(); ++i) {
        pairs.emplace_back(std::move(pending[i]), std::move((*vectors)[i]));
      }
      auto write_work = [s = store_at(*path), p = std::move(pairs)]() { return upsert_chunks(s, p); };
      auto written = co_await store_task("Semantic Search indexing failed: ", std::move(write_work));
      if (!written) co_return std::unexpected(written.error());
      // A stop noticed here leaves this batch committed. The next run finds the same hashes and
      // skips those chunks.
      if (auto c = check(); !c) co_return std::unexpected(c.error());
      totals.inserted += written->inserted;
      totals.updated += written->updated;
      // The write compares hashes again, so a chunk that occurs twice in one batch is inserted
      // once and then counted as skipped.
      totals.skipped += written->skipped;
      totals.deleted += written->deleted;
    }
    // Reached for fully skipped batches too, so progress advances even when nothing needed
    // embedding.
    if (progress) progress(end, total);
    co_await yield_once();
  }
  co_return totals;
}

void emit_search_update_progress(const ipc::AppHandle& app, std::string_view stage, double progress,
                                 std::string_view message) {
  // ordered_json keeps the keys in the order written here; plain json would sort them.
  app.emit(ipc::events::kManagedServiceProgress,
           nlohmann::ordered_json{
               {"service_id", "semantic-search"}, {"stage", stage}, {"progress", progress}, {"message", message}});
}

}  // namespace vf::semantic
