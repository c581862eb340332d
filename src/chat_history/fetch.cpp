#include <algorithm>

#include "chat_history/internal/history.hpp"
#include "chat_history/substrings.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "db/pool.hpp"
#include "semantic/indexes.hpp"

namespace vf::chat_history {

namespace {
constexpr std::string_view kTarget = "chat_history";
}  // namespace

namespace {

constexpr std::string_view kDocumentBase =
    "\nSELECT\n"
    "  message_id,\n"
    "  role,\n"
    "  source_kind,\n"
    "  content_text,\n"
    "  message_sequence,\n"
    "  message_created_at\n"
    "FROM chat_search_docs\n"
    "WHERE conversation_id = ";

Result<db::PooledConnection> open_app_database() {
  db::PoolOptions options;
  options.create_if_missing = true;
  options.busy_timeout = std::chrono::seconds(10);
  return db::pooled_app_connection(options);
}

void push_summary_exclusion(StatementBuilder& b, const ChatHistoryFetchPlan& plan) {
  if (!plan.includeSummaries) b.push(" AND source_kind <> 'summary'");
}

Result<std::vector<SearchMessageRow>> fetch_message_rows(db::Connection& conn, const StatementBuilder& b,
                                                         std::string_view context) {
  return collect_rows(conn, b, std::string(context) + ": ", decode_search_message_row);
}

constexpr std::string_view kHeaderStatement =
    "SELECT\n"
    "  conversations.id AS conversation_id,\n"
    "  conversations.title AS conversation_title,\n"
    "  conversations.updated_at AS conversation_updated_at,\n"
    "  conversations.workspace_path,\n"
    "  conversations.folder_id,\n"
    "  conversations.bot_id,\n"
    "  conversations.pinned_at,\n"
    "  sessions.kind AS session_kind\n"
    "FROM conversations\n"
    "LEFT JOIN sessions\n"
    "  ON sessions.id = conversations.session_id\n"
    "WHERE conversations.id = ?1\n"
    "  AND NOT";

Result<ChatHistoryFetchResult> load_conversation_header(db::Connection& conn, const ChatHistoryFetchPlan& plan) {
  const std::string sql = std::string(kHeaderStatement) + std::string(kPulseRefreshExists);
  auto fail = [](const Error& cause) { return std::unexpected("Failed to load chat history conversation: " + cause); };
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  st->bind(1, std::string_view(plan.conversationId));
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::unexpected(std::string("Chat was not found in searchable history."));
  ChatHistoryFetchResult out;
  VF_TRY(out.conversationId, read_text_column(*st, "conversation_id"));
  VF_TRY(auto title, read_optional_text_column(*st, "conversation_title"));
  VF_TRY(out.conversationUpdatedAt, read_text_column(*st, "conversation_updated_at"));
  VF_TRY(out.workspacePath, read_optional_text_column(*st, "workspace_path"));
  VF_TRY(out.folderId, read_optional_text_column(*st, "folder_id"));
  VF_TRY(out.botId, read_optional_text_column(*st, "bot_id"));
  VF_TRY(out.sessionKind, read_optional_text_column(*st, "session_kind"));
  VF_TRY(out.pinnedAt, read_optional_text_column(*st, "pinned_at"));
  out.conversationTitle = display_title(title);
  return out;
}

Result<std::vector<SearchMessageRow>> load_recent_messages(db::Connection& conn, const ChatHistoryFetchPlan& plan) {
  StatementBuilder b;
  b.push(kDocumentBase).bind(plan.conversationId);
  push_summary_exclusion(b, plan);
  b.push(" ORDER BY message_sequence DESC LIMIT ").bind(plan.limit);
  return fetch_message_rows(conn, b, "Failed to load recent chat history");
}

enum class Direction { Before, After };

Result<std::vector<SearchMessageRow>> load_context_window(db::Connection& conn, const ChatHistoryFetchPlan& plan,
                                                          std::int64_t anchor, std::int64_t count, Direction dir) {
  if (count < 1) return std::vector<SearchMessageRow>{};
  StatementBuilder b;
  b.push(kDocumentBase).bind(plan.conversationId);
  b.push(dir == Direction::Before ? " AND message_sequence < " : " AND message_sequence > ").bind(anchor);
  push_summary_exclusion(b, plan);
  b.push(dir == Direction::Before ? " ORDER BY message_sequence DESC LIMIT " : " ORDER BY message_sequence ASC LIMIT ")
      .bind(count);
  return fetch_message_rows(conn, b, "Failed to load chat history context");
}

Result<std::vector<SearchMessageRow>> load_anchor_window(db::Connection& conn, const ChatHistoryFetchPlan& plan) {
  StatementBuilder lookup;
  lookup.push("SELECT message_sequence FROM chat_search_docs WHERE conversation_id = ").bind(plan.conversationId);
  lookup.push(" AND message_id = ").bind(*plan.messageId);
  push_summary_exclusion(lookup, plan);
  lookup.push(" LIMIT 1");
  auto fail = [](const Error& cause) { return std::unexpected("Failed to load chat history anchor: " + cause); };
  auto st = lookup.prepare(conn);
  if (!st) return fail(st.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::unexpected(std::string("Message was not found in searchable history."));
  VF_TRY(const std::int64_t anchor, read_integer_column(*st, "message_sequence"));

  VF_TRY(auto rows, load_context_window(conn, plan, anchor, plan.before, Direction::Before));
  StatementBuilder anchor_row;
  anchor_row.push(kDocumentBase).bind(plan.conversationId).push(" AND message_id = ").bind(*plan.messageId);
  push_summary_exclusion(anchor_row, plan);
  anchor_row.push(" LIMIT 1");
  VF_TRY(auto middle, fetch_message_rows(conn, anchor_row, "Failed to load chat history anchor message"));
  VF_TRY(auto after, load_context_window(conn, plan, anchor, plan.after, Direction::After));
  std::move(middle.begin(), middle.end(), std::back_inserter(rows));
  std::move(after.begin(), after.end(), std::back_inserter(rows));
  return rows;
}

}  // namespace

Result<ChatHistoryFetchPlan> normalize_fetch_request(const ChatHistoryFetchRequest& request) {
  ChatHistoryFetchPlan plan;
  plan.conversationId = std::string(text::trim(request.conversationId));
  if (plan.conversationId.empty()) return std::unexpected(std::string("Chat history fetch requires a chat id."));
  plan.messageId = normalize_optional_filter(request.messageId);
  plan.before = std::clamp<std::int64_t>(request.before.value_or(4), 0, 49);
  plan.after = std::min<std::int64_t>(std::clamp<std::int64_t>(request.after.value_or(4), 0, 49), 49 - plan.before);
  plan.limit = std::clamp<std::int64_t>(request.limit.value_or(12), 1, 50);
  plan.includeSummaries = request.includeSummaries.value_or(true);
  plan.maxCharsPerMessage = std::clamp<std::uint64_t>(request.maxCharsPerMessage.value_or(4000), 1, 12000);
  return plan;
}

async::Task<Result<std::string>> chat_history_fetch(ChatHistoryFetchRequest request) {
  VF_CO_TRY(auto plan, normalize_fetch_request(request));
  auto work = [plan = std::move(plan)]() -> Result<std::string> {
    VF_TRY(auto conn, open_app_database());
    VF_TRY(auto result, load_conversation_header(*conn, plan));
    VF_TRY(auto rows, plan.messageId ? load_anchor_window(*conn, plan) : load_recent_messages(*conn, plan));
    std::stable_sort(rows.begin(), rows.end(), [](const SearchMessageRow& a, const SearchMessageRow& b) {
      return a.messageSequence < b.messageSequence;
    });
    result.anchorMessageId = plan.messageId;
    result.messages.reserve(rows.size());
    for (auto& row : rows)
      result.messages.push_back(truncate_history_message_content(std::move(row), plan.maxCharsPerMessage));
    return json::to_text(result);
  };
  co_return co_await async::run_blocking(std::move(work));
}

Result<std::uint64_t> rebuild_chat_search_index(db::Connection& conn) {
  auto tx = db::Transaction::begin(conn);
  if (!tx) return std::unexpected("Failed to start chat search reindex: " + tx.error());
  // The substring index is refilled once at the end instead of row by row through its triggers.
  if (auto st = drop_substring_triggers(conn); !st)
    return std::unexpected("Failed to start chat search reindex: " + st.error());
  if (auto st = conn.execute("DELETE FROM chat_search_docs"); !st)
    return std::unexpected("Failed to clear chat search index: " + st.error());
  constexpr std::string_view kDocuments =
      "INSERT INTO chat_search_docs (\n"
      "  message_id, conversation_id, role, source_kind, content_text, message_sequence,\n"
      "  message_created_at, conversation_updated_at, updated_at\n"
      ")\n"
      "SELECT\n"
      "  messages.id,\n"
      "  messages.conversation_id,\n"
      "  messages.role,\n"
      "  CASE\n"
      "    WHEN messages.metadata IS NOT NULL\n"
      "      AND json_valid(messages.metadata)\n"
      "      AND json_extract(messages.metadata, '$.messageType') = 'context_compaction'\n"
      "    THEN 'summary'\n"
      "    ELSE 'message'\n"
      "  END,\n"
      "  trim(messages.content),\n"
      "  messages.sequence,\n"
      "  messages.created_at,\n"
      "  conversations.updated_at,\n"
      "  strftime('%Y-%m-%dT%H:%M:%fZ', 'now')\n"
      "FROM messages\n"
      "JOIN conversations\n"
      "  ON conversations.id = messages.conversation_id\n"
      "WHERE messages.role IN ('user', 'assistant')\n"
      "  AND trim(messages.content) <> ''";
  if (auto st = conn.execute(kDocuments); !st)
    return std::unexpected("Failed to rebuild chat search documents: " + st.error());
  const auto inserted = static_cast<std::uint64_t>(conn.changes());
  if (auto st = conn.execute("INSERT INTO chat_search_fts(chat_search_fts) VALUES('rebuild')"); !st)
    return std::unexpected("Failed to rebuild chat search full-text index: " + st.error());
  if (auto st = refill_substring_index(conn); !st)
    return std::unexpected("Failed to rebuild chat search substring index: " + st.error());
  if (auto st = tx->commit(); !st) return std::unexpected("Failed to finish chat search reindex: " + st.error());
  // Outside the transaction, in short steps; a failure leaves a complete index, only slower to read.
  if (auto st = compact_substring_index(conn); !st)
    VF_LOG_WARN(kTarget, "substring index not compacted: {}", st.error());
  return inserted;
}

async::Task<Result<std::string>> chat_history_reindex() {
  auto work = []() -> Result<std::uint64_t> {
    VF_TRY(auto conn, open_app_database());
    return rebuild_chat_search_index(*conn);
  };
  VF_CO_TRY(const std::uint64_t count, co_await async::run_blocking(std::move(work)));
  auto semantic_run = co_await semantic::index_chats_for_semantic_search(std::nullopt);
  if (!semantic_run) co_return std::unexpected(semantic_run.error().message);
  co_return json::to_text(ChatHistoryReindexResult{count});
}

}  // namespace vf::chat_history
