/*
 * Binds three runtime commands to the installer coroutines. Each handler reads its typed `input`
 * argument, moves it into the matching installer and awaits that result. The two install handlers
 * call InstallSettings::from_env() inside the lambda, so settings are read at each call and not
 * once at registration; the MCP install and uninstall both work on managed_mcp_root().
 */
#include "installs/commands.hpp"

#include "installs/internal/mcp_install.hpp"
#include "installs/internal/skill_install.hpp"
#include "ipc/args.hpp"

namespace vf::installs {

void register_commands(ipc::CommandTable& table) {
  table.runtime("tool_install_mcp_server_from_github", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto input, a.arg<InstallMcpServerInput>("input"));
    co_return co_await install_mcp_server_from_github(std::move(input), managed_mcp_root(),
                                                      InstallSettings::from_env());
  });
  table.runtime("tool_install_skill_from_github", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto input, a.arg<InstallSkillInput>("input"));
    co_return co_await install_skill_from_github(std::move(input), InstallSettings::from_env());
  });
  table.runtime("tool_uninstall_mcp_server", [](ipc::Args& a) -> async::Task<Result<json::OrderedJson>> {
    VF_CO_TRY(auto input, a.arg<UninstallMcpServerInput>("input"));
    co_return co_await uninstall_mcp_server(std::move(input), managed_mcp_root());
  });
}

}  // namespace vf::installs
