// The channel outbox: a durable queue of outbound chat messages in outbound_channel_messages,
// drained by one processor task that claims rows, delivers them through the bridge and records
// the outcomes. Delivery is at least once: a claim older than the lease is taken over.
//
// Every claim counts one attempt. A send that reached nobody spends none (its channel is not
// connected, or the service gave no answer: connection refused or reset, name lookup failed, time
// limit): the row goes back to 'pending' with the attempt undone, and the rows of that channel wait
// until its status says connected (at most kMaxWaitingAge after they were queued; then they fail
// with the last error). So tries count only answers of the service. A transient failure (the
// service answered 408, 429 or 5xx) puts the row back to 'pending' with its error,
// and the claim leaves it alone for the back-off of that attempt, reckoned from what the row
// records (`attempts`, `updated_at`, `last_error`), so a restart keeps it. After the last allowed
// attempt, or at once for a final failure, the row is 'failed' with the last error. A text sent
// in pieces that failed after some pieces went out keeps only the rest as its content, so a
// retry does not send those pieces again.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "channels/bridge/bridge.hpp"
#include "core/async/async.hpp"
#include "core/result.hpp"
#include "db/pool.hpp"
#include "db/sqlite.hpp"
#include "sync/gates.hpp"

namespace vf::channels::outbox {

using WallClock = std::chrono::system_clock;

inline constexpr std::chrono::seconds kClaimLease{60};
// How long a message may wait for its channel to connect, counted from when it was queued.
inline constexpr std::chrono::hours kMaxWaitingAge{24 * 14};

struct RetryPolicy {
  std::int64_t max_attempts = 10;
  // The pause after the n-th failed attempt (n from 1): `first`, doubling, at most `longest`.
  std::chrono::milliseconds first{1000};
  std::chrono::milliseconds longest{60000};
};

std::chrono::milliseconds backoff_after(const RetryPolicy& policy, std::int64_t attempt);

struct OutboxOptions {
  std::chrono::seconds lease = kClaimLease;
  RetryPolicy retry;
  // The clock of the claims, back-offs and age limit, and of the time stamps the processor
  // writes (tests move it by hand).
  std::function<WallClock::time_point()> now = [] { return WallClock::now(); };
  // With no row pending or being sent the processor keeps no connection and reads nothing: it
  // waits until a committed change of the table wakes it (a row queued by any connection of this
  // process), or at the latest this long (changes made by another process).
  std::chrono::steady_clock::duration idle_limit = std::chrono::minutes(5);
  // Called each time the processor starts such a wait (tests wait on it).
  std::function<void()> on_idle;
};

struct OutboxRow {
  std::string id;
  std::string bot_id;
  std::string channel_id;
  std::string chat_id;
  std::string message_id;
  std::string content;
  std::string kind;
  std::optional<std::string> payload_json;
  std::optional<std::string> delivery_attempt_id;
  std::optional<std::string> context_conversation_id;
  std::int64_t attempts = 0;  // claims so far, this one included
  std::string created_at;
};

// Every row shape the outbox sends: a text (`content`), a saved assistant message the outbox
// reads when it sends (`message_id` and no content), or an approval request (`payload_json`).
struct OutboxEnqueueRequest {
  std::string channel_id;
  std::string chat_id;
  std::string kind;
  std::optional<std::string> bot_id;
  std::optional<std::string> content;
  std::optional<std::string> payload_json;
  std::optional<std::string> delivery_attempt_id;
  std::optional<std::string> context_conversation_id;
  // The saved message a content-less row sends; otherwise the row's own id.
  std::optional<std::string> message_id;
  // The chat prompt's note (`channel_prompt_receipts`) this reply answers: cleared in the
  // transaction that queues the row.
  std::optional<std::string> receipt_id;
};

struct OutboxEnqueued {
  std::string id;
  // False when a row for the same message was already queued (nothing new was written).
  bool queued = false;
};

// What a claim takes: which rows are due at `now`.
struct ClaimContext {
  WallClock::time_point now = WallClock::now();
  std::chrono::seconds lease = kClaimLease;
  RetryPolicy retry;
  // Channels known not to be connected: their rows wait, unless older than kMaxWaitingAge.
  std::vector<std::string> waiting_channels;
};

// The claim statement (its plan is checked by the tests).
extern const std::string_view kClaimStatement;

// Blocking database steps (run them on the blocking pool).
// A pooled connection to the database file (given back when dropped).
Result<db::PooledConnection> open_outbox_connection(const std::filesystem::path& path);
Status ensure_outbox_columns(db::Connection& conn);
// Claims the oldest due pending row (else the oldest claim older than the lease). The statement
// walks the (status, created_at) index in order, so its cost does not grow with the backlog.
Result<std::optional<OutboxRow>> claim_next_outbox_message(db::Connection& conn, const ClaimContext& context = {});
Result<OutboxRow> decode_outbox_row(const db::Statement& row);
// Time stamps are `at` (the processor's clock, as "%Y-%m-%dT%H:%M:%fZ"), else SQLite's now.
using Stamp = std::optional<std::string>;
Status mark_outbox_message_sent(db::Connection& conn, const std::string& id, const Stamp& at = std::nullopt);
Status mark_outbox_message_failed(db::Connection& conn, const std::string& id, const std::string& error,
                                  const Stamp& at = std::nullopt);
// Back to 'pending' after a transient failure, with its error; `unsent` (when given) becomes the
// content still to send.
Status mark_outbox_message_retry(db::Connection& conn, const std::string& id, const std::string& error,
                                 const std::optional<std::string>& unsent = std::nullopt,
                                 const Stamp& at = std::nullopt);
// Back to 'pending' because nothing reached the service (its channel is not connected, or the
// service did not answer): the claim's attempt is undone; `unsent` as for a retry.
Status mark_outbox_message_waiting(db::Connection& conn, const std::string& id, const std::string& error,
                                   const std::optional<std::string>& unsent = std::nullopt,
                                   const Stamp& at = std::nullopt);
Status mark_outbox_saved_message_missing(db::Connection& conn, const std::string& id);
Status mark_delivery_attempt_delivered(db::Connection& conn, const std::string& attempt_id);
Status mark_delivery_attempt_failed(db::Connection& conn, const std::string& attempt_id, const std::string& error);

// Writes one 'pending' row and answers its id. Waits for the database-ready gate and holds the
// write guard around the insert.
async::Task<Result<std::string>> enqueue_channel_message(std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                         OutboxEnqueueRequest request);
// The same, answering whether the row was new.
async::Task<Result<OutboxEnqueued>> enqueue_outbox_row(std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                       OutboxEnqueueRequest request);

// One delivery attempt of a claimed row; a failure says whether a later attempt may succeed.
async::Task<SendResult> deliver_outbox_message(std::shared_ptr<ChannelBridge> bridge, OutboxRow row);

enum class PassOutcome { Processed, Idle };

// What became of one delivery: sent, back to wait for its channel, back for a retry, or failed.
enum class DeliveryOutcome { Sent, Waiting, Retry, Failed };

struct FinishedDelivery {
  OutboxRow row;
  SendResult delivered;
  DeliveryOutcome outcome = DeliveryOutcome::Sent;
};

// Rows are claimed up to kClaimBatch at a time and their outcomes recorded together, in the
// transaction that claims the next rows: after the last row of the batch, after a delivery that
// did not succeed, and at the latest kRecordWithin after the last record. A crash before the
// record sends those rows again (delivery is at least once); nothing queued is lost.
inline constexpr std::size_t kClaimBatch = 4;
inline constexpr std::chrono::milliseconds kRecordWithin{250};

class OutboxProcessor {
 public:
  OutboxProcessor(std::filesystem::path db_path, const std::shared_ptr<ChannelBridge>& bridge,
                  const std::shared_ptr<sync::SyncRuntimeState>& sync_state, OutboxOptions options = {})
      : db_path_(std::move(db_path)), bridge_(bridge), sync_(sync_state), options_(std::move(options)) {}

