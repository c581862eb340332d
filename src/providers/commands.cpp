/*
 * Registers the two provider commands, each of which builds a context from the app handle and runs
 * the database work on the blocking pool, with changes announced to the front-end as an event.
 */
#include "providers/commands.hpp"

#include "core/async/runtime.hpp"
#include "paths/paths.hpp"
#include "providers/service.hpp"
#include "sync/gates.hpp"

namespace vf::providers {
namespace {

ProviderContext context_for(const ipc::AppHandle& app) {
  ProviderContext ctx;
  ctx.db_dir = paths::app_database_dir();
  // The handle is captured by value, so the callback does not depend on the caller's reference.
  ctx.notify = [app](std::string_view action, std::string_view id) -> Status {
    app.emit(kProvidersChangedEvent, json::Json{{"action", action}, {"providerId", id}});
    return {};
  };
  return ctx;
}

}  // namespace

void register_commands(ipc::CommandTable& table) {
  table.runtime("app_configure_provider", [](ipc::Args& a) -> async::Task<Result<json::Json>> {
    VF_CO_TRY(auto input, a.arg<json::Json>("input"));
    VF_CO_TRY(auto gates, a.state<sync::SyncRuntimeState>("syncRuntime"));
    // Held across the whole action, including its notification and re-read.
    auto guard = co_await gates->acquire_database_write_guard();
    const auto ctx = context_for(a.app());
    auto result = co_await async::run_blocking([&ctx, &input] { return apply_provider_action(ctx, input); });
    guard.release();
    co_return result;
  });
  table.runtime("app_list_providers", [](ipc::Args& a) -> async::Task<Result<json::Json>> {
    const auto ctx = context_for(a.app());
    // No provider id means the full list; a pure read takes no write guard.
    auto list = co_await async::run_blocking([&ctx] { return load_provider_snapshots(ctx.db_dir, std::nullopt); });
    if (!list) co_return std::unexpected(list.error());
    co_return json::Json(std::move(*list));
  });
}

}  // namespace vf::providers
