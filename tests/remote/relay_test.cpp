// The relay connection end to end: the desktop side against a node stand-in for the relay service
// (HTTPS + npm `ws` with a certificate of a throw-away CA) and a phone written apart from our code
// (tests/fakes/relay_phone.py: python3-websockets, libsodium).
#include <gtest/gtest.h>

#include <signal.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include "core/aead.hpp"
#include "core/crypto.hpp"
#include "core/http/client.hpp"
#include "core/http/tls.hpp"
#include "ipc/table.hpp"
#include "remote/commands.hpp"
#include "remote/internal/relay.hpp"
#include "testkit/scratch_testkit.hpp"
#include "testkit/tls_ca_testkit.hpp"

using namespace vf::remote;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

// Gives the unpadded base64url text in which phone entries carry a public key. The length is
// passed explicitly because a key may contain zero bytes.
std::string b64(const vf::crypto::Key32& k) {
  return vf::crypto::base64url_encode_nopad(std::string_view(reinterpret_cast<const char*>(k.data()), k.size()));
}

// A key made of one repeated byte, so that a test gets the same key on each run.
vf::crypto::Key32 filled(std::uint8_t v) {
  vf::crypto::Key32 k;
  k.fill(v);
  return k;
}

// An X25519 key pair derived from one seed byte: equal seeds give equal pairs. The secret goes to
// the phone script as hex, and the public half goes into the relay's device list as base64url.
struct PhoneKeys {
  std::string secret_hex, public_text;
  explicit PhoneKeys(std::uint8_t seed) {
    auto secret = filled(seed);
    secret_hex = vf::crypto::hex_encode(secret.data(), secret.size());
    public_text = b64(vf::crypto::x25519_public(secret));
  }
};

// A paired phone as the relay service lists it, with `id` doubling as the name. `installId`,
// `lastSeenAt` and `revokedAt` are left out on purpose, so the desktop has to cope with their
// absence.
json phone_entry(const std::string& id, const std::string& key, const std::string& status = "active") {
  return json{{"id", id}, {"name", id}, {"encryptionPublicKey", key}, {"status", status}, {"createdAt", "2026-01-01"}};
}

// The node relay stand-in; stopped (by its process id) when the test ends.
class FakeRelay {
 public:
  // Blocks until node prints its first line, a JSON object with its port and process id, so the
  // relay can be reached once the constructor returns. If node cannot start or prints nothing,
  // `port` stays 0, which a test can assert on. The options travel as one single-quoted shell
  // argument, so the settings must not contain a single quote.
  FakeRelay(const vf::testkit::TestCertificates& certs, json settings) {
    json options{{"cert", certs.cert}, {"key", certs.key}, {"token", "token-1"}, {"settings", std::move(settings)}};
    const std::string cmd = "exec node " + std::string(VF_REMOTE_NODE_DIR) + "/relay_fake.mjs '" + options.dump() + "'";
    pipe_ = popen(cmd.c_str(), "r");
    char buf[512];
    if (pipe_ && fgets(buf, sizeof buf, pipe_)) {
      auto first = json::parse(buf);
      port = first.value("port", 0);
      pid_ = first.value("pid", 0);
    }
  }
  // The signal has to come first, because pclose waits for the child to exit and node would
  // otherwise keep serving. The check on `pid_` matters too: kill with process id 0 would signal
  // the test's own process group.
  ~FakeRelay() {
    if (pid_ > 0) kill(pid_, SIGTERM);
    if (pipe_) pclose(pipe_);
  }
  std::string base() const { return "https://127.0.0.1:" + std::to_string(port); }
  // Without an argument this is a GET that reads what the fake has recorded; with one it POSTs an
  // operation. A failed request is noted as a test failure and gives a null json, so the caller
  // carries on to its own checks.
  json control(const json& op = nullptr) {
    vf::http::Request req;
    req.url = base() + "/control";
    if (!op.is_null()) {
      req.method = "POST";
      req.body = op.dump();
    }
    auto res = vf::http::perform(req);
    EXPECT_TRUE(res) << (res ? "" : res.error().text);
    return res ? json::parse(res->body) : json();
  }
  int port = 0;

