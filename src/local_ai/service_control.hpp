// Start, stop, restart, install, repair and removal of a managed local AI runtime, dispatched by
// runtime kind; the records of the local AI control command.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"
#include "local_ai/runtime_descriptors.hpp"

namespace vf::local_ai {

enum class LocalAIControlAction { Start, Stop, Restart, Repair };
VF_JSON_ENUM(LocalAIControlAction, {LocalAIControlAction::Start, "start"}, {LocalAIControlAction::Stop, "stop"},
             {LocalAIControlAction::Restart, "restart"}, {LocalAIControlAction::Repair, "repair"});

struct LocalAIControlResult {
  LocalAIControlAction action = LocalAIControlAction::Start;
  LocalAIProviderType provider_type = LocalAIProviderType::LlamaCpp;
  std::string message;
  LocalAIStatus status;
};
VF_JSON_RECORD(LocalAIControlResult, VF_FIELD(action), VF_FIELD(provider_type), VF_FIELD(message), VF_FIELD(status));

std::string serialize_local_ai_control_action(LocalAIControlAction action);
Result<LocalAIControlAction> parse_local_ai_control_action(std::string_view text);
std::string serialize_local_ai_control_result(const LocalAIControlResult& result);

async::Task<Status> start_local_ai_runtime(LocalAIProviderType kind);
async::Task<Status> stop_local_ai_runtime(LocalAIProviderType kind);
// Stop, then start only when the stop succeeded.
async::Task<Status> restart_local_ai_runtime(LocalAIProviderType kind);

// Installs the runtime (progress events carry its service id); answers the executable's path.
async::Task<Result<std::string>> run_local_ai_install(ipc::AppHandle app, LocalAIProviderType kind, bool reinstall);
async::Task<Result<std::string>> install_local_ai_runtime(ipc::AppHandle app, LocalAIProviderType kind);
// llama.cpp: install when missing, require a model, then restart.
async::Task<Status> repair_local_ai_runtime(ipc::AppHandle app);

// Removes the runtime's files (models and settings stay) and its pid file; a running server is
// not stopped here.
Status remove_local_ai_runtime(LocalAIProviderType kind);
bool managed_runtime_installed(LocalAIProviderType kind);

// "local-ai-ollama", "local-ai-mlx", "local-ai-llamacpp" (exact). Error: "Unknown managed service: {id}".
Result<LocalAIProviderType> parse_managed_local_ai_id(std::string_view id);
std::string external_runtime_conflict_message(LocalAIProviderType kind);

// The Data Protection service's progress event (`managed-service:progress`, progress clamped to 0..1).
void emit_data_protection_progress(const ipc::AppHandle& app, std::string_view stage, double progress,
                                   std::string_view message);
// Empties the loaded Data Protection model so the next request loads it again. The owner of that
// cache installs the reset with set_data_protection_cache_reset; until then this does nothing.
void reset_data_protection_cache();
void set_data_protection_cache_reset(std::function<void()> reset);

}  // namespace vf::local_ai
