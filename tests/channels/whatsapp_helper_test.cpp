// The WhatsApp channel over the real client library in its helper process: two helpers building a
// Signal session over their own stores (and again after a restart, from the snapshots alone),
// QR pairing and log-in against the loopback stand-in of the service, a helper killed mid-session,
// a connect with nothing listening, a machine without Node, and the JID text form.
#include <signal.h>
#include <sys/stat.h>
#include <algorithm>
#include <chrono>
#include <thread>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/channels_testkit.hpp"
#include "channels/whatsapp/internal/helper_library.hpp"
#include "channels/whatsapp/internal/whatsapp.hpp"
#include "channels/whatsapp_testkit.hpp"
#include "core/crypto.hpp"
#include "core/log.hpp"
#include "core/process/process.hpp"
#include "db/app_db.hpp"
#include "testkit/children_testkit.hpp"
#include "testkit/ports_testkit.hpp"

namespace vf::channels::whatsapp {
namespace {

using channels::testkit::ChannelApp;
using channels::testkit::eventually;
using testkit::memory_cipher;
using vf::json::Json;

// Runs the channel through its real helper process and checks it from outside: by status, events,
// stored rows and the running processes. StandIn starts a server as a child, sends it commands on
// stdin and gathers its output lines, which the tests read as a record of what the service saw.
// WhatsAppHelper builds a ChannelBridge over the helper library, and pair() brings channel wa-1 to
// the connected state that the later steps need. WhatsAppSignal leaves the bridge out and calls
// two helper clients directly. Both fixtures read the database through stored(), on a connection
// of its own. The plain tests at the end cover the runtime search, the JID text and the device
// JSON.
std::string b64(std::string_view s) { return crypto::base64_encode(s); }
// Text that does not decode becomes a marker string, so the comparison in the calling test fails
// with a readable value.
std::string unb64(const Json& v) { return crypto::base64_decode(v.get<std::string>()).value_or("<bad base64>"); }

// The loopback stand-in of the service (tests/fakes/whatsapp/server.js) on a free port.
class StandIn {
 public:
  // Runs the server with the first runtime of the default helper options and hands it the helper
  // folder as its argument. When the spawn fails, the failure is recorded and child_ and input_
  // stay empty, so port() answers 0.
  StandIn() {
    const auto helper = default_helper_options();
    process::Command cmd(helper.runtimes.front().string());
    cmd.arg(std::string(VF_FAKES_DIR) + "/whatsapp/server.js").arg(helper.helper_dir.string());
    // Commands go in by stdin, and the port and the journal lines come out by stdout. The child
    // shares the test's stderr, so its error output shows up in the test log.
    cmd.stdio(process::Stdio::Pipe, process::Stdio::Pipe, process::Stdio::Inherit);
    cmd.kill_on_drop = true;
    auto spawned = process::spawn(cmd);
    if (!spawned) {
      ADD_FAILURE() << spawned.error();
      return;
    }
    child_ = std::make_unique<process::Child>(std::move(*spawned));
    input_ = child_->take_stdin();
    // The reader is detached and co-owns the journal, so it can still add a line while this object
    // is being destroyed.
    async::spawn_detached(read(lines_, std::move(*child_->take_stdout())), "stand-in-out");
    // Blocks until the port line has arrived, so that url() is usable as soon as the constructor
    // returns.
    EXPECT_TRUE(eventually([&] { return port() != 0; })) << "the stand-in did not start";
  }
  ~StandIn() {
    if (child_) (void)child_->kill();
  }

  // Searches the journal on each call: "PORT 4242" gives 4242, the text after the five leading
  // characters. 0 means that no such line has come yet, which the constructor uses as its wait
  // condition.
  int port() {
    for (const auto& l : lines_->all())
      if (l.starts_with("PORT ")) return std::stoi(l.substr(5));
    return 0;
  }
  std::string url() { return "ws://127.0.0.1:" + std::to_string(port()) + "/ws/chat"; }
  // The line break ends the command for the server. A failed write records a fatal failure but
  // returns from this method alone; the test goes on. Needs a spawn that succeeded, since input_
  // is empty otherwise.
  void command(const std::string& line) { ASSERT_TRUE(async::block_on(input_->write_all(line + "\n"))); }
  std::vector<std::string> lines() { return lines_->all(); }