 private:
  FILE* pipe_ = nullptr;
  int pid_ = 0;
};

// Holds what a relay test shares: certificates, a log directory, the recorded front-end events,
// the desktop's key pair and the options. Tests look at the desktop from two sides, its events
// through `wait_status` and `relay_events` and its log through `records`. Changes to `options`
// must be made before `make_state`, which passes them on.
struct RelayFixture : ::testing::Test {
  vf::testkit::TestCertificates certs;
  vf::testkit::ScratchDir logs;
  std::shared_ptr<vf::ipc::RecordingEventSink> events = std::make_shared<vf::ipc::RecordingEventSink>();
  std::shared_ptr<vf::applog::AppLogWriter> log;
  RemoteEncryptionKeypair desktop_keys = generate_ephemeral_keypair();
  RelayOptions options;

  void SetUp() override {
    // Must run before the first request: the fake's certificate comes from a throw-away CA that no
    // system store knows, and both `control` and the desktop reach it over https.
    vf::http::set_extra_ca_file(certs.ca);
    log = *vf::applog::open_app_log_writer(logs.path());
    // Short delays let a test see several reconnects within its time limit, while the cap, eight
    // times the base, is still reached at the fourth attempt.
    options.timings.backoff_base = 50ms;
    options.timings.backoff_cap = 400ms;
  }

  // The callbacks capture their own shared pointers, not the fixture, so the sink and the log
  // writer live as long as the state may call for them.
  std::shared_ptr<RemoteRelayState> make_state() {
    auto sink = events;
    auto writer = log;
    return RemoteRelayState::create([sink] { return sink; }, [writer] { return writer; }, options);
  }

  // A connect input the fake accepts: the token equals the one given to FakeRelay, and `desk-1` is
  // also the desktop id that `run_phone` puts into its job. The closing slash on the server
  // address has to be coped with when API addresses are built from it.
  RemoteRelayConnectInput input(const FakeRelay& relay, std::vector<RemoteMobileDeviceSummary> phones = {}) {
    RemoteRelayConnectInput in;
    in.serverUrl = relay.base() + "/";
    in.token = "token-1";
    in.syncHeaders = {{"x-sync-device", "desk-1"}};
    in.desktop = RemoteDesktopSummary{"desk-1", "Desk", true, true, std::nullopt};
    in.mobileDevices = std::move(phones);
    in.encryptionKeypair = desktop_keys;
    return in;
  }

  // The app.log records of the relay with this event code.
  std::vector<json> records(std::string_view event) {
    std::ifstream in(logs.path() / "app.log");
    std::vector<json> out;
    for (std::string line; std::getline(in, line);) {
      // Parses without exceptions: the log may be read while a line is still being written, and
      // such a half line becomes a discarded value, which the is_object test skips.
      auto j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == event) out.push_back(j);
    }
    return out;
  }

  // Waits until a status event with `status` arrived `n` times; its payload.
  std::optional<json> wait_status(std::string_view status, std::size_t n = 1, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      std::size_t seen = 0;
      for (const auto& p : events->payloads(kRelayEvent))
        if (p.value("event", "") == "status" && p.value("status", "") == status && ++seen == n) return p;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }
  std::vector<json> relay_events(std::string_view kind) {
    std::vector<json> out;
    for (const auto& p : events->payloads(kRelayEvent))
      if (p.value("event", "") == kind) out.push_back(p);
    return out;
  }

  // Runs the phone job to its end on another thread; the JSON lines it printed.
  std::future<std::vector<json>> run_phone(const FakeRelay& relay, const PhoneKeys& keys, const std::string& device,
                                           json extra) {
    json job{{"url", "wss://127.0.0.1:" + std::to_string(relay.port) + "/relay/phone/" + device},
             {"ca", certs.ca},
             {"deviceId", device},
             {"desktopId", "desk-1"},
             {"staticSecret", keys.secret_hex},
             {"sessionId", "session-" + device},
             {"saltLabel", options.crypto.salt_label},
             {"infoLabel", options.crypto.info_label},
             {"timeoutMs", 8000}};
    // Comes after the defaults, so a test can override any of them as well as add members such as
    // `send` or `expect`.
    job.update(extra);
    const auto file = logs / ("phone-" + device + ".json");
    vf::testkit::write_text(file, job.dump());
    const std::string cmd = "/usr/bin/python3 " + std::string(VF_FAKES_DIR) + "/relay_phone.py phone " + file.string();
    // The command is captured by value, since this function returns long before the thread is done
    // with it.
    return std::async(std::launch::async, [cmd] {
      std::vector<json> lines;
      // The phone's diagnostics go to the test log; a stdout line that is not JSON is kept as
      // {"unparsed": line} so an assertion shows it instead of an exception on a discarded value.
      std::istringstream out(vf::testkit::run_capture(cmd));
      for (std::string line; std::getline(out, line);) {
        auto j = json::parse(line, nullptr, false);
        lines.push_back(j.is_discarded() ? json{{"unparsed", line}} : std::move(j));
      }
      return lines;
    });
  }

  // The condition is checked before the clock, so it is tried at least once, and one that comes
  // true during the last sleep still counts. It runs on the calling thread.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
};

}  // namespace

