// Records that chat history search, fetch and reindex exchange with the front-end, the decoded
// row records between the statements and those results, and the two text shapers of hits and
// fetched messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"

namespace vf::chat_history {

// Carries a search from the front-end's raw request through decoded rows to the JSON results.
// Request fields other than the query may be absent; build_search_plan fills in defaults and
// cleans the values. Statement rows are decoded into SearchHitRow, rank_search_rows wraps the
// survivors in RankedHitRow with a score and its reasons, and to_search_hit shapes the outgoing
// hit. A fetched row passes from SearchMessageRow through truncate_history_message_content to
// ChatHistoryMessage.
enum class SearchMode { hybrid, keyword, semantic };
VF_JSON_ENUM(SearchMode, {SearchMode::hybrid, "hybrid"}, {SearchMode::keyword, "keyword"},
             {SearchMode::semantic, "semantic"});

// Values arrive unchecked: build_search_plan trims the texts, drops unknown roles and source
// kinds, and brings `limit` into 1 to 500. `conversationId` and `conversationIds` are not
// alternatives; they are merged into one list without duplicates.
struct ChatHistorySearchRequest {
  std::string query;
  std::optional<std::int64_t> limit;
  std::optional<SearchMode> searchMode;
  std::optional<std::string> conversationId;
  std::optional<std::vector<std::string>> conversationIds;
  std::optional<std::vector<std::string>> roles;
  std::optional<std::vector<std::string>> sourceKinds;
  std::optional<bool> includeContent;
  std::optional<std::string> createdAfter;
  std::optional<std::string> createdBefore;
  std::optional<std::string> updatedAfter;
  std::optional<std::string> updatedBefore;
  std::optional<bool> pinnedOnly;
  std::optional<std::string> workspacePath;
  std::optional<std::string> folderId;
  std::optional<std::string> botId;
  std::optional<std::vector<std::string>> sessionKinds;
};
VF_JSON_RECORD(ChatHistorySearchRequest, VF_FIELD(query), VF_OPTIONAL(limit), VF_OPTIONAL(searchMode),
               VF_OPTIONAL(conversationId), VF_OPTIONAL(conversationIds), VF_OPTIONAL(roles), VF_OPTIONAL(sourceKinds),
               VF_OPTIONAL(includeContent), VF_OPTIONAL(createdAfter), VF_OPTIONAL(createdBefore),
               VF_OPTIONAL(updatedAfter), VF_OPTIONAL(updatedBefore), VF_OPTIONAL(pinnedOnly),
               VF_OPTIONAL(workspacePath), VF_OPTIONAL(folderId), VF_OPTIONAL(botId), VF_OPTIONAL(sessionKinds));

// The kind decides a row's base score in rank_search_rows: 60 for fts, 52 for title, 38 for
// wildcard, and 12 to 76 for semantic, depending on the distance.
enum class MatchKind { fts, wildcard, title, semantic };
std::string_view match_kind_text(MatchKind kind);
// "fts", "title" and "semantic" exactly; every other text is wildcard.
MatchKind match_kind_from_text(std::string_view text);

// Optional members stand for columns that may be NULL; a NULL in one of the others makes
// decode_search_hit_row fail.
struct SearchHitRow {
  std::string conversationId;
  std::optional<std::string> conversationTitle;
  std::string conversationUpdatedAt;
  std::optional<std::string> workspacePath, folderId, botId, sessionKind, pinnedAt;
  std::string messageId, role, sourceKind;
  std::optional<std::string> snippet;
  std::string content;
  std::int64_t messageSequence = 0;
  std::string messageCreatedAt;
  // Smaller is better: on equal scores the ranking puts the lower value first. For a semantic row
  // it is read as the cosine distance.
  double rank = 0.0;
  MatchKind matchKind = MatchKind::wildcard;
};

// The first entry of `matchReasons` is the match kind's text; the reasons that raised the score
// follow in the order they were tested.
struct RankedHitRow {
  SearchHitRow row;
  double score = 0.0;
  std::vector<std::string> matchReasons;
};

// Has no optional members, so a NULL in any of its columns fails the decoding.
struct SearchMessageRow {
  std::string messageId, role, sourceKind, content, messageCreatedAt;
  std::int64_t messageSequence = 0;
};

// Unlike in SearchHitRow, the title and the snippet are plain strings here, so a value must be
// settled for both before the hit is built.
struct ChatHistorySearchHit {
  std::string conversationId, conversationTitle, conversationUpdatedAt;
  std::optional<std::string> workspacePath, folderId, botId, sessionKind, pinnedAt;
  std::string messageId, role, sourceKind, snippet;
  std::uint64_t contentLength = 0;
  std::optional<std::string> content;
  std::int64_t messageSequence = 0;
  std::string messageCreatedAt;
  double rank = 0.0;
  double score = 0.0;
  std::string matchKind;
  std::vector<std::string> matchReasons;
};
VF_JSON_RECORD(ChatHistorySearchHit, VF_FIELD(conversationId), VF_FIELD(conversationTitle),
               VF_FIELD(conversationUpdatedAt), VF_OPTIONAL(workspacePath), VF_OPTIONAL(folderId), VF_OPTIONAL(botId),
               VF_OPTIONAL(sessionKind), VF_OPTIONAL(pinnedAt), VF_FIELD(messageId), VF_FIELD(role),
               VF_FIELD(sourceKind), VF_FIELD(snippet), VF_FIELD(contentLength), VF_OPTIONAL(content).skip_if_absent(),
               VF_FIELD(messageSequence), VF_FIELD(messageCreatedAt), VF_FIELD(rank), VF_FIELD(score),
               VF_FIELD(matchKind), VF_FIELD(matchReasons));

// One fetched message, cut to the fetch's character limit.
struct ChatHistoryMessage {
  std::string messageId, role, sourceKind, content;
  // Measured on the whole content in UTF-16 units, while the cut counts characters. One emoji
  // outside the basic plane is one character but has length 2, so `truncated` cannot be worked out
  // by comparing this with the limit.
  std::uint64_t contentLength = 0;
  bool truncated = false;
  std::int64_t messageSequence = 0;
  std::string messageCreatedAt;
};
VF_JSON_RECORD(ChatHistoryMessage, VF_FIELD(messageId), VF_FIELD(role), VF_FIELD(sourceKind), VF_FIELD(content),
               VF_FIELD(contentLength), VF_FIELD(truncated), VF_FIELD(messageSequence), VF_FIELD(messageCreatedAt));

struct ChatHistoryFetchResult {
  std::string conversationId, conversationTitle, conversationUpdatedAt;
  std::optional<std::string> workspacePath, folderId, botId, sessionKind, pinnedAt, anchorMessageId;
  std::vector<ChatHistoryMessage> messages;
};
VF_JSON_RECORD(ChatHistoryFetchResult, VF_FIELD(conversationId), VF_FIELD(conversationTitle),
               VF_FIELD(conversationUpdatedAt), VF_OPTIONAL(workspacePath), VF_OPTIONAL(folderId), VF_OPTIONAL(botId),
               VF_OPTIONAL(sessionKind), VF_OPTIONAL(pinnedAt), VF_OPTIONAL(anchorMessageId), VF_FIELD(messages));

struct ChatHistoryReindexResult {
  std::uint64_t indexedMessages = 0;
};
VF_JSON_RECORD(ChatHistoryReindexResult, VF_FIELD(indexedMessages));

// Splits at runs of Unicode white space, joins with one blank and keeps the first 240 characters.
std::string normalize_search_preview(std::string_view text);

// Cuts the message's content to `max_chars` characters, with its full UTF-16 length and a cut flag.
ChatHistoryMessage truncate_history_message_content(SearchMessageRow message, std::uint64_t max_chars);

// The title trimmed, or "New Conversation" when it is absent or blank.
std::string display_title(const std::optional<std::string>& title);

// Takes the ranked row by value, so a caller that is done with it can move it in and spare a copy
// of the content.
ChatHistorySearchHit to_search_hit(RankedHitRow ranked, bool include_content);

}  // namespace vf::chat_history