 private:
  // Static, with its arguments taken by value: the coroutine frame then owns the journal pointer
  // and the pipe, and nothing in it refers to the StandIn.
  static async::Task<void> read(std::shared_ptr<testkit::FakeJournal> lines, process::PipeReader out) {
    std::string buffer;
    char chunk[4096];
    for (;;) {
      auto n = co_await out.read_some(std::span<char>(chunk, sizeof chunk));
      // Ends on a read error or at the end of the stream. A last line without a line break is not
      // added.
      if (!n || *n == 0) co_return;
      buffer.append(chunk, *n);
      // A chunk may hold several lines or a part of one. From "FRAME login\nPHO" the loop adds
      // "FRAME login" and leaves "PHO" in the buffer for the next read to complete.
      for (auto nl = buffer.find('\n'); nl != std::string::npos; nl = buffer.find('\n')) {
        lines->add(buffer.substr(0, nl));
        buffer.erase(0, nl + 1);
      }
    }
  }
  std::unique_ptr<process::Child> child_;
  std::optional<process::PipeWriter> input_;
  std::shared_ptr<testkit::FakeJournal> lines_ = std::make_shared<testkit::FakeJournal>();
};

// The helper processes this test process started (its children running main.js).
std::vector<pid_t> helper_pids() { return testkit::child_pids_running("whatsapp/helper/main.js"); }

// Keeps every log message, and passes it on.
class LogLines final : public log::Sink {
 public:
  // The message is copied under the lock, but the next sink is called after the lock is released,
  // so a slow sink does not hold up any() or other threads that log.
  void write(const log::Record& r) override {
    {
      std::lock_guard lock(mu_);
      lines_.emplace_back(r.message);
    }
    if (next) next->write(r);
  }
  // Read by write() without the lock. It is therefore set before this sink is installed and
  // cleared after it has been taken out again.
  std::shared_ptr<log::Sink> next;
  // Looks for the needle anywhere inside a message. Takes the lock because messages may arrive
  // from other threads during the search.
  bool any(std::string_view needle) {
    std::lock_guard lock(mu_);
    return std::any_of(lines_.begin(), lines_.end(),
                       [&](const std::string& l) { return l.find(needle) != std::string::npos; });
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

// Base of the tests that run a helper. A test calls make_helper_bridge() or pair() before it uses
// status(), because bridge_ is empty until then.
class WhatsAppHelper : public ChannelApp {
 protected:
  void SetUp() override {
    ChannelApp::SetUp();
    // The current sink has to be read before the new one is installed. The other way round, next
    // would be log_ itself and the first message would call write() without end.
    log_->next = log::current_sink();
    previous_sink_ = log::set_sink(log_);
  }
  void TearDown() override {
    // bridge_ is empty in tests that talk to the helper clients directly. The result is dropped
    // because a test may have closed the channel itself.
    if (bridge_) (void)async::block_on(bridge_->close_channel("wa-1"));
    EXPECT_TRUE(eventually([] { return helper_pids().empty(); })) << "a helper outlived its channel";
    // The tasks that reaped the helper and delivered its last events end just after; on a loaded
    // machine they may not have run yet, and a task still suspended when the process ends reads as a leak.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    // First the old sink goes back, then next is cleared, so that no new message goes through log_
    // while next is changing.
    log::set_sink(previous_sink_);
    log_->next.reset();
    ChannelApp::TearDown();
  }

  // Builds the bridge with one client factory, "whatsapp", over the given helper options. Options
  // are the place where a test changes the service address or the runtimes, and they have to be
  // complete at this call because they are moved into the library.
  void make_helper_bridge(HelperOptions options, std::vector<BotView> bots = {}) {
    bots_ = std::make_shared<std::vector<BotView>>(std::move(bots));
    BotHooks hooks;
    // The hook captures this copy of the shared pointer and so does not depend on the fixture
    // object.
    auto list = bots_;
    hooks.list_bots = [list]() -> async::Task<std::vector<BotView>> { co_return *list; };
    policy_ = std::make_shared<SenderPolicyState>();
    app_.manage(policy_);
    ClientRegistry clients;
    WhatsAppOptions o;
    o.library = helper_library(std::move(options));
    o.cipher = cipher_;
    clients.add("whatsapp", whatsapp_client_factory(o));
    bridge_ = ChannelBridge::create(app_, std::move(hooks), policy_, sync_, ChannelSettings{}, std::move(clients));
    app_.manage(bridge_);
  }

  // Asks the bridge afresh on each call, so a polling condition sees the change when it comes.
  // Empty when the bridge has no status to give, hence the check for a value before the fields are
  // read.
  std::optional<ChannelStatus> status() {
    auto s = async::block_on(bridge_->channel_status("wa-1"));
    return s ? std::optional<ChannelStatus>(*s) : std::nullopt;
  }

  // Reads the row over a new connection with the fixture's cipher, so the answer is what was
  // written to disk and not what a store holds in memory. A load error records a failure and gives
  // an empty result, the same as a missing row.
  std::optional<PersistedBackendSnapshot> stored(const std::string& channel) {
    auto conn = open_db();
    auto loaded = load_session_snapshot(conn, channel, *cipher_);
    EXPECT_TRUE(loaded) << loaded.error();
    return loaded ? *loaded : std::nullopt;
  }

  // Opens the channel against the stand-in, scans its QR and waits until the account is connected.
  void pair(StandIn& service, std::vector<BotView> bots = {}) {
    auto options = default_helper_options();
    options.url = service.url();
    make_helper_bridge(options, std::move(bots));
    auto opened = async::block_on(
        bridge_->open_channel("wa-1", "My WhatsApp", "whatsapp", std::nullopt, std::nullopt, true));
    ASSERT_TRUE(opened) << opened.error();
    auto qr = events_->wait_for("orlix:whatsapp-qr", 1, std::chrono::seconds(60));
    ASSERT_TRUE(qr) << "no QR event";
    EXPECT_EQ((*qr)["channel_id"], "wa-1");
    const std::string code = (*qr)["code"];
    EXPECT_TRUE(code.starts_with("ref-1,")) << code;
    service.command("scan " + code);
    ASSERT_TRUE(eventually([&] { return status() && status()->connected; })) << "not connected";
  }

  // Shared by the stores and by stored(), so rows written before a restart within a test can still
  // be opened after it.
  std::shared_ptr<SnapshotCipher> cipher_ = memory_cipher();
  std::shared_ptr<LogLines> log_ = std::make_shared<LogLines>();
  std::shared_ptr<log::Sink> previous_sink_;
};

// ---- two helpers, one Signal session ----

struct Side {
  // Members are destroyed in reverse order, so the client of a Side goes before this pointer to
  // its store.
  std::shared_ptr<SnapshotBackend> store;
  std::shared_ptr<HelperClient> client;
  std::shared_ptr<RunHandle> run;
};

// Works below the bridge: bridge_ stays empty, TearDown has no channel to close, and a helper ends
// when its client is dropped.
class WhatsAppSignal : public WhatsAppHelper {
 protected:
  // Opens the store of the channel and starts a helper over it. Calling it again with the same
  // channel name reads the same row, which is how the test makes a restart. On failure it returns
  // an empty Side, so callers check client first.
  Side build(const std::string& channel) {
    auto options = default_helper_options();
    options.diagnostics = true;
    auto library = helper_library(options);
    StoreOptions o;
    o.cipher = cipher_;
    // Captures the library by shared pointer and the channel by value, so the callback stays valid
    // after build() has returned.
    o.new_device = [library, channel] { return library->new_device(channel); };
    auto db_path = db::app_database_path();
    EXPECT_TRUE(db_path);
    auto store = async::block_on(SnapshotBackend::open(*db_path, channel, sync_, o));
    EXPECT_TRUE(store) << store.error();
    if (!store) return {};
    // Finishes at once: the test asks the client directly and has no use for its events.
    EventHandler ignore = [](ClientEvent, std::shared_ptr<WhatsAppClient>) -> async::Task<void> { co_return; };
    auto built = async::block_on(library->build(*store, ignore, std::nullopt));
    EXPECT_TRUE(built) << built.error();
    if (!built) return {};
    // The library answers with the general client type, while call() and helper_pid() are used on
    // HelperClient. A client of another type would give a null pointer here, which the caller's
    // check catches.
    return Side{*store, std::dynamic_pointer_cast<HelperClient>(*built), nullptr};
  }

  // A failed call records its method and error and answers a null value, so the caller has to
  // check before it relies on a field.
  Json call(Side& side, const std::string& method, Json params = Json::object()) {
    auto r = async::block_on(side.client->call(method, std::move(params)));
    EXPECT_TRUE(r) << method << ": " << r.error();
    return r ? *r : Json();
  }

  // Encrypts on one side and decrypts on the other; the plain text that came out.
  std::string exchange(Side& from, const std::string& to_jid, Side& to, const std::string& from_jid,
                       const std::string& text, const std::string& type) {
    // The plain text travels as base64, since JSON strings are text and the data may be any bytes.
    auto sealed = call(from, "signal_encrypt", {{"jid", to_jid}, {"data", b64(text)}});
    // "pkmsg" is a message that also carries what the receiver needs to set up the session; "msg"
    // presupposes a session on both sides. The type thus tells whether a session was built or
    // continued.
    EXPECT_EQ(sealed["type"], type);
    auto opened = call(to, "signal_decrypt",
                       {{"jid", from_jid}, {"type", sealed["type"]}, {"ciphertext", sealed["ciphertext"]}});
    // After a failed decrypt the answer is null and not an object; the empty string then fails the
    // caller's comparison.
    return opened.is_object() ? unb64(opened["data"]) : "";
  }

  // A client dropped without a run ends its helper.
  void stop(Side& side) {
    // The pid has to be read first, because the client is gone after the reset.
    const pid_t pid = side.client->helper_pid();
    side.client.reset();
    // Waits for this one pid to disappear and not for an empty list, since the helper of the other
    // side may still be running.
    EXPECT_TRUE(eventually([pid] {
      auto pids = helper_pids();
      return std::find(pids.begin(), pids.end(), pid) == pids.end();
    }));
  }
};

// Goes through one session in order: the first message builds it on the receiving side, the reply
// confirms it, and the messages after the restart have to continue it. The steps depend on one
// another and cannot be swapped.
TEST_F(WhatsAppSignal, TwoHelpersBuildASessionOverTheirStoresAndResumeItFromTheSnapshots) {
  const std::string a_jid = "15550101@s.whatsapp.net", b_jid = "15550202@s.whatsapp.net";
  auto a = build("wa-a");
  auto b = build("wa-b");
  ASSERT_TRUE(a.client && b.client);
  // Read from the database and kept, to be compared with the row after the restart.
  const auto a_device = stored("wa-a")->state.device;
  ASSERT_TRUE(a_device);  // the library's own device constructor, through create_device
  // Its keys and signature are drawn at random; its registration id is too, and may be 0.
  const auto unset = [](const auto& bytes) { return std::ranges::all_of(bytes, [](auto b) { return b == 0; }); };
  EXPECT_FALSE(unset(a_device->identity_key.public_key));
  EXPECT_FALSE(unset(a_device->signed_pre_key_signature));
  // 16383 is 2^14 - 1, the largest number of 14 bits.
  EXPECT_LE(a_device->registration_id, 16383u);

  // The bundle holds what a needs to encrypt for b without any earlier message between them.
  auto bundle = call(b, "signal_bundle");
  call(a, "signal_inject", {{"jid", b_jid}, {"bundle", bundle}});
  // First message over the injected bundle, hence "pkmsg". The accented letters and the check mark
  // take several bytes in UTF-8, so a wrong conversion on the way would show.
  EXPECT_EQ(exchange(a, b_jid, b, a_jid, "Grüße, Ünïcödé ✓", "pkmsg"), "Grüße, Ünïcödé ✓");
  // b answers over the session that decrypting the first message gave it, so the type is already
  // "msg".
  EXPECT_EQ(exchange(b, a_jid, a, b_jid, "and back", "msg"), "and back");

  auto group = call(a, "group_encrypt", {{"group", "120363@g.us"}, {"me", a_jid}, {"data", b64("to the group")}});
  // b has not seen a's group key before. The distribution brings it, and so it goes along with the
  // ciphertext in the same call.
  auto opened = call(b, "group_decrypt",
                     {{"group", "120363@g.us"},
                      {"author", a_jid},
                      {"distribution", group["distribution"]},
                      {"ciphertext", group["ciphertext"]}});
  EXPECT_EQ(unb64(opened["data"]), "to the group");

  // The app-state and protocol faces, through the library's key-store types.
  const std::string key_id = b64("key-1");
  // Laid out as type, then id, then value, with binary values wrapped as a Buffer object around
  // base64 text. The sync key's id is base64 as well, while the group id and the JIDs are plain
  // text.
  const Json keys = {
      {"app-state-sync-key",
       {{key_id,
         {{"keyData", {{"type", "Buffer"}, {"data", b64(std::string(32, 'k'))}}},
          {"fingerprint", {{"rawId", 7}, {"currentIndex", 1}, {"deviceIndexes", {0, 1}}}},
          {"timestamp", 1700000000}}}}},
      {"app-state-sync-version",
       {{"regular",
         {{"version", 3},
          {"hash", {{"type", "Buffer"}, {"data", b64(std::string(128, 'h'))}}},
          {"indexValueMap", {{b64("index"), {{"valueMac", {{"type", "Buffer"}, {"data", b64("mac")}}}}}}}}}}},
      {"sender-key-memory", {{"120363@g.us", {{"15550202:3@s.whatsapp.net", true}, {"9876_1:2@lid", true}}}}}};
  // The data travels as JSON text inside the parameters, and keys_get answers in the same form,
  // which is why its result is parsed again below.
  call(a, "keys_set", {{"data", keys.dump()}});

  auto snap_a = stored("wa-a");
  auto snap_b = stored("wa-b");
  ASSERT_TRUE(snap_a && snap_b);
  const auto& sa = snap_a->state;
  EXPECT_EQ(sa.sessions.count("15550202.0"), 1u);
  EXPECT_EQ(snap_b->state.sessions.count("15550101.0"), 1u);
  // The key joins group, author and the author's device. Both sides hold a's sender key under the
  // same name: a to encrypt with it, b to decrypt.
  EXPECT_EQ(sa.sender_keys.count("120363@g.us::15550101::0"), 1u);
  EXPECT_EQ(snap_b->state.sender_keys.count("120363@g.us::15550101::0"), 1u);
  EXPECT_TRUE(snap_b->state.prekeys.empty());     // the one-time prekey is gone once used
  EXPECT_EQ(snap_b->state.device->value_12, 2u);  // next prekey id after the bundle's
  // The id arrived as base64 and is stored decoded. The index of the version map below keeps its
  // base64 form, while its value is decoded to "mac".
  ASSERT_EQ(sa.app_state_sync_keys.count("key-1"), 1u);
  EXPECT_EQ(sa.app_state_sync_keys.at("key-1").key_data, std::string(32, 'k'));
  EXPECT_EQ(sa.app_state_sync_keys.at("key-1").timestamp, 1700000000);
  EXPECT_EQ(sa.latest_sync_key_id, "key-1");
  ASSERT_EQ(sa.app_state_versions.count("regular"), 1u);
  EXPECT_EQ(sa.app_state_versions.at("regular").version, 3u);
  EXPECT_EQ(sa.app_state_versions.at("regular").index.at(b64("index")), "mac");
  const std::vector<Jid> recipients{{"15550202", "s.whatsapp.net", 0, 3, 0}, {"9876", "lid", 1, 2, 0}};
  EXPECT_EQ(sa.skdm_recipients.at("120363@g.us"), recipients);

  // A restart: new stores opened from the rows, new helpers over them.
  stop(a);
  stop(b);
  // Drops the old store too, so the next build has to take its state from the row.
  a = {};
  b = {};
  a = build("wa-a");
  b = build("wa-b");
  ASSERT_TRUE(a.client && b.client);
  EXPECT_EQ(stored("wa-a")->state.device, a_device);  // loaded, not created again
  // The type "msg" is the point here: a side that had lost its session could not send or read it,
  // and a new one would begin with "pkmsg".
  EXPECT_EQ(exchange(a, b_jid, b, a_jid, "after the restart", "msg"), "after the restart");
  EXPECT_EQ(exchange(b, a_jid, a, b_jid, "still here", "msg"), "still here");
  // An id that is not stored is left out of the answer and is not an error.
  auto back = call(a, "keys_get", {{"type", "app-state-sync-version"}, {"ids", Json::array({"regular", "unknown"})}});
  auto versions = Json::parse(back["data"].get<std::string>());
  EXPECT_EQ(versions["regular"]["version"], 3);
  EXPECT_FALSE(versions.contains("unknown"));
  auto memory = Json::parse(
      call(a, "keys_get", {{"type", "sender-key-memory"}, {"ids", Json::array({"120363@g.us"})}})["data"]
          .get<std::string>());
  // The stored list of JIDs turns back into the map of text to true that the library wrote.
  EXPECT_EQ(memory["120363@g.us"], (Json{{"15550202:3@s.whatsapp.net", true}, {"9876_1:2@lid", true}}));
  // Stored as the decoded "key-1", but handed back in the base64 form that the library uses for
  // ids.
  EXPECT_EQ(call(a, "creds")["myAppStateKeyId"], key_id);
  stop(a);
  stop(b);
}

// ---- against the stand-in ----

TEST_F(WhatsAppHelper, PairsByQrLogsInAndKeepsThePairedDevice) {
  StandIn service;
  const std::string self_chat = "wa:15550001@s.whatsapp.net";
  // A fatal failure inside pair() returns from pair() alone; this wrapper ends the test as well.
  ASSERT_NO_FATAL_FAILURE(
      pair(service, {BotView{"bot-1", ChannelBindingView{"wa-1", "whatsapp", self_chat, std::nullopt, {}}}}));
  EXPECT_EQ(status()->bot_name, "WhatsApp");
  auto snap = stored("wa-1");
  ASSERT_TRUE(snap && snap->state.device);
  // The paired device has number 7 of the account under both addresses. The phone itself is device
  // 0, as its session key "15550001.0" shows further down.
  EXPECT_EQ(snap->state.device->phone_jid, (Jid{"15550001", "s.whatsapp.net", 0, 7, 0}));
  EXPECT_EQ(snap->state.device->lid, (Jid{"9876", "lid", 0, 7, 0}));
  EXPECT_TRUE(snap->state.device->account);
  EXPECT_TRUE(has_paired_device(snap->state));
  EXPECT_EQ(snap->state.identities.count("15550001:7@s.whatsapp.net"), 1u);  // the account's Signal identity
  auto lines = service.lines();
  // Pairing takes two connections: one that registers the device and one that logs in with it.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "FRAME register"), 1);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "FRAME login"), 1);

  // The phone shares its app-state key: the library keeps it through the app-state face.
  service.command("keys");
  ASSERT_TRUE(eventually([&] {
    auto s = stored("wa-1");
    return s && s->state.latest_sync_key_id == std::optional<Bytes>("key-1");
  }));
  EXPECT_EQ(stored("wa-1")->state.app_state_sync_keys.at("key-1").key_data, std::string(32, '\x07'));

  // A reconnect that may not pair logs in again from the snapshot alone.
  ASSERT_TRUE(async::block_on(bridge_->close_channel("wa-1")));
  // The old helper has to be gone, so that the next login comes from a new process with nothing
  // but the stored row.
  ASSERT_TRUE(eventually([] { return helper_pids().empty(); }));
  auto reopened = async::block_on(
      bridge_->open_channel("wa-1", "My WhatsApp", "whatsapp", std::nullopt, std::nullopt, false));
  ASSERT_TRUE(reopened) << reopened.error();
  ASSERT_TRUE(eventually([&] { return status() && status()->connected; })) << "not connected again";
  // The journal runs on through the whole test, so the login after pairing and this one add up to
  // 2. The QR count staying at 1 shows that the second open did not ask for pairing.
  lines = service.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "FRAME login"), 2);
  EXPECT_EQ(events_->count("orlix:whatsapp-qr"), 1u);