// Follows one phone from pairing to a reply: connect, first settings request, a hello from a phone
// not yet known, boxes out of order, then an answer. The request counts rise step by step, so the
// order of the steps is part of the test.
TEST_F(RelayFixture, PhoneAndDesktopTalkThroughTheRelay) {
  PhoneKeys phone(0x41);
  const json desk{{"deviceId", "desk-1"}, {"name", "Desk"}, {"online", true}, {"enabled", true}};
  FakeRelay relay(certs, json{{"desktop", desk}, {"mobileDevices", json::array()}});
  ASSERT_GT(relay.port, 0);
  auto state = make_state();
  RemoteRelayActivityState activity;
  // connect returns before there is a socket, which is why the snapshot says "connecting" and the
  // test then waits for the event. It also turns the activity switch on.
  auto snap = state->connect(input(relay), &activity);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->status, "connecting");
  EXPECT_TRUE(activity.enabled());
  ASSERT_TRUE(wait_status("connected"));
  EXPECT_EQ(relay_events("status").front(), (json{{"event", "status"}, {"status", "connecting"}, {"error", nullptr}}));
  // Once the socket is open the paired phones the relay service lists are published (none yet).
  ASSERT_TRUE(wait_until([&] { return relay_events("mobile-devices-changed").size() == 1; }));
  EXPECT_EQ(relay_events("mobile-devices-changed")[0]["mobileDevices"], json::array());
  EXPECT_EQ(relay.control()["settingsRequests"], 1);
  // The phone is paired after that, so the connect input and the first list lack it: its hello
  // makes the desktop refresh the settings.
  relay.control(json{
      {"op", "set"},
      {"settings", {{"desktop", desk}, {"mobileDevices", json::array({phone_entry("phone-1", phone.public_text)})}}}});

  // The token request carried the bearer token and the sync header.
  auto seen = relay.control();
  ASSERT_EQ(seen["tokenRequests"].size(), 1u);
  EXPECT_EQ(seen["tokenRequests"][0]["headers"]["authorization"], "Bearer token-1");
  EXPECT_EQ(seen["tokenRequests"][0]["headers"]["x-sync-device"], "desk-1");

  // Boxes sent as 0, 2, 1 and a replay of 1 reach the front-end once each, in order.
  auto lines = run_phone(relay, phone, "phone-1",
                         json{{"send", json::array({json::array({0, "zero"}), json::array({2, "two"}),
                                                    json::array({1, "one"}), json::array({1, "one again"})})},
                              {"expect", 1}});
  ASSERT_TRUE(wait_until([&] { return relay_events("message").size() >= 3; }));
  // One request after the socket opened and one for the unknown phone's hello make two, and each
  // left a `settings_refreshed` record.
  EXPECT_EQ(relay.control()["settingsRequests"], 2);
  EXPECT_EQ(records("settings_refreshed").size(), 2u);
  auto devices = relay_events("mobile-devices-changed");
  ASSERT_EQ(devices.size(), 2u);
  // The entry given to the relay has no `installId`; the front-end still gets the member, as null.
  EXPECT_EQ(devices[1]["mobileDevices"][0]["installId"], nullptr);

  // The front-end's answer is sealed for the phone, which opens it.
  auto sent = state->send(json{{"v", 1},
                               {"id", "m-1"},
                               {"type", "chat.reply"},
                               {"ts", 1},
                               {"target", {{"role", "mobile"}, {"deviceId", "phone-1"}}},
                               {"payload", {{"text", "hello phone"}}}});
  ASSERT_TRUE(sent);
  EXPECT_TRUE(*sent);
  // Blocks until the phone process has ended, so its output is complete from here on.
  auto phone_out = lines.get();
  ASSERT_GE(phone_out.size(), 3u);
  EXPECT_EQ(phone_out[0].value("ready", false), true) << phone_out[0];
  EXPECT_EQ(phone_out[0]["requestId"], "hello-1");
  EXPECT_EQ(phone_out[1]["opened"]["payload"]["text"], "hello phone") << phone_out[1];
  // The desktop's first box has number 0 although the phone has already used 0 to 2: each
  // direction counts for itself.
  EXPECT_EQ(phone_out[1]["seq"], 0);

  // Leaves time for a replayed box to come through; without the pause the count of three could
  // pass before a fourth message arrived.
  std::this_thread::sleep_for(200ms);
  auto messages = relay_events("message");
  ASSERT_EQ(messages.size(), 3u);
  for (int i = 0; i < 3; ++i) {
    static const char* texts[] = {"zero", "one", "two"};
    EXPECT_EQ(messages[i]["message"]["payload"]["text"], texts[i]);
    // The relay-visible endpoints win over what the phone wrote inside the box.
    EXPECT_EQ(messages[i]["message"]["source"], (json{{"role", "mobile"}, {"deviceId", "phone-1"}}));
  }
  EXPECT_EQ(records("secure_ready_sent").size(), 1u);
  EXPECT_EQ(records("secure_hello_received")[0]["context"]["mobileDeviceId"], "phone-1");
}

