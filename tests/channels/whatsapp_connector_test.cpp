// The WhatsApp channel through the bridge with a scripted client library: pairing and status
// events, start-up failures, the self chat to the bot and back through the outbox, echoes,
// the stop, and the pairing check of a reconnect.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels/channels_testkit.hpp"
#include "channels/outbox/outbox.hpp"
#include "channels/whatsapp/internal/whatsapp.hpp"
#include "channels/whatsapp_testkit.hpp"
#include "core/log.hpp"

namespace vf::channels::whatsapp {
namespace {

using channels::testkit::ChannelApp;
using channels::testkit::eventually;
using testkit::FakeLibrary;
using testkit::memory_cipher;
using testkit::message_event;
using vf::json::Json;

// The two identities of the account under test. Sends addressed to the LID are expected to go out
// to the phone JID.
const Jid kOwnPhone{"15550001", "s.whatsapp.net"};
const Jid kOwnLid{"9876", "lid"};
// Must stay "wa:" plus kOwnPhone as text, since the bot binding and the expected prompt both
// compare against it.
const std::string kSelfChat = "wa:15550001@s.whatsapp.net";

// Keeps the warnings and infos of one target.
class CaptureSink final : public log::Sink {
 public:
  void write(const log::Record& r) override {
    if (r.target != "rovodo_zozuv_oro::channels::whatsapp" && r.target != "rovodo_zozuv_oro::channels::bridge::adapter")
      return;
    // Held in both methods because log records may arrive from other threads while a test polls
    // the list.
    std::lock_guard lock(mu);
    // Stored as the level name, a space and the message, which is the form the tests compare, such
    // as "INFO [whatsapp] shutdown requested".
    lines.push_back(std::string(log::level_name(r.level)) + " " + std::string(r.message));
  }
  // Returns a copy, so callers can loop over it without the lock while more lines arrive.
  std::vector<std::string> all() {
    std::lock_guard lock(mu);
    return lines;
  }
  std::mutex mu;
  std::vector<std::string> lines;
};

// Fixture that runs the real bridge and WhatsApp client factory over a FakeLibrary. Tests push
// events in with library_->fire, and read results from the library's journal, the front-end events
// and the captured log.
class WhatsAppChannelTest : public ChannelApp {
 protected:
  void SetUp() override {
    ChannelApp::SetUp();
    // set_sink hands back the sink it replaces; it is kept so that TearDown can put it back and
    // later tests do not log into this one.
    previous_sink_ = log::set_sink(sink_);
  }
  void TearDown() override {
    log::set_sink(previous_sink_);
    ChannelApp::TearDown();
  }

  // Has to run before open or open_running, which both use bridge_. The bots given here are what
  // the bridge sees when it looks for a binding.
  void make_whatsapp_bridge(std::vector<BotView> bots = {}) {
    bots_ = std::make_shared<std::vector<BotView>>(std::move(bots));
    BotHooks hooks;
    // The hook captures its own shared pointer by value, so the list stays alive as long as the
    // hook does.
    auto list = bots_;
    hooks.list_bots = [list]() -> async::Task<std::vector<BotView>> { co_return *list; };
    policy_ = std::make_shared<SenderPolicyState>();
    app_.manage(policy_);
    ClientRegistry clients;
    WhatsAppOptions options;
    options.library = library_;
    options.cipher = cipher_;
    // Reads now_ at each call. No test here moves it, so time stands still for the client however
    // long a test takes.
    options.now = [this] { return now_; };
    // Short enough to keep the hanging-flush test quick; that test expects this value in the
    // warning text.
    options.flush_limit = std::chrono::milliseconds(300);
    clients.add("whatsapp", whatsapp_client_factory(options));
    bridge_ = ChannelBridge::create(app_, std::move(hooks), policy_, sync_, ChannelSettings{}, std::move(clients));
    app_.manage(bridge_);
  }

  // Blocks until the open has finished. With allow_pairing false it follows the reconnect path,
  // which skips a channel that has no paired device.
  Result<ChannelStatus> open(bool allow_pairing, std::string id = "wa-1") {
    return async::block_on(
        bridge_->open_channel(id, "My WhatsApp", "whatsapp", std::nullopt, std::nullopt, allow_pairing));
  }