  // The phone writes into the own chat: decrypted by the library over the stored session and
  // handed to the agent bound to that chat.
  service.command("say Grüße vom Telefon ✓");
  auto prompt = events_->wait_for("orlix:bot-prompt", 1, std::chrono::seconds(30));
  ASSERT_TRUE(prompt) << "no prompt from the phone's message";
  EXPECT_EQ((*prompt)["chat_id"], self_chat);
  // Searches within the prompt, as it may hold more than the message text.
  EXPECT_NE((*prompt)["prompt"].get<std::string>().find("Grüße vom Telefon ✓"), std::string::npos) << *prompt;
  EXPECT_EQ(stored("wa-1")->state.sessions.count("15550001.0"), 1u);  // the phone's Signal session

  // The agent's reply goes out through the library, encrypted for the phone over that session; its
  // echo does not come back as a prompt.
  auto sent = async::block_on(bridge_->send_message("wa-1", self_chat, "Antwort ✓"));
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(eventually([&] {
    auto l = service.lines();
    return std::find(l.begin(), l.end(), "PHONE GOT Antwort ✓") != l.end();
  })) << "the phone did not get the reply";

  service.command("say zweite");
  // An echo of the reply that came back as a prompt would be the second event. The wait would then
  // succeed, but the text check for "zweite" would fail.
  auto second = events_->wait_for("orlix:bot-prompt", 2, std::chrono::seconds(30));
  ASSERT_TRUE(second);
  EXPECT_NE((*second)["prompt"].get<std::string>().find("zweite"), std::string::npos) << *second;

