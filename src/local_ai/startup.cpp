/*
 * Decides at launch whether the managed llama.cpp server should start, and starts it. The saved
 * state is read from the database first, then the installed runtime and the models folder are
 * checked, and the first obstacle ends the run with a log line. Missing saved state counts as
 * permission, while an unreadable database does not. Failures stay in the log because the task
 * runs detached and has no caller to report to.
 */
#include "local_ai/startup.hpp"

#include <fmt/format.h>

#include "db/app_db.hpp"
#include "db/sqlite.hpp"
#include "local_ai/internal/catalogue.hpp"
#include "local_ai/internal/llamacpp_server.hpp"
#include "local_ai/progress.hpp"
#include "local_ai/runtime_descriptors.hpp"

namespace vf::local_ai {

// Matches on SQLite's message text, so an error wrapped in a longer message is still recognized as
// long as these phrases survive in it.
bool is_missing_managed_services_schema(std::string_view error) {
  return error.find("no such table: managed_services") != std::string_view::npos ||
         error.find("no such column: desired_state") != std::string_view::npos ||
         error.find("no such column: autostart") != std::string_view::npos;
}

Result<bool> managed_startup_allowed(db::Connection& connection, std::string_view id) {
  // Used for both prepare and step, so a schema that isn't there yet allows the start whichever
  // call reports it, and any other error is passed on.
  const auto failed = [id](const std::string& error) -> Result<bool> {
    if (is_missing_managed_services_schema(error)) return true;
    return failf("Failed to read startup state for managed local AI service {}: {}", id, error);
  };
  auto statement = connection.prepare("SELECT desired_state, autostart FROM managed_services WHERE id = ?1 LIMIT 1");
  if (!statement) return failed(statement.error());
  statement->bind(1, id);
  auto row = statement->step();
  if (!row) return failed(row.error());
  if (!*row) return true;
  // A value of another type than the column's reads as NULL.
  std::optional<bool> autostart;
  if (statement->column_type(1) == db::ValueType::Integer) autostart = statement->column_int64(1) != 0;
  std::optional<std::string> desired;
  if (statement->column_type(0) == db::ValueType::Text) desired = statement->column_string(0);
  // An autostart of 0 wins over the desired state: "running" with 0 gives false. With autostart 1,
  // "stopped" gives false and "running" gives true; two NULLs give true.
  if (autostart == false) return false;
  return !desired || *desired == "running";
}

async::Task<void> run_managed_local_ai_startup() {
  log_local_ai_info("checking managed local AI startup");
  const auto kind = LocalAIProviderType::LlamaCpp;
  const auto id = managed_local_ai_descriptors(kind).id;
  // Capturing id by reference holds because the coroutine's frame keeps it alive until the awaited
  // read has finished. The connection is opened and closed within the lambda, on the thread that
  // runs it.
  auto read_state = [&id]() -> Result<bool> {
    VF_TRY(auto connection, db::open_app_database(db::default_open_options(5, false)));
    return managed_startup_allowed(connection, id);
  };
  auto allowed = co_await async::run_blocking(std::move(read_state));
  if (!allowed) {
    log_local_ai_warn(fmt::format("managed local AI startup skipped: {}", allowed.error()));
    co_return;
  }
  if (!*allowed) {
    log_local_ai_info(fmt::format("managed {} startup skipped by saved service state", provider_type_text(kind)));
    co_return;
  }
  if (!paths::local_ai_llamacpp_installed()) {
    log_local_ai_info("managed LLaMA.cpp is not installed; skipping startup");
    co_return;
  }
  // Without a model there is nothing to serve, so this is logged as information and not as a
  // warning.
  if (scan_local_models(paths::app_data_dir_checked() / "models-llamacpp").empty()) {
    log_local_ai_info("managed LLaMA.cpp has no downloaded models; skipping startup");
    co_return;
  }
  auto started = co_await start_llamacpp_service();
  if (!started) {
    log_local_ai_warn(fmt::format("managed local AI startup skipped: {}", started.error()));
  }
}

void spawn_local_ai_startup() { async::spawn_detached(run_managed_local_ai_startup(), "local-ai-startup"); }

}  // namespace vf::local_ai