// Covers two refusals on one connection: a phone whose key differs from the listed one, and a
// desktop box that comes back under the phone's name. Neither may end the connection.
TEST_F(RelayFixture, ReflectedBoxesAndKeyMismatchesAreRefused) {
  PhoneKeys phone(0x41), stranger(0x42);
  FakeRelay relay(certs,
                  json{{"desktop", {{"deviceId", "desk-1"}, {"name", "Desk"}, {"online", true}, {"enabled", true}}},
                       {"mobileDevices", json::array({phone_entry("phone-1", phone.public_text),
                                                      phone_entry("phone-2", phone.public_text)})}});
  auto state = make_state();
  // The input lists `phone-1` alone, while the relay's settings list both phones, with the same
  // public key for each.
  ASSERT_TRUE(state->connect(
      input(relay,
            {vf::json::from_value<RemoteMobileDeviceSummary>(phone_entry("phone-1", phone.public_text)).value()}),
      nullptr));
  ASSERT_TRUE(wait_status("connected"));

  // phone-2 is listed with another key: after a refresh it is told to pair again.
  auto mismatch = run_phone(relay, stranger, "phone-2", json{{"endOnError", true}}).get();
  ASSERT_FALSE(mismatch.empty());
  EXPECT_EQ(mismatch[0]["error"], (json{{"message", "Pair this phone again to keep the connection private."},
                                        {"code", "secure_session_required"}}));
  EXPECT_EQ(mismatch[0]["requestId"], "hello-1");
  EXPECT_EQ(records("secure_hello_key_mismatch").size(), 1u);

  // The relay sends the desktop's own box back under the phone's name: it never reaches the front-end.
  relay.control(json{{"op", "set"}, {"reflect", true}});
  auto lines = run_phone(relay, phone, "phone-1", json{{"expect", 1}});
  // The reply must wait for the phone's session, or there would be nobody to seal it for. A count
  // of one also shows that the refused `phone-2` got no session.
  ASSERT_TRUE(wait_until([&] { return state->session_count() == 1; }));
  ASSERT_TRUE(*state->send(json{{"v", 1}, {"id", "m-1"}, {"type", "chat.reply"}, {"ts", 1}, {"payload", {{"n", 1}}}}));
  auto out = lines.get();
  ASSERT_GE(out.size(), 2u);
  EXPECT_EQ(out[1]["opened"]["payload"]["n"], 1);
  // The reflected box comes in on its own time. Waiting for its log record first is what gives the
  // next check meaning, as an empty message list would prove nothing before the box was handled.
  ASSERT_TRUE(wait_until([&] { return !records("secure_box_reflected").empty(); }));
  EXPECT_TRUE(relay_events("message").empty());
  EXPECT_EQ(state->snapshot().status, "connected");
}

