// Sign-in pieces without a network: the callback page, the one-sign-in slot, stored credentials and
// their binding, and the environment rules of server settings.
#include <gtest/gtest.h>

#include <thread>

#include "core/async/runtime.hpp"
#include "mcp_client/internal/credentials.hpp"
#include "mcp_client/internal/oauth.hpp"
#include "mcp_client/internal/sign_in_slot.hpp"
#include "mcp_client/settings.hpp"
#include "secrets/mcp_env.hpp"
#include "secrets/secrets_testkit.hpp"

using namespace vf;
using namespace vf::mcp_client;
using json::Json;

namespace {

// Checks the building blocks of a sign-in by calling each one directly. A callback query passes
// through handle_oauth_callback into a CallbackState, and a session later checks the redirect
// before it exchanges the code. The slot hands out a guard and a cancel receiver, and the
// credential store returns only what was saved under the same URL and client. Secrets go to an
// in-memory harness passed in by the test. The slot and client_settings() are shared by the whole
// process, so tests that disturb them put them back.
const char* kMismatch =
    "This sign-in response did not match the current request. Return to the active sign-in page and try again.";
const char* kIncomplete = "This sign-in response was incomplete. Return to Veldra Fenn and try again.";
const char* kDone = "Sign-in completed. You can close this tab and return to Veldra Fenn.";
const char* kNotDone = "Sign-in was not completed. You can close this tab and return to Veldra Fenn.";

TEST(CallbackPage, RequestsAndWhatTheyDeliver) {
  struct Case {
    std::optional<std::string> query;
    int status;
    const char* message;
    // Kept apart from status, because a refusal by the authorization server is answered with 400
    // and still handed to the waiting sign-in.
    bool delivers;
  };
  // The state is judged first: absent, repeated or different gives the mismatch text whatever else
  // is there. After that exactly one of code and error must be usable, so both together, an empty
  // code or neither is incomplete. In the last row s%31 decodes to s1 and therefore matches.
  const std::vector<Case> cases = {
      {std::nullopt, 400, kMismatch, false},
      {"code=c", 400, kMismatch, false},
      {"state=s1&state=s1&code=c", 400, kMismatch, false},
      {"state=other&code=c", 400, kMismatch, false},
      {"state=s1&code=c&error=e", 400, kIncomplete, false},
      {"state=s1&code=", 400, kIncomplete, false},
      {"state=s1", 400, kIncomplete, false},
      {"state=s1&error=access_denied", 400, kNotDone, true},
      {"state=s%31&code=a%2Bb", 200, kDone, true},
  };
  for (const auto& c : cases) {
    // A fresh state for each row, since a delivered answer stays in it and would affect the next
    // one.
    CallbackState state;
    state.expected_state = "s1";
    auto page = handle_oauth_callback(state, c.query);
    EXPECT_EQ(page.status, c.status) << c.query.value_or("<none>");
    EXPECT_NE(page.body.find(std::string("<p>") + c.message + "</p>"), std::string::npos) << page.body;
    EXPECT_TRUE(page.body.starts_with("<!doctype html>"));
    // The same number of headers is expected on error pages and on the success page.
    EXPECT_EQ(page.headers.size(), 4u);
    EXPECT_EQ(state.delivered.has_value(), c.delivers);
    if (c.delivers) {
      EXPECT_EQ(*state.delivered, *c.query);  // raw, not decoded
    }
  }
  // Only the first matching answer is handed over.
  CallbackState state;
  state.expected_state = "s1";
  EXPECT_EQ(handle_oauth_callback(state, "state=s1&code=first").status, 200);
  // A repeated callback still gets the success page, so a reloaded tab shows no error, but the
  // stored answer stays the first one.
  EXPECT_EQ(handle_oauth_callback(state, "state=s1&code=second").status, 200);
  EXPECT_EQ(*state.delivered, "state=s1&code=first");
}

TEST(CallbackPage, StateOfTheAuthorizationPageAndErrorAnswers) {
  // The flow tests use this function to build a callback that the waiting sign-in accepts. A
  // repeated, empty or absent state is an error, not an empty result.
  EXPECT_EQ(*authorization_request_state("https://as.example/authorize?client_id=x&state=abc"), "abc");
  for (const char* bad : {"https://as.example/authorize?state=a&state=a",
                          "https://as.example/authorize?state=", "https://as.example/authorize"})
    EXPECT_EQ(authorization_request_state(bad).error(),
              "MCP server sign-in failed: The authorization request was invalid.");
  // Text that is no URL at all gets its own message, apart from a URL with a bad state.
  EXPECT_EQ(authorization_request_state("::").error(),
            "MCP server sign-in failed: The authorization page URL is invalid.");

  const std::string cb = "http://127.0.0.1:6275/oauth/callback?";
  // nullopt means that the redirect reports no error, so the exchange may go on.
  EXPECT_EQ(callback_error_message(cb + "state=s&code=c"), std::nullopt);
  EXPECT_EQ(*callback_error_message(cb + "error=access_denied"), "Sign-in was not completed: access_denied");
  // A description takes the place of the error code, and its plus sign is decoded to a space.
  EXPECT_EQ(*callback_error_message(cb + "error=x&error_description=Not+today"),
            "Sign-in was not completed: Not today");
  // A description that is present but empty still wins over the code x, so nothing follows the
  // colon.
  EXPECT_EQ(*callback_error_message(cb + "error=x&error_description="), "Sign-in was not completed: ");
}

TEST(SignInSlot, OneSignInAtATimeAndCancel) {
  auto first = oauth_start_error_message("a");
  ASSERT_TRUE(first);
  EXPECT_EQ(oauth_start_error_message("b").error(), "Another MCP server sign-in is already in progress.");
  // The slot does not look at the id when it is taken: even the same server cannot start a second
  // sign-in.
  EXPECT_EQ(oauth_start_error_message("a").error(), "Another MCP server sign-in is already in progress.");
  // Cancelling does look at the id, so a request for another server leaves the running sign-in
  // alone.
  EXPECT_EQ(cancel_pending_sign_in("b").value(), false);
  EXPECT_EQ(cancel_pending_sign_in("a").value(), true);
  EXPECT_TRUE(first->cancel.fired());
  // A cancel can be delivered once; the second finds nothing left to signal and answers false, not
  // an error.
  EXPECT_EQ(cancel_pending_sign_in("a").value(), false);
  // A cancelled sign-in keeps the slot until its guard ends.
  EXPECT_FALSE(oauth_start_error_message("b"));
  { auto ended = std::move(*first); }
  auto second = oauth_start_error_message("b");
  ASSERT_TRUE(second);
  // Cancelling after the waiting side has gone reports false.
  { auto receiver = std::move(second->cancel); }
  // The receiver was moved out and destroyed while second still holds the guard, so the slot is
  // taken but nobody is listening.
  EXPECT_EQ(cancel_pending_sign_in("b").value(), false);
}

TEST(SignInSlot, ABrokenLockRefusesStartAndCancel) {
  // The broken state belongs to the process-wide slot, so it has to be lifted again before the
  // test ends.
  poison_sign_in_slot_for_test(true);
  EXPECT_EQ(oauth_start_error_message("a").error(), "Could not start sign-in. Try again.");
  EXPECT_EQ(cancel_pending_sign_in("a").error(), "Could not cancel sign-in. Try again.");
  poison_sign_in_slot_for_test(false);
  // Also shows that the refused start did not leave the slot taken.
  EXPECT_TRUE(oauth_start_error_message("a"));
}

// The id is the same for every config built here. They all share one stored entry, and only the
// binding tells them apart.
records::McpServerConfig oauth_config(std::string url, std::optional<std::string> client_id = std::nullopt) {
  records::McpServerConfig c;
  c.id = "srv";
  c.name = "Server";
  c.transport = records::McpTransport::http;
  c.auth_type = records::McpHttpAuth::oauth;
  c.url = std::move(url);
  c.oauth_client_id = std::move(client_id);
  return c;
}

TEST(StoredCredentials, BindingDecidesWhatLoads) {
  auto h = secrets::testkit::Harness::memory_store();
  auto store = new_mcp_oauth_credential_store(oauth_config("  HTTPS://Example.com  "), &h->store);
  ASSERT_TRUE(store) << store.error();
  // Surrounding blanks are dropped, scheme and host become lower case and an empty path becomes a
  // slash, so different spellings of one address share their credentials.
  EXPECT_EQ(store->binding().server_url, "https://example.com/");
  // Without a client id of its own, the config is bound to the client metadata URL. The blank id
  // in the next check counts as no id.
  EXPECT_EQ(store->binding().client_identity, client_settings().client_metadata_url);
  EXPECT_EQ(
      new_mcp_oauth_credential_store(oauth_config("https://example.com", "   "), &h->store)->binding().client_identity,
      client_settings().client_metadata_url);
  EXPECT_EQ(new_mcp_oauth_credential_store(oauth_config(" "), &h->store).error(), "An HTTP MCP server needs a URL.");

  OAuthCredentials c;
  c.client_id = "client-1";
  // id_token is a member the other tests do not use; it is here to show that the token response
  // survives saving and loading whole.
  c.token_response = Json{{"access_token", "at"},
                          {"token_type", "bearer"},
                          {"refresh_token", "rt"},
                          {"expires_in", 60},
                          {"id_token", "extra"}};
  c.granted_scopes = {"read"};
  c.token_received_at = 1700000000;
  ASSERT_TRUE(async::block_on(store->save(c)));
  // Pins the stored text itself, with version and binding ahead of the credentials, because
  // entries already written must stay readable.
  EXPECT_TRUE(h->store.load_mcp_oauth("srv").value()->starts_with(
      R"({"version":1,"binding":{"server_url":"https://example.com/","client_identity":)"));
  auto loaded = async::block_on(store->load());
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(json::dump_compact(credentials_to_json(**loaded)), json::dump_compact(credentials_to_json(c)));

  // Another URL (even by letter case of the path) or client reads as nothing.
  for (auto other : {oauth_config("https://example.com/MCP"), oauth_config("https://example.com", "mine")}) {
    auto s = new_mcp_oauth_credential_store(other, &h->store);
    auto r = async::block_on(s->load());
    // A foreign binding is a successful read without a value. An error here would be taken for a
    // failing store.
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
  }
  // Unreadable texts, other versions and missing optional members.
  const std::string bind = R"("binding":{"server_url":"https://example.com/","client_identity":")" +
                           client_settings().client_metadata_url + R"("})";
  struct Case {
    std::string text;
    bool loads;
  };
  for (const auto& k :
       std::vector<Case>{{"not json", false},
                         {R"({"version":2,)" + bind + R"(,"credentials":{"client_id":"x"}})", false},
                         {R"({"version":1,)" + bind + R"(,"credentials":{"client_id":"x"}})", true},
                         {R"({"version":1,"version":1,)" + bind + R"(,"credentials":{"client_id":"x"}})", false}}) {
    // Writes through the secret store directly, since save() on the credential store could not
    // produce these texts.
    ASSERT_TRUE(h->store.save_mcp_oauth("srv", k.text));
    auto r = async::block_on(store->load());
    ASSERT_TRUE(r) << k.text;
    EXPECT_EQ(r->has_value(), k.loads) << k.text;
    if (*r) {
      // Optional members that are absent from the text read as an empty list and as no time, not
      // as a failure.
      EXPECT_TRUE((*r)->granted_scopes.empty());
      EXPECT_FALSE((*r)->token_received_at);
    }
    EXPECT_TRUE(h->store.load_mcp_oauth("srv").value());  // left in place
  }
  ASSERT_TRUE(async::block_on(clear_oauth_credentials("srv", &h->store)));
  EXPECT_FALSE(h->store.load_mcp_oauth("srv").value());
}

TEST(StoredCredentials, AStoreThatDoesNotAnswerTimesOut) {
  // Kept alive past the test: the read it abandons still runs against it.
  static auto* h = secrets::testkit::Harness::memory_store().release();
  // The hook delays each operation by 800 ms and injects no fault, so the 200 ms limit set below
  // is what fails the read.
  h->memory->set_fault_hook(
      [](secrets::MemoryBackend::Op, std::string_view, std::string_view) -> std::optional<std::string> {
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        return std::nullopt;
      });
  auto saved = client_settings().secure_storage_read_limit;
  client_settings().secure_storage_read_limit = std::chrono::milliseconds(200);
  auto store = new_mcp_oauth_credential_store(oauth_config("https://example.com"), &h->store);
  auto r = async::block_on(store->load());
  // Put back before the first assertion that can leave the test, so a failure here does not
  // shorten the limit for later tests.
  client_settings().secure_storage_read_limit = saved;
  ASSERT_FALSE(r);
  EXPECT_EQ(sign_in_error_message(r.error()),
            "MCP server sign-in failed: Internal error: Timed out while accessing secure storage.");
}

// A server that promises `iss` in its redirects must send its own issuer there; this is checked
// before any token request.
TEST(AuthorizationResponse, IssuerOfTheRedirectIsChecked) {
  auto h = secrets::testkit::Harness::memory_store();
  OAuthDiscovery d;
  d.metadata = Json{{"issuer", "https://as.example"},
                    {"authorization_endpoint", "https://as.example/authorize"},
                    {"token_endpoint", "https://as.example/token"},
                    {"code_challenge_methods_supported", {"S256"}},
                    {"authorization_response_iss_parameter_supported", true}};
  d.resource = "https://mcp.example/mcp";
  // The binding is given directly as URL and client, without a server config to derive it from.
  OAuthSession session(d, McpOAuthCredentialStore("srv", {"https://mcp.example/mcp", "client"}, &h->store), "client");
  const std::string redirect = "http://127.0.0.1:6275/oauth/callback";
  // Has to come before exchange: the page carries the state that the redirect must bring back.
  auto page = session.authorization_url({"read"}, redirect);
  ASSERT_TRUE(page);
  EXPECT_NE(page->find("code_challenge_method=S256"), std::string::npos);
  EXPECT_NE(page->find("resource=https%3A%2F%2Fmcp.example%2Fmcp"), std::string::npos);
  const std::string back = redirect + "?code=c&state=" + *authorization_request_state(*page);
  auto wrong = async::block_on(session.exchange(back + "&iss=https%3A%2F%2Fevil.example", redirect, {}));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(sign_in_error_message(wrong.error()),
            "MCP server sign-in failed: Authorization server issuer mismatch: expected https://as.example, received "
            "https://evil.example");
  // The metadata promises iss, so leaving it out is refused as well and has a kind of its own.
  auto missing = async::block_on(session.exchange(back, redirect, {}));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, SignInErrorKind::IssuerMissing);

