// Chat history search, its ranking, the fetch of the messages around a hit, and the rebuild of
// the search documents.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "chat_history/internal/plan.hpp"
#include "chat_history/internal/records.hpp"
#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "db/sqlite.hpp"
#include "semantic/error.hpp"

namespace vf::chat_history {

// Scores every candidate, keeps the best row per message, orders and cuts to the plan's limit.
std::vector<RankedHitRow> rank_search_rows(const ChatHistorySearchPlan& plan, std::vector<SearchHitRow> rows);

// The statements of one search (blocking; on the call's connection).
Result<std::vector<SearchHitRow>> search_fts_rows(const ChatHistorySearchPlan& plan, db::Connection& conn);
Result<std::vector<SearchHitRow>> search_wildcard_rows(const ChatHistorySearchPlan& plan, db::Connection& conn);
Result<std::vector<SearchHitRow>> search_title_rows(const ChatHistorySearchPlan& plan, db::Connection& conn);
// The wildcard and title statements read the substring index (chat_history/substrings.hpp) when
// it is usable and the candidates are few; their results are those of the plain statements.
// The texts of the statements, for inspection; `substrings` is the index query that restricts
// the rows to its candidates, `candidate_ids` a JSON array of the candidates already read from the
// index (document ids; rows of title_rows for titles). Neither: the plain statement.
StatementBuilder fts_statement(const ChatHistorySearchPlan& plan);
StatementBuilder wildcard_statement(const ChatHistorySearchPlan& plan,
                                    const std::optional<std::string>& substrings = std::nullopt,
                                    const std::optional<std::string>& candidate_ids = std::nullopt);
StatementBuilder title_statement(const ChatHistorySearchPlan& plan,
                                 const std::optional<std::string>& substrings = std::nullopt,
                                 const std::optional<std::string>& candidate_rows = std::nullopt);

// One neighbour of the history index: the message id and its cosine distance.
struct SemanticNeighbour {
  std::string message_id;
  float distance = 0;
};
using SemanticNeighbourSource = std::function<async::Task<semantic::SResult<std::vector<SemanticNeighbour>>>(
    std::string query, std::int64_t limit)>;
// Replaces the history index lookup (tests); an empty function restores the real one.
void set_semantic_neighbour_source(SemanticNeighbourSource source);

async::Task<Result<std::vector<SearchHitRow>>> load_semantic_rows(const ChatHistorySearchPlan& plan);

// The command bodies; the results are the commands' JSON texts.
async::Task<Result<std::string>> chat_history_search(ChatHistorySearchRequest request);

struct ChatHistoryFetchRequest {
  std::string conversationId;
  std::optional<std::string> messageId;
  std::optional<std::int64_t> before, after, limit;
  std::optional<bool> includeSummaries;
  std::optional<std::uint64_t> maxCharsPerMessage;
};
VF_JSON_RECORD(ChatHistoryFetchRequest, VF_FIELD(conversationId), VF_OPTIONAL(messageId), VF_OPTIONAL(before),
               VF_OPTIONAL(after), VF_OPTIONAL(limit), VF_OPTIONAL(includeSummaries), VF_OPTIONAL(maxCharsPerMessage));

struct ChatHistoryFetchPlan {
  std::string conversationId;
  std::optional<std::string> messageId;
  std::int64_t before = 4, after = 4, limit = 12;
  bool includeSummaries = true;
  std::uint64_t maxCharsPerMessage = 4000;
};
Result<ChatHistoryFetchPlan> normalize_fetch_request(const ChatHistoryFetchRequest& request);

async::Task<Result<std::string>> chat_history_fetch(ChatHistoryFetchRequest request);
async::Task<Result<std::string>> chat_history_reindex();

// The rebuild transaction alone (blocking): the number of documents written.
Result<std::uint64_t> rebuild_chat_search_index(db::Connection& conn);

}  // namespace vf::chat_history