// Takes one state through a close by the relay, a run of failed retries, a successful retry and a
// local disconnect. The fake's token is the lever: changing it makes retries fail, and restoring
// it lets the next one through.
TEST_F(RelayFixture, RelayCloseGoesOfflineAndReconnectsWithBackoff) {
  FakeRelay relay(certs, json{{"desktop", nullptr}, {"mobileDevices", json::array()}});
  auto state = make_state();
  ASSERT_TRUE(state->connect(input(relay), nullptr));
  ASSERT_TRUE(wait_status("connected"));
  const auto first_generation = state->generation();

  // Further token requests are refused: every attempt fails and the delay doubles up to the cap.
  relay.control(json{{"op", "set"}, {"token", "other"}});
  relay.control(json{{"op", "close"}, {"code", 4000}, {"reason", "bye"}});
  auto offline = wait_status("offline");
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["error"], "Desktop relay socket closed: bye");
  ASSERT_TRUE(wait_until([&] { return records("reconnect_scheduled").size() >= 5; }));
  std::vector<std::int64_t> delays;
  for (const auto& r : records("reconnect_scheduled")) delays.push_back(r["context"]["delayMs"]);
  // Base 50 ms and cap 400 ms: 50, 100, 200, 400, and the fifth would be 800 but is cut to 400.
  // More attempts may already be logged, so only the first five are compared.
  EXPECT_EQ(std::vector<std::int64_t>(delays.begin(), delays.begin() + 5),
            (std::vector<std::int64_t>{50, 100, 200, 400, 400}));
  EXPECT_EQ(records("reconnect_scheduled")[0]["context"]["attempt"], 1);
  EXPECT_EQ(records("reconnect_scheduled")[0]["context"]["generation"], first_generation);
  // The 401 body's `error` text passes through unchanged.
  EXPECT_EQ((*wait_status("offline", 2))["error"], "Token expired.");
  EXPECT_EQ(records("socket_closed")[1]["context"]["reason"], "scheduled_reconnect");

  // With the token accepted again the next attempt connects; a local disconnect ends it.
  relay.control(json{{"op", "set"}, {"token", "token-1"}});
  ASSERT_TRUE(wait_status("connected", 2));
  state->disconnect("Remote mobile access disabled.");
  EXPECT_EQ(state->snapshot().status, "idle");
  ASSERT_TRUE(wait_until([&] { return !records("socket_closing").empty(); }));
  EXPECT_EQ(records("disconnect")[0]["context"],
            (json{{"reason", "Remote mobile access disabled."}, {"previousStatus", "connected"}}));
  // Waits well past the 50 ms base delay, so a reconnect started in spite of the disconnect would
  // have time to change the status from idle.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(state->snapshot().status, "idle");
  EXPECT_TRUE(relay.control()["closes"].size() >= 2u);
}

