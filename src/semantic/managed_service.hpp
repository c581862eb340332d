// Semantic search as a managed service: its status record and its actions (update installs the
// embedding model when needed and indexes chats and memories; remove; cancel; health check).
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"
#include "records/managed_service.hpp"
#include "semantic/error.hpp"

namespace vf::semantic {

inline constexpr std::string_view kSemanticServiceId = "semantic-search";

// The service record for an install state (installed, not installed or error), a health state,
// the index-ready flag and the last error.
nlohmann::json semantic_search_service_record(records::ManagedServiceInstallState install_state,
                                              records::ManagedServiceHealthState health_state, bool index_ready,
                                              const std::optional<std::string>& last_error);
// Verifies the model files, then checks both index stores. Never fails.
async::Task<nlohmann::json> semantic_search_service_status();

// Runs one action by name ("start", "stop", "restart", "remove", "update", "health_check",
// "cancel") and answers the success message; a failure answers the error's message alone.
async::Task<Result<std::string>> run_semantic_search_service_action(ipc::AppHandle app, std::string action);

void emit_semantic_search_progress(const ipc::AppHandle& app, std::string_view stage, double progress,
                                   std::string_view message);

}  // namespace vf::semantic