  service.command("logout");
  ASSERT_TRUE(eventually([&] { return status() && status()->error == std::string(kLoggedOutError); }));
  // Counted once more at this late point, so that an echo that arrived after the second message is
  // noticed too.
  EXPECT_EQ(events_->count("orlix:bot-prompt"), 2u);
  EXPECT_FALSE(log_->any("prompt=Antwort")) << "the reply's echo came back as a message";
  EXPECT_FALSE(status()->connected);
  // The dead session is forgotten, so that no later connection logs in with it.
  ASSERT_TRUE(eventually([&] {
    // Polled, because the row may be rewritten a little later than the status changes.
    auto s = stored("wa-1");
    return s && !has_paired_device(s->state);
  })) << "the logged-out session is still stored";
  ASSERT_TRUE(async::block_on(bridge_->close_channel("wa-1")));
  EXPECT_FALSE(has_paired_device(stored("wa-1")->state)) << "the stop wrote the session back";
}

// The first connection of a new device: the library restarts its connection right after the
// pairing, and the phone writes at once, with no reconnect by the user in between; then it shares
// its app-state key (as a phone does by itself, with no history sync) and writes again.
TEST_F(WhatsAppHelper, MessagesRightAfterTheFirstPairingReachTheAgent) {
  StandIn service;
  const std::string self_chat = "wa:15550001@s.whatsapp.net";
  ASSERT_NO_FATAL_FAILURE(
      pair(service, {BotView{"bot-1", ChannelBindingView{"wa-1", "whatsapp", self_chat, std::nullopt, {}}}}));
  // Sent as soon as pair() has seen the connected state, with no close or open before it.
  service.command("say gleich nach dem Koppeln ✓");
  auto prompt = events_->wait_for("orlix:bot-prompt", 1, std::chrono::seconds(30));
  ASSERT_TRUE(prompt) << "no prompt from the first message after pairing; the service saw: "
                      << Json(service.lines()).dump();
  EXPECT_EQ((*prompt)["chat_id"], self_chat);
  EXPECT_NE((*prompt)["prompt"].get<std::string>().find("gleich nach dem Koppeln ✓"), std::string::npos) << *prompt;

  service.command("keys");
  ASSERT_TRUE(eventually([&] {
    auto s = stored("wa-1");
    return s && s->state.latest_sync_key_id == std::optional<Bytes>("key-1");
  }));
  service.command("say nach dem Schlüssel");
  auto second = events_->wait_for("orlix:bot-prompt", 2, std::chrono::seconds(30));
  ASSERT_TRUE(second) << "no prompt after the phone shared its key";
  EXPECT_NE((*second)["prompt"].get<std::string>().find("nach dem Schlüssel"), std::string::npos) << *second;

  auto sent = async::block_on(bridge_->send_message("wa-1", self_chat, "Antwort ✓"));
  ASSERT_TRUE(sent) << sent.error().message;
  ASSERT_TRUE(eventually([&] {
    auto l = service.lines();
    return std::find(l.begin(), l.end(), "PHONE GOT Antwort ✓") != l.end();
  })) << "the phone did not get the reply";
  // Two messages came from the phone, so a third prompt would have to be the echo of the reply.
  EXPECT_EQ(events_->count("orlix:bot-prompt"), 2u);
}

// Losing the helper is not a logout: the channel reports an error, but the paired device stays
// stored for a later connection.
TEST_F(WhatsAppHelper, AKilledHelperLeavesTheChannelDisconnectedWithItsSnapshot) {
  StandIn service;
  ASSERT_NO_FATAL_FAILURE(pair(service));
  const auto before = stored("wa-1");
  auto pids = helper_pids();
  // With exactly one helper running, the signal below is sure to reach the one that serves this
  // channel.
  ASSERT_EQ(pids.size(), 1u);
  // SIGKILL cannot be caught, so the helper has no chance to announce its end and the channel has
  // to learn it from the process itself.
  ASSERT_EQ(::kill(pids.front(), SIGKILL), 0);

  const std::string text = "WhatsApp helper ended unexpectedly (signal: 9 (SIGKILL))";
  ASSERT_TRUE(eventually([&] { return status() && status()->error == text; }));
  EXPECT_FALSE(status()->connected);
  // Sending without a helper has to answer with an error and must not wait for a reply that cannot
  // come.
  auto sent = async::block_on(bridge_->send_message("wa-1", "wa:15550001@s.whatsapp.net", "hello"));
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "WhatsApp send failed: the WhatsApp helper has ended");
  auto after = stored("wa-1");
  ASSERT_TRUE(after && before);
  EXPECT_EQ(after->state.device, before->state.device);
  EXPECT_TRUE(has_paired_device(after->state));
}

TEST_F(WhatsAppHelper, AConnectWithNothingListeningReportsTheChannelDisconnected) {
  const testkit::HeldPort refused;  // bound, never listening: every connection is refused
  auto options = default_helper_options();
  options.url = "ws://127.0.0.1:" + std::to_string(refused.port()) + "/ws/chat";
  make_helper_bridge(options);
  // Opening succeeds even so; the refused connection is reported later, in a status event.
  ASSERT_TRUE(
      async::block_on(bridge_->open_channel("wa-1", "My WhatsApp", "whatsapp", std::nullopt, std::nullopt, true)));
  // Waits for the second status event and compares all its fields; the error is null here, so
  // "connected" carries the news.
  auto s = events_->wait_for("orlix:channel-status", 2, std::chrono::seconds(60));
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, (Json{{"id", "wa-1"},
                      {"name", "My WhatsApp"},
                      {"platform", "whatsapp"},
                      {"connected", false},
                      {"bot_name", nullptr},
                      {"error", nullptr}}));
  EXPECT_EQ(events_->count("orlix:whatsapp-qr"), 0u);
}

