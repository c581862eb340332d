// Installing an MCP server from a GitHub repository into the managed MCP root
// (`mcp_servers` in the application-data folder), and removing a managed install.
//
// An install downloads the repository into a temporary work folder, finds the server package (or
// takes the caller's command), copies the repository into a staging folder ".mcp-install-{uuid}"
// of the root, builds a Node package there, then moves the staging folder into place (an existing
// install is renamed aside first and comes back when the move fails). A Python package gets its
// virtual environment at its final place, since the environment's scripts hold absolute paths; if
// that fails the new folder is removed and the earlier install restored. Staging and work folders
// are removed on every way out.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "installs/internal/settings.hpp"
#include "records/mcp_server.hpp"

namespace vf::installs {

struct InstallMcpServerInput {
  std::string repo;
  std::optional<std::string> name;
  std::optional<std::string> server_path;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<std::map<std::string, std::string>> env;
  std::optional<std::string> token;
  std::optional<bool> auto_connect;
  std::optional<bool> save_to_settings;
  std::optional<bool> overwrite;
};
VF_JSON_RECORD(InstallMcpServerInput, VF_FIELD(repo), VF_OPTIONAL(name), VF_OPTIONAL(server_path), VF_OPTIONAL(command),
               VF_OPTIONAL(args), VF_OPTIONAL(env), VF_OPTIONAL(token), VF_OPTIONAL(auto_connect),
               VF_OPTIONAL(save_to_settings), VF_OPTIONAL(overwrite));

struct UninstallMcpServerInput {
  std::optional<std::string> install_path;
};
VF_JSON_RECORD(UninstallMcpServerInput, VF_OPTIONAL(install_path));

// app_data_dir_checked() / "mcp_servers".
std::filesystem::path managed_mcp_root();

// The top-level install folder of the managed root that holds `install_path` (both canonical);
// refuses the root itself and anything outside it.
Result<std::filesystem::path> resolve_managed_removal_path(const std::filesystem::path& install_path,
                                                           const std::filesystem::path& mcp_root);

// {"success", "output", "server", "install_path"}.
async::Task<Result<json::OrderedJson>> install_mcp_server_from_github(InstallMcpServerInput input,
                                                                      std::filesystem::path mcp_root,
                                                                      InstallSettings settings);

// {"success", "output", "removed_path"}.
async::Task<Result<json::OrderedJson>> uninstall_mcp_server(UninstallMcpServerInput input,
                                                            std::filesystem::path mcp_root);

}  // namespace vf::installs
