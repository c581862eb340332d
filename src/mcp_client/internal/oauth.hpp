// The OAuth client of HTTP MCP servers: discovery of the authorization server, client
// registration (configured id, client ID metadata document, or dynamic registration), the PKCE
// authorization URL, the code exchange and token refresh. Credentials persist through
// McpOAuthCredentialStore. Every failure is a SignInError.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/async/sync.hpp"
#include "core/json/codec.hpp"
#include "mcp_client/internal/auth_rules.hpp"
#include "mcp_client/internal/credentials.hpp"
#include "mcp_client/internal/sign_in_slot.hpp"
#include "records/mcp_server.hpp"

namespace vf::mcp_client {

template <class T>
using SignInResult = std::expected<T, SignInError>;

// Only std::bad_alloc can escape its implicit members (a JSON value's destructor flattens nested values into a
// vector), which ends the process anyway.
// NOLINTNEXTLINE(bugprone-exception-escape): only std::bad_alloc can escape
struct OAuthDiscovery {
  json::Json metadata;  // authorization server metadata (RFC 8414 names)
  std::optional<json::Json> resource_metadata;
  std::vector<std::string> challenge_scopes;  // from the 401 challenge
  std::string resource;                       // the `resource` parameter
};

// Discovery as MCP servers expect it: the 401 challenge, the protected-resource metadata, the
// authorization server's metadata at its well-known locations, then the legacy endpoints.
async::Task<SignInResult<OAuthDiscovery>> discover_oauth_metadata(std::string server_url);

// Scopes requested in a sign-in: challenge, resource metadata, then scopes_supported; with
// offline_access appended when the server offers it.
std::vector<std::string> select_scopes(const OAuthDiscovery& d);

// One sign-in session of a server: its metadata, client id and the stored credentials. Shared by
// the transport of a connection behind `lock`.
class OAuthSession {
 public:
  OAuthSession(OAuthDiscovery discovery, McpOAuthCredentialStore store, std::string client_id);

  async::AsyncMutex lock;

  // The current access token, refreshed first when it has expired or nearly has.
  async::Task<SignInResult<std::string>> access_token();
  // Refreshes with the stored refresh token and saves the new tokens.
  async::Task<SignInResult<void>> refresh();
  // Loads the stored credentials into the session.
  async::Task<SignInResult<bool>> load_stored();

  const OAuthDiscovery& discovery() const { return discovery_; }
  const std::string& client_id() const { return client_id_; }

  // Builds the authorization URL with a fresh state and PKCE verifier.
  SignInResult<std::string> authorization_url(const std::vector<std::string>& scopes, const std::string& redirect_uri);
  // Checks state (and iss when the server promises it) of the callback and exchanges the code.
  async::Task<SignInResult<void>> exchange(const std::string& callback_url, const std::string& redirect_uri,
                                           const std::vector<std::string>& scopes);

 private:
  async::Task<SignInResult<json::Json>> token_request(std::string body, SignInErrorKind kind);

  OAuthDiscovery discovery_;
  McpOAuthCredentialStore store_;
  std::string client_id_;
  std::optional<OAuthCredentials> credentials_;
  std::string pkce_verifier_;
  std::string state_;
};

// Registers a client with dynamic registration (RFC 7591); the answer's client id.
async::Task<SignInResult<std::string>> register_client(const OAuthDiscovery& d, const std::string& redirect_uri,
                                                       const std::vector<std::string>& scopes);

}  // namespace vf::mcp_client