// Runs each way an attempt can end against one shared fake and checks that the event and the
// snapshot carry the same text. Cases without a `then` fail before the socket opens; the others
// connect first and are then broken off from the relay's side.
TEST_F(RelayFixture, AttemptsEndWithTheirErrorTexts) {
  FakeRelay relay(certs, json{{"desktop", nullptr}, {"mobileDevices", json::array()}});
  struct Case {
    json set;   // fake behaviour before connecting
    json then;  // control operation once connected (null: none)
    std::string error;
  };
  // Same host but another port than the relay's, which is enough to count as a different service.
  // Port 2 is used should the relay itself sit on port 1.
  const std::string other_port = "wss://127.0.0.1:" + std::to_string(relay.port == 1 ? 2 : 1) + "/relay/desktop";
  // The column in the token response error is where reading stopped: the text `{}` has two
  // characters, and the field is known to be missing at the closing brace in column 2. The raw
  // message of 65537 bytes is one byte over 64 KiB.
  const std::vector<Case> cases = {
      {json{{"websocketUrl", other_port}}, nullptr,
       "Desktop relay websocket URL does not match the configured service."},
      {json{{"websocketUrl", "ws://127.0.0.1:" + std::to_string(relay.port) + "/relay/desktop"}}, nullptr,
       "This desktop relay connection is not secure."},
      {json{{"tokenStatus", 401}, {"tokenBody", ""}}, nullptr,
       "Desktop relay token request failed with status 401 Unauthorized."},
      {json{{"tokenStatus", 200}, {"tokenBody", "{}"}}, nullptr,
       "Desktop relay token response could not be read: missing field `websocketUrl` at line 1 column 2"},
      {json::object(), json{{"op", "raw"}, {"bytes", 65537}}, "Desktop relay message is too large."},
      {json::object(), json{{"op", "raw"}, {"data", R"({"v":2,"messages":[]})"}},
       "Desktop relay batch version is unsupported."},
      {json::object(), json{{"op", "close"}}, "Desktop relay socket closed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    // The fake outlives the cases, so the overrides of the previous one are taken back before this
    // one's are set.
    relay.control(json{{"op", "set"}, {"websocketUrl", nullptr}, {"tokenStatus", nullptr}, {"tokenBody", nullptr}});
    json set = c.set;
    set["op"] = "set";
    relay.control(set);
    // `wait_status` counts from the start of the recording, so an offline event left from the
    // previous case would be taken for this one's.
    events->clear();
    options.timings.backoff_base = 10min;  // no reconnect inside the case
    auto state = make_state();
    ASSERT_TRUE(state->connect(input(relay), nullptr));
    // A case that fails before the socket opens gets no "connected" event, so waiting for one
    // there would run into the time limit.
    if (!c.then.is_null()) {
      ASSERT_TRUE(wait_status("connected"));
      relay.control(c.then);
    }
    auto offline = wait_status("offline");
    ASSERT_TRUE(offline);
    EXPECT_EQ((*offline)["error"], c.error);
    EXPECT_EQ(state->snapshot().error, c.error);
    // Ends the retry that is due in ten minutes, so this state does not act during the next case.
    state->disconnect("test over");
  }
}

// With a ping every 100 ms and a limit of 350 ms without an answer, pings are due at 100, 200 and
// 300 ms before the connection is given up. That is why at least three frames are expected below.
TEST_F(RelayFixture, SilentRelayTimesOutTheKeepalive) {
  FakeRelay relay(certs, json{{"desktop", nullptr}, {"mobileDevices", json::array()}});
  // Set before connecting, so that not even the first ping is answered.
  relay.control(json{{"op", "set"}, {"mutePongs", true}});
  options.timings.keepalive = 100ms;
  options.timings.liveness = 350ms;
  options.timings.backoff_base = 10min;
  auto state = make_state();
  ASSERT_TRUE(state->connect(input(relay), nullptr));
  auto offline = wait_status("offline");
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["error"], "Desktop relay keepalive timed out.");
  // Pings went out on every tick before that, from and to the desktop endpoint.
  auto frames = relay.control()["desktopFrames"];
  ASSERT_GE(frames.size(), 3u);
  EXPECT_EQ(frames[0]["messages"][0]["type"], "relay.ping");
  EXPECT_EQ(frames[0]["messages"][0]["source"], (json{{"role", "desktop"}, {"deviceId", "desk-1"}}));
}