  // One delivery (recorded with those before it when due); idle when nothing is due (rows in
  // back-off or waiting for their channel) or the bridge or the gates are gone.
  async::Task<Result<PassOutcome>> process_next();
  // The task body: returns once the bridge or the gates are gone.
  async::Task<void> run();

 private:
  std::filesystem::path db_path_;
  // Weak: the bridge holds the gates, and a task waiting on the gates must not keep them alive.
  std::weak_ptr<ChannelBridge> bridge_;
  std::weak_ptr<sync::SyncRuntimeState> sync_;
  bool write_paused() const;
  bool background_work_enabled() const;
  OutboxOptions options_;
  bool schema_repaired_ = false;
  // The last claim found no row pending or being sent.
  bool drained_ = false;
  // The claim's view of now: the clock, the policy and the channels still waiting (those that
  // connected meanwhile are let go, at most once per second each).
  async::Task<ClaimContext> claim_context();
  // Records the finished deliveries (and claims the next rows once the batch is used up); false
  // when the gates are gone.
  async::Task<Result<bool>> record();
  // After the record: the bot hooks and the log lines of each finished delivery.
  async::Task<void> report(std::vector<FinishedDelivery> finished);

  // Channels whose last send found them not connected, and when to look at them again.
  std::map<std::string, WallClock::time_point> waiting_;
  // Rows claimed and not yet sent, in claim order.
  std::deque<OutboxRow> claimed_;
  // Claimed rows of a channel found not connected, to put back unsent, with that error.
  std::vector<std::pair<std::string, std::string>> released_;
  // Deliveries not yet recorded.
  std::vector<FinishedDelivery> finished_;
  std::chrono::steady_clock::time_point recorded_at_;
};

// Resolves the database file and starts the processor task (nothing when the path fails).
void start_channel_outbox(const std::shared_ptr<ChannelBridge>& bridge,
                          const std::shared_ptr<sync::SyncRuntimeState>& sync_state, OutboxOptions options = {});

}  // namespace vf::channels::outbox
