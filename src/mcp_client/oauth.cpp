/*
 * Runs the client side of OAuth sign-in against an MCP server, from probing the server's URL to
 * handing out a bearer token. Discovery fills an OAuthDiscovery that scope selection, client
 * registration and the session all read. Within a session, authorization_url() leaves a verifier
 * and a state behind, and exchange() needs both to turn the callback into tokens, so the calls
 * must come in that order on the same object. After that, access_token() answers from the held
 * credentials and refreshes them when they are close to expiry. New tokens are written to the
 * store before the session adopts them.
 */
#include "mcp_client/internal/oauth.hpp"

#include <algorithm>
#include <chrono>
#include <map>

#include "core/crypto.hpp"
#include "core/http/client.hpp"
#include "core/ids.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "core/url/url.hpp"
#include "mcp_client/internal/jsonrpc.hpp"
#include "mcp_client/settings.hpp"

namespace vf::mcp_client {

namespace {

constexpr std::string_view kTarget = "mcp_client::oauth";

// Replaces the version client_initialize_params() fills in, so that the body agrees with the
// MCP-Protocol-Version header the POST probe sends.
json::Json probe_params() {
  auto p = client_initialize_params();
  p["protocolVersion"] = "2024-11-05";
  return p;
}

// http::perform blocks, so it is handed to run_blocking instead of running inside the coroutine.
// Both time limits are overwritten whatever the caller set, while the body cap of 4 << 20 =
// 4194304 bytes applies only where the caller left zero.
async::Task<http::Outcome<http::Response>> send(http::Request request) {
  request.limits.connect = 10s;
  request.limits.total = 30s;
  if (request.max_body_bytes == 0) request.max_body_bytes = 4u << 20;
  // The closure owns the request, so the blocking call does not depend on a local of this
  // coroutine.
  auto fn = [request = std::move(request)]() { return http::perform(request); };
  co_return co_await async::run_blocking(std::move(fn));
}

// Malformed text, arrays and bare scalars all come back as nullopt, so callers may look up keys
// without first checking that they hold an object.
std::optional<json::Json> json_body(const http::Response& r) {
  try {
    auto v = json::Json::parse(r.body);
    if (v.is_object()) return v;
  } catch (...) {
  }
  return std::nullopt;
}

// Percent-encodes each byte outside the unreserved set: a space becomes %20, not '+', and a
// two-byte UTF-8 character such as C3 A9 becomes %C3%A9. The loop variable must stay unsigned, or
// bytes above 7F would give a negative index into kHex.
std::string form_encode(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
        c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// Pairs keep their given order. The same encoding serves the query of the authorization URL and
// the bodies of token requests.
std::string form(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out += '&';
    out += form_encode(k) + "=" + form_encode(v);
  }
  return out;
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (const auto& p : parts) {
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

// Only the space character separates, and runs of spaces leave no empty entries: "a  b " gives {a,
// b}.
std::vector<std::string> split_scopes(std::string_view s) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    auto sp = s.find(' ', pos);
    auto piece = s.substr(pos, sp == std::string_view::npos ? std::string_view::npos : sp - pos);
    if (!piece.empty()) out.emplace_back(piece);
    if (sp == std::string_view::npos) break;
    pos = sp + 1;
  }
  return out;
}

// key="value" and key=token parameters of a WWW-Authenticate challenge.
std::map<std::string, std::string> challenge_params(std::string_view header) {
  std::map<std::string, std::string> out;
  // Starts after the scheme word, so a bare "Bearer" has no parameters. For `Bearer scope="a b",
  // error=x` the loop yields scope = `a b` and error = `x`.
  std::size_t i = header.find(' ');
  if (i == std::string_view::npos) return out;
  while (i < header.size()) {
    while (i < header.size() && (header[i] == ' ' || header[i] == ',')) ++i;
    auto eq = header.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = text::ascii_lower(text::trim_ascii(header.substr(i, eq - i)));
    i = eq + 1;
    std::string value;
    if (i < header.size() && header[i] == '"') {
      ++i;
      while (i < header.size() && header[i] != '"') {
        // A backslash is dropped and the character after it taken literally, so an escaped quote
        // does not end the value.
        if (header[i] == '\\' && i + 1 < header.size()) ++i;
        value += header[i++];
      }
      // Steps over the closing quote. With an unterminated value this leaves i one past the end,
      // which is why the loop conditions compare with < and not !=.
      ++i;
    } else {
      while (i < header.size() && header[i] != ',') value += header[i++];
      value = std::string(text::trim_ascii(value));
    }
    // Keys are stored in lower case, and a repeated key keeps its last value.
    out[key] = value;
  }
  return out;
}

std::string origin_text(const url::Url& u) {
  std::string out = u.scheme + "://" + u.host_text();
  if (u.port) out += ":" + std::to_string(*u.port);
  return out;
}

// "/mcp/" gives "/mcp" and "/" gives an empty string. Discovery relies on the empty result to tell
// a root URL from one with a path.
std::string path_without_trailing_slash(const url::Url& u) {
  std::string p = u.pathname();
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

// Transport failures, statuses outside 2xx and bodies that are not JSON objects all become
// nullopt, which discovery takes as a cue to try the next location.
async::Task<std::optional<json::Json>> fetch_json(std::string address) {
  http::Request req;
  req.url = std::move(address);
  req.headers = {"Accept: application/json"};
  auto r = co_await send(std::move(req));
  if (!r || r->status < 200 || r->status >= 300) co_return std::nullopt;
  co_return json_body(*r);
}

// Wall-clock seconds since the epoch, not a steady clock, because the value is saved with the
// credentials and may be compared in a later run.
std::uint64_t now_seconds() {
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

// A body with error "invalid_grant" and description "expired" reads as "invalid_grant: expired".
// Without a usable error field, the text is the HTTP status followed by the trimmed body, cut at
// 512.
std::string oauth_error_detail(const http::Response& r) {
  if (auto body = json_body(r)) {
    std::string error = body->value("error", "");
    std::string description = body->value("error_description", "");
    if (!error.empty()) return description.empty() ? error : error + ": " + description;
  }
  auto t = std::string(text::trim(r.body));
  return "HTTP " + http::status_text(r.status) + (t.empty() ? "" : ": " + std::string(text::truncate_utf8(t, 512)));
}

}  // namespace

// Missing metadata documents are not errors here, since each stage has a fallback. Discovery fails
// only when the server or issuer URL does not parse, or when the metadata declares a resource that
// does not cover this server.
async::Task<SignInResult<OAuthDiscovery>> discover_oauth_metadata(std::string server_url) {
  auto parsed = url::parse_url(server_url);
  if (!parsed) co_return std::unexpected(sign_in_error(SignInErrorKind::UrlParseError, parsed.error()));
  const std::string origin = origin_text(*parsed);
  OAuthDiscovery d;
  d.resource = parsed->href();

  // 1. The challenge of an unauthenticated request.
  std::optional<std::string> resource_metadata_url;
  // Returns true for any 401, even one without a challenge header, because that already shows the
  // server wants sign-in and makes the second probe needless.
  auto take_challenge = [&](const http::Response& r) {
    if (r.status != 401) return false;
    auto it = r.headers.find("www-authenticate");
    if (it == r.headers.end()) return true;
    auto params = challenge_params(it->second);
    if (auto rm = params.find("resource_metadata"); rm != params.end()) {
      // A metadata address is taken only when it shares the server's origin. Otherwise it is
      // ignored and the well-known locations below are tried instead.
      auto o = http::origin_of(rm->second);
      if (o && o == http::origin_of(d.resource)) resource_metadata_url = rm->second;
    }
    if (auto sc = params.find("scope"); sc != params.end()) d.challenge_scopes = split_scopes(sc->second);
    return true;
  };
  {
    http::Request get;
    get.url = d.resource;
    get.headers = {"Accept: application/json, text/event-stream"};
    auto r = co_await send(std::move(get));
    bool challenged = r && take_challenge(*r);
    // Reached when the GET failed or got anything but a 401, for example a 405 from an endpoint
    // that accepts only POST. An initialize request may then draw the challenge.
    if (!challenged) {
      http::Request post;
      post.method = "POST";
      post.url = d.resource;
      post.headers = {"Accept: application/json, text/event-stream", "Content-Type: application/json",
                      "MCP-Protocol-Version: 2024-11-05"};
      post.body = json::dump_compact(
          json::Json{{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}, {"params", probe_params()}});
      auto p = co_await send(std::move(post));
      if (p) (void)take_challenge(*p);  // the stale challenge is dropped whether or not it was still held
    }
  }

  // 2. Protected-resource metadata.
  if (resource_metadata_url) d.resource_metadata = co_await fetch_json(*resource_metadata_url);
  if (!d.resource_metadata) {
    auto path = path_without_trailing_slash(*parsed);
    std::string with_path = origin + "/.well-known/oauth-protected-resource" + path;
    std::string at_root = origin + "/.well-known/oauth-protected-resource";
    if (!path.empty()) d.resource_metadata = co_await fetch_json(std::move(with_path));
    if (!d.resource_metadata) d.resource_metadata = co_await fetch_json(std::move(at_root));
  }
  // Without a named authorization server, the MCP server's own origin is taken as the issuer.
  std::string issuer = origin;
  if (d.resource_metadata) {
    // The declared resource must have the server's origin and a path that begins the server's
    // path. For a server at /mcp/v1, a declared /mcp is accepted and /other is refused; a declared
    // root has an empty path and matches any.
    if (auto res = d.resource_metadata->find("resource"); res != d.resource_metadata->end() && res->is_string()) {
      auto declared = url::parse_url(res->get<std::string>());
      bool same = declared && origin_text(*declared) == origin &&
                  parsed->pathname().starts_with(path_without_trailing_slash(*declared));
      if (!same)
        co_return std::unexpected(
            sign_in_error(SignInErrorKind::MetadataError,
                          "Protected resource " + res->get<std::string>() + " does not match expected " + d.resource));
      // From here on the declared spelling is used, and it is what the authorization, token and
      // refresh requests send as `resource`.
      d.resource = res->get<std::string>();
    }
    // Only the first listed server is considered; an empty list or a non-string first entry keeps
    // the default issuer.
    auto servers = d.resource_metadata->find("authorization_servers");
    if (servers != d.resource_metadata->end() && servers->is_array() && !servers->empty() && (*servers)[0].is_string())
      issuer = (*servers)[0].get<std::string>();
  }

  // 3. Authorization server metadata.
  auto issuer_url = url::parse_url(issuer);
  if (!issuer_url) co_return std::unexpected(sign_in_error(SignInErrorKind::UrlParseError, issuer_url.error()));
  auto iorigin = origin_text(*issuer_url);
  auto ipath = path_without_trailing_slash(*issuer_url);
  std::vector<std::string> candidates;
  if (ipath.empty()) {
    candidates = {iorigin + "/.well-known/oauth-authorization-server", iorigin + "/.well-known/openid-configuration"};
  } else {
    candidates = {iorigin + "/.well-known/oauth-authorization-server" + ipath,
                  iorigin + "/.well-known/openid-configuration" + ipath,
                  iorigin + ipath + "/.well-known/openid-configuration"};
  }
  for (const auto& c : candidates) {
    if (auto m = co_await fetch_json(c)) {
      d.metadata = std::move(*m);
      co_return d;
    }
  }
  // 4. Legacy endpoints at the server's base.
  VF_LOG_DEBUG(kTarget, "[mcp] no authorization server metadata; using the default endpoints");
  // These defaults carry neither scopes_supported nor code_challenge_methods_supported, so
  // select_scopes() gets nothing from them and authorization_url() skips its S256 test.
  d.metadata = json::Json{{"issuer", origin},
                          {"authorization_endpoint", origin + "/authorize"},
                          {"token_endpoint", origin + "/token"},
                          {"registration_endpoint", origin + "/register"}};
  co_return d;
}

// The first non-empty source wins: the challenge, then the resource metadata, then the
// authorization server metadata. The lists are not merged.
std::vector<std::string> select_scopes(const OAuthDiscovery& d) {
  std::vector<std::string> scopes = d.challenge_scopes;
  auto list_of = [](const json::Json& obj, const char* key) {
    std::vector<std::string> out;
    auto it = obj.find(key);
    if (it != obj.end() && it->is_array())
      for (const auto& s : *it)
        if (s.is_string()) out.push_back(s.get<std::string>());
    return out;
  };
  if (scopes.empty() && d.resource_metadata) scopes = list_of(*d.resource_metadata, "scopes_supported");
  auto supported = list_of(d.metadata, "scopes_supported");
  if (scopes.empty()) scopes = supported;
  // A challenge of {read} becomes {read, offline_access} if the authorization server lists the
  // latter. An empty selection stays empty, so that no scope parameter is sent at all.
  if (!scopes.empty() && std::find(scopes.begin(), scopes.end(), "offline_access") == scopes.end() &&
      std::find(supported.begin(), supported.end(), "offline_access") != supported.end())
    scopes.push_back("offline_access");
  return scopes;
}

OAuthSession::OAuthSession(OAuthDiscovery discovery, McpOAuthCredentialStore store, std::string client_id)
    : discovery_(std::move(discovery)), store_(std::move(store)), client_id_(std::move(client_id)) {}

// False without an error means there are no stored tokens. The credentials may still be held in
// that case, with a client id but no token response.
async::Task<SignInResult<bool>> OAuthSession::load_stored() {
  auto loaded = co_await store_.load();
  if (!loaded) co_return std::unexpected(loaded.error());
  credentials_ = std::move(*loaded);
  co_return credentials_.has_value() && credentials_->token_response.has_value();
}

// Each call replaces the verifier and the state, so only the callback of the most recent URL can
// pass exchange(). Metadata that does not list challenge methods is accepted; a list without S256
// is refused.
SignInResult<std::string> OAuthSession::authorization_url(const std::vector<std::string>& scopes,
                                                          const std::string& redirect_uri) {
  auto methods = discovery_.metadata.find("code_challenge_methods_supported");
  if (methods != discovery_.metadata.end() && methods->is_array()) {
    bool s256 = std::any_of(methods->begin(), methods->end(), [](const json::Json& m) { return m == "S256"; });
    if (!s256) return std::unexpected(sign_in_error(SignInErrorKind::PkceS256NotSupported));
  }
  // 32 random bytes encode to 43 characters, the shortest verifier PKCE allows. The temporary
  // buffer behind the view lives until the end of the full expression, so the encoding must stay
  // in this one statement.
  pkce_verifier_ = crypto::base64url_encode_nopad(
      std::string_view(reinterpret_cast<const char*>(ids::random_bytes(32).data()), 32));
  state_ = crypto::base64url_encode_nopad(
      std::string_view(reinterpret_cast<const char*>(ids::random_bytes(24).data()), 24));
  // Only the hash of the verifier goes into the URL; the verifier itself is first sent by
  // exchange().
  std::vector<std::pair<std::string, std::string>> params = {
      {"response_type", "code"},         {"client_id", client_id_},
      {"redirect_uri", redirect_uri},    {"code_challenge", crypto::sha256_base64url(pkce_verifier_)},
      {"code_challenge_method", "S256"}, {"state", state_},
  };
  if (!scopes.empty()) params.emplace_back("scope", join(scopes, " "));
  params.emplace_back("resource", discovery_.resource);
  std::string endpoint = discovery_.metadata.value("authorization_endpoint", "");
  // An endpoint that already has a query is extended with '&' so its own parameters survive.
  return endpoint + (endpoint.find('?') == std::string::npos ? "?" : "&") + form(params);
}

// The caller's kind marks refusals and unusable answers, so exchange and refresh failures stay
// distinct. A transport failure is HttpError for both.
async::Task<SignInResult<json::Json>> OAuthSession::token_request(std::string body, SignInErrorKind kind) {
  http::Request req;
  req.method = "POST";
  req.url = discovery_.metadata.value("token_endpoint", "");
  req.headers = {"Content-Type: application/x-www-form-urlencoded", "Accept: application/json"};
  req.body = std::move(body);
  auto r = co_await send(std::move(req));
  if (!r) co_return std::unexpected(sign_in_error(SignInErrorKind::HttpError, r.error().text));
  if (r->status < 200 || r->status >= 300) co_return std::unexpected(sign_in_error(kind, oauth_error_detail(*r)));
  auto tokens = json_body(*r);
  if (!tokens || !tokens->contains("access_token") || !(*tokens)["access_token"].is_string())
    co_return std::unexpected(sign_in_error(kind, "the token response carries no access token"));
  // Fills in the missing type so that the stored response has a string token_type.
  if (!tokens->contains("token_type") || !(*tokens)["token_type"].is_string()) {
    VF_LOG_INFO(kTarget,
                "token exchange failed to parse completely but included a valid token response. Accepting it.");
    (*tokens)["token_type"] = "bearer";
  }
  co_return std::move(*tokens);
}

// The redirect_uri must be the one given to authorization_url(), since OAuth has the server
// compare the two.
async::Task<SignInResult<void>> OAuthSession::exchange(const std::string& callback_url, const std::string& redirect_uri,
                                                       const std::vector<std::string>& scopes) {
  auto u = url::parse_url(callback_url);
  if (!u) co_return std::unexpected(sign_in_error(SignInErrorKind::UrlParseError, u.error()));
  std::optional<std::string> code, state, iss;
  for (auto& [k, v] : form_pairs(u->query.value_or(""))) {
    if (k == "code") code = v;
    else if (k == "state") state = v;
    else if (k == "iss") iss = v;
  }
  // Checked before the code is looked at, so a callback that does not belong to this session's
  // latest URL never leads to a token request. An absent state counts as a mismatch.
  if (!state || *state != state_)
    co_return std::unexpected(sign_in_error(SignInErrorKind::AuthorizationFailed, "state parameter mismatch"));
  if (!code || code->empty())
    co_return std::unexpected(sign_in_error(SignInErrorKind::AuthorizationFailed, "no authorization code"));
  if (discovery_.metadata.value("authorization_response_iss_parameter_supported", false) == true) {
    std::string issuer = discovery_.metadata.value("issuer", "");
    if (!iss) co_return std::unexpected(sign_in_error(SignInErrorKind::IssuerMissing, issuer));
    if (*iss != issuer) co_return std::unexpected(sign_in_error(SignInErrorKind::IssuerMismatch, issuer, *iss));
  }
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("grant_type", "authorization_code");
  fields.emplace_back("code", *code);
  fields.emplace_back("redirect_uri", redirect_uri);
  fields.emplace_back("client_id", client_id_);
  fields.emplace_back("code_verifier", pkce_verifier_);
  fields.emplace_back("resource", discovery_.resource);
  std::string body = form(fields);
  auto tokens = co_await token_request(std::move(body), SignInErrorKind::TokenExchangeFailed);
  if (!tokens) co_return std::unexpected(tokens.error());
  OAuthCredentials c;
  c.client_id = client_id_;
  // A token response may omit scope when it equals what was asked for, so the requested list
  // stands in.
  c.granted_scopes = tokens->contains("scope") && (*tokens)["scope"].is_string()
                         ? split_scopes((*tokens)["scope"].get<std::string>())
                         : scopes;
  c.token_response = std::move(*tokens);
  c.token_received_at = now_seconds();
  // Saving comes first: if it fails, the session keeps its earlier credentials.
  auto saved = co_await store_.save(c);
  if (!saved) co_return std::unexpected(saved.error());
  credentials_ = std::move(c);
  co_return SignInResult<void>{};
}

// Uses the client id stored with the credentials, not the session's own, because a refresh token
// is bound to the client it was issued to.
async::Task<SignInResult<void>> OAuthSession::refresh() {
  if (!credentials_) co_return std::unexpected(sign_in_error(SignInErrorKind::AuthorizationRequired));
  auto refresh_token = credentials_->refresh_token();
  if (!refresh_token)
    co_return std::unexpected(sign_in_error(SignInErrorKind::TokenRefreshFailed, "no refresh token is stored"));
  std::vector<std::pair<std::string, std::string>> fields;
  fields.emplace_back("grant_type", "refresh_token");
  fields.emplace_back("refresh_token", *refresh_token);
  fields.emplace_back("client_id", credentials_->client_id);
  fields.emplace_back("resource", discovery_.resource);
  std::string body = form(fields);
  auto tokens = co_await token_request(std::move(body), SignInErrorKind::TokenRefreshFailed);
  if (!tokens) co_return std::unexpected(tokens.error());
  OAuthCredentials c = *credentials_;
  // A server may leave out the refresh token when the old one remains valid. Without carrying it
  // over, the next refresh would find none.
  if (!tokens->contains("refresh_token")) (*tokens)["refresh_token"] = *refresh_token;
  if (tokens->contains("scope") && (*tokens)["scope"].is_string())
    c.granted_scopes = split_scopes((*tokens)["scope"].get<std::string>());
  c.token_response = std::move(*tokens);
  c.token_received_at = now_seconds();
  auto saved = co_await store_.save(c);
  if (!saved) co_return std::unexpected(saved.error());
  credentials_ = std::move(c);
  co_return SignInResult<void>{};
}

// Returns the held token unchanged when its lifetime, its time of receipt or a refresh token is
// unknown.
async::Task<SignInResult<std::string>> OAuthSession::access_token() {
  if (!credentials_ || !credentials_->access_token())
    co_return std::unexpected(sign_in_error(SignInErrorKind::AuthorizationRequired));
  const auto& t = *credentials_->token_response;
  if (auto e = t.find("expires_in");
      e != t.end() && e->is_number_unsigned() && credentials_->token_received_at && credentials_->refresh_token()) {
    auto expires_at = *credentials_->token_received_at + e->get<std::uint64_t>();
    // Refreshes 30 seconds early: a token received at 1000 with expires_in 3600 ends at 4600 and
    // is renewed from 4570 on. If the refresh fails, its error is returned instead of the old
    // token.
    if (now_seconds() + 30 >= expires_at) {
      auto refreshed = co_await refresh();
      if (!refreshed) co_return std::unexpected(refreshed.error());
    }
  }
  // Read again from credentials_, because refresh() replaces the object that t refers to.
  co_return *credentials_->access_token();
}

// Registers a public client, with auth method "none", and returns just the client id; the caller
// passes it on to the session.
async::Task<SignInResult<std::string>> register_client(const OAuthDiscovery& d, const std::string& redirect_uri,
                                                       const std::vector<std::string>& scopes) {
  auto endpoint = d.metadata.find("registration_endpoint");
  if (endpoint == d.metadata.end() || !endpoint->is_string())
    co_return std::unexpected(
        sign_in_error(SignInErrorKind::RegistrationFailed, "Dynamic client registration not supported"));
  json::Json body{{"client_name", std::string(kClientName)},
                  {"redirect_uris", json::Json::array({redirect_uri})},
                  {"grant_types", json::Json::array({"authorization_code", "refresh_token"})},
                  {"token_endpoint_auth_method", "none"},
                  {"response_types", json::Json::array({"code"})}};
  // Sent as one space-separated string, not as an array like the other lists.
  if (!scopes.empty()) body["scope"] = join(scopes, " ");
  http::Request req;
  req.method = "POST";
  req.url = endpoint->get<std::string>();
  req.headers = {"Content-Type: application/json", "Accept: application/json"};
  req.body = json::dump_compact(body);
  auto r = co_await send(std::move(req));
  auto failed = [](const std::string& why) {
    return std::unexpected(sign_in_error(SignInErrorKind::RegistrationFailed, "Dynamic registration failed: " + why));
  };
  if (!r) co_return failed(r.error().text);
  if (r->status < 200 || r->status >= 300) co_return failed(oauth_error_detail(*r));
  auto answer = json_body(*r);
  if (!answer || !answer->contains("client_id") || !(*answer)["client_id"].is_string())
    co_return failed("the registration answer carries no client_id");
  co_return (*answer)["client_id"].get<std::string>();
}

}  // namespace vf::mcp_client
