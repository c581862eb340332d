/*
 * Decides which URLs an MCP server sign-in may use, words sign-in and request errors, and checks
 * the custom headers configured for a server. The URL checks parse the text first and then go
 * through require_secure_url, so the HTTPS rule and its loopback exception live in is_secure_url
 * alone. Sign-in errors have two wordings: a detailed one by kind, and a user message that falls
 * back on the detailed one. Nothing here keeps state between calls.
 */
#include "mcp_client/internal/auth_rules.hpp"

#include <algorithm>

#include "core/text.hpp"

namespace vf::mcp_client {

namespace {

// The characters HTTP allows in a header name. The parameter is unsigned so that bytes above 0x7F
// compare as large values and are refused.
bool is_token_char(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

}  // namespace

// Plain http passes only for this machine: the name localhost in any letter case, an IPv4 loopback
// address or the IPv6 address ::1. Names are not resolved, so another name that points to loopback
// is refused, as are other schemes.
bool is_secure_url(const url::Url& u) {
  if (u.scheme == "https") return true;
  if (u.scheme != "http" || !u.host) return false;
  if (auto* d = std::get_if<url::Domain>(&*u.host)) return text::ascii_lower(d->name) == "localhost";
  if (auto* v4 = std::get_if<url::IPv4Address>(&*u.host)) return (*v4 >> 24) == 127;
  if (auto* v6 = std::get_if<url::IPv6Address>(&*u.host)) return *v6 == url::IPv6Address{0, 0, 0, 0, 0, 0, 0, 1};
  return false;
}

Status require_secure_url(const url::Url& u, std::string_view label) {
  if (is_secure_url(u)) return {};
  return fail("MCP server sign-in failed: The " + std::string(label) +
              " must use HTTPS. HTTP is only allowed for local testing.");
}

Status check_oauth_endpoint_url(std::string_view text, std::string_view label) {
  auto u = url::parse_url(text);
  if (!u) return fail("MCP server sign-in failed: The " + std::string(label) + " URL is invalid.");
  return require_secure_url(*u, label);
}

// Stops at the first endpoint that fails. A missing or non-string value reads as empty text and
// goes through the same URL check; metadata that is not an object reads as having no keys.
Status check_oauth_endpoints(const json::Json& metadata) {
  auto text_of = [&](const char* key) -> std::string {
    auto it = metadata.find(key);
    return it != metadata.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  VF_TRY_VOID(check_oauth_endpoint_url(text_of("authorization_endpoint"), "OAuth authorization endpoint"));
  VF_TRY_VOID(check_oauth_endpoint_url(text_of("token_endpoint"), "OAuth token endpoint"));
  // Registration is optional: absent or null skips the check, but a value of another wrong type,
  // such as a number, is still checked.
  auto reg = metadata.find("registration_endpoint");
  if (reg != metadata.end() && !reg->is_null())
    VF_TRY_VOID(check_oauth_endpoint_url(text_of("registration_endpoint"), "OAuth registration endpoint"));
  return {};
}

Status check_authorization_page_url(std::string_view text) {
  auto u = url::parse_url(text);
  if (!u) return fail("MCP server sign-in failed: The authorization page URL is invalid.");
  return require_secure_url(*u, "authorization page");
}

Result<url::Url> parse_mcp_server_url(std::string_view text) {
  auto u = url::parse_url(text);
  if (!u) return fail("The HTTP MCP server URL is invalid.");
  VF_TRY_VOID(require_secure_url(*u, "OAuth MCP server"));
  return std::move(*u);
}

std::string sign_in_error_text(const SignInError& e) {
  const auto& d = e.detail;
  switch (e.kind) {
    case SignInErrorKind::AuthorizationRequired: return "OAuth authorization required";
    case SignInErrorKind::AuthorizationFailed: return "OAuth authorization failed: " + d;
    case SignInErrorKind::TokenExchangeFailed: return "OAuth token exchange failed: " + d;
    case SignInErrorKind::TokenRefreshFailed: return "OAuth token refresh failed: " + d;
    case SignInErrorKind::HttpError: return "HTTP error: " + d;
    case SignInErrorKind::OauthError: return "OAuth error: " + d;
    case SignInErrorKind::MetadataError: return "Metadata error: " + d;
    case SignInErrorKind::PkceS256NotSupported:
      return "Authorization server does not support the required PKCE code challenge method (S256)";
    case SignInErrorKind::UrlParseError: return "URL parse error: " + d;
    case SignInErrorKind::NoAuthorizationSupport: return "No authorization support detected";
    case SignInErrorKind::InternalError: return "Internal error: " + d;
    case SignInErrorKind::InvalidTokenType: return "Invalid token type: " + d;
    case SignInErrorKind::TokenExpired: return "Token expired";
    case SignInErrorKind::InvalidScope: return "Invalid scope: " + d;
    case SignInErrorKind::RegistrationFailed: return "Registration failed: " + d;
    case SignInErrorKind::InsufficientScope: return "Insufficient scope: " + d;
    case SignInErrorKind::IssuerMismatch:
      return "Authorization server issuer mismatch: expected " + d + ", received " + e.detail2;
    case SignInErrorKind::IssuerMissing: return "Authorization server response missing required issuer: expected " + d;
    case SignInErrorKind::ClientCredentialsError: return "Client credentials error: " + d;
  }
  // Reached only by a kind outside the cases above; the switch has no default.
  return "Internal error: " + d;
}

// Gives lasting conditions their own sentence and wraps the rest: an HttpError with detail "503"
// becomes "MCP server sign-in failed: HTTP error: 503".
std::string sign_in_error_message(const SignInError& e) {
  switch (e.kind) {
    case SignInErrorKind::AuthorizationRequired:
    case SignInErrorKind::TokenRefreshFailed: return "Your MCP server sign-in has expired. Sign in again.";
    case SignInErrorKind::PkceS256NotSupported: return "This MCP server does not support a secure sign-in method.";
    case SignInErrorKind::NoAuthorizationSupport: return "This MCP server did not provide sign-in information.";
    default: return "MCP server sign-in failed: " + sign_in_error_text(e);
  }
}

std::string session_expired_error(const McpRequestError& e) {
  switch (e.kind) {
    case McpRequestErrorKind::Message: return e.text;
    case McpRequestErrorKind::SessionExpired: return "HTTP MCP session expired";
    // The same sentence as in sign_in_error_message, so an expired sign-in reads alike from both
    // paths; keep the two in step.
    case McpRequestErrorKind::SignInExpired: return "Your MCP server sign-in has expired. Sign in again.";
  }
  return e.text;
}

// Trims names and values, and the first invalid entry fails the whole list. Names come out in
// lower case, each at most once.
Result<HeaderList> build_custom_headers(const std::map<std::string, std::string>& configured) {
  HeaderList out;
  for (const auto& [raw_name, raw_value] : configured) {
    auto name = text::trim(raw_name);
    bool ok = !name.empty() && std::all_of(name.begin(), name.end(),
                                           [](char c) { return is_token_char(static_cast<unsigned char>(c)); });
    if (!ok) return fail("Invalid HTTP header name '" + raw_name + "': invalid HTTP header name");
    auto value = text::trim(raw_value);
    // Tab is the one control character let through; line breaks left inside the value after
    // trimming are refused. The error names the header but leaves out its value, which may be a
    // secret.
    for (unsigned char c : value) {
      if ((c < 0x20 && c != 0x09) || c == 0x7f)
        return fail("Invalid HTTP header value for '" + raw_name + "': failed to parse header value");
    }
    // Configured names that differ only in case or outer spaces meet here. The map yields "X-Key"
    // before "x-key", so the later value wins and the entry keeps its first position.
    auto lower = text::ascii_lower(name);
    auto it = std::find_if(out.begin(), out.end(), [&](const auto& p) { return p.first == lower; });
    if (it != out.end()) it->second = std::string(value);
    else out.emplace_back(std::move(lower), std::string(value));
  }
  return out;
}

}  // namespace vf::mcp_client