  // Changes the metadata for a second session. A server that offers only plain is refused when the
  // page is built, before any browser opens.
  d.metadata["code_challenge_methods_supported"] = Json::array({"plain"});
  OAuthSession plain(d, McpOAuthCredentialStore("srv", {"https://mcp.example/mcp", "client"}, &h->store), "client");
  EXPECT_EQ(sign_in_error_message(plain.authorization_url({}, redirect).error()),
            "This MCP server does not support a secure sign-in method.");
}

TEST(ServerEnvironment, RedactValidateAndComplete) {
  records::McpServerConfig c;
  c.name = "Srv";
  c.env = {{"B", "secret-b"}, {"A", "secret-a"}};
  // The expected A, B, C shows the steps: names from env and env_keys are merged, " B " is trimmed
  // and meets the B from env, the blank name is dropped and the result is sorted.
  c.env_keys = {"C", " B ", "  "};
  c.headers = {{"Authorization", "Bearer planted"}};
  auto r = secrets::redact_mcp_server_config(c);
  EXPECT_TRUE(r.env.empty());
  EXPECT_TRUE(r.headers.empty());
  EXPECT_EQ(r.env_keys, (std::vector<std::string>{"A", "B", "C"}));
  EXPECT_TRUE(r.has_secure_env && r.has_secure_headers);
  // Searches the whole serialized config, so a value that slipped into some other field would be
  // found too.
  EXPECT_EQ(json::to_text(r).find("secret"), std::string::npos);

  EXPECT_TRUE(secrets::validate_mcp_env({{"_OK1", "v"}}));
  EXPECT_EQ(
      secrets::validate_mcp_env({{"1BAD", "v"}}).error(),
      "Invalid MCP env var name '1BAD'. Use letters, numbers, and underscores, starting with a letter or underscore.");
  // The explicit length keeps the NUL inside the string; the plain constructor would stop at it
  // and pass the valid value "a".
  EXPECT_EQ(secrets::validate_mcp_env({{"K", std::string("a\0b", 3)}}).error(), "Invalid MCP env value for 'K'.");

  records::McpServerConfig need;
  need.name = "Srv";
  need.env_keys = {"TOKEN", "OTHER", "GONE"};
  // OTHER and GONE have no value and are reported in sorted order, not in the order of env_keys.
  auto missing = secrets::require_secure_env_values(need, {{"TOKEN", "t"}});
  EXPECT_EQ(missing.error(), "Missing secure env values for MCP server 'Srv': GONE, OTHER");
  need.env_keys = {"TOKEN"};
  // Emptied first, so the value checked below can only come from the next call.
  need.env.clear();
  ASSERT_TRUE(secrets::require_secure_env_values(need, {{"TOKEN", "t"}}));
  EXPECT_EQ(need.env.at("TOKEN"), "t");
  EXPECT_TRUE(need.has_secure_env);
}

}  // namespace
