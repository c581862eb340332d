/*
 * Runs the Discord channel against a scripted server in a child process and checks both ends: the
 * events and replies the application gives, and the REST calls, identifies, resumes, heartbeats
 * and closes the server recorded. The fixture points the bridge's API base at that server and goes
 * through the command table or the bridge, while the gateway tests build the client or its parts
 * directly, without an application. The gateway works in the background, so its effects are polled
 * for or awaited. The server's records accumulate through a test, so the order of steps decides
 * the expected counts and indexes.
 */
#include "channels/channels_testkit.hpp"

#include <future>

#include "channels/discord/internal/discord.hpp"

namespace vf::channels {
using namespace testkit;

namespace {

class Discord : public ChannelApp {
 protected:
  void SetUp() override {
    // Has to run first: make_bridge passes sync_ on to the bridge, and sync_ is null until the
    // base set-up has created it.
    ChannelApp::SetUp();
    // Stopping here leaves bridge_ null, which TearDown allows for.
    ASSERT_GT(fake_.port(1), 0);
    ChannelSettings s;
    s.discord_api_base = fake_.base();
    // The binding ties bot b1 to channel d1 and chat discord:555, so connect() must use the id d1
    // and test messages the channel_id 555 to reach this bot.
    make_bridge({BotView{"b1", ChannelBindingView{"d1", "discord", "discord:555", std::nullopt, {}}}}, s);
  }
  // Fetches a fresh snapshot on each call. A failed request gives a null Json, whose fields
  // compare unequal to the awaited values, so a poll simply tries again.
  Json state() { return control(fake_.base() + "/_control/state"); }
  void dispatch(const std::string& name, Json data) {
    control(fake_.base() + "/_control/dispatch", Json{{"t", name}, {"d", std::move(data)}});
  }
  // Matches only the end of the path, so a test need not spell out what comes before it. The
  // result keeps the order of the server's list, which lets tests pick calls by index.
  Json rest_calls(const std::string& suffix) {
    Json out = Json::array();
    const Json all = state();
    for (const auto& c : all["calls"])
      if (c["path"].get<std::string>().ends_with(suffix)) out.push_back(c);
    return out;
  }
  ipc::Reply connect(const std::string& token) {
    return call("connect_channel", {{"id", "d1"}, {"name", "Guild"}, {"platform", "discord"}, {"token", token}});
  }
  // Destroyed only after TearDown has run, so the server is still there while the base fixture
  // closes the connected channels.
  FakeProcess fake_{fake_script("discord_fake.py")};
};

}  // namespace

TEST_F(Discord, GatewayEventsBecomeBotPromptsAndApprovalReplies) {
  auto connected = connect("good");
  ASSERT_TRUE(connected.ok()) << connected.text;
  EXPECT_EQ(connected.value()["bot_name"], "vfbot");
  ASSERT_TRUE(eventually([&] { return state()["ready"] == 1; }));
  EXPECT_EQ(state()["identify"][0]["intents"], 37376);
  EXPECT_EQ(state()["identify"][0]["token"], "good");

  // The content opens with a mention of 999, which the expected prompt leaves out: "<@999> hello
  // there" becomes "hello there".
  Json message{{"id", "1001"},
               {"channel_id", "555"},
               {"guild_id", "9"},
               {"author", {{"id", "42"}, {"username", "ann"}, {"bot", false}}},
               {"content", "<@999> hello there"},
               {"mentions", Json::array({{{"id", "999"}}})}};
  dispatch("MESSAGE_CREATE", message);
  dispatch("MESSAGE_CREATE", message);  // a repeated delivery is dropped
  auto prompt = events_->wait_for("orlix:bot-prompt");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(*prompt, (Json{{"bot_id", "b1"},
                           {"prompt", "hello there"},
                           {"sender", "42"},
                           {"sender_name", "ann"},
                           {"chat_id", "discord:555"},
                           {"channel_id", "d1"},
                           {"conversation_id", nullptr}}));

  // The custom_id carries the action, the code and the id of the person who asked. A press by 42
  // therefore turns into "/approve AB12", while the same button pressed by 43 is refused.
  Json press{{"id", "77"},
             {"type", 3},
             {"token", "itok"},
             {"channel_id", "555"},
             {"member", {{"user", {{"id", "42"}, {"username", "ann"}}}}},
             {"data", {{"custom_id", "veldra:approve:AB12:42"}}}};
  dispatch("INTERACTION_CREATE", press);
  // The plain message already produced one event of this name, so the approval is the second.
  auto reply = events_->wait_for("orlix:channel-message", 2);
  ASSERT_TRUE(reply);
  EXPECT_EQ((*reply)["prompt"], "/approve AB12");
  press["member"]["user"]["id"] = "43";
  dispatch("INTERACTION_CREATE", press);
  // The refused press emits no event to wait for, so its answer at the server is the sign that it
  // was handled.
  ASSERT_TRUE(eventually([&] { return rest_calls("/callback").size() == 2; }));
  auto answers = rest_calls("/callback");
  EXPECT_EQ(answers[0]["body"]["data"], (Json{{"content", "Got it."}, {"flags", 64}}));
  EXPECT_EQ(answers[1]["body"]["data"]["content"], "Only the person who asked can approve or deny this.");
  // Counted only after the later presses were handled, which gives a prompt from the repeated
  // message time to show up.
  EXPECT_EQ(events_->count("orlix:bot-prompt"), 1u);
  EXPECT_EQ(events_->count("orlix:channel-message"), 2u);

  // A reconnect request resumes the session on a new connection, which then still delivers.
  control(fake_.base() + "/_control/reconnect", Json::object());
  ASSERT_TRUE(eventually([&] { return state()["resume"].size() == 1; }));
  EXPECT_EQ(state()["resume"][0]["session_id"], "s1");
  EXPECT_EQ(state()["identify"].size(), 1u);
  // Needs a new id, since 1001 would be dropped as a repeat.
  message["id"] = "1002";
  dispatch("MESSAGE_CREATE", message);
  ASSERT_TRUE(events_->wait_for("orlix:bot-prompt", 2));

  ASSERT_TRUE(call("disconnect_channel", {{"id", "d1"}}).ok());
  // Two connections were opened, so two closes are recorded in order: the one left at the
  // reconnect request, then the one ended by disconnect_channel.
  ASSERT_TRUE(eventually([&] { return state()["closes"].size() == 2; }));
  EXPECT_NE(state()["closes"][0], 1000);  // the resumable close
  EXPECT_EQ(state()["closes"][1], 1000);
}

TEST_F(Discord, SendsRetryRateLimitsAndRefusedTokensStartNothing) {
  auto refused = connect("bad");
  EXPECT_EQ(refused.text, "Failed to get bot info: HTTP 401: 401: Unauthorized");
  EXPECT_EQ(call("connect_channel", {{"id", "d1"}, {"name", "G"}, {"platform", "discord"}}).text,
            "Discord requires a bot token");
  // Platform names are case-sensitive, and an unknown one is reported ahead of the missing token.
  EXPECT_EQ(call("connect_channel", {{"id", "d1"}, {"name", "G"}, {"platform", "Discord"}}).text,
            "Unknown platform: Discord");
  EXPECT_TRUE(state()["identify"].empty());

  ASSERT_TRUE(connect("good").ok());
  control(fake_.base() + "/_control/ratelimit", Json{{"count", 1}});
  // The 2500 characters go out as 2000 and 500. With the first post refused once, the posts are
  // 2000 (429), 2000 and 500, so index 2 holds the short rest.
  std::string text(2500, 'x');
  ASSERT_TRUE(async::block_on(bridge_->send_message("d1", "discord:555", text)));
  auto posts = rest_calls("/channels/555/messages");
  ASSERT_EQ(posts.size(), 3u);  // one refused with 429, then both chunks
  EXPECT_EQ(posts[2]["body"]["content"].get<std::string>().size(), 500u);
  EXPECT_EQ(async::block_on(bridge_->send_message("d1", "discord:0", "x")).error(),
            (SendFailure{FailureClass::Final, "Invalid channel ID"}));
  control(fake_.base() + "/_control/ratelimit", Json{{"count", 4}});  // more 429s than the client waits out
  // Transient, unlike the invalid channel ID above, marks a failure that a later attempt may get
  // past.
  EXPECT_EQ(
      async::block_on(bridge_->send_message("d1", "discord:555", "x")).error(),
      (SendFailure{FailureClass::Transient, "Failed to send Discord message: HTTP 429: You are being rate limited."}));

  ChannelApprovalRequest r{"Run", "d", std::nullopt, "42", "AB12", false, std::string("discord"), std::nullopt};
  ASSERT_TRUE(async::block_on(bridge_->send_approval_request("d1", "555", r)));
  // Earlier posts to this channel are still in the list, hence back(). The chat ID is given bare
  // here and with a plus sign below, where the other sends use the discord: prefix.
  EXPECT_EQ(rest_calls("/channels/555/messages").back()["body"]["components"][0]["components"].size(), 3u);
  ASSERT_TRUE(call("send_channel_typing", {{"channelId", "d1"}, {"chatId", "+555"}}).ok());
  EXPECT_EQ(rest_calls("/typing").size(), 1u);
}

TEST(DiscordGateway, ADroppedClientClosesItsGateway) {
  FakeProcess fake(fake_script("discord_fake.py"));
  ASSERT_GT(fake.port(1), 0);
  ClientStart start;
  start.channel_id = "d1";
  start.token = "good";
  start.settings.discord_api_base = fake.base();
  start.inbound = std::make_shared<async::Channel<InboundChannelMessage>>(10);
  auto client = discord::make_discord_client(start);
  ASSERT_TRUE(async::block_on(client->connect()));
  // Without this wait the client could be dropped before it has a connection, and there would be
  // no close to record.
  ASSERT_TRUE(eventually([&] { return control(fake.base() + "/_control/state")["ready"] == 1; }));
  // Gives up the test's reference. If background work kept the client alive, the close would never
  // arrive and the poll below would run out.
  client.reset();  // without stop()
  ASSERT_TRUE(eventually([&] { return control(fake.base() + "/_control/state")["closes"].size() == 1; }));
  EXPECT_EQ(control(fake.base() + "/_control/state")["closes"][0], 1000);
}

TEST(DiscordGateway, HeartbeatsCarryTheLastSequence) {
  // Must be set before the server starts, because a child process gets its environment at launch.
  testkit::ScopedEnv interval("VF_FAKE_HEARTBEAT_MS", "50");
  FakeProcess fake(fake_script("discord_fake.py"));
  ASSERT_GT(fake.port(1), 0);
  auto inbound = std::make_shared<async::Channel<InboundChannelMessage>>(10);
  auto rest = std::make_shared<discord::Rest>(fake.base(), "good");
  auto gateway = std::make_shared<discord::Gateway>(rest, std::make_shared<discord::EventHandler>("d1", inbound, rest),
                                                    discord::kIntents);
  auto stop = std::make_shared<async::Signal>();
  async::spawn_detached(discord::run_discord_client(gateway, stop));
  ASSERT_TRUE(eventually([&] { return control(fake.base() + "/_control/state")["heartbeats"].size() >= 3; }));
  const Json beats = control(fake.base() + "/_control/state")["heartbeats"];
  EXPECT_EQ(beats.back(), 1);  // READY was dispatch 1
  // Only signals the detached task; the close seen by the poll below shows that the task acted on
  // it.
  stop->notify();
  ASSERT_TRUE(eventually([&] { return control(fake.base() + "/_control/state")["closes"].size() == 1; }));
  EXPECT_EQ(control(fake.base() + "/_control/state")["closes"][0], 1000);
}

TEST(DiscordGateway, ACloseThatRefusesTheBotEndsTheRunAndOthersReconnect) {
  FakeProcess fake(fake_script("discord_fake.py"));
  ASSERT_GT(fake.port(1), 0);
  auto inbound = std::make_shared<async::Channel<InboundChannelMessage>>(10);
  auto rest = std::make_shared<discord::Rest>(fake.base(), "good");
  auto gateway = std::make_shared<discord::Gateway>(rest, std::make_shared<discord::EventHandler>("d1", inbound, rest),
                                                    discord::kIntents);
  auto ended = std::make_shared<std::promise<Status>>();
  auto result = ended->get_future();
  // Takes its pointers as parameters, not captures: a coroutine keeps parameters in its own frame,
  // while captures live in the lambda object, which the detached task may outlive.
  auto run = [](std::shared_ptr<discord::Gateway> g, std::shared_ptr<std::promise<Status>> out) -> async::Task<void> {
    out->set_value(co_await g->run());
  };
  async::spawn_detached(run(gateway, ended));
  const auto state = [&] { return control(fake.base() + "/_control/state"); };
  ASSERT_TRUE(eventually([&] { return state()["ready"] == 1; }));
  // 4000 (an unknown error) is worth a new connection, which resumes the session.
  control(fake.base() + "/_control/close", Json{{"code", 4000}});
  ASSERT_TRUE(eventually([&] { return state()["resume"].size() == 1; }));
  // 4004 (a refused token) is not: the run ends with the close in its error.
  control(fake.base() + "/_control/close", Json{{"code", 4004}});
  // The time limit makes a run that keeps reconnecting fail the test here instead of blocking it
  // in get().
  ASSERT_EQ(result.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  const Status outcome = result.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "gateway closed with code 4004");
  // One identify and one resume in total: 4000 led to the resume, and 4004 to no further
  // connection.
  EXPECT_EQ(state()["identify"].size(), 1u);
  EXPECT_EQ(state()["resume"].size(), 1u);
}

}  // namespace vf::channels
