/*
 * Builds the process-wide client settings from the environment on first use and picks the secret
 * store from them.
 */
#include "mcp_client/settings.hpp"

#include <cstdlib>

#include "secrets/secure_storage.hpp"

namespace vf::mcp_client {

McpClientSettings McpClientSettings::from_env() {
  McpClientSettings s;
  // A variable that is set but empty keeps the default.
  if (const char* v = std::getenv("VF_MCP_CLIENT_METADATA_URL"); v && *v) s.client_metadata_url = v;
  return s;
}

McpClientSettings& client_settings() {
  static McpClientSettings settings = McpClientSettings::from_env();
  return settings;
}

secrets::SecretStore& mcp_secret_store() {
  auto* s = client_settings().secret_store;
  return s ? *s : secrets::default_secret_store();
}

}  // namespace vf::mcp_client
