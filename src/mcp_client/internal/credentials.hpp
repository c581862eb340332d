// Stored sign-in credentials of OAuth MCP servers, one entry per server id in the MCP area of
// the credential store, bound to the server URL and the client identity that obtained them. An
// entry that is unreadable, of another version or bound to other settings reads as absent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "mcp_client/internal/auth_rules.hpp"
#include "records/mcp_server.hpp"
#include "secrets/secure_storage.hpp"

namespace vf::mcp_client {

// The sign-in credentials object. `token_response` keeps the server's members; access_token,
// token_type, expires_in, refresh_token and scope come first when written.
struct OAuthCredentials {
  std::string client_id;
  std::optional<json::Json> token_response;
  std::vector<std::string> granted_scopes;
  std::optional<std::uint64_t> token_received_at;

  std::optional<std::string> access_token() const;
  std::optional<std::string> refresh_token() const;
};

json::OrderedJson credentials_to_json(const OAuthCredentials& c);
Result<OAuthCredentials> credentials_from_json(const json::Json& v);

struct McpOAuthCredentialBinding {
  std::string server_url;
  std::string client_identity;
};

class McpOAuthCredentialStore {
 public:
  McpOAuthCredentialStore(std::string server_id, McpOAuthCredentialBinding binding,
                          secrets::SecretStore* store = nullptr);

  const std::string& server_id() const { return server_id_; }
  const McpOAuthCredentialBinding& binding() const { return binding_; }

  // Failures are internal errors carrying the texts the user may read.
  async::Task<std::expected<std::optional<OAuthCredentials>, SignInError>> load() const;
  async::Task<std::expected<void, SignInError>> save(OAuthCredentials credentials) const;
  async::Task<std::expected<void, SignInError>> clear() const;

  // The stored text for these credentials (compact, members in their fixed order).
  std::string stored_text(const OAuthCredentials& credentials) const;
  // The credentials of a stored text when it is readable and bound to this store's binding.
  std::optional<OAuthCredentials> accept_stored(std::string_view text) const;

 private:
  std::string server_id_;
  McpOAuthCredentialBinding binding_;
  secrets::SecretStore* store_;
};

// Server URL (trimmed, checked, normalised) and client identity of a configuration.
Result<McpOAuthCredentialBinding> credential_binding(const records::McpServerConfig& config);
Result<McpOAuthCredentialStore> new_mcp_oauth_credential_store(const records::McpServerConfig& config,
                                                               secrets::SecretStore* store = nullptr);

// Removes a server's stored credentials; failures read "Internal error: {text}".
async::Task<Status> clear_oauth_credentials(std::string server_id, secrets::SecretStore* store = nullptr);

}  // namespace vf::mcp_client