TEST_F(WhatsAppHelper, WithoutNodeTheChannelReportsTheMissingRuntime) {
  auto options = default_helper_options();
  // Both sources of a runtime are closed, this path and the empty search path below, so the result
  // does not depend on a Node installed on the machine.
  options.runtimes = {dir_.path() / "no-such-node"};
  options.search_path = "";
  make_helper_bridge(options);
  ASSERT_TRUE(async::block_on(bridge_->open_channel("wa-1", "W", "whatsapp", std::nullopt, std::nullopt, true)));
  const std::string text =
      "Build error: no Node.js runtime for the WhatsApp helper: the bundled one is not installed "
      "and no node 20 or newer is on PATH";
  auto s = events_->wait_for("orlix:channel-status", 2);
  ASSERT_TRUE(s);
  EXPECT_EQ((*s)["error"], text);
  // The error has to be in the event and also in the status that is asked for afterwards.
  EXPECT_EQ(status()->error, text);
}

TEST(WhatsAppRuntime, TheBundledRuntimeComesFirstThenANewEnoughNodeOnPath) {
  testkit::ScratchDir dir;
  // Writes a shell script that prints the given version, enough for a search that asks a runtime
  // for its version. The mode set below lets it be executed.
  auto fake_node = [&](const std::string& folder, const std::string& version) {
    std::filesystem::create_directories(dir.path() / folder);
    auto path = dir.path() / folder / "node";
    std::ofstream(path) << "#!/bin/sh\necho " << version << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
  };
  const auto old_node = fake_node("old", "v18.19.0");
  const auto new_node = fake_node("new", "v20.11.1");
  HelperOptions o;
  o.runtimes = {dir.path() / "missing"};
  // The old one stands first, so the search has to pass over v18.19.0 and go on to v20.11.1 and
  // may not stop at the first node it finds.
  o.search_path = (dir.path() / "old").string() + ":" + (dir.path() / "new").string();
  // On an error value_or gives an empty path, which does not equal new_node, so the check fails
  // without reading a missing value.
  EXPECT_EQ(async::block_on(find_node_runtime(o)).value_or(""), new_node);
  o.search_path = (dir.path() / "old").string();
  auto none = async::block_on(find_node_runtime(o));
  ASSERT_FALSE(none);
  // The error names the node that was turned down, with its version.
  EXPECT_NE(none.error().find("(" + old_node.string() + " is v18.19.0)"), std::string::npos) << none.error();
  // The path still holds the old node alone, so this answer can come from the runtimes list and
  // from nowhere else.
  o.runtimes = {new_node};
  EXPECT_EQ(async::block_on(find_node_runtime(o)).value_or(""), new_node);
}

