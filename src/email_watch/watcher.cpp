#include "email_watch/watcher.hpp"

#include <algorithm>

#include "core/log.hpp"
#include "db/app_db.hpp"
#include "email/runner.hpp"
#include "email/service_paths.hpp"
#include "email/service_settings.hpp"
#include "email_watch/internal/direct_routes.hpp"
#include "email_watch/internal/watcher_db.hpp"

namespace vf::email_watch {

using nlohmann::json;

namespace {

constexpr std::string_view kTarget = "vf::email_service::watcher";

Result<std::vector<EmailTriggerRow>> load_subscriptions(db::Connection& c) {
  auto st = c.prepare(R"sql(SELECT s.id AS subscription_id, s.trigger_id, s.task_id, s.config_json, s.cursor,
       j.label, j.job_kind, j.resource_kind, j.resource_id,
       j.payload_json, j.policy_json
FROM extension_trigger_subscriptions s
JOIN scheduled_jobs j ON j.id = s.task_id
JOIN email_accounts a ON a.id = json_extract(s.config_json, '$.accountId')
WHERE s.extension_id = ?1 AND s.provider_id = ?2
  AND s.delivery = 'polling' AND s.enabled = 1 AND j.enabled = 1
  AND a.connection_state = 'ready'
  AND a.capabilities_json LIKE '%"read"%'
  AND a.capabilities_json LIKE '%"watch"%'
ORDER BY COALESCE(s.last_checked_at, s.created_at) ASC)sql");
  if (!st) return failf("Failed to read Email triggers: {}", st.error());
  st->bind(1, email_extension_id()).bind(2, "email");
  std::vector<EmailTriggerRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return failf("Failed to read Email triggers: {}", more.error());
    if (!*more) break;
    for (int i : {0, 1, 2, 3, 5, 6, 9, 10})
      if (st->column_type(i) != db::ValueType::Text)
        return fail(email_watcher_db_error(fmt::format("invalid column type at index {}", i)));
    EmailTriggerRow r;
    r.subscription_id = st->column_string(0);
    r.trigger_id = st->column_string(1);
    r.task_id = st->column_string(2);
    r.config = json::parse(st->column_string(3), nullptr, false);
    if (r.config.is_discarded()) r.config = json::object();
    r.cursor = st->column_type(4) == db::ValueType::Text ? std::optional(st->column_string(4)) : std::nullopt;
    r.label = st->column_string(5);
    r.job_kind = st->column_string(6);
    r.resource_kind = st->column_type(7) == db::ValueType::Text ? std::optional(st->column_string(7)) : std::nullopt;
    r.resource_id = st->column_type(8) == db::ValueType::Text ? std::optional(st->column_string(8)) : std::nullopt;
    r.payload_json = st->column_string(9);
    r.policy_json = st->column_string(10);
    rows.push_back(std::move(r));
  }
  return rows;
}

Result<std::vector<DirectEmailRoute>> load_routes(db::Connection& c) {
  auto st = c.prepare(R"sql(SELECT r.id, r.account_id, r.bot_id, r.allowed_senders_json, a.address
FROM email_direct_routes r
JOIN email_accounts a ON a.id = r.account_id
WHERE r.enabled = 1 AND a.connection_state = 'ready'
  AND a.capabilities_json LIKE '%"watch"%'
  AND a.capabilities_json LIKE '%"read"%'
  AND a.capabilities_json LIKE '%"send"%')sql");
  if (!st) return failf("Failed to read direct Email requests: {}", st.error());
  std::vector<DirectEmailRoute> routes;
  for (;;) {
    auto more = st->step();
    if (!more) return failf("Failed to read direct Email requests: {}", more.error());
    if (!*more) break;
    for (int i = 0; i < 5; ++i)
      if (st->column_type(i) != db::ValueType::Text)
        return fail(email_watcher_db_error(fmt::format("invalid column type at index {}", i)));
    DirectEmailRoute r;
    r.id = st->column_string(0);
    r.account_id = st->column_string(1);
    r.bot_id = st->column_string(2);
    auto senders = json::parse(st->column_string(3), nullptr, false);
    if (senders.is_array() && std::ranges::all_of(senders, [](const json& e) { return e.is_string(); }))
      for (const auto& e : senders) r.allowed_senders.push_back(e.get<std::string>());
    r.address = st->column_string(4);
    routes.push_back(std::move(r));
  }
  return routes;
}

}  // namespace

