/*
 * Keeps a row in channel_prompt_receipts for a chat prompt until its reply is queued or the prompt
 * is dropped. The row carries the boot id of the process that took the prompt, so after a restart
 * the unanswered rows with another boot id are the prompts that were cut off, and each gets a
 * restart notice in the outbox. Writers wait for the database, hold the write guard while a
 * blocking job uses a pooled connection, then release it. The table is made or extended on use, so
 * no set-up call has to come first.
 */
#include "channels/outbox/internal/interrupted.hpp"

#include "channels/bridge/bridge.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "db/pool.hpp"

namespace vf::channels::outbox {
namespace {

constexpr std::string_view kTarget = "rovodo_zozuv_oro::channel_outbox";

constexpr std::string_view kCreateTable =
    "CREATE TABLE IF NOT EXISTS channel_prompt_receipts (\n"
    "  id TEXT PRIMARY KEY,\n"
    "  boot_id TEXT NOT NULL,\n"
    "  bot_id TEXT NOT NULL,\n"
    "  channel_id TEXT NOT NULL,\n"
    "  chat_id TEXT NOT NULL,\n"
    "  sender TEXT,\n"
    "  accepted_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ', 'now')),\n"
    "  answered_at TEXT\n"
    ")";

// One notice per note of an earlier process, in the order the prompts came; the rows are the
// outbox's own (the system's sender, so no agent's state follows their delivery).
constexpr std::string_view kQueueNotices =
    "INSERT INTO outbound_channel_messages (id, bot_id, channel_id, chat_id, message_id, content, kind, status)\n"
    "SELECT 'restart:' || id, ?2, channel_id, chat_id, 'restart:' || id, ?3, 'message', 'pending'\n"
    "FROM channel_prompt_receipts WHERE boot_id <> ?1 AND answered_at IS NULL ORDER BY accepted_at, rowid";

}  // namespace

// Can be repeated at will: CREATE TABLE IF NOT EXISTS leaves an existing table as it is, which is
// why a missing column needs the separate check and ALTER TABLE below.
Status ensure_prompt_receipts_table(db::Connection& conn) {
  if (auto made = conn.exec(kCreateTable); !made) return fail("Failed to create the prompt notes: " + made.error());
  // Tables of earlier versions lack the answer's time.
  auto has = conn.query_int64(
      "SELECT count(*) FROM pragma_table_info('channel_prompt_receipts') WHERE name = 'answered_at'");
  if (!has) return fail("Failed to inspect the prompt notes: " + has.error());
  // A query that gave no value is treated like a count of 0, and the column is added.
  if (!*has || **has == 0) {
    if (auto added = conn.exec("ALTER TABLE channel_prompt_receipts ADD COLUMN answered_at TEXT"); !added)
      return fail("Failed to add the prompt notes' answer time: " + added.error());
  }
  return {};
}

// Deletes by a JSON list bound as one value, so the same statement serves any number of ids. An
// empty list or an unknown id deletes nothing and is no error. It opens no transaction of its own,
// so enqueue_outbox_row can call it inside the one that queues the reply.
Status delete_prompt_receipts(db::Connection& conn, const std::vector<std::string>& receipt_ids) {
  VF_TRY_VOID(ensure_prompt_receipts_table(conn));
  auto st = conn.prepare("DELETE FROM channel_prompt_receipts WHERE id IN (SELECT value FROM json_each(?1))");
  if (!st) return fail(st.error());
  st->bind(1, json::Json(receipt_ids).dump());
  return st->run();
}

bots::PromptReceipts database_prompt_receipts(const std::shared_ptr<sync::SyncRuntimeState>& sync_state,
                                              std::string boot_id) {
  bots::PromptReceipts r;
  // The captures live in the closure and not in the coroutine's frame, so the returned
  // PromptReceipts has to outlive a call still in progress.
  r.note = [sync_state, boot_id](std::string bot_id,
                                 bots::QueuedBotPrompt prompt) -> async::Task<std::optional<std::string>> {
    co_await sync_state->wait_for_database_ready();
    auto guard = co_await sync_state->acquire_database_write_guard();
    // The job may capture by reference because this coroutine stays suspended, with its locals
    // alive, until run_blocking is done.
    auto write = [&]() -> Result<std::string> {
      VF_TRY(auto pooled, db::pooled_app_connection());
      db::Connection& conn = *pooled;
      VF_TRY_VOID(ensure_prompt_receipts_table(conn));
      const std::string id = ids::uuid_v4();
      auto st = conn.prepare(
          "INSERT INTO channel_prompt_receipts (id, boot_id, bot_id, channel_id, chat_id, sender) "
          "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
      if (!st) return fail(st.error());
      // channel_id and chat_id are dereferenced without a check, so the caller must have set both.
      // The time of acceptance is not bound: the column's default fills it in.
      st->bind(1, id)
          .bind(2, boot_id)
          .bind(3, bot_id)
          .bind(4, *prompt.channel_id)
          .bind(5, *prompt.chat_id)
          .bind(6, prompt.sender);
      VF_TRY_VOID(st->run());
      return id;
    };
    auto written = co_await async::run_blocking(std::move(write));
    guard.release();
    if (!written) {
      // The prompt still runs; only a restart in its turn would go unannounced.
      VF_LOG_WARN(kTarget, "[channel-outbox] failed to note the prompt for bot {}: {}", bot_id, written.error());
      co_return std::nullopt;
    }
    co_return std::move(*written);
  };
  // A failed delete is logged and not returned. The note then stays unanswered, and the next
  // process would send a restart notice for it.
  r.drop = [sync_state](std::vector<std::string> receipt_ids) -> async::Task<void> {
    co_await sync_state->wait_for_database_ready();
    auto guard = co_await sync_state->acquire_database_write_guard();
    auto remove = [&]() -> Status {
      VF_TRY(auto pooled, db::pooled_app_connection());
      return delete_prompt_receipts(*pooled, receipt_ids);
    };
    auto removed = co_await async::run_blocking(std::move(remove));
    guard.release();
    if (!removed)
      VF_LOG_WARN(kTarget, "[channel-outbox] failed to drop the notes of dropped prompts: {}", removed.error());
  };
  return r;
}

// Unlike the drop hook, this hands the delete's status back to the caller. The parameters are
// taken by value because they must last across the suspensions.
async::Task<Status> clear_prompt_receipt(std::shared_ptr<sync::SyncRuntimeState> sync_state, std::string receipt_id) {
  co_await sync_state->wait_for_database_ready();
  auto guard = co_await sync_state->acquire_database_write_guard();
  auto remove = [&]() -> Status {
    VF_TRY(auto pooled, db::pooled_app_connection());
    return delete_prompt_receipts(*pooled, {receipt_id});
  };
  auto removed = co_await async::run_blocking(std::move(remove));
  guard.release();
  co_return removed;
}

// Queues the notices and marks their notes in one transaction, with the same WHERE condition in
// both statements, so a note is marked exactly when its notice is queued. With notes n1 and n2 of
// boot A, a call with boot B queues restart:n1 and restart:n2 and returns 2; a second call finds
// both answered and returns 0.
async::Task<Result<std::size_t>> answer_interrupted_prompts(std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                            std::string boot_id) {
  co_await sync_state->wait_for_database_ready();
  auto guard = co_await sync_state->acquire_database_write_guard();
  auto answer = [&]() -> Result<std::size_t> {
    VF_TRY(auto pooled, db::pooled_app_connection());
    db::Connection& conn = *pooled;
    VF_TRY_VOID(ensure_prompt_receipts_table(conn));
    auto tx = db::Transaction::begin(conn);
    if (!tx) return fail(tx.error());
    auto queue = conn.prepare(kQueueNotices);
    if (!queue) return fail(queue.error());
    queue->bind(1, boot_id).bind(2, std::string(kSystemBotId)).bind(3, std::string(kRestartNotice));
    VF_TRY_VOID(queue->run());
    // Read before the UPDATE below runs, since changes() reports the latest finished statement.
    const std::int64_t answered = conn.changes();
    // The notes stay, answered, until the page has shown the notice in the agent's conversation.
    auto mark = conn.prepare(
        "UPDATE channel_prompt_receipts SET answered_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') "
        "WHERE boot_id <> ?1 AND answered_at IS NULL");
    if (!mark) return fail(mark.error());
    mark->bind(1, boot_id);
    VF_TRY_VOID(mark->run());
    VF_TRY_VOID(tx->commit());
    return static_cast<std::size_t>(answered);
  };
  auto answered = co_await async::run_blocking(std::move(answer));
  guard.release();
  if (!answered) co_return fail("Failed to answer the prompts a restart cut off: " + answered.error());
  if (*answered)
    VF_LOG_INFO(kTarget, "[channel-outbox] {} prompt(s) cut off by a restart answered with the restart notice",
                *answered);
  co_return answered;
}

// Returns the answered notes of any boot, oldest prompt first. They come back on each call until
// their ids are deleted, for example through clear_prompt_receipt.
async::Task<Result<std::vector<AnsweredPrompt>>> answered_prompts(std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                                  std::string boot_id) {
  // The start-up pass may still be on its way: answering again is a no-op once it has run.
  auto answered = co_await answer_interrupted_prompts(sync_state, std::move(boot_id));
  if (!answered) co_return fail(answered.error());
  co_await sync_state->wait_for_database_ready();
  // Runs without the write guard: the pass above has just made sure that the table and its column
  // exist, so the call to ensure_prompt_receipts_table finds nothing to change.
  auto read = [&]() -> Result<std::vector<AnsweredPrompt>> {
    VF_TRY(auto pooled, db::pooled_app_connection());
    db::Connection& conn = *pooled;
    VF_TRY_VOID(ensure_prompt_receipts_table(conn));
    auto st = conn.prepare(
        "SELECT id, bot_id, channel_id, chat_id FROM channel_prompt_receipts WHERE answered_at IS NOT NULL "
        "ORDER BY accepted_at, rowid");
    if (!st) return fail(st.error());
    std::vector<AnsweredPrompt> out;
    for (;;) {
      VF_TRY(bool more, st->step());
      if (!more) break;
      // The fields are filled by position, so the column order of the SELECT must follow the order
      // of the members of AnsweredPrompt.
      out.push_back({st->column_string(0), st->column_string(1), st->column_string(2), st->column_string(3),
                     std::string(kRestartNotice)});
    }
    return out;
  };
  auto rows = co_await async::run_blocking(std::move(read));
  if (!rows) co_return fail("Failed to read the prompts a restart cut off: " + rows.error());
  co_return rows;
}

}  // namespace vf::channels::outbox
