// Secret maps of MCP servers (their HTTP headers and environment values) in the credential store,
// the environment checks run before a server process starts, and the redacted copy of a server's
// settings that may be shown.
//
// Accounts, in the MCP area: the trimmed server id for headers, the trimmed id + ":env" for the
// environment. Each map is stored as compact JSON text; an empty map is never stored.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "core/async/runtime.hpp"
#include "core/result.hpp"
#include "records/mcp_server.hpp"
#include "secrets/secure_storage.hpp"

namespace vf::secrets {

using SecretMap = std::map<std::string, std::string>;

inline constexpr std::string_view kHeadersLabel = "headers";
inline constexpr std::string_view kEnvLabel = "environment variables";
inline constexpr std::string_view kEnvSuffix = ":env";

// The trimmed id followed by the suffix; "MCP server id is required" for a blank id.
Result<std::string> mcp_secret_account(std::string_view server_id, std::string_view suffix);

// Blocking; `store` defaults to the process's store.
Result<SecretMap> load_mcp_secret_map(std::string_view account, std::string_view label, SecretStore& store);
Status save_mcp_secret_map(std::string_view account, const SecretMap& map, std::string_view label, SecretStore& store);
Status delete_mcp_secret_map(std::string_view account, std::string_view label, SecretStore& store);

// A non-empty run of ASCII letters, digits and underscores that does not start with a digit.
bool is_valid_env_var_name(std::string_view name);
// The first bad name or NUL-carrying value of `env`, in map order.
Status validate_mcp_env(const SecretMap& env);
// Copy without any secret value: env names folded into `env_keys`, the marks set.
records::McpServerConfig redact_mcp_server_config(const records::McpServerConfig& config);
// Completes `config.env` from values loaded from the store; fails naming the values still missing.
Status require_secure_env_values(records::McpServerConfig& config, const SecretMap& loaded);

// Runs `work` on the blocking pool; an exception escaping it becomes
// "Secure storage task failed for {label}: {what}".
async::Task<Result<json::Json>> run_secure_storage_task(std::string label, std::function<Result<json::Json>()> work);

}  // namespace vf::secrets