  // Opens with pairing allowed and waits until the client runs.
  void open_running() {
    auto s = open(true);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(*s, (ChannelStatus{"wa-1", "My WhatsApp", "whatsapp", false, std::nullopt, std::nullopt}));
    // The client is started after the open returns, hence the polling. A started client is still
    // not enough for a send to reach it, so a second wait follows.
    ASSERT_TRUE(eventually([&] { return library_->client() != nullptr && has_step("start"); }));
    // Published once a send gets as far as reading the chat id (an empty JID fails right there).
    ASSERT_TRUE(eventually([&] {
      auto probe = async::block_on(bridge_->send_message("wa-1", "wa:", "probe"));
      return !probe && probe.error().message.starts_with("Invalid WhatsApp chat JID");
    }));
  }

  // Matches a whole journal line. The journal keeps growing, so a test that cares about later
  // steps clears it first.
  bool has_step(const std::string& step) {
    auto steps = library_->journal->all();
    return std::find(steps.begin(), steps.end(), step) != steps.end();
  }
  std::vector<std::string> sends() {
    std::vector<std::string> out;
    for (auto& s : library_->journal->all())
      if (s.starts_with("send ")) out.push_back(s);
    return out;
  }

  // Created with the fixture, so a test can inspect the journal even when no client was ever
  // built.
  std::shared_ptr<FakeLibrary> library_ = std::make_shared<FakeLibrary>();
  std::shared_ptr<SnapshotCipher> cipher_ = memory_cipher();
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::now();
  std::shared_ptr<CaptureSink> sink_ = std::make_shared<CaptureSink>();
  std::shared_ptr<log::Sink> previous_sink_;
};

TEST_F(WhatsAppChannelTest, PairingAndStatusEventsReachTheFrontEnd) {
  make_whatsapp_bridge();
  open_running();
  EXPECT_EQ(events_->count("orlix:channel-status"), 1u);  // the open's own
  EXPECT_TRUE(has_step("build"));
  // A fresh snapshot starts at 1, so 2 means that one id has been handed out.
  EXPECT_EQ(library_->client()->store->next_device_id(), 2);  // the library created the device

  ClientEvent qr;
  qr.kind = ClientEvent::Kind::PairingQr;
  qr.code = "2@abc,def";
  library_->fire(qr);
  // The QR event carries an object with the channel id, while the pairing code further down is
  // sent as a bare string.
  EXPECT_EQ(events_->payloads("orlix:whatsapp-qr"),
            (std::vector<Json>{Json{{"channel_id", "wa-1"}, {"code", "2@abc,def"}}}));
  ClientEvent code;
  code.kind = ClientEvent::Kind::PairingCode;
  code.code = "ABCD-1234";
  library_->fire(code);
  EXPECT_EQ(events_->payloads("orlix:whatsapp-pairing-code"), std::vector<Json>{Json("ABCD-1234")});

  // Connecting also flushes the session, and the checks follow without waiting because the event
  // has been handled once fire returns.
  library_->fire(ClientEvent{ClientEvent::Kind::Connected});
  EXPECT_TRUE(has_step("flush"));
  EXPECT_EQ(events_->payloads("orlix:channel-status").back(), (Json{{"id", "wa-1"},
                                                                    {"name", "My WhatsApp"},
                                                                    {"platform", "whatsapp"},
                                                                    {"connected", true},
                                                                    {"bot_name", "WhatsApp"},
                                                                    {"error", nullptr}}));
  // The stored status has to agree with the one just emitted, since a front end may read either.
  EXPECT_EQ(*async::block_on(bridge_->channel_status("wa-1")),
            (ChannelStatus{"wa-1", "My WhatsApp", "whatsapp", true, "WhatsApp", std::nullopt}));

  // Logging out clears the bot name and leaves an error behind, both in the event and in the
  // stored status.
  library_->fire(ClientEvent{ClientEvent::Kind::LoggedOut});
  EXPECT_EQ(events_->payloads("orlix:channel-status").back(), (Json{{"id", "wa-1"},
                                                                    {"name", "My WhatsApp"},
                                                                    {"platform", "whatsapp"},
                                                                    {"connected", false},
                                                                    {"bot_name", nullptr},
                                                                    {"error", "Logged out - re-pair required"}}));
  EXPECT_EQ(async::block_on(bridge_->channel_status("wa-1"))->error, "Logged out - re-pair required");
  EXPECT_FALSE(has_step("abort"));  // a logged-out client is not restarted or ended by the task
}

TEST_F(WhatsAppChannelTest, ADamagedRowStartsNoClientAndStaysUnchanged) {
  make_whatsapp_bridge();
  auto conn = open_db();
  // The tables have to exist before the row can be planted, as no channel has been opened yet to
  // create them.
  ASSERT_TRUE(prepare_snapshot_tables(conn));
  ASSERT_TRUE(conn.execute(
      "INSERT INTO whatsapp_session_snapshots (channel_id, snapshot_blob, updated_at) VALUES (?1, ?2, 'then')", "wa-1",
      "\x01\x02"));
  // The open itself succeeds; the damage shows up later as a second status event. Two bytes cannot
  // even fill the first 8-byte count, hence the end-of-input error.
  ASSERT_TRUE(open(true));
  auto status = events_->wait_for("orlix:channel-status", 2);
  ASSERT_TRUE(status);
  const std::string error = (*status)["error"];
  EXPECT_TRUE(
      error.starts_with("WhatsApp session store error: Serialization/deserialization error: unexpected end of input"))
      << error;
  EXPECT_EQ((*status)["connected"], false);
  EXPECT_EQ(async::block_on(bridge_->channel_status("wa-1"))->error, error);
  EXPECT_TRUE(library_->journal->all().empty());  // never built
  // Both columns are checked: a rewrite would show in the bytes or replace the marker "then".
  auto row = conn.prepare("SELECT hex(snapshot_blob), updated_at FROM whatsapp_session_snapshots");
  ASSERT_TRUE(row && *row->step());
  EXPECT_EQ(row->column_string(0), "0102");
  EXPECT_EQ(row->column_string(1), "then");
  auto lines = sink_->all();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("ERROR [whatsapp] failed to open app database ")) << lines[0];
}

TEST_F(WhatsAppChannelTest, SelfChatMessageReachesTheBotAndItsReplyGoesOutOnceThroughTheOutbox) {
  // Bound to the self chat only, so a message from any other chat finds no bot.
  BotView bot{"bot-1", ChannelBindingView{"wa-1", "whatsapp", kSelfChat, std::nullopt, {}}};
  make_whatsapp_bridge({bot});
  open_running();
  // Another chat's message is forwarded by the connector and dropped by the bridge.
  library_->fire(message_event(Jid{"4477", "s.whatsapp.net"}, Jid{"4477", "s.whatsapp.net"}, "not for the bot", false,
                               "x1", "Ann"));
  // Marked as sent by the account itself, yet it must produce a prompt: nothing was sent with this
  // id or text, so it is no echo.
  library_->fire(message_event(kOwnPhone, kOwnPhone, "hello bot", true, "u1", "Me"));
  auto prompt = events_->wait_for("orlix:bot-prompt");
  ASSERT_TRUE(prompt);
  EXPECT_EQ((*prompt)["bot_id"], "bot-1");
  EXPECT_EQ((*prompt)["chat_id"], kSelfChat);
  EXPECT_NE((*prompt)["prompt"].get<std::string>().find("hello bot"), std::string::npos) << *prompt;

  ASSERT_TRUE(call("send_channel_message", {{"channelId", "wa-1"}, {"chatId", kSelfChat}, {"text", "the reply"}}).ok());
  // Started only after the reply is queued, so the worker has to pick up a row that already
  // exists.
  outbox::start_channel_outbox(bridge_, sync_);
  // Delivery runs in the background, so the row is polled until its status is "sent"; only then is
  // the journal complete enough to count sends.
  ASSERT_TRUE(eventually([&] {
    auto conn = open_db();
    auto st = conn.prepare("SELECT status FROM outbound_channel_messages WHERE content = 'the reply'");
    return st && *st->step() && st->column_string(0) == "sent";
  }));
  EXPECT_EQ(sends(), std::vector<std::string>{"send 15550001@s.whatsapp.net the reply"});

  // The reply comes back as the account's own message: an echo, not a new prompt.
  library_->fire(message_event(kOwnPhone, kOwnPhone, "the reply", true, "m1"));
  // Fired after the echo, so it acts as a marker: if the echo had made a prompt, the second prompt
  // would be "the reply" and not this text.
  library_->fire(message_event(kOwnPhone, kOwnPhone, "second", true, "u2"));
  ASSERT_TRUE(events_->wait_for("orlix:bot-prompt", 2));
  const auto prompts = events_->payloads("orlix:bot-prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_NE(prompts[1]["prompt"].get<std::string>().find("second"), std::string::npos);
  EXPECT_EQ(sends().size(), 1u);
}

TEST_F(WhatsAppChannelTest, SendsAndTheirErrors) {
  make_whatsapp_bridge();
  // Before the channel is open the failure is transient, unlike the malformed chat id below, which
  // no later attempt could cure.
  EXPECT_EQ(async::block_on(bridge_->send_message("wa-1", kSelfChat, "x")).error().transient(), true);
  open_running();
  struct Case {
    std::string chat;
    std::string expect;  // the journal line, or the error
  };
  // For "wa:9876@lid" the prefix is dropped, 9876@lid is recognised as the account's own LID, and
  // the phone JID takes its place. The second case shows that the prefix is optional and the
  // device number 3 is dropped.
  const std::vector<Case> cases = {
      {"wa:9876@lid", "send 15550001@s.whatsapp.net hi"},                // own LID: redirected to the phone JID
      {"15550001:3@s.whatsapp.net", "send 15550001@s.whatsapp.net hi"},  // own account, other device
      {"wa:4477@s.whatsapp.net", "send 4477@s.whatsapp.net hi"},
      {"wa:", "Invalid WhatsApp chat JID 'wa:': missing @ in JID"},
  };
  for (const auto& c : cases) {
    // Without this, sends() would also return the lines of earlier cases.
    library_->journal->steps.clear();
    auto sent = async::block_on(bridge_->send_message("wa-1", c.chat, "hi"));
    if (c.expect.starts_with("send ")) {
      ASSERT_TRUE(sent) << sent.error().message;
      EXPECT_EQ(sends(), std::vector<std::string>{c.expect}) << c.chat;
    } else {
      ASSERT_FALSE(sent);
      EXPECT_EQ(sent.error().message, c.expect);
      EXPECT_FALSE(sent.error().transient());
    }
  }
  bool redirected = false;
  for (const auto& l : sink_->all())
    redirected |= l == "INFO [whatsapp] sending self-chat reply via 15550001@s.whatsapp.net instead of 9876@lid";
  EXPECT_TRUE(redirected);
  // Makes the fake library refuse sends from here on; the typing call at the end must succeed all
  // the same.
  library_->client()->send_error = "socket closed";
  auto failed = async::block_on(bridge_->send_message("wa-1", "wa:4477@s.whatsapp.net", "lost"));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "WhatsApp send failed: socket closed");
  EXPECT_TRUE(async::block_on(bridge_->send_typing("wa-1", kSelfChat)));
}

TEST(WhatsAppEchoList, EntriesLiveTenSecondsAndMatchByIdThenText) {
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  // The list reads the clock through a reference to now, so moving the variable ages the entries
  // without sleeping.
  EchoList echoes([&] { return now; });
  echoes.remember("wa:c", "t");
  // Ties the library's id to the pending entry with the same chat and text, so that a later report
  // can be matched by id.
  echoes.record_sent_id("wa:c", "t", "m1");
  now += std::chrono::seconds(10);
  EXPECT_TRUE(echoes.take_echo("wa:c", "m1", "t"));   // exactly 10 s: still live
  EXPECT_FALSE(echoes.take_echo("wa:c", "m1", "t"));  // taken once

  echoes.remember("wa:c", "t");
  echoes.record_sent_id("wa:c", "t", "m2");
  now += std::chrono::milliseconds(10001);
  EXPECT_FALSE(echoes.take_echo("wa:c", "m2", "t"));  // 10.001 s: expired
  // An expired entry is dropped during the lookup, not just passed over.
  EXPECT_EQ(echoes.size(), 0u);

  // A report before the send has its id matches the pending entry by text.
  echoes.remember("wa:c", "same");
  echoes.remember("wa:c", "same");
  // Two equal sends leave two entries, and each match uses up one, so the third report is no
  // longer an echo.
  EXPECT_TRUE(echoes.take_echo("wa:c", "unknown-id", "same"));
  EXPECT_TRUE(echoes.take_echo("wa:c", "other-id", "same"));
  EXPECT_FALSE(echoes.take_echo("wa:c", "third", "same"));
  // A failed send leaves nothing behind; other chats never match.
  echoes.remember("wa:c", "gone");
  echoes.forget("wa:c", "gone");
  echoes.remember("wa:d", "t");
  EXPECT_FALSE(echoes.take_echo("wa:c", "x", "gone"));
  EXPECT_FALSE(echoes.take_echo("wa:c", "x", "t"));
  // Adding the prefix is idempotent: an id that already has "wa:" is returned as it is.
  EXPECT_EQ(whatsapp_chat_id("wa:1@s"), "wa:1@s");
  EXPECT_EQ(whatsapp_chat_id("1@s"), "wa:1@s");
}

TEST_F(WhatsAppChannelTest, StopFlushesFirstAndAFailedFlushLogsOneWarning) {
  make_whatsapp_bridge();
  open_running();
  library_->client()->flush_error = "disk full";
  // Drops the start-up steps so that index 0 is the first thing the stop does.
  library_->journal->steps.clear();
  ASSERT_TRUE(async::block_on(bridge_->close_channel("wa-1")));
  // The abort may come after close_channel has returned, so it is awaited before the order is
  // read.
  ASSERT_TRUE(eventually([&] { return has_step("abort"); }));
  const auto steps = library_->journal->all();
  ASSERT_GE(steps.size(), 2u);
  // The flush must come first, while the client is still running; its failure must not prevent the
  // abort.
  EXPECT_EQ(steps[0], "flush");
  EXPECT_EQ(steps[1], "abort");
  std::vector<std::string> warnings;
  for (const auto& l : sink_->all())
    if (l.starts_with("WARN")) warnings.push_back(l);
  EXPECT_EQ(warnings, std::vector<std::string>{"WARN [whatsapp] failed to flush persisted session on stop: disk full"});
  bool shutdown_logged = false;
  ASSERT_TRUE(eventually([&] {
    for (const auto& l : sink_->all()) shutdown_logged |= l == "INFO [whatsapp] shutdown requested";
    return shutdown_logged;
  }));
  EXPECT_TRUE(async::block_on(bridge_->channel_statuses()).empty());
}

TEST_F(WhatsAppChannelTest, AStoppedFlushThatHangsIsGivenUpAfterItsLimit) {
  make_whatsapp_bridge();
  open_running();
  // The flush writes the device through the store, which waits while writes are paused.
  async::block_on(sync_->begin_write_pause());
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(async::block_on(bridge_->close_channel("wa-1")));
  // The bound is far above the 300 ms limit to allow for slow machines, but still fails if the
  // stop waits for the paused write.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  sync_->release_write_pause();
  bool timed_out = false;
  for (const auto& l : sink_->all())
    timed_out |= l ==
                 "WARN [whatsapp] failed to flush persisted session on stop: the flush did not finish within 300 ms";
  EXPECT_TRUE(timed_out);
}

TEST_F(WhatsAppChannelTest, ReconnectChecksThePairingAndWaitsOutAWritePause) {
  make_whatsapp_bridge();
  // An unpaired reconnect is not an error: it returns a disconnected status, emits no event and
  // leaves the channel unregistered.
  auto unpaired = open(false);
  ASSERT_TRUE(unpaired) << unpaired.error();
  EXPECT_EQ(*unpaired, (ChannelStatus{"wa-1", "My WhatsApp", "whatsapp", false, std::nullopt, std::nullopt}));
  EXPECT_EQ(events_->count("orlix:channel-status"), 0u);
  EXPECT_TRUE(async::block_on(bridge_->channel_statuses()).empty());
  EXPECT_EQ(sink_->all(),
            std::vector<std::string>{"INFO [whatsapp] skipping auto-reconnect for unpaired channel wa-1"});
  {
    auto conn = open_db();
    auto st = conn.prepare("SELECT count(*) FROM sqlite_master WHERE name LIKE 'whatsapp_session%'");
    ASSERT_TRUE(st && *st->step());
    EXPECT_EQ(st->column_int64(0), 2);  // the check created the tables
  }

  const auto paired = testkit::python_fixtures().at("device_phone_only");
  // The fixture is stored as plain encoded bytes, and its phone number is the one in kOwnPhone.
  ASSERT_TRUE(open_db().execute("INSERT INTO whatsapp_session_snapshots (channel_id, snapshot_blob) VALUES (?1, ?2)",
                                "wa-1", std::string_view(paired)));
  async::block_on(sync_->begin_write_pause());
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The open blocks for as long as writes are paused, so it needs its own thread; this one has to
  // stay free to release the pause.
  std::thread opener([&] {
    auto s = open(false);
    EXPECT_TRUE(s) << s.error();
    done->store(true);
  });
  // Gives the open 200 ms in which it could wrongly get past the pause; the checks below then
  // require that it is unfinished and no client was built.
  usleep(200000);
  EXPECT_FALSE(done->load());
  EXPECT_TRUE(library_->journal->all().empty());
  sync_->release_write_pause();
  // Joined before the result is read, which also ends the lambda's use of this test's locals.
  opener.join();
  EXPECT_TRUE(done->load());
  ASSERT_TRUE(eventually([&] { return has_step("start"); }));
  // The device comes from the planted row, which shows that the client started on the stored
  // session and not on a new one.
  EXPECT_EQ(async::block_on(library_->client()->store->read_device())->phone_jid, kOwnPhone);
}

}  // namespace
}  // namespace vf::channels::whatsapp