async::Task<Result<bool>> run_email_watcher_pass(ipc::AppHandle app, std::filesystem::path db_path,
                                                 std::weak_ptr<sync::SyncRuntimeState> gates, WatcherClock now) {
  VF_CO_TRY(auto exe, email::email_helper_exe_path());
  std::error_code ec;
  if (!std::filesystem::is_regular_file(exe, ec)) co_return false;

  {
    auto guard = co_await sync::acquire_database_write_guard(gates);
    if (!guard) co_return fail("Email watcher stopped.");
    auto purged = co_await async::run_blocking([&]() -> Status {
      VF_TRY(auto c, open_email_watcher_connection(db_path));
      for (auto sql : {"DELETE FROM email_message_dedupe WHERE expires_at <= datetime('now')",
                       "DELETE FROM extension_trigger_dedupe WHERE expires_at <= datetime('now')"})
        if (auto r = c->exec(sql); !r) return fail(email_watcher_db_error(r.error()));
      return {};
    });
    guard->release();
    if (!purged) co_return std::unexpected(purged.error());
  }

  using Lists = std::pair<std::vector<EmailTriggerRow>, std::vector<DirectEmailRoute>>;
  auto load = [&]() -> Result<Lists> {
    VF_TRY(auto c, open_email_watcher_connection(db_path));
    VF_TRY(auto subscriptions, load_subscriptions(*c));
    VF_TRY(auto routes, load_routes(*c));
    return Lists{std::move(subscriptions), std::move(routes)};
  };
  VF_CO_TRY(auto lists, co_await async::run_blocking(std::move(load)));
  auto& [subscriptions, routes] = lists;
  if (subscriptions.empty() && routes.empty()) co_return false;

  std::optional<std::string> first_error;
  for (auto& row : subscriptions) {
    auto done = co_await process_email_trigger_subscription(app, db_path, gates, std::move(row), now);
    if (!done) {
      VF_LOG_WARN(kTarget, "[email-watcher] trigger check failed: {}", done.error());
      if (!first_error) first_error = done.error();
    }
  }
  const auto settings = email::email_settings(app);
  for (auto& route : routes) {
    route.allow_unauthenticated = std::ranges::find(settings->unauthenticated_direct_routes, route.id) !=
                                  settings->unauthenticated_direct_routes.end();
    auto done = co_await poll_direct_route(app, db_path, gates, std::move(route));
    if (!done) {
      VF_LOG_WARN(kTarget, "[email-watcher] direct route failed: {}", done.error());
      if (!first_error) first_error = done.error();
    }
  }
  if (first_error) co_return fail(*first_error);
  co_return true;
}

std::chrono::seconds email_watcher_backoff(unsigned failures) {
  const unsigned n = std::clamp(failures, 1u, 7u);
  return std::chrono::seconds(std::min<long>(15L << (n - 1), 900L));
}

EmailWatcherHooks default_email_watcher_hooks(const ipc::AppHandle& app, const std::filesystem::path& db_path,
                                              const std::weak_ptr<sync::SyncRuntimeState>& gates) {
  EmailWatcherHooks h;
  h.tool_present = [] {
    auto exe = email::email_helper_exe_path();
    std::error_code ec;
    return exe && std::filesystem::is_regular_file(*exe, ec);
  };
  const ipc::WeakAppHandle weak(app);
  h.check_health = [weak](std::string state) -> async::Task<Status> {
    auto live = weak.lock();
    if (!live) co_return Status{};
    co_return co_await email::check_email_accounts_health(*live, std::move(state));
  };
  h.pass = [weak, db_path, gates]() -> async::Task<Result<bool>> {
    auto live = weak.lock();
    if (!live) co_return false;
    co_return co_await run_email_watcher_pass(*live, db_path, gates);
  };
  return h;
}

async::Task<void> email_watcher_loop(std::weak_ptr<sync::SyncRuntimeState> gates,
                                     std::shared_ptr<email::EmailWatcherState> state, EmailWatcherHooks hooks) {
  bool reconciled = false;
  std::uint8_t health_cycles = 0;
  for (;;) {
    if (!co_await sync::wait_for_background_work_enabled(gates)) co_return;
    if (!co_await sync::wait_for_database_ready(gates)) co_return;
    state->state.store(1);
    if (!hooks.tool_present()) {
      reconciled = false;
      health_cycles = 0;
    } else {
      if (!reconciled) {
        std::string checking = "checking";
        auto r = co_await hooks.check_health(std::move(checking));
        if (!r) VF_LOG_WARN(kTarget, "[email-health] startup reconciliation failed: {}", r.error());
        reconciled = true;
      }
      if (health_cycles < 255) ++health_cycles;
      if (health_cycles >= 10) {
        std::string ready = "ready";
        auto r = co_await hooks.check_health(std::move(ready));
        if (!r) VF_LOG_WARN(kTarget, "[email-health] periodic check failed: {}", r.error());
        health_cycles = 0;
      }
    }
    auto pass = co_await hooks.pass();
    std::chrono::nanoseconds delay = std::chrono::seconds(30);
    if (pass) {
      state->state.store(*pass ? 2 : 0);
      state->consecutive_failures.store(0);
    } else {
      state->state.store(3);
      VF_LOG_WARN(kTarget, "[email-watcher] poll failed: {}", pass.error());
      std::uint8_t n = state->consecutive_failures.load();
      if (n < 255) ++n;
      state->consecutive_failures.store(n);
      delay = email_watcher_backoff(n);
    }
    co_await hooks.sleep(state->wake, delay);
  }
}

void start_email_watcher(const ipc::AppHandle& app, std::shared_ptr<email::EmailWatcherState> state,
                         const std::shared_ptr<sync::SyncRuntimeState>& gates) {
  auto path = db::app_database_path();
  if (!path) {
    VF_LOG_WARN(kTarget, "[email-watcher] failed to resolve database path: {}", path.error());
    return;
  }
  async::spawn_detached(email_watcher_loop(gates, std::move(state), default_email_watcher_hooks(app, *path, gates)),
                        "email-watcher");
}

}  // namespace vf::email_watch
