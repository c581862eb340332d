// The data side of the sync exchange: queued changes and snapshots handed to the front-end, queue
// upkeep and the pull cursor, and remote manifests written back in one transaction with capture
// suspended. Every operation blocks on SQLite and runs on the caller's connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "db/sqlite.hpp"
#include "db/sync_capture.hpp"
#include "sync/internal/row_form.hpp"

namespace vf::sync {

// ---- export ----
// The oldest `limit` queue entries as change records (portable rows; gone records passed over).
Result<std::vector<SyncRecordChangePayload>> get_queued_changes(db::Connection& conn, std::int64_t limit);
// Every row of every synchronised table as an upsert record, read in one transaction.
Result<std::vector<SyncRecordChangePayload>> collect_snapshot(db::Connection& conn);
// The same text as encode_changes(collect_snapshot(conn)), written straight from the rows'
// columns without building the records (a row whose machine-local members must be rewritten, or
// that holds a blob or text that is not UTF-8, goes through the parsed form).
Result<std::string> collect_snapshot_text(db::Connection& conn);

// ---- queue upkeep and cursor ----
struct QueuedChangeMatch {
  std::string record_key;
  std::int64_t row_version = 0;
  std::string changed_at;
};
VF_JSON_RECORD(QueuedChangeMatch, VF_FIELD(record_key).key("recordKey"), VF_FIELD(row_version).key("rowVersion"),
               VF_FIELD(changed_at).key("changedAt"));

struct QueuedChangeStatus {
  std::int64_t count = 0;
  std::optional<std::string> earliest_changed_at;
  std::optional<std::string> latest_changed_at;
};
VF_JSON_RECORD(QueuedChangeStatus, VF_FIELD(count), VF_OPTIONAL(earliest_changed_at).key("earliestChangedAt"),
               VF_OPTIONAL(latest_changed_at).key("latestChangedAt"));

// Matches per DELETE statement: three parameters each, below SQLite's limit of 32,766.
inline constexpr std::size_t kClearMatchesPerStatement = 10'922;

Result<bool> has_queued_changes(db::Connection& conn);
Result<QueuedChangeStatus> queued_change_status(db::Connection& conn);
// Removes the entries that still equal a match. A list longer than one statement takes is cleared
// in one transaction, so a failure removes nothing.
Status clear_queued_changes(db::Connection& conn, const std::vector<QueuedChangeMatch>& matches,
                            std::size_t per_statement = kClearMatchesPerStatement);
Status clear_all_queued_changes(db::Connection& conn);
// The stored cursor (0 for anything that is not a non-negative 64-bit decimal).
Result<std::int64_t> last_pulled_cursor(db::Connection& conn);
std::int64_t parse_stored_cursor(std::string_view text);
// Stores max(cursor, 0): "Failed to update sync cursor: {error}".
Status store_last_pulled_cursor(db::Connection& conn, std::int64_t cursor);

// ---- manifest application ----
enum class SyncManifestKind { snapshot, delta };
VF_JSON_ENUM(SyncManifestKind, {SyncManifestKind::snapshot, "snapshot"}, {SyncManifestKind::delta, "delta"});

struct SyncApplyPayload {
  SyncManifestKind kind = SyncManifestKind::delta;
  std::vector<SyncRecordChangePayload> changes;
  std::optional<std::int64_t> base_cursor;
};
// The command argument: object or three-value array form.
Result<SyncApplyPayload> decode_apply_payload(const Json& value);

struct SyncApplyResult {
  std::uint64_t applied = 0;
  std::uint64_t skipped = 0;
};
VF_JSON_RECORD(SyncApplyResult, VF_FIELD(applied), VF_FIELD(skipped));

// Runs on an open transaction and neither commits nor rolls back.
Result<SyncApplyResult> apply_sync_manifest(db::Connection& conn, const SyncApplyPayload& payload,
                                            const std::vector<db::SyncTableSchema>& tables, std::int64_t cursor);
// The whole command body on `conn`: table list, BEGIN IMMEDIATE, apply, COMMIT (or capture reset and
// ROLLBACK on failure).
Result<SyncApplyResult> apply_manifest_transaction(db::Connection& conn, const SyncApplyPayload& payload,
                                                   std::int64_t cursor);

}  // namespace vf::sync
