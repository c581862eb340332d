// The asynchronous store services: the blocking store work runs on the blocking pool, and a task
// that ends abnormally becomes a fixed prefix followed by its failure.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "ipc/call.hpp"
#include "semantic/assets.hpp"
#include "semantic/internal/store.hpp"

namespace vf::semantic {

async::Task<SStatus> ensure_semantic_store(StoreKind store);
async::Task<SStatus> remove_semantic_store_files(StoreKind store);
async::Task<SResult<std::string>> check_semantic_store_health(StoreKind store);
async::Task<SResult<std::uint64_t>> delete_source_vectors(StoreKind store, std::string source_type,
                                                          std::set<std::pair<std::string, std::int64_t>> keep);
async::Task<SResult<std::vector<bool>>> indexed_chunk_flags(StoreKind store, std::vector<SemanticChunk> chunks);
async::Task<SResult<IndexCounts>> source_type_index_stats(StoreKind store, std::string source_type);

// Trims the query, bounds the limit to 1..500, embeds the query and runs the nearest-neighbour query.
async::Task<SResult<std::vector<SemanticHit>>> search_vectors(std::string query, std::vector<std::string> source_types,
                                                              std::vector<std::string> parent_ids, StoreKind store,
                                                              std::int64_t limit);

// Called after every batch with (done, total) chunks.
using BatchProgress = std::function<void(std::size_t, std::size_t)>;

// Batches of 32: unchanged chunks are skipped, the others embedded and written; with
// `observe_cancellation` the stop flag is checked between the steps.
async::Task<SResult<UpsertSummary>> sync_semantic_chunks(StoreKind store, std::vector<SemanticChunk> chunks,
                                                         bool observe_cancellation, BatchProgress progress = {});

// `managed-service:progress` for the semantic-search service.
void emit_search_update_progress(const ipc::AppHandle& app, std::string_view stage, double progress,
                                 std::string_view message);

}  // namespace vf::semantic
