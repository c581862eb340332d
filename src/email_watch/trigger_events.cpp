#include "email_watch/internal/trigger_events.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "email_watch/internal/watcher_db.hpp"
#include "email_watch/trigger_check.hpp"
#include "jobs/commands.hpp"
#include "paths/paths.hpp"

namespace vf::email_watch {

using nlohmann::json;

std::string email_extension_id() { return std::string(paths::kMakerPrefix) + ".email"; }

std::int64_t email_trigger_hourly_limit(std::string_view policy_json) {
  std::int64_t limit = 20;
  auto p = json::parse(policy_json, nullptr, false);
  if (!p.is_discarded() && p.is_object()) {
    auto it = p.find("maxRunsPerHour");
    if (it != p.end()) {
      if (it->is_number_unsigned()) {
        const auto v = it->get<std::uint64_t>();
        if (v <= std::uint64_t(INT64_MAX)) limit = static_cast<std::int64_t>(v);
      } else if (it->is_number_integer()) {
        limit = it->get<std::int64_t>();
      }
    }
  }
  return std::clamp<std::int64_t>(limit, 1, 1000);
}

std::string_view email_trigger_name(std::string_view trigger_id) {
  if (trigger_id == "new_email") return "New email";
  if (trigger_id == "new_email_from") return "New email from";
  if (trigger_id == "subject_contains") return "Subject contains";
  if (trigger_id == "new_email_in_folder") return "New email in folder";
  if (trigger_id == "email_with_attachments") return "Email with attachments";
  return "New email matching filters";
}

namespace {

constexpr std::string_view kLimitMessage = "This task reached its hourly email limit. Veldra will try again.";
constexpr std::string_view kUnusableMessage = "This trigger received email data Veldra could not use.";

json failing_health(const std::string& checked_at, std::string_view message) {
  return json{{"checkedAt", checked_at}, {"message", message}, {"status", "failing"}};
}

std::optional<std::string> text_member(const json& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

enum class EventOutcome { Dispatched, Duplicate, OverLimit };

struct EventResult {
  EventOutcome outcome;
  std::string dispatch_id;
};

// One event in one transaction on its own connection. Blocking; the caller holds the guard.
Result<EventResult> store_event(const std::filesystem::path& db_path, const EmailTriggerRow& row, const json& event,
                                const std::string& key, const std::string& event_time, const std::string& window_start,
                                std::int64_t limit) {
  VF_TRY(auto pooled, open_email_watcher_connection(db_path));
  auto& c = *pooled;
  if (auto b = c.exec("BEGIN IMMEDIATE"); !b) return failf("Failed to prepare Email trigger: {}", b.error());
  auto count = c.prepare(
      "SELECT COUNT(*) FROM scheduled_job_dispatches WHERE job_id = ?1 AND origin_kind = 'extension.trigger' "
      "AND created_at >= ?2");
  if (!count) return failf("Failed to check Email trigger limits: {}", count.error());
  count->bind(1, row.task_id).bind(2, window_start);
  if (auto r = count->step(); !r) return failf("Failed to check Email trigger limits: {}", r.error());
  const auto recent = count->column_int64(0);
  count->reset();
  if (recent >= limit) {
    if (auto r = c.exec("ROLLBACK"); !r) return fail(email_watcher_db_error(r.error()));
    return EventResult{EventOutcome::OverLimit, {}};
  }
  const auto received_at = text_member(event, "receivedAt").value_or(event_time);
  auto remembered = c.execute(
      "INSERT OR IGNORE INTO extension_trigger_dedupe (subscription_id, dedupe_key, received_at, expires_at) "
      "VALUES (?1, ?2, ?3, datetime('now', '+30 days'))",
      row.subscription_id, key, received_at);
  if (!remembered) return failf("Failed to remember Email trigger: {}", remembered.error());
  if (c.changes() == 0) {
    if (auto r = c.exec("COMMIT"); !r) return fail(email_watcher_db_error(r.error()));
    return EventResult{EventOutcome::Duplicate, {}};
  }

  const std::string id = ids::uuid_v4();
  const json record{{"externalEvent", event},
                    {"kind", "extension.trigger"},
                    {"providerId", "email"},
                    {"providerName", "Email"},
                    {"subscriptionId", row.subscription_id},
                    {"triggerId", row.trigger_id},
                    {"triggerName", email_trigger_name(row.trigger_id)},
                    {"triggeredAt", event_time}};
  std::optional<std::string> summary;
  if (event.contains("summary")) summary = text_member(event, "summary");
  else summary = text_member(event, "title");
  const std::string slot = text_member(event, "occurredAt").value_or(event_time);
  auto insert = [&](const std::string& scheduled_for) {
    return c.execute(
        "INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, resource_kind, resource_id, payload_json, "
        "origin_kind, trigger_kind, trigger_event_json, summary, scheduled_for, status, attempt_count) "
        "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'extension.trigger', 'extension.trigger', ?8, ?9, ?10, 'pending', 0) "
        "ON CONFLICT(job_id, scheduled_for) DO NOTHING",
        id, row.task_id, row.label, row.job_kind, row.resource_kind, row.resource_id, row.payload_json, record.dump(),
        summary, scheduled_for);
  };
  auto inserted = insert(slot);
  if (!inserted) return failf("Failed to start Email task: {}", inserted.error());
  if (c.changes() == 0) {
    // Another message of this task carries the same time (a shared or forged Date): its own
    // slot is the time followed by the message's key, so both are queued.
    inserted = insert(slot + " " + key);
    if (!inserted) return failf("Failed to start Email task: {}", inserted.error());
    if (c.changes() == 0) return failf("Failed to start Email task: {}", "the run is already queued");
  }
  if (auto r = c.exec("COMMIT"); !r) return fail(email_watcher_db_error(r.error()));
  return EventResult{EventOutcome::Dispatched, id};
}

}  // namespace

async::Task<Status> update_trigger_subscription_state(std::filesystem::path db_path,
                                                      std::weak_ptr<sync::SyncRuntimeState> gates,
                                                      std::string subscription_id, std::string checked_at,
                                                      std::optional<std::string> cursor, json health,
                                                      std::optional<std::string> last_event_at) {
  auto guard = co_await sync::acquire_database_write_guard(gates);
  if (!guard) co_return fail("Email watcher stopped.");
  auto done = co_await async::run_blocking([&]() -> Status {
    VF_TRY(auto pooled, open_email_watcher_connection(db_path));
    auto r = pooled->execute(
        "UPDATE extension_trigger_subscriptions SET cursor = COALESCE(?2, cursor), health_json = ?3, "
        "last_checked_at = ?4, last_event_at = COALESCE(?5, last_event_at), "
        "updated_at = strftime('%Y-%m-%dT%H:%M:%fZ', 'now') WHERE id = ?1",
        subscription_id, cursor, health.dump(), checked_at, last_event_at);
    if (!r) return failf("Failed to update Email trigger: {}", r.error());
    return {};
  });
  guard->release();
  co_return done;
}

async::Task<Status> process_email_trigger_subscription(ipc::AppHandle app, std::filesystem::path db_path,
                                                       std::weak_ptr<sync::SyncRuntimeState> gates, EmailTriggerRow row,
                                                       WatcherClock now) {
  const std::string checked_at = time::rfc3339_auto_offset(now());
  json request{{"subscription",
                {{"id", row.subscription_id},
                 {"extensionId", email_extension_id()},
                 {"providerId", "email"},
                 {"triggerId", row.trigger_id},
                 {"config", row.config}}},
               {"cursor", row.cursor ? json(*row.cursor) : json(nullptr)},
               {"maxEvents", kMaxTriggerEvents}};
  auto checked = co_await check_email_trigger(app, std::move(request));
  if (!checked) {
    // Every argument is a named object: temporaries in a co_await expression are not safe here.
    json failed = failing_health(checked_at, checked.error());
    std::optional<std::string> no_cursor, no_event;
    auto stored = co_await update_trigger_subscription_state(db_path, gates, row.subscription_id, checked_at, no_cursor,
                                                             std::move(failed), no_event);
    if (!stored) co_return stored;
    co_return fail(checked.error());
  }
  const json& result = *checked;
  json events = json::array();
  if (auto it = result.find("events"); it != result.end() && it->is_array()) events = *it;
  const auto next_cursor = text_member(result, "nextCursor");
  json health = result.contains("health") ? result["health"] : json{{"checkedAt", checked_at}, {"status", "ready"}};

  bool limit_reached = false, unusable = false, dispatched = false;
  for (const auto& event : events) {
    std::string text;
    try {
      text = event.dump();
    } catch (const std::exception&) {
      unusable = true;
      continue;
    }
    if (text.size() > 65'536) {
      unusable = true;
      continue;
    }
    const auto key = event.is_object() ? text_member(event, "dedupeKey") : std::nullopt;
    if (!key || text::trim(*key).empty()) co_return fail("Email trigger event is missing its message key.");
    const std::string event_time = time::rfc3339_auto_offset(now());
    const std::string window_start = time::rfc3339_auto_offset(now() - std::chrono::seconds(3600));
    const auto limit = email_trigger_hourly_limit(row.policy_json);
    auto guard = co_await sync::acquire_database_write_guard(gates);
    if (!guard) co_return fail("Email watcher stopped.");
    auto stored = co_await async::run_blocking(
        [&] { return store_event(db_path, row, event, *key, event_time, window_start, limit); });
    guard->release();
    if (!stored) co_return fail(stored.error());
    if (stored->outcome == EventOutcome::Dispatched) {
      dispatched = true;
      jobs::emit_dispatch_ready(app, {stored->dispatch_id});
    } else if (stored->outcome == EventOutcome::OverLimit) {
      limit_reached = true;
    }
  }
  if (limit_reached) health = failing_health(checked_at, kLimitMessage);
  else if (unusable) health = failing_health(checked_at, kUnusableMessage);
  std::optional<std::string> cursor = (limit_reached || unusable) ? std::nullopt : next_cursor;
  std::optional<std::string> last_event_at;
  if (dispatched) last_event_at = checked_at;
  auto stored = co_await update_trigger_subscription_state(db_path, gates, row.subscription_id, checked_at, cursor,
                                                           std::move(health), last_event_at);
  co_return stored;
}

}  // namespace vf::email_watch
