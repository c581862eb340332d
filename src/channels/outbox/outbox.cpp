/*
 * Queues outgoing channel messages in outbound_channel_messages and delivers them from one
 * background loop. A row starts as pending, is claimed as sending, and ends as sent or failed, or
 * goes back to pending for another try. The loop claims a batch, sends one row per pass without
 * holding the write guard, and records several outcomes together, claiming the next batch in the
 * same transaction once the current one is used up. A claim is only a lease: a row whose outcome
 * was not recorded is claimed again later, so a message can go out twice.
 */
#include "channels/outbox/outbox.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "channels/internal/prompt.hpp"
#include "channels/outbox/internal/interrupted.hpp"
#include "core/assert.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/app_db.hpp"
#include "db/changes.hpp"
#include "db/pool.hpp"
#include "email/mail_ops.hpp"
#include "email/send_failure.hpp"

namespace vf::channels::outbox {
namespace {

constexpr std::string_view kTarget = "rovodo_zozuv_oro::channel_outbox";
// The pause while writes are held up, or while rows exist that are not due yet; kErrorPause
// follows a failed pass or schema repair.
constexpr auto kIdlePause = std::chrono::milliseconds(400);
constexpr auto kErrorPause = std::chrono::seconds(1);

// The name is looked up in the table's column list, and the definition is pasted after ADD COLUMN,
// so it has to begin with the same name.
struct RepairColumn {
  const char* name;
  const char* definition;
};
// A NOT NULL column can only be added to an existing SQLite table together with a non-null
// default, as kind has here.
constexpr RepairColumn kRepairColumns[] = {
    {"content", "content TEXT"},
    {"kind", "kind TEXT NOT NULL DEFAULT 'message'"},
    {"payload_json", "payload_json TEXT"},
    {"delivery_attempt_id", "delivery_attempt_id TEXT"},
    {"context_conversation_id", "context_conversation_id TEXT"},
};

// How long a waiting channel is left alone before its status is asked again.
constexpr auto kChannelRecheck = std::chrono::seconds(1);

}  // namespace

// Two walks of the (status, created_at) index, each stopping at its first match: the oldest due
// pending row, else the oldest claim past its lease. A pending row put back after a failed attempt
// (it has `last_error` and `attempts`) is due once the back-off of that attempt has passed since
// its `updated_at`; a row of a waiting channel is left alone until it is older than the age limit.
// ?1 now, ?2 and ?3 the first and longest back-off in ms, ?4 the lease's end, ?5 the waiting
// channels (a JSON list), ?6 the age limit's end.
const std::string_view kClaimStatement =
    "UPDATE outbound_channel_messages\n"
    "SET status = 'sending', attempts = attempts + 1, last_error = NULL, updated_at = ?1\n"
    "WHERE rowid = coalesce(\n"
    "  (SELECT rowid FROM outbound_channel_messages\n"
    "   WHERE status = 'pending'\n"
    "     AND (last_error IS NULL OR attempts <= 0 OR updated_at <= strftime('%Y-%m-%dT%H:%M:%fZ', ?1,\n"
    "          printf('-%.3f seconds', min(?3, ?2 * (1 << min(attempts - 1, 30))) / 1000.0)))\n"
    "     AND (channel_id NOT IN (SELECT value FROM json_each(?5)) OR created_at <= ?6)\n"
    "   ORDER BY created_at, rowid LIMIT 1),\n"
    "  (SELECT rowid FROM outbound_channel_messages\n"
    "   WHERE status = 'sending' AND updated_at <= ?4\n"
    "   ORDER BY created_at, rowid LIMIT 1))\n"
    "RETURNING id, bot_id, channel_id, chat_id, message_id, content, kind, payload_json, delivery_attempt_id,\n"
    "          context_conversation_id, attempts, created_at";

namespace {

// The processor's own writes skip the sync to disk at commit: a crash of the process loses none
// of them (the log is written before the commit returns), and what a power loss could undo is a
// claim or an outcome, which leads to a second delivery, never to a lost message. Enqueues keep
// the connection's full sync.
class RelaxedSync {
 public:
  // SQLite's levels are 0 off, 1 normal, 2 full and 3 extra, so only a level above 1 is lowered.
  // SQLite does not change this setting inside a transaction: build this object before the
  // transaction begins, and declare it first so that it is destroyed after the transaction has
  // ended.
  explicit RelaxedSync(db::Connection& conn) : conn_(conn) {
    auto level = conn_.query_int64("PRAGMA synchronous");
    if (level && *level && **level > 1 && conn_.exec("PRAGMA synchronous = NORMAL")) restore_ = **level;
  }
  ~RelaxedSync() {
    // back to the connection's default; a failure keeps the faster setting for this connection only
    if (restore_) (void)conn_.exec(fmt::format("PRAGMA synchronous = {}", *restore_));
  }
  RelaxedSync(const RelaxedSync&) = delete;
  RelaxedSync& operator=(const RelaxedSync&) = delete;

