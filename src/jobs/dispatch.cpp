#include "jobs/dispatch.hpp"

#include <nlohmann/json.hpp>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "core/time.hpp"
#include "db/pool.hpp"

namespace vf::jobs {
namespace {

std::string_view type_name(db::ValueType t) {
  switch (t) {
    case db::ValueType::Integer: return "Integer";
    case db::ValueType::Float: return "Real";
    case db::ValueType::Text: return "Text";
    case db::ValueType::Blob: return "Blob";
    case db::ValueType::Null: return "Null";
  }
  return "Unknown";
}

}  // namespace

Result<std::string> required_text_column(const db::Statement& row, std::string_view name, std::string_view prefix) {
  auto i = row.column_index(name);
  if (!i) return failf("{}Invalid column name: {}", prefix, name);
  const auto t = row.column_type(*i);
  if (t != db::ValueType::Text)
    return failf("{}Invalid column type {} at index: {}, name: {}", prefix, type_name(t), *i, name);
  return row.column_string(*i);
}

std::optional<std::string> optional_text_column(const db::Statement& row, std::string_view name) {
  auto i = row.column_index(name);
  if (!i || row.column_type(*i) != db::ValueType::Text) return std::nullopt;
  return row.column_string(*i);
}

Result<db::PooledConnection> open_dispatch_connection(const std::filesystem::path& db_path) {
  return db::pooled_connection(db_path);
}

namespace {

// The columns both job rows begin with, read in order.
template <class Job>
Status decode_job_head(const db::Statement& row, Job& j) {
  VF_TRY(j.id, required_text_column(row, "id", "Missing job id: "));
  VF_TRY(j.label, required_text_column(row, "label", "Missing job label: "));
  VF_TRY(j.job_kind, required_text_column(row, "job_kind", "Missing job kind: "));
  j.resource_kind = optional_text_column(row, "resource_kind");
  j.resource_id = optional_text_column(row, "resource_id");
  return {};
}

}  // namespace

Result<ManualJob> decode_manual_job_row(const db::Statement& row) {
  ManualJob j;
  VF_TRY_VOID(decode_job_head(row, j));
  VF_TRY(j.payload_json, required_text_column(row, "payload_json", "Missing job payload: "));
  return j;
}

Result<DueJob> decode_due_job_row(const db::Statement& row) {
  DueJob j;
  VF_TRY_VOID(decode_job_head(row, j));
  VF_TRY(j.trigger_kind, required_text_column(row, "trigger_kind", "Missing job trigger kind: "));
  VF_TRY(j.payload_json, required_text_column(row, "payload_json", "Missing job payload: "));
  VF_TRY(j.next_run_at, required_text_column(row, "next_run_at", "Missing job next_run_at: "));
  return j;
}

std::string manual_trigger_event_json(std::string_view triggered_at) {
  nlohmann::json o{{"actor", "user"}, {"kind", "manual"}, {"triggeredAt", triggered_at}};
  return o.dump();
}

std::string scheduled_trigger_event_json(std::string_view scheduled_for, std::string_view triggered_at) {
  nlohmann::json o{{"kind", "schedule"}, {"scheduledFor", scheduled_for}, {"triggeredAt", triggered_at}};
  return o.dump();
}

Result<std::string> queue_manual_dispatch(const std::filesystem::path& db_path, std::string_view job_id) {
  const std::string id(text::trim(job_id));
  if (id.empty()) return fail("Scheduled job not found.");
  VF_TRY(auto pooled, open_dispatch_connection(db_path));
  auto& conn = *pooled;
  auto tx = db::Transaction::begin(conn);
  if (!tx) return failf("Failed to start manual scheduled job transaction: {}", tx.error());
  auto st = conn.prepare(
      "SELECT id, label, job_kind, resource_kind, resource_id, payload_json FROM scheduled_jobs WHERE id = ?1 LIMIT 1");
  if (!st) return failf("Failed to load scheduled job: {}", st.error());
  st->bind(1, id);
  auto has_row = st->step();
  if (!has_row) return failf("Failed to load scheduled job: {}", has_row.error());
  if (!*has_row) return fail("Scheduled job not found.");
  VF_TRY(auto job, decode_manual_job_row(*st));
  st->reset();

  const std::string dispatch_id = "manual-dispatch-" + ids::uuid_v4_simple();
  const std::string at = time::now_rfc3339_millis();
  auto inserted = conn.execute(
      "INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, resource_kind, resource_id, payload_json, "
      "origin_kind, trigger_kind, trigger_event_json, summary, scheduled_for, created_at, updated_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'manual', 'manual', ?8, 'Started manually.', ?9, "
      "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'), strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
      dispatch_id, job.id, job.label, job.job_kind, job.resource_kind, job.resource_id, job.payload_json,
      manual_trigger_event_json(at), at);
  if (!inserted) return failf("Failed to queue manual scheduled job dispatch: {}", inserted.error());
  if (auto done = tx->commit(); !done) return failf("Failed to commit manual scheduled job dispatch: {}", done.error());
  return dispatch_id;
}

}  // namespace vf::jobs
