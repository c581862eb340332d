// Companion detection and pairing against a Python stand-in for the companion application
// (tests/fakes/vonnic_fake.py), which posts its callbacks to the desktop's loopback listener.
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "core/http/client.hpp"
#include "core/log.hpp"
#include "paths/paths.hpp"
#include "remote/internal/vonnic.hpp"
#include "testkit/loopback_script_testkit.hpp"
#include "testkit/wait_testkit.hpp"

using namespace vf::remote;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Keeps every log line of the companion target.
class CaptureSink final : public vf::log::Sink {
 public:
  // Locked because log lines can come from other threads while a test reads them. The message is
  // copied into a string that the sink owns.
  void write(const vf::log::Record& r) override {
    std::lock_guard lock(mutex_);
    lines_.push_back(std::string(r.message));
  }
  // Returns a copy, so callers can loop over the lines without holding the lock.
  std::vector<std::string> lines() {
    std::lock_guard lock(mutex_);
    return lines_;
  }

 private:
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

// Each test gets its own fake companion process, log sink and pairing state. The state waits only
// 3 s for a decision, which keeps the expiry test short.
struct VonnicFixture : ::testing::Test {
  vf::testkit::LoopbackScript fake{std::string(VF_FAKES_DIR) + "/vonnic_fake.py", {}, "/usr/bin/python3"};
  std::shared_ptr<CaptureSink> logs = std::make_shared<CaptureSink>();
  std::shared_ptr<VonnicPairingState> state = std::make_shared<VonnicPairingState>(3s);

  void SetUp() override {
    ASSERT_GT(fake.port(), 0);
    (void)vf::paths::initialize_brand_profile("org.veldra.fenn.desktop");
    // The sink is global to the process, so TearDown has to take it out again; otherwise later
    // tests would log into this fixture's sink.
    vf::log::set_sink(logs);
  }
  void TearDown() override { vf::log::set_sink(nullptr); }

  // Tells the fake how to behave next. A failed ASSERT here returns from this helper only, so the
  // calling test goes on with the failure recorded.
  void control(const json& fields) {
    vf::http::Request req;
    req.method = "POST";
    req.url = fake.url("/control");
    req.body = fields.dump();
    ASSERT_TRUE(vf::http::perform(req));
  }
  // Returns what the fake has recorded so far, such as the pairing requests it received and the
  // status each callback got.
  json seen() { return json::parse(vf::http::perform(vf::http::Request{.url = fake.url("/seen")})->body); }

