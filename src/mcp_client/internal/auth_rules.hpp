// Address rules and user texts shared by connecting, requests and sign-in: which URLs an OAuth
// MCP server may use, how configured headers become request headers, and how sign-in and request
// failures read. No state.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "core/url/url.hpp"

namespace vf::mcp_client {

// https, or http to localhost / 127.0.0.0/8 / ::1.
bool is_secure_url(const url::Url& u);
Status require_secure_url(const url::Url& u, std::string_view label);
Status check_oauth_endpoint_url(std::string_view text, std::string_view label);
// authorization_endpoint, token_endpoint, then registration_endpoint when present.
Status check_oauth_endpoints(const json::Json& metadata);
Status check_authorization_page_url(std::string_view text);
Result<url::Url> parse_mcp_server_url(std::string_view text);

enum class SignInErrorKind {
  AuthorizationRequired,
  AuthorizationFailed,
  TokenExchangeFailed,
  TokenRefreshFailed,
  HttpError,
  OauthError,
  MetadataError,
  PkceS256NotSupported,
  UrlParseError,
  NoAuthorizationSupport,
  InternalError,
  InvalidTokenType,
  TokenExpired,
  InvalidScope,
  RegistrationFailed,
  InsufficientScope,
  IssuerMismatch,
  IssuerMissing,
  ClientCredentialsError,
};

struct SignInError {
  SignInErrorKind kind = SignInErrorKind::InternalError;
  std::string detail;
  std::string detail2;  // the received issuer of issuer_mismatch
};

inline SignInError sign_in_error(SignInErrorKind kind, std::string detail = {}, std::string detail2 = {}) {
  return SignInError{kind, std::move(detail), std::move(detail2)};
}

// The kind's own text ("OAuth token exchange failed: ...").
std::string sign_in_error_text(const SignInError& error);
// What the user reads.
std::string sign_in_error_message(const SignInError& error);

enum class McpRequestErrorKind { Message, SessionExpired, SignInExpired };
struct McpRequestError {
  McpRequestErrorKind kind = McpRequestErrorKind::Message;
  std::string text;
};
std::string session_expired_error(const McpRequestError& error);

using HeaderList = std::vector<std::pair<std::string, std::string>>;  // lower-case names, unique
Result<HeaderList> build_custom_headers(const std::map<std::string, std::string>& configured);

}  // namespace vf::mcp_client
