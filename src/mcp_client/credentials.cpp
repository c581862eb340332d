/*
 * Keeps an MCP server's OAuth credentials as one JSON text in a secret store, filed under the
 * server id. Each record also carries the server URL and client identity it was saved for, and
 * reading it back under a different pair counts as having no credentials. Saving goes from
 * credentials to JSON to a versioned record; loading walks the same path backwards and checks each
 * layer. Store calls go through run_blocking, and a std::exception they throw comes back as text
 * and ends as an InternalError.
 */
#include "mcp_client/internal/credentials.hpp"

#include <memory>
#include <mutex>

#include "core/async/sync.hpp"
#include "core/text.hpp"
#include "mcp_client/settings.hpp"

namespace vf::mcp_client {

namespace {

// A null pointer selects the shared default store. The reference is taken anew in each operation,
// so a credential store built with null never holds the default itself.
secrets::SecretStore& store_or_default(secrets::SecretStore* s) { return s ? *s : mcp_secret_store(); }

struct StoredBinding {
  std::string server_url;
  std::string client_identity;
};
VF_JSON_RECORD(StoredBinding, VF_FIELD(server_url), VF_FIELD(client_identity));

struct StoredRecord {
  // Stays at 0 unless the stored text sets it, and accept_stored takes nothing but 1.
  std::uint64_t version = 0;
  StoredBinding binding;
  json::Json credentials;
};
VF_JSON_RECORD(StoredRecord, VF_FIELD(version), VF_FIELD(binding), VF_FIELD(credentials));

SignInError internal(std::string text) { return sign_in_error(SignInErrorKind::InternalError, std::move(text)); }

// Owned jointly by load() and its detached reader, so whichever finishes last frees it. An empty
// `value` after `done` means the store threw, and `failure` then holds the exception's text.
struct LoadShared {
  std::mutex mu;
  std::optional<Result<std::optional<std::string>>> value;
  std::string failure;
  async::Signal done;
};

// Runs on its own so that a reader that gives up waiting leaves it to finish alone.
async::Task<void> read_stored_credentials(std::shared_ptr<LoadShared> shared, secrets::SecretStore* store,
                                          std::string id) {
  // The closure copies the id and returns the exception as data. If a std::exception escaped
  // instead, the notify below would be skipped and load() would wait out its full limit.
  auto fn = [store, id]() -> std::pair<std::optional<Result<std::optional<std::string>>>, std::string> {
    try {
      return {store->load_mcp_oauth(id), {}};
    } catch (const std::exception& e) {
      return {std::nullopt, e.what()};
    }
  };
  auto out = co_await async::run_blocking(std::move(fn));
  {
    std::lock_guard l(shared->mu);
    shared->value = std::move(out.first);
    shared->failure = std::move(out.second);
  }
  // Notifies only after both fields are written and the lock is released, so a woken load() finds
  // the complete result.
  shared->done.notify();
}

}  // namespace

// Gives nullopt when there is no response, it is not an object, or the token is missing or not
// text. An empty string still counts as a token.
std::optional<std::string> OAuthCredentials::access_token() const {
  if (!token_response || !token_response->is_object()) return std::nullopt;
  auto it = token_response->find("access_token");
  if (it == token_response->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<std::string> OAuthCredentials::refresh_token() const {
  if (!token_response || !token_response->is_object()) return std::nullopt;
  auto it = token_response->find("refresh_token");
  if (it == token_response->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

json::OrderedJson credentials_to_json(const OAuthCredentials& c) {
  json::OrderedJson out = json::OrderedJson::object();
  out["client_id"] = c.client_id;
  if (c.token_response && c.token_response->is_object()) {
    json::OrderedJson t = json::OrderedJson::object();
    const auto& r = *c.token_response;
    // These keys are written first, in this order. A null one is skipped here and picked up by the
    // next loop, so {"scope": null, "access_token": "a"} is written as access_token, then scope.
    for (const char* key : {"access_token", "token_type", "expires_in", "refresh_token", "scope"}) {
      // The value passes through text because the source and the ordered output are different JSON
      // types.
      auto it = r.find(key);
      if (it != r.end() && !it->is_null()) t[key] = json::OrderedJson::parse(json::dump_compact(*it));
    }
    // Keeps provider-specific fields, so a saved response loses nothing when it is read back.
    for (const auto& [k, v] : r.items()) {
      if (!t.contains(k)) t[k] = json::OrderedJson::parse(json::dump_compact(v));
    }
    out["token_response"] = std::move(t);
  } else {
    out["token_response"] = nullptr;
  }
  out["granted_scopes"] = c.granted_scopes;
  out["token_received_at"] = c.token_received_at ? json::OrderedJson(*c.token_received_at) : json::OrderedJson();
  return out;
}

// Reverses credentials_to_json. One malformed field rejects the whole object, so a caller never
// gets partly filled credentials.
Result<OAuthCredentials> credentials_from_json(const json::Json& v) {
  if (!v.is_object()) return fail("credentials are not an object");
  OAuthCredentials c;
  auto id = v.find("client_id");
  if (id == v.end() || !id->is_string()) return fail("missing field `client_id`");
  c.client_id = id->get<std::string>();
  // Missing and null both mean no token response, matching the null that credentials_to_json
  // writes.
  if (auto t = v.find("token_response"); t != v.end() && !t->is_null()) {
    if (!t->is_object()) return fail("token_response is not an object");
    auto at = t->find("access_token");
    auto tt = t->find("token_type");
    if (at == t->end() || !at->is_string() || tt == t->end() || !tt->is_string())
      return fail("token_response lacks access_token or token_type");
    c.token_response = *t;
  }
  // A missing list leaves the scopes empty, but an explicit null is refused because it is not an
  // array.
  if (auto g = v.find("granted_scopes"); g != v.end()) {
    if (!g->is_array()) return fail("granted_scopes is not a list");
    for (const auto& s : *g) {
      if (!s.is_string()) return fail("granted_scopes holds a non-text");
      c.granted_scopes.push_back(s.get<std::string>());
    }
  }
  if (auto r = v.find("token_received_at"); r != v.end() && !r->is_null()) {
    // Parsed numbers such as -5 or 5.0 fail here; 5 passes.
    if (!r->is_number_unsigned()) return fail("token_received_at is not a whole number");
    c.token_received_at = r->get<std::uint64_t>();
  }
  return c;
}

McpOAuthCredentialStore::McpOAuthCredentialStore(std::string server_id, McpOAuthCredentialBinding binding,
                                                 secrets::SecretStore* store)
    : server_id_(std::move(server_id)), binding_(std::move(binding)), store_(store) {}

// The version and field names must stay in step with StoredRecord and accept_stored, or saved
// records will read back as absent. The server id is not in the text, since it is the store's key.
std::string McpOAuthCredentialStore::stored_text(const OAuthCredentials& credentials) const {
  json::OrderedJson out = json::OrderedJson::object();
  out["version"] = 1;
  json::OrderedJson b = json::OrderedJson::object();
  b["server_url"] = binding_.server_url;
  b["client_identity"] = binding_.client_identity;
  out["binding"] = std::move(b);
  out["credentials"] = credentials_to_json(credentials);
  return json::dump_compact(out);
}

// Every mismatch or parse failure gives nullopt rather than an error. The binding is compared
// exactly, so after a server's URL or client id changes, tokens saved for the old pair are not
// used.
std::optional<OAuthCredentials> McpOAuthCredentialStore::accept_stored(std::string_view text) const {
  auto record = json::from_text<StoredRecord>(text);
  if (!record) return std::nullopt;
  if (record->version != 1) return std::nullopt;
  if (record->binding.server_url != binding_.server_url) return std::nullopt;
  if (record->binding.client_identity != binding_.client_identity) return std::nullopt;
  auto creds = credentials_from_json(record->credentials);
  if (!creds) return std::nullopt;
  return std::move(*creds);
}

async::Task<std::expected<std::optional<OAuthCredentials>, SignInError>> McpOAuthCredentialStore::load() const {
  auto shared = std::make_shared<LoadShared>();
  auto* store = &store_or_default(store_);
  async::spawn_detached(read_stored_credentials(shared, store, server_id_), "mcp-oauth-load");
  // On a timeout the detached reader may still be using `store`, so the store must outlive that
  // read and not just this call.
  bool finished = co_await shared->done.wait_for(client_settings().secure_storage_read_limit);
  if (!finished) co_return std::unexpected(internal("Timed out while accessing secure storage."));
  std::optional<Result<std::optional<std::string>>> value;
  std::string failure;
  {
    std::lock_guard l(shared->mu);
    value = std::move(shared->value);
    failure = shared->failure;
  }
  // Three layers are unwrapped in turn: no outer value means the store threw, an error inside
  // means it reported failure, and an empty inner optional means nothing is stored, which is a
  // success.
  if (!value) co_return std::unexpected(internal(failure));
  if (!*value) co_return std::unexpected(internal("Failed to load MCP server sign-in credentials: " + value->error()));
  if (!**value) co_return std::optional<OAuthCredentials>();
  co_return accept_stored(***value);
}

// Unlike load(), this has no time limit and waits until the store call returns. The text is built
// first, so the closure works on its own copies.
async::Task<std::expected<void, SignInError>> McpOAuthCredentialStore::save(OAuthCredentials credentials) const {
  auto text = stored_text(credentials);
  auto* store = &store_or_default(store_);
  std::string id = server_id_;
  auto fn = [store, id, text]() -> std::pair<std::optional<Status>, std::string> {
    try {
      return {store->save_mcp_oauth(id, text), {}};
    } catch (const std::exception& e) {
      return {std::nullopt, e.what()};
    }
  };
  auto out = co_await async::run_blocking(std::move(fn));
  // An empty first member means an exception was caught; a present but failed Status is an error
  // the store reported itself.
  if (!out.first) co_return std::unexpected(internal(out.second));
  if (!*out.first)
    co_return std::unexpected(internal("Failed to save MCP server sign-in credentials: " + out.first->error()));
  co_return std::expected<void, SignInError>{};
}

// Uses just the server id, so it removes the record whatever binding it was saved with.
async::Task<std::expected<void, SignInError>> McpOAuthCredentialStore::clear() const {
  auto* store = &store_or_default(store_);
  std::string id = server_id_;
  auto fn = [store, id]() -> std::pair<std::optional<Status>, std::string> {
    try {
      return {store->delete_mcp_oauth(id), {}};
    } catch (const std::exception& e) {
      return {std::nullopt, e.what()};
    }
  };
  auto out = co_await async::run_blocking(std::move(fn));
  if (!out.first) co_return std::unexpected(internal(out.second));
  if (!*out.first)
    co_return std::unexpected(internal("Failed to delete MCP server sign-in credentials: " + out.first->error()));
  co_return std::expected<void, SignInError>{};
}

Result<McpOAuthCredentialBinding> credential_binding(const records::McpServerConfig& config) {
  if (!config.url || text::blank(*config.url)) return fail("An HTTP MCP server needs a URL.");
  VF_TRY(auto parsed, parse_mcp_server_url(text::trim(*config.url)));
  McpOAuthCredentialBinding b;
  // The parsed form is stored rather than the typed text, so surrounding blanks in the configured
  // URL do not change the binding.
  b.server_url = parsed.href();
  // A configured id of " abc " binds as "abc"; a missing or blank one falls back to the client
  // metadata URL.
  if (config.oauth_client_id && !text::blank(*config.oauth_client_id)) {
    b.client_identity = std::string(text::trim(*config.oauth_client_id));
  } else {
    b.client_identity = client_settings().client_metadata_url;
  }
  return b;
}

Result<McpOAuthCredentialStore> new_mcp_oauth_credential_store(const records::McpServerConfig& config,
                                                               secrets::SecretStore* store) {
  VF_TRY(auto binding, credential_binding(config));
  return McpOAuthCredentialStore(config.id, std::move(binding), store);
}

async::Task<Status> clear_oauth_credentials(std::string server_id, secrets::SecretStore* store) {
  // An empty binding is enough here because clear() never reads it. This also lets credentials be
  // removed without a valid server URL.
  McpOAuthCredentialStore s(std::move(server_id), {}, store);
  auto out = co_await s.clear();
  if (!out) co_return fail(sign_in_error_text(out.error()));
  co_return Status{};
}

}  // namespace vf::mcp_client