// Checks what the calls do when there is no live connection: they report idle or false and do not
// fail. The steps build on one state, so their order matters, and the poisoned lock comes last
// because the calls after it report that error.
TEST_F(RelayFixture, CommandsWithoutAConnection) {
  options.timings.backoff_base = std::chrono::minutes(10);
  auto state = make_state();
  // A disabled desktop disconnects instead of connecting, and clears the activity switch.
  FakeRelay relay(certs, json{{"desktop", nullptr}, {"mobileDevices", json::array()}});
  RemoteRelayActivityState activity;
  // Switched on beforehand, so that the check after connect proves it was cleared and not just
  // unset from the start.
  ASSERT_TRUE(activity.set_enabled(true));
  auto in = input(relay);
  in.desktop.enabled = false;
  auto snap = state->connect(in, &activity);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->to_json(), (json{{"status", "idle"}, {"error", nullptr}}));
  EXPECT_FALSE(activity.enabled());
  EXPECT_EQ(records("disconnect")[0]["context"]["reason"], "desktop_disabled");
  EXPECT_EQ(state->generation(), 1u);

  // The disabled input was not kept as a configuration: wake finds none to reconnect with and says
  // so in its log record.
  EXPECT_EQ(state->wake("resume").status, "idle");
  EXPECT_EQ(records("relay_wake_checked")[0]["context"],
            (json{{"reason", "resume"}, {"action", "skip_missing_config"}}));
  // Having no connection is not an error: send succeeds with the value false and logs that it
  // skipped the message.
  auto sent = state->send(json{{"v", 1}, {"id", "x"}, {"type", "t"}, {"ts", 0}, {"payload", nullptr}});
  ASSERT_TRUE(sent);
  EXPECT_FALSE(*sent);
  EXPECT_EQ(records("relay_send_skipped")[0]["context"], (json{{"status", "idle"}}));

  // Through the command table: argument errors, and a disconnect that clears the activity switch.
  vf::ipc::CommandTable table;
  register_commands(table);
  vf::ipc::AppHandle app(events);
  // The table's commands get their state through the app handle. It is given the same relay state
  // as above but a new switch, already on, so the disconnect command's effect on it can be seen.
  app.manage(state);
  auto switch_state = std::make_shared<RemoteRelayActivityState>();
  ASSERT_TRUE(switch_state->set_enabled(true));
  app.manage(switch_state);
  auto bad = table.call("remote_relay_connect", json{{"input", {{"serverUrl", "https://x"}, {"token", "t"}}}}, app);
  EXPECT_EQ(bad.text.rfind("invalid args `input` for command `remote_relay_connect`: missing field `desktop`", 0), 0u)
      << bad.text;
  EXPECT_EQ(table.call("remote_relay_wake", json{{"reason", "focus"}}, app).value(),
            (json{{"status", "idle"}, {"error", nullptr}}));
  EXPECT_EQ(table.call("remote_relay_disconnect", json::object(), app).text, "null");
  EXPECT_FALSE(switch_state->enabled());

  // Sync headers that would break the request line are refused before anything is sent.
  in.desktop.enabled = true;
  in.syncHeaders = {{"x-sync", "a\r\nX-Injected: 1"}};
  // connect itself still succeeds, as the header is looked at only when the token request is
  // built; the failure arrives later as an offline event.
  ASSERT_TRUE(state->connect(in, nullptr));
  auto offline = wait_status("offline");
  ASSERT_TRUE(offline);
  EXPECT_EQ((*offline)["error"], "Desktop relay token request failed: failed to parse header value");
  // Covers the whole test: neither the disabled connect nor the one with the bad header sent a
  // token request.
  EXPECT_TRUE(relay.control()["tokenRequests"].empty());
  state->disconnect("done");

  state->poison_for_tests();
  // Each call shows the poisoned lock in its own way: snapshot as an "error" status, disconnect,
  // which returns nothing here, through the log, and send as its error, even for an empty message.
  EXPECT_EQ(state->snapshot().to_json(),
            (json{{"status", "error"}, {"error", "Native desktop relay state lock poisoned."}}));
  state->disconnect("again");
  EXPECT_EQ(records("disconnect_failed")[0]["context"]["error"], "Native desktop relay state lock poisoned.");
  EXPECT_EQ(state->send(json::object()).error(), "Native desktop relay state lock poisoned.");
}