  vf::Result<VonnicPairingRequestResult> create(std::optional<std::string> base) {
    return vf::async::block_on(state->create_pairing_request(std::move(base)));
  }
  vf::Result<VonnicPairingGrant> finish(const std::string& id) {
    return vf::async::block_on(state->finish_pairing(id));
  }
  vf::Result<VonnicVersionInfo> detect(std::optional<std::string> base) {
    return vf::async::block_on(vonnic_detect_runtime(std::move(base)));
  }
  // No log line may carry a secret.
  void expect_not_logged(const std::string& secret) {
    for (const auto& line : logs->lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
  }
};

// A valid grant for the fake to post back. "$STATE" stands for the state of the real pairing
// request, which the test cannot know in advance; the fake fills it in before posting.
json grant_callback(json overrides = json::object()) {
  json cb{{"object", "veldra.vonnic.pairing_grant"},
          {"requestId", "req-1"},
          {"state", "$STATE"},
          {"runtimeBaseUrl", " http://127.0.0.1:3940/ "},
          {"token", "tok-SECRET-1"},
          {"tokenType", "Bearer"},
          {"scope", "local"}};
  // update overwrites whole members and keeps nulls, unlike merge_patch, which would delete them.
  cb.update(overrides);
  return cb;
}

}  // namespace

TEST_F(VonnicFixture, CreateGrantFinish) {
  // Three callbacks in order: a well-formed but wrong state, a good grant, and a second grant with
  // another token that must arrive too late to count.
  control(json{{"callbacks", json::array({grant_callback({{"state", "0123456789abcdef0123456789abcdef"}}),
                                          grant_callback(), grant_callback({{"token", "tok-LATE"}})})}});
  // The extra slashes must be gone from the base URL that comes back.
  auto created = create(fake.base() + "///");
  ASSERT_TRUE(created) << created.error();
  EXPECT_EQ(created->baseUrl, fake.base());
  EXPECT_EQ(created->requestId, "req-1");
  EXPECT_EQ(created->code, "ABCD-1234");
  EXPECT_EQ(created->sessionId.size(), 32u);

  // All three callbacks arrive before the finish: a wrong state is refused and the session kept
  // waiting; the first grant is delivered, the next finds the decision taken.
  const auto statuses = [&] { return seen()["callbackStatuses"]; };
  // Polls for up to about 3 s until the three statuses are in, and then compares them even if some
  // are missing, so a failure shows what did arrive.
  for (int i = 0; i < 300 && statuses().size() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(statuses(), (json::array({400, 204, 410})));

  // The padded id still finds its session, so ids are trimmed before the lookup.
  auto grant = finish("  " + created->sessionId + " ");
  ASSERT_TRUE(grant) << grant.error();
  EXPECT_EQ(grant->token, "tok-SECRET-1");
  // The runtime URL is handed over exactly as received, spaces and trailing slash included.
  // Whoever uses the grant cannot expect a normalized address.
  EXPECT_EQ(grant->runtimeBaseUrl, " http://127.0.0.1:3940/ ");
  // Finishing removes the session, which is why a second finish with the same id, at the end of
  // the test, reports an expired request.
  EXPECT_EQ(state->session_count(), 0u);

  auto request = seen()["pairingRequests"][0];
  EXPECT_EQ(request["clientName"], "Veldra Fenn");
  EXPECT_EQ(request["clientId"], "org.veldra.fenn.desktop");
  EXPECT_EQ(request["contentType"], "application/json");
  EXPECT_EQ(request["callbackUrl"].get<std::string>().rfind("http://127.0.0.1:", 0), 0u);
  const std::string secret_state = request["state"];
  EXPECT_EQ(secret_state.size(), 32u);
  // The state proves that a callback belongs to this request, while the session id is what the
  // caller holds. Keeping them different means that knowing one does not reveal the other.
  EXPECT_NE(secret_state, created->sessionId);
  expect_not_logged(secret_state);
  expect_not_logged("tok-SECRET-1");
  EXPECT_EQ(finish(created->sessionId).error(), "The Vonnic connection request expired. Try again.");
}

TEST_F(VonnicFixture, DenialCancelAndExpiry) {
  control(json{{"callbacks", json::array({json{{"object", "veldra.vonnic.pairing_decision"},
                                               {"requestId", "req-1"},
                                               {"state", "$STATE"},
                                               {"approved", false}}})}});
  auto denied = create(fake.base());
  ASSERT_TRUE(denied);
  EXPECT_EQ(finish(denied->sessionId).error(), "The request was denied in Veldra Vonnic. Try again.");

  // With no callbacks queued the fake never decides, so the requests below stay open until they
  // are cancelled or time out.
  control(json{{"callbacks", json::array()}});
  auto waiting = create(fake.base());
  ASSERT_TRUE(waiting);
  // finish blocks until there is a decision, so the first one runs on its own thread while this
  // one tries a second finish and then cancels.
  auto pending = std::async(std::launch::async, [&] { return finish(waiting->sessionId); });
  // Gives the other thread time to start waiting. Without the pause the second finish could get
  // there first and the two results would swap.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(finish(waiting->sessionId).error(), "The Vonnic connection request is already waiting.");
  state->cancel_pairing(waiting->sessionId);
  const auto cancelled = pending.get().error();
  // Two texts are accepted because the waiting side can learn of the end in either of two ways,
  // depending on timing.
  EXPECT_TRUE(cancelled == "The Vonnic connection request was cancelled." ||
              cancelled == "The Vonnic connection request ended before approval.")
      << cancelled;

  auto expired = create(fake.base());
  ASSERT_TRUE(expired);
  // Taken after create has returned, so the lower bound holds only if the 3 s run from the call to
  // finish and not from the creation of the request.
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(finish(expired->sessionId).error(), "The Vonnic connection request expired. Try again.");
  EXPECT_GE(std::chrono::steady_clock::now() - started, 3s);
  EXPECT_EQ(state->session_count(), 0u);
  // Cancelling an unknown id must simply return; the test makes no other demand.
  state->cancel_pairing("never-issued");
}

TEST_F(VonnicFixture, PairingRequestFailures) {
  struct Case {
    json fields;
    std::string error;
  };
  const auto error_body = [](const char* code) { return json{{"error", {{"code", code}}}}; };
  // A known error code chooses the message. Codes are compared with case, so the lower-case limit
  // code counts as unknown and the message falls back to the HTTP status. The 302 is reported as
  // it stands and not followed.
  const std::vector<Case> cases = {
      {json{{"pairingStatus", 429}, {"pairingBody", error_body("PAIRING_REQUEST_LIMIT_EXCEEDED")}},
       "Too many connection requests are waiting in Veldra Vonnic."},
      {json{{"pairingStatus", 403}, {"pairingBody", error_body("PAIRING_REQUEST_NOT_ALLOWED")}},
       "Veldra Vonnic did not allow the connection request."},
      {json{{"pairingStatus", 400}, {"pairingBody", error_body("INVALID_REQUEST")}},
       "Veldra Vonnic could not start the connection request."},
      {json{{"pairingStatus", 429}, {"pairingBody", error_body("pairing_request_limit_exceeded")}},
       "Veldra Vonnic could not start the connection request (429 Too Many Requests)."},
      {json{{"pairingStatus", 302}, {"pairingBody", "moved"}},
       "Veldra Vonnic could not start the connection request (302 Found)."},
      {json{{"pairingStatus", 200}, {"pairingBody", {{"id", "r"}, {"code", "c"}, {"expiresAt", 5}}}},
       "Veldra Vonnic did not return a valid pairing request."},
  };
  for (const auto& c : cases) {
    control(c.fields);
    auto r = create(fake.base());
    ASSERT_FALSE(r) << c.fields;
    EXPECT_EQ(r.error(), c.error);
  }
  // A request that fails must not leave its session behind, whichever case caused the failure.
  EXPECT_EQ(state->session_count(), 0u);
  // Port 1 on loopback stands for a companion that is not running. The second address fails on its
  // scheme, which gives a different message from an unreachable one.
  EXPECT_EQ(create("http://127.0.0.1:1").error(), "Could not reach Veldra Vonnic. Make sure it is open.");
  EXPECT_EQ(create("ftp://127.0.0.1").error(), "Veldra Vonnic URL is invalid.");
  EXPECT_EQ(state->session_count(), 0u);
}

TEST_F(VonnicFixture, CallbackListenerAnswers) {
  control(json{{"callbacks", json::array()}});
  auto created = create(fake.base());
  ASSERT_TRUE(created);
  const std::string callback = seen()["pairingRequests"][0]["callbackUrl"];
  // Cuts off the last path segment, so "/other" reaches the same listener on a path it does not
  // serve.
  const std::string base = callback.substr(0, callback.rfind('/'));
  // Returns the HTTP status, or -1 when there was no response at all. The last check uses that
  // value to see that the port has closed.
  const auto send = [&](std::string method, std::string url, std::optional<std::string> body, std::string type) {
    vf::http::Request req;
    req.method = std::move(method);
    req.url = std::move(url);
    req.body = std::move(body);
    req.headers.push_back("Content-Type: " + type);
    auto res = vf::http::perform(req);
    return res ? res->status : -1;
  };
  EXPECT_EQ(send("GET", callback, std::nullopt, "application/json"), 405);
  EXPECT_EQ(send("POST", base + "/other", "{}", "application/json"), 404);
  EXPECT_EQ(send("POST", callback, "{}", "text/plain"), 415);
  // Text that is not JSON gives 400, while valid JSON without the needed members gives 422 on the
  // next line.
  EXPECT_EQ(send("POST", callback, "{not json", "application/json"), 400);
  EXPECT_EQ(send("POST", callback, R"({"object":"x"})", "application/json"), 422);
  // The refused requests leave the session waiting, so stray traffic cannot end a pairing.
  EXPECT_EQ(state->session_count(), 1u);
  // Cancelling also shuts the listener down. That may take a moment, so the test polls until a
  // connection fails instead of checking once.
  state->cancel_pairing(created->sessionId);
  // The port closes.
  EXPECT_TRUE(vf::testkit::wait_until([&] { return send("POST", callback, "{}", "application/json") == -1; }));
}

TEST_F(VonnicFixture, Detection) {
  auto found = detect(fake.base() + "/");
  ASSERT_TRUE(found) << found.error();
  // Compares the whole text, which fixes the member names and their order as well as the values.
  EXPECT_EQ(
      vf::json::to_text(*found),
      R"({"object":"veldra.vonnic.version","name":"veldra-vonnic","version":"1.4.2","commit":"abc","buildDate":"2026-01-01","goVersion":"go1.22","platform":"linux/amd64"})");
  struct Case {
    json fields;
    std::string error;
  };
  // A complete answer whose name differs from the expected "veldra-vonnic" only in its capitals.
  // It must count as a different service.
  json other = {{"object", "v"},    {"name", "Veldra-Vonnic"}, {"version", "1"}, {"commit", "c"},
                {"buildDate", "b"}, {"goVersion", "g"},        {"platform", "p"}};
  // This copy has the wrong name as well, yet the expected error is about an invalid response: the
  // shape is checked before the name.
  json missing = other;
  missing.erase("platform");
  const std::vector<Case> cases = {
      {json{{"versionStatus", 404}}, "Veldra Vonnic was not found."},
      {json{{"versionStatus", 200}, {"version", other}}, "Veldra Vonnic was not found."},
      {json{{"version", missing}}, "Veldra Vonnic did not return a valid response."},
      {json{{"version", "<html>"}}, "Veldra Vonnic did not return a valid response."},
      {json{{"version", other}, {"versionDelay", 3}}, "Veldra Vonnic was not found."},
  };
  for (const auto& c : cases) {
    control(c.fields);
    auto r = detect(fake.base());
    ASSERT_FALSE(r) << c.fields;
    EXPECT_EQ(r.error(), c.error) << c.fields;
  }
  EXPECT_EQ(detect("http://127.0.0.1:1").error(), "Veldra Vonnic was not found.");
  EXPECT_EQ(detect("ftp://127.0.0.1:3939").error(), "Veldra Vonnic URL is invalid.");
  // A 404 and a foreign service give the caller the same message, so the log is the only place
  // that tells them apart. Both lines must be there.
  bool logged_404 = false, logged_name = false;
  for (const auto& line : logs->lines()) {
    logged_404 |= line.find("status=404 Not Found") != std::string::npos;
    logged_name |= line.find("found a different service") != std::string::npos &&
                   line.find("name=Veldra-Vonnic") != std::string::npos;
  }
  EXPECT_TRUE(logged_404);
  EXPECT_TRUE(logged_name);
}

TEST(VonnicRules, BaseUrlsAndCallbacks) {
  struct UrlCase {
    std::optional<std::string> input;
    std::string expected;
  };
  // Absent and blank input mean the default address. "///" is not blank, so it is an error and not
  // the default. The scheme may be in capitals and is returned unchanged, while credentials in the
  // address are refused even without a password.
  const std::vector<UrlCase> urls = {
      {std::nullopt, "http://127.0.0.1:3939"},
      {"", "http://127.0.0.1:3939"},
      {" \t ", "http://127.0.0.1:3939"},
      {" http://127.0.0.1:3939/// ", "http://127.0.0.1:3939"},
      {"HTTP://127.0.0.1:3939", "HTTP://127.0.0.1:3939"},
      {"127.0.0.1:3939", "Veldra Vonnic URL is invalid."},
      {"ftp://127.0.0.1", "Veldra Vonnic URL is invalid."},
      {"///", "Veldra Vonnic URL is invalid."},
      {"http://user@127.0.0.1", "Veldra Vonnic URL is invalid."},
      {"http://user:pw@127.0.0.1", "Veldra Vonnic URL is invalid."},
  };
  for (const auto& c : urls) {
    // Puts the normalized address or the error text into one string, so a single table covers both
    // outcomes.
    auto r = normalize_vonnic_base_url(c.input);
    EXPECT_EQ(r ? *r : r.error(), c.expected) << c.input.value_or("(none)");
  }

  const std::string state = "0123456789abcdef0123456789abcdef";
  // Parses a callback and judges it without any network, turning the three possible results into
  // one string. The approved form includes the URL to show what the grant carries.
  const auto outcome = [&](json cb) {
    auto parsed = vf::json::from_value<VonnicPairingCallback>(cb);
    EXPECT_TRUE(parsed) << cb;
    auto r = evaluate_vonnic_pairing_callback(*parsed, state);
    if (auto* a = std::get_if<VonnicApproved>(&r)) return "approved:" + a->grant.runtimeBaseUrl;
    if (std::holds_alternative<VonnicDenied>(r)) return std::string("denied");
    return std::get<VonnicRejected>(r).reason;
  };
  // update keeps nulls, so the case with a null runtimeBaseUrl really reaches the evaluation as a
  // present but empty member.
  const auto grant = [&](json overrides) {
    json cb{{"object", "veldra.vonnic.pairing_grant"},
            {"requestId", "r"},
            {"state", state},
            {"runtimeBaseUrl", "http://127.0.0.1:1"},
            {"token", "t"},
            {"tokenType", "Bearer"},
            {"scope", "local"}};
    cb.update(overrides);
    return cb;
  };
  const std::string invalid = "Veldra Vonnic did not return a valid approval.";
  // The object type decides how a callback is read: on a grant, a stray approved = false is
  // ignored.
  EXPECT_EQ(outcome(grant({{"approved", false}})), "approved:http://127.0.0.1:1");
  // The address is accepted despite its spaces and trailing slash, but is passed on unchanged, as
  // in CreateGrantFinish.
  EXPECT_EQ(outcome(grant({{"runtimeBaseUrl", " http://127.0.0.1:9/ "}})), "approved: http://127.0.0.1:9/ ");
  // Only the case of six hex letters differs, and that is already a mismatch: the state is
  // compared as text, not as a number.
  EXPECT_EQ(outcome(grant({{"state", "0123456789ABCDEF0123456789abcdef"}})), "Pairing callback state did not match.");
  // Token type and scope must match exactly, including case, and a token made up of spaces counts
  // as missing.
  EXPECT_EQ(outcome(grant({{"tokenType", "bearer"}})), invalid);
  EXPECT_EQ(outcome(grant({{"scope", "Local"}})), invalid);
  EXPECT_EQ(outcome(grant({{"token", "   "}})), invalid);
  EXPECT_EQ(outcome(grant({{"runtimeBaseUrl", nullptr}})), invalid);
  EXPECT_EQ(outcome(grant({{"runtimeBaseUrl", "ftp://127.0.0.1"}})), invalid);
  const json decision{{"object", "veldra.vonnic.pairing_decision"}, {"requestId", "r"}, {"state", state}};
  json declined = decision;
  declined["approved"] = false;
  EXPECT_EQ(outcome(declined), "denied");
  // A decision without the approved member is invalid and not a denial, so an incomplete callback
  // is not mistaken for the user's answer.
  EXPECT_EQ(outcome(decision), "Pairing callback was invalid.");
  EXPECT_EQ(outcome(json{{"object", "other"}, {"requestId", "r"}, {"state", state}}), "Pairing callback was invalid.");
}
