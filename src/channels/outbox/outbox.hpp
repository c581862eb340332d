// The channel outbox: a durable queue of outbound chat messages in outbound_channel_messages,
// drained by one processor task that claims a row, delivers it through the bridge and records
// the outcome. Delivery is at least once: a claim older than the lease is taken over.
//
// Every claim counts one attempt. A transient failure (not connected, time-out, connection
// error, 429, 5xx) puts the row back to 'pending' with its error and the processor leaves it
// alone for the back-off of that attempt; after the last allowed attempt, or at once for a
// final failure, the row is 'failed' with the last error.
#pragma once

#include <chrono>
#include <cstdint>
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

inline constexpr std::chrono::seconds kClaimLease{60};

// The pause after the n-th failed attempt (n from 1): one second, doubling, at most a minute.
std::chrono::milliseconds default_backoff(std::int64_t attempt);

struct RetryPolicy {
  std::int64_t max_attempts = 10;
  std::function<std::chrono::milliseconds(std::int64_t attempt)> backoff = default_backoff;
};

struct OutboxOptions {
  std::chrono::seconds lease = kClaimLease;
  RetryPolicy retry;
  // The clock the back-off is measured on (tests move it by hand).
  std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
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
};

struct OutboxEnqueueRequest {
  std::string channel_id;
  std::string chat_id;
  std::string kind;
  std::optional<std::string> bot_id;
  std::optional<std::string> content;
  std::optional<std::string> payload_json;
  std::optional<std::string> delivery_attempt_id;
  std::optional<std::string> context_conversation_id;
};

// Blocking database steps (run them on the blocking pool).
// A pooled connection to the database file (given back when dropped).
Result<db::PooledConnection> open_outbox_connection(const std::filesystem::path& path);
Status ensure_outbox_columns(db::Connection& conn);
// Claims the oldest pending row (else the oldest claim older than `lease`), leaving out `skip`.
Result<std::optional<OutboxRow>> claim_next_outbox_message(db::Connection& conn, std::chrono::seconds lease,
                                                           const std::vector<std::string>& skip = {});
Result<OutboxRow> decode_outbox_row(const db::Statement& row);
Status mark_outbox_message_sent(db::Connection& conn, const std::string& id);
Status mark_outbox_message_failed(db::Connection& conn, const std::string& id, const std::string& error);
// Back to 'pending' after a transient failure, with its error.
Status mark_outbox_message_retry(db::Connection& conn, const std::string& id, const std::string& error);
Status mark_outbox_saved_message_missing(db::Connection& conn, const std::string& id);
Status mark_delivery_attempt_delivered(db::Connection& conn, const std::string& attempt_id);
Status mark_delivery_attempt_failed(db::Connection& conn, const std::string& attempt_id, const std::string& error);

// Writes one 'pending' row and answers its id. Waits for the database-ready gate and holds the
// write guard around the insert.
async::Task<Result<std::string>> enqueue_channel_message(std::shared_ptr<sync::SyncRuntimeState> sync_state,
                                                         OutboxEnqueueRequest request);

// One delivery attempt of a claimed row; a failure says whether a later attempt may succeed.
async::Task<SendResult> deliver_outbox_message(std::shared_ptr<ChannelBridge> bridge, OutboxRow row);

enum class PassOutcome { processed, idle };

class OutboxProcessor {
 public:
  OutboxProcessor(std::filesystem::path db_path, std::shared_ptr<ChannelBridge> bridge,
                  std::shared_ptr<sync::SyncRuntimeState> sync_state, OutboxOptions options = {})
      : db_path_(std::move(db_path)),
        bridge_(std::move(bridge)),
        sync_(std::move(sync_state)),
        options_(std::move(options)) {}

  // One delivery and its record (which claims the following row); idle when nothing is due
  // (rows in back-off wait) or the bridge or the gates are gone.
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
  // Ids of the rows in back-off (forgetting those that are due again).
  std::vector<std::string> rows_in_backoff();

  // Rows in back-off and when they are due again (one processor task uses it).
  std::map<std::string, std::chrono::steady_clock::time_point> backoff_until_;
  // The row claimed with the last record, sent by the next pass.
  std::optional<OutboxRow> claimed_;
};

// Resolves the database file and starts the processor task (nothing when the path fails).
void start_channel_outbox(std::shared_ptr<ChannelBridge> bridge, std::shared_ptr<sync::SyncRuntimeState> sync_state,
                          OutboxOptions options = {});

}  // namespace vf::channels::outbox
