// The memory, chat-history and extension indexes built on the store services.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "ipc/call.hpp"
#include "semantic/services.hpp"

namespace vf::semantic {

// ---- memory packs ----
struct MemorySearchDocument {
  // Each field is text, timestamps included, so any conversion is left to the code that uses a
  // value.
  std::string pack_id, revision_id, title, summary, tags_json, content_text, updated_at, revision_created_at;
};

struct MemoryIndexCounts {
  // The zero defaults let a run that touches nothing report real zeros instead of indeterminate
  // values.
  std::uint64_t reviewed = 0, indexed = 0, updated = 0, skipped = 0, deleted = 0;
  // ordered_json keeps the keys as inserted, reviewed first; plain nlohmann::json would sort them
  // and put deleted first.
  nlohmann::ordered_json to_json() const {
    return {
        {"reviewed", reviewed}, {"indexed", indexed}, {"updated", updated}, {"skipped", skipped}, {"deleted", deleted}};
  }
};

// Yields the same chunk type as build_history_chunk_records, so both sources fit the store's
// unchanged_chunk_flags and upsert_chunks.
std::vector<SemanticChunk> memory_pack_chunks(const MemorySearchDocument& doc);
// Blocking: every search row that has its revision row.
SResult<std::vector<MemorySearchDocument>> read_memory_search_documents(db::Connection& conn);
// Both update paths pass true and start this after chat indexing has succeeded, so a chat failure
// leaves memory packs unvisited.
async::Task<SResult<MemoryIndexCounts>> index_memory_packs(bool observe_cancellation);
// The query is taken by value because a task can suspend: a reference to a caller's temporary
// could dangle. An absent limit stays distinct from 0.
async::Task<SResult<nlohmann::ordered_json>> semantic_memory_search(std::string query,
                                                                    std::optional<std::int64_t> limit);

// ---- chat history ----
struct HistoryChatDocument {
  std::string message_id, conversation_id, role, source_kind, content_text;
  // The only field here that needs an initializer, since strings and optionals start out empty by
  // themselves.
  std::int64_t message_sequence = 0;
  std::string message_created_at, conversation_updated_at;
  std::optional<std::string> conversation_title;
};

async::Task<SResult<std::vector<HistoryChatDocument>>> read_chat_documents();
std::vector<SemanticChunk> build_history_chunk_records(const std::vector<HistoryChatDocument>& docs);
// References are enough here because this is a plain call, not a task, and it returns before the
// arguments can go away.
nlohmann::ordered_json compute_history_freshness(const std::vector<HistoryChatDocument>& docs,
                                                 const std::vector<SemanticChunk>& records,
                                                 const std::vector<bool>& flags, const IndexCounts& counts);
async::Task<SResult<nlohmann::ordered_json>> semantic_history_search_freshness();

// The chat indexing run: with a progress target it sends `managed-service:progress` events and
// honours the stop flag; without one it does neither.
async::Task<SResult<MemoryIndexCounts>> index_chats_for_semantic_search(std::optional<ipc::AppHandle> progress);

// ---- extension collections ----
SResult<std::string> validate_collection_id(std::string_view collection);
SResult<std::string> validate_item_id(std::string_view id);
SResult<std::string> validate_item_text(std::string_view text);
// The optional keeps absent metadata apart from an explicit JSON null.
SResult<nlohmann::json> encode_item_metadata(const std::optional<nlohmann::json>& metadata);

// Every argument is owned by the task, so the caller may drop its own copies while the upsert is
// suspended.
async::Task<SResult<UpsertSummary>> extension_upsert(std::string extension_id, std::string collection,
                                                     nlohmann::json items);
async::Task<SResult<nlohmann::ordered_json>> extension_search(std::string extension_id, std::string collection,
                                                              std::string query, std::optional<std::int64_t> limit);
async::Task<SStatus> extension_delete_extension(std::string extension_id);
async::Task<SResult<std::uint64_t>> extension_clear(std::string extension_id, std::string collection);
async::Task<SResult<std::uint64_t>> extension_delete(std::string extension_id, std::string collection,
                                                     std::vector<std::string> ids);

}  // namespace vf::semantic