 private:
  db::Connection& conn_;
  // Empty when the level was not lowered, and the destructor then does nothing.
  std::optional<std::int64_t> restore_;
};

// Stamps are compared as text, both in the claim's SQL and in process_next, so this form must sort
// by time and match what the strftime calls write.
std::string stamp(WallClock::time_point t) { return time::rfc3339_millis(t); }

// A missing column, a NULL and a value of another type are all errors here, since a row cannot be
// delivered without its ids.
Result<std::string> required_text(const db::Statement& row, const char* column, const char* label) {
  auto idx = row.column_index(column);
  if (!idx) return failf("Failed to decode outbox {}: no column named {}", label, column);
  if (row.column_type(*idx) != db::ValueType::Text)
    return failf("Failed to decode outbox {}: column {} is not text", label, column);
  return row.column_string(*idx);
}

// A missing column, a NULL and a value of another type all give an empty optional, and the caller
// picks the default.
std::optional<std::string> optional_text(const db::Statement& row, const char* column) {
  auto idx = row.column_index(column);
  if (!idx || row.column_type(*idx) != db::ValueType::Text) return std::nullopt;
  return row.column_string(*idx);
}

// Runs one kept statement with these values as ?1, ?2, ...
template <class... Args>
Status update_one(db::Connection& conn, std::string_view sql, const Args&... args) {
  auto st = conn.cached(sql);
  if (!st) return fail(st.error());
  // The fold binds from left to right, so the position in the call decides the number.
  // mark_outbox_message_retry passes at, error, id, unsent, which become ?1 to ?4 even though its
  // SQL names ?2 first.
  int i = 0;
  ((*st)->bind(++i, args), ...);
  return (*st)->run();
}

// The time stamp of a recording statement: ?1, else SQLite's now.
#define VF_OUTBOX_NOW "coalesce(?1, strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))"

// Direct e-mail route: the checks and the thread lookup; the reply goes out through the e-mail service.
Result<email::EmailReplyRequest> direct_email_reply(const OutboxRow& row) {
  if (!row.kind.empty() && row.kind != "message") return fail("Direct Email cannot deliver approval prompts.");
  // Cuts off the prefix "email:", which deliver_outbox_message has checked before it calls this.
  const std::string route = row.channel_id.substr(6);
  if (route.empty()) return fail("Direct Email route is invalid.");
  if (row.chat_id.size() < 6 || !row.chat_id.starts_with("email:")) return fail("Direct Email thread is invalid.");
  const std::string rest = row.chat_id.substr(6);
  // The first colon ends the route, so a thread key may itself contain colons. For channel
  // "email:r1" and chat "email:r1:t9:x" the rest is "r1:t9:x", the colon is at 2, the route part
  // is "r1" and the key is "t9:x".
  const auto colon = rest.find(':');
  if (colon == std::string::npos) return fail("Direct Email thread is invalid.");
  const std::string thread_key = rest.substr(colon + 1);
  if (rest.substr(0, colon) != route || thread_key.empty())
    return fail("Direct Email thread does not match this route.");
  auto conn = db::pooled_app_connection();
  if (!conn) return fail(conn.error());
  auto st = (*conn)->prepare(
      "SELECT r.account_id, t.folder, t.latest_message_key\n"
      "FROM email_direct_routes r\n"
      "JOIN email_direct_threads t ON t.route_id = r.id\n"
      "WHERE r.id = ?1 AND t.thread_key = ?2 AND r.enabled = 1");
  if (!st) return fail("Failed to find direct Email thread: " + st.error());
  st->bind(1, route).bind(2, thread_key);
  auto found = st->step();
  if (!found) return fail("Failed to find direct Email thread: " + found.error());
  // A disabled route, an unknown route and an unknown thread all end here, because the query joins
  // both tables and asks for enabled = 1.
  if (!*found) return fail("This direct Email thread is no longer available.");
  for (int col : {0, 2, 1})
    if (st->column_type(col) != db::ValueType::Text) return fail("Failed to read Email account: column is not text");
  email::EmailReplyRequest request;
  request.accountId = st->column_string(0);
  request.folder = st->column_string(1);
  // The reply goes to the thread's latest message at the time of sending, which may be newer than
  // the one known when the row was queued.
  request.messageKey = st->column_string(2);
  request.text = row.content;
  request.replyAll = false;
  request.idempotencyKey = "direct:" + row.id;  // one key per outbox message: a retry is a duplicate
  return request;
}

}  // namespace

// The wait doubles from the first value and is capped at the longest. With first 1000 ms and
// longest 60000 ms, attempt 1 waits 1000, attempt 3 waits 4000, and attempt 7 would reach 64000
// and gives 60000. The loop stops at the cap, so a large attempt number cannot overflow it. Here
// the result is only logged; kClaimStatement computes the real wait in SQL, so change both
// together.
std::chrono::milliseconds backoff_after(const RetryPolicy& policy, std::int64_t attempt) {
  auto wait = policy.first;
  for (std::int64_t i = 1; i < attempt && wait < policy.longest; ++i) wait *= 2;
  return std::min(wait, policy.longest);
}

Result<db::PooledConnection> open_outbox_connection(const std::filesystem::path& path) {
  return db::pooled_connection(path);
}

Status ensure_outbox_columns(db::Connection& conn) {
  std::set<std::string> names;
  {
    auto st = conn.prepare("PRAGMA table_info(outbound_channel_messages)");
    if (!st) return fail("Failed to inspect outbox schema: " + st.error());
    auto idx = st->column_index("name");
    for (;;) {
      auto row = st->step();
      if (!row) return fail("Failed to inspect outbox schema: " + row.error());
      if (!*row) break;
      if (idx && st->column_type(*idx) == db::ValueType::Text) names.insert(st->column_string(*idx));
    }
  }
  for (const auto& col : kRepairColumns) {
    if (names.contains(col.name)) continue;
    auto added = conn.exec(fmt::format("ALTER TABLE outbound_channel_messages ADD COLUMN {}", col.definition));
    if (!added) return failf("Failed to add outbox {} column: {}", col.name, added.error());
  }
  return {};
}

// The ids must be text, while the other columns fall back to defaults. Columns are found by name,
// so the order of the claim's RETURNING list does not matter.
Result<OutboxRow> decode_outbox_row(const db::Statement& row) {
  OutboxRow r;
  VF_TRY(r.id, required_text(row, "id", "id"));
  VF_TRY(r.bot_id, required_text(row, "bot_id", "bot id"));
  VF_TRY(r.channel_id, required_text(row, "channel_id", "channel id"));
  VF_TRY(r.chat_id, required_text(row, "chat_id", "chat id"));
  VF_TRY(r.message_id, required_text(row, "message_id", "message id"));
  // An absent content becomes an empty string, which claim_next_outbox_message takes as the sign
  // to load the saved message.
  r.content = optional_text(row, "content").value_or("");
  r.kind = optional_text(row, "kind").value_or("message");
  r.payload_json = optional_text(row, "payload_json");
  r.delivery_attempt_id = optional_text(row, "delivery_attempt_id");
  r.context_conversation_id = optional_text(row, "context_conversation_id");
  if (auto idx = row.column_index("attempts"); idx && row.column_type(*idx) == db::ValueType::Integer)
    r.attempts = row.column_int64(*idx);
  r.created_at = optional_text(row, "created_at").value_or("");
  return r;
}

// Claims one row and returns it with its text filled in, or an empty optional when no row is due.
// It does not begin a transaction; claim_rows calls it repeatedly inside the caller's. An error
// does not mean that nothing changed, because the row may already be marked as sending or failed.
Result<std::optional<OutboxRow>> claim_next_outbox_message(db::Connection& conn, const ClaimContext& context) {
  std::optional<OutboxRow> claimed;
  {
    auto st = conn.cached(kClaimStatement);
    if (!st) return fail("Failed to claim outbox row: " + st.error());
    db::Statement& claim = **st;
    // One value of now feeds all the limits. With a lease of 60 s and now at 12:00:00, ?4 is
    // 11:59:00, so a row last stamped at 11:58:30 is taken over and one stamped at 11:59:30 is
    // left to its holder.
    claim.bind(1, stamp(context.now))
        .bind(2, static_cast<std::int64_t>(context.retry.first.count()))
        .bind(3, static_cast<std::int64_t>(context.retry.longest.count()))
        .bind(4, stamp(context.now - context.lease))
        .bind(5, json::Json(context.waiting_channels).dump())
        .bind(6, stamp(context.now - kMaxWaitingAge));
    auto row = claim.step();
    if (!row) return fail("Failed to claim outbox row: " + row.error());
    if (!*row) return std::optional<OutboxRow>();
    // The columns are read before run() completes the statement, while the returned row is still
    // current. A decoding error is reported only after the UPDATE has finished, so that row stays
    // claimed until its lease runs out.
    auto decoded = decode_outbox_row(claim);
    auto finished = claim.run();  // completes the UPDATE
    if (!finished) return fail("Failed to claim outbox row: " + finished.error());
    if (!decoded) return fail(decoded.error());
    claimed = std::move(*decoded);
  }
  OutboxRow& r = *claimed;
  // An approval request carries its data in payload_json, and a text with content is ready to
  // send. Only a row with blank content needs the lookup in messages.
  if (r.kind == "approval_request" || !text::trim(r.content).empty()) return claimed;
  auto st = conn.prepare("SELECT content FROM messages WHERE id = ?1");
  if (!st) return failf("Failed to load saved message {}: {}", r.message_id, st.error());
  st->bind(1, r.message_id);
  auto found = st->step();
  if (!found) return failf("Failed to load saved message {}: {}", r.message_id, found.error());
  if (*found) {
    if (st->column_type(0) != db::ValueType::Text)
      return failf("Failed to decode saved message {}: {}", r.message_id, "content is not text");
    r.content = st->column_string(0);
    return claimed;
  }
  // Marks the row as failed so that it does not come back when the lease ends. The call still
  // returns an error, which ends the batch being claimed; the mark is kept because the caller
  // commits regardless.
  if (auto marked = mark_outbox_saved_message_missing(conn, r.id); !marked)
    return failf("Failed to mark outbox message {} as failed after missing saved message: {}", r.id, marked.error());
  return failf("Outbox message {} referenced missing saved message {}", r.id, r.message_id);
}

// Clears the error of earlier attempts. Without a stamp, both times come from SQLite's clock.
Status mark_outbox_message_sent(db::Connection& conn, const std::string& id, const Stamp& at) {
  auto s = update_one(conn,
                      "UPDATE outbound_channel_messages SET status = 'sent', last_error = NULL, "
                      "updated_at = " VF_OUTBOX_NOW ", sent_at = " VF_OUTBOX_NOW " WHERE id = ?2",
                      at, id);
  if (!s) return failf("Failed to mark outbox message {} as sent: {}", id, s.error());
  return {};
}

// A failed row is final for the processor, since the claim looks only at pending and sending rows.
Status mark_outbox_message_failed(db::Connection& conn, const std::string& id, const std::string& error,
                                  const Stamp& at) {
  auto s = update_one(conn,
                      "UPDATE outbound_channel_messages SET status = 'failed', last_error = ?2, "
                      "updated_at = " VF_OUTBOX_NOW " WHERE id = ?3",
                      at, error, id);
  if (!s) return failf("Failed to mark outbox message {} as failed: {}", id, s.error());
  return {};
}

// Keeps the attempt counted by the claim and writes last_error and updated_at, from which the
// claim works out the back-off. If part of a text went out, unsent replaces the content so that
// the next try does not repeat that part; a null unsent keeps the content.
Status mark_outbox_message_retry(db::Connection& conn, const std::string& id, const std::string& error,
                                 const std::optional<std::string>& unsent, const Stamp& at) {
  auto s = update_one(conn,
                      "UPDATE outbound_channel_messages SET status = 'pending', last_error = ?2, "
                      "content = coalesce(?4, content), updated_at = " VF_OUTBOX_NOW " WHERE id = ?3",
                      at, error, id, unsent);
  if (!s) return failf("Failed to record the failed attempt of outbox message {}: {}", id, s.error());
  return {};
}

// Like a retry, but takes back the attempt that the claim counted, so an unreachable channel does
// not use up the tries. A row with 2 attempts is claimed as 3 and returns to 2. One that returns
// to 0 has no back-off and is due as soon as its channel stops waiting.
Status mark_outbox_message_waiting(db::Connection& conn, const std::string& id, const std::string& error,
                                   const std::optional<std::string>& unsent, const Stamp& at) {
  auto s = update_one(conn,
                      "UPDATE outbound_channel_messages SET status = 'pending', last_error = ?2, "
                      "content = coalesce(?4, content), attempts = max(attempts - 1, 0), "
                      "updated_at = " VF_OUTBOX_NOW " WHERE id = ?3",
                      at, error, id, unsent);
  if (!s) return failf("Failed to put back outbox message {}: {}", id, s.error());
  return {};
}

Status mark_outbox_saved_message_missing(db::Connection& conn, const std::string& id) {
  return update_one(conn,
                    "UPDATE outbound_channel_messages SET status = 'failed', last_error = 'Saved message not found', "
                    "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?1",
                    id);
}

#undef VF_OUTBOX_NOW

Status mark_delivery_attempt_delivered(db::Connection& conn, const std::string& attempt_id) {
  auto s = update_one(conn,
                      "UPDATE scheduled_job_delivery_attempts SET status = 'delivered', error = NULL, "
                      "delivered_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?1",
                      attempt_id);
  if (!s) return failf("Failed to mark scheduled delivery attempt {} as delivered: {}", attempt_id, s.error());
  return {};
}

// The error is ?1 and the id ?2 here. The delivery time is cleared so that a failed attempt does
// not keep an earlier one.
Status mark_delivery_attempt_failed(db::Connection& conn, const std::string& attempt_id, const std::string& error) {
  auto s = update_one(conn,
                      "UPDATE scheduled_job_delivery_attempts SET status = 'failed', error = ?1, delivered_at = NULL "
                      "WHERE id = ?2",
                      error, attempt_id);
  if (!s) return failf("Failed to mark scheduled delivery attempt {} as failed: {}", attempt_id, s.error());
  return {};
}

// Checks the trimmed request before it waits for the database, then inserts the row and removes
// the prompt's note in one transaction. The result holds the row's id and whether this call queued
// it.
async::Task<Result<OutboxEnqueued>> enqueue_outbox_row(std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                       OutboxEnqueueRequest request) {
  const std::string channel_id(text::trim(request.channel_id));
  const std::string chat_id(text::trim(request.chat_id));
  const std::string kind(text::trim(request.kind));
  const auto bot_id = text::trimmed_or_none(request.bot_id);
  const auto content = text::trimmed_or_none(request.content);
  const auto saved_message_id = text::trimmed_or_none(request.message_id);
  const auto receipt_id = text::trimmed_or_none(request.receipt_id);
  if (channel_id.empty() || chat_id.empty() || kind.empty())
    co_return fail("channel_id, chat_id, and kind are required");
  if (kind == "approval_request" && !request.payload_json) co_return fail("approval request payload is required");
  // Blank text counts as none, so a message needs real text or a saved message to take it from.
  // Other kinds pass this check, but delivery fails those it does not know.
  if (kind == "message" && !content && !saved_message_id) co_return fail("text is required");
  co_await sync_state->wait_for_database_ready();
  auto guard = co_await sync_state->acquire_database_write_guard();
  auto insert = [&]() -> Result<OutboxEnqueued> {
    VF_TRY(auto path, db::app_database_path());
    VF_TRY(auto pooled, open_outbox_connection(path));
    db::Connection& conn = *pooled;
    // An enqueue can come before the processor's own schema repair, and the INSERT names columns
    // that an older table lacks.
    VF_TRY_VOID(ensure_outbox_columns(conn));
    const std::string id = ids::uuid_v4();
    // The reply and the removal of its note must commit together. Otherwise a crash between them
    // could leave a queued reply whose prompt still gets a restart notice, or a prompt with
    // neither.
    auto tx = db::Transaction::begin(conn);
    if (!tx) return fail("Failed to enqueue channel message: " + tx.error());
    auto st = conn.prepare(
        "INSERT OR IGNORE INTO outbound_channel_messages (id, bot_id, channel_id, chat_id, message_id, content, kind, "
        "payload_json, delivery_attempt_id, context_conversation_id, status) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, 'pending')");
    if (!st) return fail("Failed to enqueue channel message: " + st.error());
    // Without a saved message the new id also serves as message_id, so two equal texts get two
    // rows. With one, the saved id goes in, and a second enqueue of it can be ignored as a
    // duplicate.
    st->bind(1, id)
        .bind(2, bot_id ? *bot_id : std::string(kSystemBotId))
        .bind(3, channel_id)
        .bind(4, chat_id)
        .bind(5, saved_message_id ? *saved_message_id : id)
        .bind(6, content)
        .bind(7, kind)
        .bind(8, request.payload_json)
        .bind(9, request.delivery_attempt_id)
        .bind(10, request.context_conversation_id);
    if (auto ran = st->run(); !ran) return fail("Failed to enqueue channel message: " + ran.error());
    // An ignored insert changes no row, so the count tells a new row from a duplicate.
    const bool queued = conn.changes() == 1;
    // A saved message already queued keeps its row: answer that row's id, not the unused new one.
    std::string row_id = id;
    if (!queued) {
      auto existing = conn.prepare("SELECT id FROM outbound_channel_messages WHERE message_id = ?1");
      if (!existing) return fail("Failed to enqueue channel message: " + existing.error());
      existing->bind(1, saved_message_id ? *saved_message_id : id);
      auto found = existing->step();
      if (!found) return fail("Failed to enqueue channel message: " + found.error());
      if (*found) row_id = existing->column_string(0);
    }
    // The note goes for a duplicate too, since its reply is already in the outbox.
    if (receipt_id) {
      if (auto del = delete_prompt_receipts(conn, {*receipt_id}); !del)
        return fail("Failed to enqueue channel message: " + del.error());
    }
    if (auto done = tx->commit(); !done) return fail("Failed to enqueue channel message: " + done.error());
    return OutboxEnqueued{row_id, queued};
  };
  auto result = co_await async::run_blocking(std::move(insert));
  guard.release();
  co_return result;
}

// For callers that need only the id: whether the row was new or already queued is not passed on.
async::Task<Result<std::string>> enqueue_channel_message(std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                         OutboxEnqueueRequest request) {
  VF_CO_TRY(auto done, co_await enqueue_outbox_row(std::move(sync_state), std::move(request)));
  co_return std::move(done.id);
}

// Sends one row and classifies the result, but writes nothing to the outbox. An "email:" channel
// goes through the e-mail service, anything else through the bridge, which must not be null then.
// Input that cannot become valid by waiting gives a final failure, so process_next does not retry
// it.
async::Task<SendResult> deliver_outbox_message(std::shared_ptr<ChannelBridge> bridge, OutboxRow row) {
  if (row.channel_id.starts_with("email:")) {
    // Runs as a blocking job because the thread lookup queries the database; the job gets its own
    // copy of the row.
    auto fn = [row] { return direct_email_reply(row); };
    auto request = co_await async::run_blocking(std::move(fn));
    if (!request) co_return final_failure(std::move(request.error()));
    // Named locals: g++ 12 destroys temporaries inside a co_await operand twice.
    const auto found = bridge ? bridge->app() : std::nullopt;
    const ipc::AppHandle app = found ? *found : ipc::AppHandle();
    auto reply = email::send_email_reply_or_failure(app, std::move(*request));
    auto sent = co_await std::move(reply);
    if (!sent) {
      // Only a transient failure keeps the message open for another attempt.
      if (sent.error().kind == email::SendFailure::Kind::Transient)
        co_return transient_failure(std::move(sent.error().message));
      co_return final_failure(std::move(sent.error().message));
    }
    co_return SendResult{};  // sent or duplicate: delivered either way
  }
  if (row.kind.empty() || row.kind == "message")
    co_return co_await bridge->send_message(row.channel_id, row.chat_id, row.content);
  if (row.kind == "approval_request") {
    if (text::blank(row.payload_json)) co_return final_failure("Approval outbox message is missing payload_json");
    auto request = json::from_text<ChannelApprovalRequest>(*row.payload_json);
    if (!request) co_return final_failure("Invalid approval outbox payload: " + request.error());
    co_return co_await bridge->send_approval_request(row.channel_id, row.chat_id, std::move(*request));
  }
  co_return final_failure(fmt::format("Unsupported outbound channel message kind '{}'", row.kind));
}

// If the gates are gone this reports no pause; process_next then stops when it gets no write
// guard.
bool OutboxProcessor::write_paused() const {
  const auto gates = sync_.lock();
  return gates && gates->write_pause_depth() > 0;
}

// If the gates are gone this counts as disabled, which sends run() back to the waits at the top of
// its loop.
bool OutboxProcessor::background_work_enabled() const {
  const auto gates = sync_.lock();
  return gates && gates->background_work_enabled();
}

// Takes the settings and the time for one claim or record, and lists the channels whose rows are
// to be skipped. It runs before the write guard is taken, since asking the bridge for a status can
// suspend and other writers should not be held up by that.
async::Task<ClaimContext> OutboxProcessor::claim_context() {
  ClaimContext context;
  context.now = options_.now();
  context.lease = options_.lease;
  context.retry = options_.retry;
  auto bridge = bridge_.lock();
  for (auto it = waiting_.begin(); it != waiting_.end();) {
    // A channel is asked at most once per kChannelRecheck. If it is not yet due, or the bridge is
    // gone, it stays on the list unasked.
    if (bridge && it->second <= context.now) {
      // The iterator is kept across the co_await below, so no other task may change waiting_ in
      // the meantime.
      const std::string channel = it->first;
      auto status = co_await bridge->channel_status(channel);
      if (status && status->connected) {
        VF_LOG_INFO(kTarget, "[channel-outbox] channel {} is connected: its messages go out", channel);
        it = waiting_.erase(it);
        continue;
      }
      it->second = context.now + kChannelRecheck;
    }
    context.waiting_channels.push_back(it->first);
    ++it;
  }
  co_return context;
}

namespace {

// Claims up to `count` rows in one transaction; a claim error ends the batch (what was claimed
// before it stays claimed) and is handed back beside the rows.
struct Claimed {
  std::vector<OutboxRow> rows;
  std::optional<std::string> error;
  bool drained = false;  // nothing claimed, and no row pending or being sent
};

// Tells an empty backlog from one whose rows are merely not due, which decides whether run()
// sleeps until the table changes or polls.
Result<bool> outbox_drained(db::Connection& conn) {
  auto st = conn.cached(
      "SELECT NOT EXISTS (SELECT 1 FROM outbound_channel_messages WHERE status IN ('pending', 'sending'))");
  if (!st) return fail("Failed to check the outbox backlog: " + st.error());
  auto row = (*st)->step();
  if (!row) return fail("Failed to check the outbox backlog: " + row.error());
  const bool drained = *row && (*st)->column_int64(0) != 0;
  (*st)->reset();
  return drained;
}

// Each claim turns its row to sending with a fresh stamp, so the next round does not find the same
// row again. A count of 0 claims nothing, which record() uses while its batch still has rows.
Claimed claim_rows(db::Connection& conn, const ClaimContext& context, std::size_t count) {
  Claimed out;
  while (out.rows.size() < count) {
    auto next = claim_next_outbox_message(conn, context);
    if (!next) {
      out.error = std::move(next.error());
      break;
    }
    if (!*next) break;
    out.rows.push_back(std::move(**next));
  }
  return out;
}

// One outcome in its row (and its scheduled delivery attempt).
Status record_outcome(db::Connection& conn, const FinishedDelivery& f, const Stamp& at) {
  const OutboxRow& r = f.row;
  const bool attempt = !text::blank(r.delivery_attempt_id);
  const std::string attempt_id = attempt ? std::string(text::trim(*r.delivery_attempt_id)) : std::string();
  // A text cut into pieces keeps only the part not yet sent.
  const bool text = r.kind.empty() || r.kind == "message";
  // Only a failed text can have an unsent rest; for other outcomes and kinds the stored content is
  // left alone.
  const std::optional<std::string> unsent = !f.delivered && text ? f.delivered.error().unsent : std::nullopt;
  switch (f.outcome) {
    // Waiting and Retry leave the scheduled delivery attempt untouched, as its result is still
    // open.
    case DeliveryOutcome::Waiting:
      return mark_outbox_message_waiting(conn, r.id, f.delivered.error().message, unsent, at);
    case DeliveryOutcome::Retry: return mark_outbox_message_retry(conn, r.id, f.delivered.error().message, unsent, at);
    case DeliveryOutcome::Sent:
      VF_TRY_VOID(mark_outbox_message_sent(conn, r.id, at));
      if (attempt) VF_TRY_VOID(mark_delivery_attempt_delivered(conn, attempt_id));
      return {};
    case DeliveryOutcome::Failed: {
      const std::string& why = f.delivered.error().message;
      // Past the waiting limit: the try that reached nobody is not counted either.
      if (f.delivered.error().reached_nobody()) VF_TRY_VOID(mark_outbox_message_waiting(conn, r.id, why, unsent, at));
      // After the waiting update above, this one overwrites the pending status. Both run in the
      // caller's transaction, so no other connection sees the row pending in between, and the
      // corrected count and the unsent rest are kept.
      VF_TRY_VOID(mark_outbox_message_failed(conn, r.id, why, at));
      if (attempt) VF_TRY_VOID(mark_delivery_attempt_failed(conn, attempt_id, why));
      return {};
    }
  }
  return {};
}

// The status condition keeps a row that has meanwhile been closed or put back from being stamped
// again.
constexpr std::string_view kRenewSql =
    "UPDATE outbound_channel_messages SET updated_at = ?1 "
    "WHERE status = 'sending' AND id IN (SELECT value FROM json_each(?2))";

}  // namespace

// One step of the loop: claims a batch if none is held, sends a single row, and records when that
// is due. Processed tells run() to call again at once, Idle to pause. Claimed rows and unrecorded
// outcomes stay in members between calls, so calls must follow one another and not overlap.
async::Task<Result<PassOutcome>> OutboxProcessor::process_next() {
  // A batch's rows are either still claimed, delivered and not yet recorded, or released unsent.
  VF_ASSERT(claimed_.size() + finished_.size() + released_.size() <= kClaimBatch, "one batch at a time");
  // Reset on each pass, so run() cannot act on the answer of an earlier one.
  drained_ = false;
  if (write_paused()) co_return PassOutcome::Idle;
  if (claimed_.empty() && finished_.empty()) {
    VF_ASSERT(released_.empty(), "released rows are recorded with the delivery that released them");
    const ClaimContext context = co_await claim_context();
    auto slot = co_await sync::acquire_database_write_guard(sync_);
    if (!slot) co_return PassOutcome::Idle;
    // The job copies the path and the context, and so does not touch the processor from the
    // blocking thread.
    auto claim = [path = db_path_, context]() -> Result<Claimed> {
      VF_TRY(auto pooled, open_outbox_connection(path));
      RelaxedSync relaxed(*pooled);
      auto tx = db::Transaction::begin(*pooled);
      if (!tx) return fail("Failed to claim outbox row: " + tx.error());
      Claimed claimed = claim_rows(*pooled, context, kClaimBatch);
      // Asked in the claim's own transaction, so the answer and the empty claim describe the same
      // state of the table.
      if (claimed.rows.empty() && !claimed.error) {
        auto drained = outbox_drained(*pooled);
        if (!drained) claimed.error = std::move(drained.error());
        else claimed.drained = *drained;
      }
      // Commits even when a claim failed: the rows claimed before the error are kept, as is the
      // mark on a row whose saved message is missing.
      if (auto committed = tx->commit(); !committed) return fail("Failed to claim outbox row: " + committed.error());
      return claimed;
    };
    auto claimed = co_await async::run_blocking(std::move(claim));
    slot->release();
    if (!claimed) co_return fail(claimed.error());
    claimed_.assign(std::make_move_iterator(claimed->rows.begin()), std::make_move_iterator(claimed->rows.end()));
    // Starts the period after which sent messages have to be recorded.
    recorded_at_ = std::chrono::steady_clock::now();
    if (claimed_.empty()) {
      // With no row in hand the error becomes the result of the pass, and run() pauses; with some
      // rows it is only logged and they are sent.
      if (claimed->error) co_return fail(std::move(*claimed->error));
      drained_ = claimed->drained;
      co_return PassOutcome::Idle;
    }
    if (claimed->error) VF_LOG_WARN(kTarget, "[channel-outbox] processor error: {}", *claimed->error);
  }
  if (!claimed_.empty()) {
    // Without the bridge the claims stay and their lease runs out.
    auto bridge = bridge_.lock();
    if (!bridge) co_return PassOutcome::Idle;
    FinishedDelivery f{std::move(claimed_.front()), SendResult{}};
    claimed_.pop_front();
    f.delivered = co_await deliver_outbox_message(bridge, f.row);
    // The bridge is not kept alive while the outcome is being recorded.
    bridge.reset();
    if (!f.delivered) {
      const SendFailure& failure = f.delivered.error();
      if (failure.reached_nobody()) {
        // Waits for the channel, up to the age limit; then it fails with this error.
        const auto now = options_.now();
        // Compared as text. A row exactly at the age limit fails, which fits the claim, where such
        // a row is taken although its channel waits. An empty created_at sorts before any stamp
        // and so fails as well.
        f.outcome = f.row.created_at > stamp(now - kMaxWaitingAge) ? DeliveryOutcome::Waiting : DeliveryOutcome::Failed;
        // Logs only when the channel starts to wait, not for each later message that finds it
        // unreachable.
        if (!waiting_.contains(f.row.channel_id)) {
          if (failure.unconnected())
            VF_LOG_INFO(kTarget, "[channel-outbox] {}; its messages wait for it to connect", failure.message);
          else
            VF_LOG_INFO(kTarget, "[channel-outbox] channel {} did not reach its service ({}); its messages wait",
                        f.row.channel_id, failure.message);
        }
        waiting_[f.row.channel_id] = now + kChannelRecheck;
        // The other rows of that channel in this batch go back unsent.
        for (auto it = claimed_.begin(); it != claimed_.end();) {
          if (it->channel_id != f.row.channel_id) {
            ++it;
            continue;
          }
          // Recording puts these rows back to pending with this failure as their error and without
          // counting a try. Sending them now would run into the same unreachable channel.
          released_.emplace_back(it->id, failure.message);
          it = claimed_.erase(it);
        }
      } else if (failure.transient() && f.row.attempts < options_.retry.max_attempts) {
        // The claim has already counted this try. With max_attempts 5, a transient failure of
        // attempt 4 is retried and one of attempt 5 is final.
        f.outcome = DeliveryOutcome::Retry;
      } else {
        f.outcome = DeliveryOutcome::Failed;
      }
    }
    // Sent messages are gathered to save commits, but not for longer than kRecordWithin, which
    // limits how many a crash would send again. Any other outcome is recorded at once, so that
    // back-offs and released rows reach the table.
    const bool due = claimed_.empty() || f.outcome != DeliveryOutcome::Sent ||
                     std::chrono::steady_clock::now() - recorded_at_ >= kRecordWithin;
    finished_.push_back(std::move(f));
    if (!due) co_return PassOutcome::Processed;
  }
  auto recorded = co_await record();
  if (!recorded) co_return fail(recorded.error());
  co_return *recorded ? PassOutcome::Processed : PassOutcome::Idle;
}

// Writes the gathered outcomes, puts released rows back, renews the remaining claims and, when the
// batch is used up, claims the next one, all in a single commit. Returns false when the write
// guard can no longer be had.
async::Task<Result<bool>> OutboxProcessor::record() {
  VF_ASSERT(!finished_.empty(), "a record follows a delivery");
  const ClaimContext context = co_await claim_context();
  struct Recorded {
    Status outcome;
    Claimed next;
  };
  auto guard = co_await sync::acquire_database_write_guard(sync_);
  if (!guard) co_return false;  // the gates are gone: the claims' lease runs out
  std::vector<std::string> still_claimed;
  still_claimed.reserve(claimed_.size());
  for (const auto& row : claimed_) still_claimed.push_back(row.id);
  // New rows are claimed only when none are left to send, which keeps the batch within
  // kClaimBatch.
  const std::size_t more = claimed_.empty() ? kClaimBatch : 0;
  // The lists are copied into the job; finished_ itself is still needed for report() after the
  // commit.
  auto work = [path = db_path_, context, finished = finished_, released = released_, still_claimed,
               more]() -> Recorded {
    auto pooled = open_outbox_connection(path);
    if (!pooled) return Recorded{fail(pooled.error())};
    db::Connection& conn = **pooled;
    // Comes before the transaction, as RelaxedSync requires.
    RelaxedSync relaxed(conn);
    auto tx = db::Transaction::begin(conn);
    if (!tx) return Recorded{failf("Failed to record outbox messages: {}", tx.error())};
    const Stamp at = stamp(context.now);
    auto recorded = [&]() -> Status {
      for (const auto& f : finished) VF_TRY_VOID(record_outcome(conn, f, at));
      for (const auto& [id, why] : released) VF_TRY_VOID(mark_outbox_message_waiting(conn, id, why, std::nullopt, at));
      if (!still_claimed.empty()) {
        // The rows still to send keep their claim fresh.
        auto renew = conn.cached(kRenewSql);
        if (!renew) return fail(renew.error());
        (*renew)->bind(1, *at).bind(2, json::Json(still_claimed).dump());
        VF_TRY_VOID((*renew)->run());
      }
      return {};
    }();
    if (!recorded) return Recorded{std::move(recorded)};  // rolled back: the claims stay and their lease runs out
    // Claims after the outcomes are written and with the same now. A row just put back for retry
    // carries that very stamp, so its back-off has not passed and it is not picked up again here.
    Recorded out{Status{}, claim_rows(conn, context, more)};
    if (auto committed = tx->commit(); !committed)
      return Recorded{failf("Failed to record outbox messages: {}", committed.error())};
    return out;
  };
  auto recorded = co_await async::run_blocking(std::move(work));
  guard->release();
  recorded_at_ = std::chrono::steady_clock::now();
  // The lists are emptied whether or not the record succeeded, since the next pass expects to
  // start without released rows. claimed_ is left alone, so its rows are still sent.
  std::vector<FinishedDelivery> finished = std::move(finished_);
  finished_.clear();
  released_.clear();
  // Nothing of a failed record was written: its rows stay claimed and go out again once their
  // lease runs out.
  if (!recorded.outcome) co_return fail(recorded.outcome.error());
  for (auto& row : recorded.next.rows) claimed_.push_back(std::move(row));
  if (recorded.next.error) VF_LOG_WARN(kTarget, "[channel-outbox] processor error: {}", *recorded.next.error);
  // The hooks run only after the commit and without the write guard, so they do not announce an
  // outcome that was rolled back, nor hold up other writers.
  co_await report(std::move(finished));
  co_return true;
}

// Logs retries and failures, and tells the bot's hooks about final results only.
async::Task<void> OutboxProcessor::report(std::vector<FinishedDelivery> finished) {
  for (const auto& f : finished) {
    const OutboxRow& row = f.row;
    if (f.outcome == DeliveryOutcome::Waiting) continue;
    if (f.outcome == DeliveryOutcome::Retry) {
      VF_LOG_INFO(kTarget, "[channel-outbox] attempt {} for {} to {}:{} failed, next in {} ms: {}", row.attempts,
                  row.id, row.channel_id, row.chat_id, backoff_after(options_.retry, row.attempts).count(),
                  f.delivered.error().message);
      continue;
    }
    const std::string bot(text::trim(row.bot_id));
    // Notices of the system have no agent behind them, so no hook is called for them.
    const bool real_bot = !bot.empty() && row.bot_id != kSystemBotId;
    auto bridge = bridge_.lock();
    // The hooks belong to the bridge; without it the remaining outcomes are not reported, though
    // they are already in the table.
    if (!bridge) co_return;
    const auto& hooks = bridge->bots();
    if (f.delivered) {
      if (real_bot && hooks.complete_processing) co_await hooks.complete_processing(row.bot_id);
      continue;
    }
    const std::string& why = f.delivered.error().message;
    // Tries count only answers of the service.
    const std::int64_t attempts = f.delivered.error().reached_nobody() ? row.attempts - 1 : row.attempts;
    if (real_bot && hooks.set_last_error) co_await hooks.set_last_error(row.bot_id, why);
    VF_LOG_WARN(kTarget, "[channel-outbox] failed to deliver {} for bot {} to {}:{} after {} attempt(s): {}", row.id,
                row.bot_id, row.channel_id, row.chat_id, attempts, why);
  }
}

// Runs until the gates or the bridge are gone. An error in a pass is logged and followed by a
// pause, and does not end the loop.
async::Task<void> OutboxProcessor::run() {
  // Wakes an idle processor once a row is queued (or any other change of the table is committed).
  const auto changed = std::make_shared<async::Notify>();
  // The watch lives as long as this coroutine. Its callback shares ownership of the notifier and
  // does not refer to the processor.
  const db::TableWatch watch = db::watch_table(db_path_, "outbound_channel_messages",
                                               [changed] { changed->notify_all(); });
  for (;;) {
    if (!co_await sync::wait_for_background_work_enabled(sync_)) co_return;
    if (!co_await sync::wait_for_database_ready(sync_)) co_return;
    if (bridge_.expired()) co_return;
    if (write_paused()) {
      co_await async::sleep_for(kIdlePause);
      continue;
    }
    // Background work may have been switched off during the wait for the database, so it is
    // checked again before any work is done.
    if (!background_work_enabled()) continue;
    // Needed once per processor, before the first claim, whose RETURNING list names the added
    // columns. A failed repair is tried again after kErrorPause.
    if (!schema_repaired_) {
      auto guard = co_await sync::acquire_database_write_guard(sync_);
      if (!guard) co_return;
      auto repair = [path = db_path_]() -> Status {
        VF_TRY(auto pooled, open_outbox_connection(path));
        db::Connection& conn = *pooled;
        return ensure_outbox_columns(conn);
      };
      auto repaired = co_await async::run_blocking(std::move(repair));
      guard->release();
      if (!repaired) {
        VF_LOG_WARN(kTarget, "[channel-outbox] schema repair error: {}", repaired.error());
        co_await async::sleep_for(kErrorPause);
        continue;
      }
      schema_repaired_ = true;
    }
    // Taken before the claim reads: a row committed after it wakes the wait below.
    const auto ticket = changed->prepare();
    auto outcome = co_await process_next();
    if (!outcome) {
      VF_LOG_WARN(kTarget, "[channel-outbox] processor error: {}", outcome.error());
      co_await async::sleep_for(kErrorPause);
    } else if (*outcome == PassOutcome::Idle && drained_) {
      // Called only when no row is pending or being sent. The wait below then ends with a change
      // of the table or after idle_limit, whichever comes first.
      if (options_.on_idle) options_.on_idle();
      (void)co_await changed->wait_for(ticket, options_.idle_limit);
    } else if (*outcome == PassOutcome::Idle) {
      co_await async::sleep_for(kIdlePause);  // rows in back-off or waiting for their channel
    }
  }
}

// Starts the loop and returns at once. If the database path cannot be resolved, this is logged and
// no processor runs, so queued rows stay in the table.
void start_channel_outbox(const std::shared_ptr<ChannelBridge>& bridge,
                          const std::shared_ptr<sync::SyncRuntimeState>& sync_state, OutboxOptions options) {
  auto path = db::app_database_path();
  if (!path) {
    VF_LOG_WARN(kTarget, "[channel-outbox] failed to resolve database path: {}", path.error());
    return;
  }
  auto processor = std::make_shared<OutboxProcessor>(*path, bridge, sync_state, std::move(options));
  // The processor is passed as a parameter because parameters are moved into the coroutine's
  // frame. A capture would vanish with the temporary lambda while the loop is still running.
  async::spawn_detached([](std::shared_ptr<OutboxProcessor> p) -> async::Task<void> { co_await p->run(); }(processor),
                        "channel-outbox");
}

}  // namespace vf::channels::outbox
