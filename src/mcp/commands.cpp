/*
 * Puts the server settings and the approval registry into the app state and exposes them to the
 * front end as commands. install_mcp_states has to run first, since the info command fails when no
 * settings are registered.
 */
#include "mcp/commands.hpp"

#include "mcp/server/internal/config.hpp"
#include "mcp/tools/internal/approvals.hpp"

namespace vf::mcp {

void install_mcp_states(const ipc::AppHandle& app) {
  app.manage(new_local_mcp_server_config(kDefaultLocalMcpPort));
  app.manage(std::make_shared<McpPendingApprovalsState>());
}

void register_commands(ipc::CommandTable& table) {
  // Asking for the info also starts the server if none runs. A failed bind is still a successful
  // answer here, with the reason in the info's error field.
  table.runtime("mcp_get_local_server_info", [](ipc::Args& a) -> async::Task<Result<nlohmann::ordered_json>> {
    auto info = co_await ensure_local_mcp_server(a.app());
    if (!info) co_return std::unexpected(info.error());
    co_return json::to_ordered(*info);
  });
  table.runtime("mcp_upsert_pending_approval", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto record, a.arg<McpPendingApprovalRecord>("request"));
    VF_CO_TRY(auto state, a.state<McpPendingApprovalsState>("state"));
    co_await state->upsert(std::move(record));
    co_return Status{};
  });
  table.runtime("mcp_remove_pending_approval", [](ipc::Args& a) -> async::Task<Status> {
    VF_CO_TRY(auto id, a.arg<std::string>("requestId"));
    VF_CO_TRY(auto state, a.state<McpPendingApprovalsState>("state"));
    co_await state->remove(std::move(id));
    co_return Status{};
  });
}

}  // namespace vf::mcp