TEST(WhatsAppJid, TheLibrarysTextFormRoundTrips) {
  struct Case {
    std::string text;
    Jid jid;
  };
  for (const auto& c : std::vector<Case>{{"15550001@s.whatsapp.net", {"15550001", "s.whatsapp.net"}},
                                         {"15550001:7@s.whatsapp.net", {"15550001", "s.whatsapp.net", 0, 7, 0}},
                                         {"9876_1:2@lid", {"9876", "lid", 1, 2, 0}},
                                         {"120363-1@g.us", {"120363-1", "g.us"}},
                                         {"Ünï@lid", {"Ünï", "lid"}}}) {
    auto parsed = parse_library_jid(c.text);
    ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
    EXPECT_EQ(*parsed, c.jid) << c.text;
    EXPECT_EQ(format_library_jid(c.jid), c.text);
  }
  // In order: no "@", nothing after the "@", a letter where the device number belongs, and two
  // numbers out of range, 70000 after ":" and 300 after "_".
  for (const std::string bad : {"no-at-sign", "1@", "1:x@s.whatsapp.net", "1:70000@s.whatsapp.net", "1_300@lid"})
    EXPECT_FALSE(parse_library_jid(bad)) << bad;
}

TEST(WhatsAppDeviceJson, RecordsRoundTripAndWrongSizesFail) {
  PairedDevice d;
  d.phone_jid = Jid{"15550001", "s.whatsapp.net", 0, 7, 0};
  d.registration_id = 4242;
  // Marks the first byte of one array and the last byte of the signature, so that a shifted or
  // shortened copy would not compare equal.
  d.noise_key.private_key[0] = 1;
  d.signed_pre_key_signature[63] = 9;
  d.account = std::string("\x0a\x01x", 3);
  d.push_name = "Zoë";
  // Larger than 32 bits can hold, so a narrower conversion on the way would change it.
  d.value_15 = 1700000000123ull;
  d.value_17 = "hash";
  auto back = device_from_json(device_to_json(d));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, d);
  auto short_key = device_to_json(d);
  // The size is checked after decoding: the base64 text has 8 characters, but the error speaks of
  // the 5 bytes they stand for.
  short_key["identity_key"]["public"] = b64("short");
  EXPECT_EQ(device_from_json(short_key).error(), "identity_key holds 5 bytes, not 32");
  auto negative = device_to_json(d);
  // A negative number has to be refused; converted to an unsigned field it would turn into a large
  // valid-looking id.
  negative["registration_id"] = -1;
  EXPECT_EQ(device_from_json(negative).error(), "registration_id is out of range");
}

}  // namespace
}  // namespace vf::channels::whatsapp
