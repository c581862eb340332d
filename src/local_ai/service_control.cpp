/*
 * Routes start, stop, restart, install, repair and removal to the code of the chosen runtime kind,
 * and holds the reset hook of the Data Protection cache. Restart is built from stop and start, and
 * repair from install and restart, so a change to a basic step reaches the combined ones. Errors
 * travel back as results, and a failed step ends the sequence. The hook is the one piece of shared
 * state here and is guarded by a mutex.
 */
#include "local_ai/service_control.hpp"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "ipc/event_names.hpp"
#include "local_ai/internal/catalogue.hpp"
#include "local_ai/internal/install.hpp"
#include "local_ai/internal/install_staging.hpp"
#include "local_ai/internal/llamacpp_server.hpp"
#include "local_ai/internal/ollama_server.hpp"
#include "local_ai/process_control.hpp"

namespace vf::local_ai {
namespace {

namespace stdfs = std::filesystem;
constexpr std::string_view kMlxRefusal = "MLX is only supported on Apple Silicon Macs";

std::mutex g_reset_mutex;
// The static inside the function is built on first use, so the hook can be set before this file's
// globals would otherwise be ready. It returns a reference, so callers must hold g_reset_mutex
// while they touch it.
std::function<void()>& reset_hook() {
  static std::function<void()> hook;
  return hook;
}

// Gives the installer two callbacks, one to see whether a managed server runs and one to stop it,
// both bound to the functions used elsewhere for the same runtime.
RuntimeControl runtime_control() {
  RuntimeControl control;
  control.managed_process_running = [](paths::LocalAiRuntimeKind kind) -> async::Task<bool> {
    co_return managed_runtime_process_running(kind, paths::local_ai_runtime_exe_path(kind));
  };
  control.stop_managed_server = [](paths::LocalAiRuntimeKind kind) -> async::Task<Status> {
    co_return co_await stop_local_ai_runtime(kind);
  };
  return control;
}

}  // namespace

std::string serialize_local_ai_control_action(LocalAIControlAction action) { return json::to_text(action); }

Result<LocalAIControlAction> parse_local_ai_control_action(std::string_view text) {
  if (auto action = json::enum_from_text<LocalAIControlAction>(text)) return *action;
  return failf("unknown variant `{}`, expected one of `start`, `stop`, `restart`, `repair`", text);
}

std::string serialize_local_ai_control_result(const LocalAIControlResult& result) { return json::to_text(result); }

async::Task<Status> start_local_ai_runtime(LocalAIProviderType kind) {
  switch (kind) {
    case LocalAIProviderType::Ollama: co_return co_await start_ollama_service();
    case LocalAIProviderType::LlamaCpp: co_return co_await start_llamacpp_service();
    case LocalAIProviderType::Mlx: break;
  }
  // MLX and any value outside the enumerators end here with the refusal.
  co_return fail(std::string(kMlxRefusal));
}

async::Task<Status> stop_local_ai_runtime(LocalAIProviderType kind) {
  switch (kind) {
    case LocalAIProviderType::Ollama: co_return co_await stop_ollama_service();
    case LocalAIProviderType::LlamaCpp: co_return co_await stop_llamacpp_service();
    case LocalAIProviderType::Mlx: break;
  }
  // Stopping MLX succeeds without doing anything, since start refuses that kind and there is no
  // server of it to stop.
  co_return Status{};
}

async::Task<Status> restart_local_ai_runtime(LocalAIProviderType kind) {
  // Refused before the stop, which would report success for MLX and leave the refusal to the
  // start.
  if (kind == LocalAIProviderType::Mlx) co_return fail(std::string(kMlxRefusal));
  VF_CO_TRY_VOID(co_await stop_local_ai_runtime(kind));
  co_return co_await start_local_ai_runtime(kind);
}

async::Task<Result<std::string>> run_local_ai_install(ipc::AppHandle app, LocalAIProviderType kind, bool reinstall) {
  // The progress events carry the descriptor's id, so they refer to the same service as its status
  // record.
  LocalAiProgress progress{std::move(app), managed_local_ai_descriptors(kind).id};
  co_return co_await install_managed_runtime(std::move(progress), kind, reinstall, runtime_control());
}

async::Task<Result<std::string>> install_local_ai_runtime(ipc::AppHandle app, LocalAIProviderType kind) {
  co_return co_await run_local_ai_install(std::move(app), kind, false);
}

// The install comes before the model check. On a machine with neither, the runtime is installed
// first and the call then fails with the message about the missing model; a second call after a
// model is added goes straight to the restart.
async::Task<Status> repair_local_ai_runtime(ipc::AppHandle app) {
  const auto kind = LocalAIProviderType::LlamaCpp;
  if (!paths::local_ai_llamacpp_installed()) {
    VF_CO_TRY_VOID(co_await install_local_ai_runtime(std::move(app), kind));
  }
  // This must stay the same folder as the llama.cpp descriptor's data_path, or the check looks
  // where no models are stored.
  if (scan_local_models(paths::app_data_dir_checked() / "models-llamacpp").empty()) {
    co_return fail("Install a local model before starting Local AI.");
  }
  co_return co_await restart_local_ai_runtime(kind);
}

Status remove_local_ai_runtime(LocalAIProviderType kind) {
  // The pid file goes first, for every kind, so it is dropped even when deleting the files fails
  // afterwards.
  remove_local_ai_pid_file(kind);
  if (kind == LocalAIProviderType::Ollama) return remove_managed_ollama_runtime();
  const auto folder = kind == LocalAIProviderType::Mlx ? paths::local_ai_mlx_dir() : paths::local_ai_llamacpp_dir();
  std::error_code ec;
  // The status is taken without following links, so a dangling symbolic link still counts as
  // present and gets removed. A folder that doesn't exist is a success, which makes repeated
  // removal harmless.
  if (!stdfs::exists(stdfs::symlink_status(folder, ec))) return {};
  stdfs::remove_all(folder, ec);
  if (ec) {
    return failf(
        "{}: {}",
        kind == LocalAIProviderType::Mlx ? "Failed to remove MLX runtime" : "Failed to remove local AI runtime",
        fs::os_error_text(ec));
  }
  return {};
}

bool managed_runtime_installed(LocalAIProviderType kind) {
  switch (kind) {
    case LocalAIProviderType::Ollama: return managed_ollama_installed();
    case LocalAIProviderType::LlamaCpp: return paths::local_ai_llamacpp_installed();
    case LocalAIProviderType::Mlx: return false;
  }
  return false;
}

// Compares with the descriptors' own ids, so no second list of ids has to be kept in step. The
// match is case-sensitive and on the whole text.
Result<LocalAIProviderType> parse_managed_local_ai_id(std::string_view id) {
  for (const auto kind : kAllRuntimeKinds) {
    if (managed_local_ai_descriptors(kind).id == id) return kind;
  }
  return failf("Unknown managed service: {}", id);
}

std::string external_runtime_conflict_message(LocalAIProviderType kind) {
  return fmt::format(
      "{} is already running outside Veldra Fenn. Stop it before starting the Veldra Fenn-managed service.",
      provider_display_name(kind));
}

void emit_data_protection_progress(const ipc::AppHandle& app, std::string_view stage, double progress,
                                   std::string_view message) {
  // Keeps the event within its range: 1.7 is sent as 1.0 and -0.2 as 0.0.
  const double clamped = std::clamp(progress, 0.0, 1.0);
  json::OrderedJson payload{{"service_id", "data-protection"},
                            {"stage", std::string(stage)},
                            {"progress", clamped},
                            {"message", std::string(message)}};
  app.emit(ipc::events::kManagedServiceProgress, payload);
}

void reset_data_protection_cache() {
  std::function<void()> hook;
  {
    // The hook is copied under the lock and called after it is released. Called under the lock, a
    // hook that installs another one would block on this mutex, which is not recursive.
    std::lock_guard lock(g_reset_mutex);
    hook = reset_hook();
  }
  if (hook) hook();
}

// Replaces any earlier hook; an empty function turns the reset off again.
void set_data_protection_cache_reset(std::function<void()> reset) {
  std::lock_guard lock(g_reset_mutex);
  reset_hook() = std::move(reset);
}

}  // namespace vf::local_ai
