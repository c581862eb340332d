// Settings of the MCP client. Defaults are the product's; tests shorten the waits.
//   VF_MCP_CLIENT_METADATA_URL  the client metadata document URL (also the default client identity)
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

namespace vf::secrets {
class SecretStore;
}

namespace vf::mcp_client {

using namespace std::chrono_literals;

#ifndef VF_MCP_CLIENT_METADATA_URL
#define VF_MCP_CLIENT_METADATA_URL "https://auth.veldrafenn.app/.well-known/oauth-client/veldra-fenn.json"
#endif

struct McpClientSettings {
  std::string client_metadata_url = VF_MCP_CLIENT_METADATA_URL;
  std::chrono::milliseconds stdio_reply_limit{30s};
  std::chrono::milliseconds http_connect_limit{3s};
  std::chrono::milliseconds http_request_limit{30s};
  std::chrono::milliseconds secure_storage_read_limit{5s};
  std::chrono::milliseconds sign_in_limit{300s};
  std::uint16_t callback_port = 6275;
  // Longest stdio line and HTTP body accepted from a server.
  std::size_t max_message_bytes = std::size_t{16} << 20;
  // Opens the authorization page; xdg-open when empty.
  std::function<bool(const std::string& url, std::string* error)> open_browser;
  // The credential store of sign-in credentials and secret maps; the process's store when null.
  secrets::SecretStore* secret_store = nullptr;

  static McpClientSettings from_env();
};

// The settings in force for the process (from_env() until replaced).
McpClientSettings& client_settings();
// settings.secret_store, else the process's store.
secrets::SecretStore& mcp_secret_store();

}  // namespace vf::mcp_client
