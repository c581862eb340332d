// The dispatch queue: rows of `scheduled_job_dispatches` that the front-end picks up and runs.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "db/pool.hpp"
#include "ipc/event_names.hpp"

namespace vf::jobs {

inline constexpr std::string_view kDispatchReadyEvent = ipc::events::kScheduledJobsDispatchReady;

// A job row as the manual dispatch reads it.
struct ManualJob {
  std::string id;
  std::string label;
  std::string job_kind;
  std::optional<std::string> resource_kind;
  std::optional<std::string> resource_id;
  std::string payload_json;
};

// A job row as the scheduler reads it.
struct DueJob {
  std::string id;
  std::string label;
  std::string job_kind;
  std::optional<std::string> resource_kind;
  std::optional<std::string> resource_id;
  std::string trigger_kind;
  std::string payload_json;
  std::string next_run_at;
};

// A pooled connection for one piece of dispatch work: busy timeout 5 s, WAL, create, foreign keys.
// Blocking.
Result<db::PooledConnection> open_dispatch_connection(const std::filesystem::path& db_path);

// Columns read by name; a required one that is missing or not text fails with
// "Missing job id: ..." and the like; optional ones that are not text count as absent.
Result<ManualJob> decode_manual_job_row(const db::Statement& row);
Result<DueJob> decode_due_job_row(const db::Statement& row);

// Compact trigger event records, keys in ascending order.
std::string manual_trigger_event_json(std::string_view triggered_at);
std::string scheduled_trigger_event_json(std::string_view scheduled_for, std::string_view triggered_at);

// Queues one manual run of the job in one transaction on its own connection and answers the
// new dispatch id ("manual-dispatch-" + 32 hex digits). The caller holds the write guard and
// announces the id after this returns.
Result<std::string> queue_manual_dispatch(const std::filesystem::path& db_path, std::string_view job_id);

// Column readers of the job rows, found by name: a required text column fails with
// "{prefix}Invalid column name: …" or "{prefix}Invalid column type … at index: …, name: …"; an
// optional one is absent unless it holds text.
Result<std::string> required_text_column(const db::Statement& row, std::string_view name, std::string_view prefix);
std::optional<std::string> optional_text_column(const db::Statement& row, std::string_view name);

}  // namespace vf::jobs
