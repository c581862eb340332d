#include "mcp_client/settings.hpp"

#include <cstdlib>

namespace vf::mcp_client {

McpClientSettings McpClientSettings::from_env() {
  McpClientSettings s;
  if (const char* v = std::getenv("VF_MCP_CLIENT_METADATA_URL"); v && *v) s.client_metadata_url = v;
  return s;
}

McpClientSettings& client_settings() {
  static McpClientSettings settings = McpClientSettings::from_env();
  return settings;
}

}  // namespace vf::mcp_client
