/*
 * Runs the Telegram client against local server processes and checks both ends: what commands and
 * events report, and which requests reached the server. The fixture points the API base at a
 * Python fake whose control paths queue updates, switch on failures and return the recorded calls,
 * while the token given on connect selects how that fake answers. Each test builds the bridge with
 * these settings before it connects a channel. Polling runs in the background, so its effects are
 * waited for, whereas direct sends can be checked at once. The last test swaps the fake for a Node
 * emulator and includes the outbox.
 */
#include "channels/channels_testkit.hpp"

#include "channels/outbox/outbox.hpp"

using namespace vf;
using namespace vf::channels;
using namespace vf::channels::testkit;

namespace {

class Telegram : public ChannelApp {
 protected:
  void SetUp() override {
    ChannelApp::SetUp();
    // A fatal failure in SetUp keeps gtest from running the test body, so nothing is attempted
    // against a fake that has no port.
    ASSERT_GT(fake_.port(), 0);
  }
  ChannelSettings settings() const {
    ChannelSettings s;
    s.telegram_api_base = fake_.base();
    return s;
  }
  // Asks the fake for its log anew on each call and keeps the order of the requests, so two
  // results can be compared to see what happened in between.
  Json calls(const std::string& method) {
    Json out = Json::array();
    for (const auto& c : control(fake_.base() + "/_control/calls"))
      if (c["method"] == method) out.push_back(c);
    return out;
  }
  // Returns the status object on success and the error text as a JSON string otherwise, so both
  // can be compared directly. Without a token the argument is left out, not sent as null.
  Json connect(const std::string& id, std::optional<std::string> token) {
    Json args{{"id", id}, {"name", "Team"}, {"platform", "telegram"}};
    if (token) args["token"] = *token;
    auto r = call("connect_channel", args);
    return r.ok() ? r.value() : Json(r.text);
  }
  FakeProcess fake_{fake_script("telegram_fake.py")};
};

}  // namespace

TEST_F(Telegram, ConnectAnswersTheBotNameAndRefusalsKeepTheirTexts) {
  make_bridge({}, settings());
  EXPECT_EQ(connect("t1", "good"), (Json{{"id", "t1"},
                                         {"name", "Team"},
                                         {"platform", "telegram"},
                                         {"connected", true},
                                         {"bot_name", "vf_bot"},
                                         {"error", nullptr}}));
  EXPECT_EQ(connect("t2", "firstonly")["bot_name"], "Fenn");
  EXPECT_EQ(connect("t3", std::nullopt), "Telegram requires a bot token");
  EXPECT_EQ(connect("t3", "unauthorized"), "Unauthorized");
  EXPECT_EQ(connect("t3", "noresult"), "No bot info returned");
  const auto html = connect("t3", "html").get<std::string>();
  // Only the prefix is fixed; the rest describes the parse failure.
  EXPECT_TRUE(html.starts_with("Invalid Telegram response: ")) << html;
  // A refused reconnect leaves the id closed.
  EXPECT_EQ(connect("t1", "unauthorized"), "Unauthorized");
  // Only t2 is left: the failed reconnect removed t1, and none of the attempts for t3 registered
  // anything.
  EXPECT_EQ(call("list_channels", Json::object()).value().size(), 1u);
  EXPECT_EQ(call("disconnect_channel", {{"id", "t1"}}).text, "No channel with id: t1");
}

TEST_F(Telegram, ConnectErrorsNeverCarryTheToken) {
  ChannelSettings s;
  s.telegram_api_base = "http://127.0.0.1:1";  // nothing listens there
  make_bridge({}, s);
  // The Bot API carries the token in the request URL, so a transport error that quotes the URL
  // would expose it to whoever reads the message.
  const auto error = connect("t1", "secret-token-123").get<std::string>();
  EXPECT_TRUE(error.starts_with("Failed to connect to Telegram: ")) << error;
  EXPECT_EQ(error.find("secret-token-123"), std::string::npos) << error;
}

TEST_F(Telegram, ReconnectingAnIdAnnouncesTheOldDisconnectedThenTheNew) {
  make_bridge({}, settings());
  ASSERT_TRUE(connect("t1", "good")["connected"]);
  ASSERT_TRUE(connect("t1", "good")["connected"]);
  auto statuses = events_->payloads("orlix:channel-status");
  // One event from the first connect, then two from the second: the old connection going down and
  // the new one coming up.
  ASSERT_EQ(statuses.size(), 3u);
  // The closing status keeps name and platform but no longer carries a bot name.
  EXPECT_EQ(statuses[1], (Json{{"id", "t1"},
                               {"name", "Team"},
                               {"platform", "telegram"},
                               {"connected", false},
                               {"bot_name", nullptr},
                               {"error", nullptr}}));
  EXPECT_TRUE(statuses[2]["connected"]);
  EXPECT_EQ(call("list_channels", Json::object()).value().size(), 1u);
  // The replaced poll task ends: after the stop only one task keeps polling.
  ASSERT_TRUE(call("disconnect_channel", {{"id", "t1"}}).ok());
  EXPECT_EQ(events_->payloads("orlix:channel-status").back()["connected"], false);
  const auto settled = calls("getUpdates").size();
  // Long enough for a poll task that was still alive to add more requests than the tolerance below
  // allows.
  usleep(1200000);
  const auto later = calls("getUpdates").size();
  EXPECT_LE(later - settled, 2u);  // at most the polls that were in flight
}

TEST_F(Telegram, PollingForwardsMessagesAndAnswersChatId) {
  make_bridge({BotView{"b1", ChannelBindingView{"", "telegram", "tg:42", std::nullopt, {}}}}, settings());
  ASSERT_TRUE(connect("t1", "good")["connected"]);
  // Four kinds of update: one written by a bot, an edit, a /chatid command without a sender, and a
  // photo-style message that has a caption instead of text. Only the last may prompt b1; the third
  // is answered directly in its own chat.
  Json updates = Json::array({
      {{"update_id", 10},
       {"message",
        {{"chat", {{"id", 42}}}, {"from", {{"id", 7}, {"is_bot", true}, {"first_name", "B"}}}, {"text", "bot talk"}}}},
      {{"update_id", 11}, {"edited_message", {{"chat", {{"id", 42}}}}}},
      {{"update_id", 12}, {"message", {{"chat", {{"id", -100123}}}, {"text", "/chatid@vf_bot"}}}},
      {{"update_id", 13},
       {"message",
        {{"chat", {{"id", 42}}},
         {"from", {{"id", 7}, {"is_bot", false}, {"first_name", "Ann"}}},
         {"caption", "hello"}}}},
  });
  control(fake_.base() + "/_control/updates", Json{{"token", "good"}, {"updates", updates}});
  auto prompt = events_->wait_for("orlix:bot-prompt");
  ASSERT_TRUE(prompt);
  EXPECT_EQ(*prompt, (Json{{"bot_id", "b1"},
                           {"prompt", "hello"},
                           {"sender", "7"},
                           {"sender_name", "Ann"},
                           {"chat_id", "tg:42"},
                           {"channel_id", "t1"},
                           {"conversation_id", nullptr}}));
  // The next offset is the highest update id plus one, 13 + 1 = 14, which also acknowledges the
  // updates that were ignored. Waiting for it ensures the whole batch was handled before the
  // replies are counted.
  ASSERT_TRUE(eventually([&] {
    for (const auto& c : calls("getUpdates"))
      if (c["query"].value("offset", "") == "14") return true;
    return false;
  }));
  auto replies = calls("sendMessage");
  ASSERT_EQ(replies.size(), 1u);
  // This reply goes to the numeric id from the update, while ids passed to send_message arrive as
  // strings, as the next test shows.
  EXPECT_EQ(replies[0]["body"]["chat_id"], -100123);
  EXPECT_EQ(replies[0]["body"]["text"], "Chat ID: `-100123`\nUse this ID to bind an agent to this chat.");
  // The first poll has seen no update yet and so names no offset.
  EXPECT_FALSE(calls("getUpdates")[0]["query"].contains("offset"));
}

TEST_F(Telegram, SendsSplitAndARefusalIsAnError) {
  make_bridge({}, settings());
  ASSERT_TRUE(connect("t1", "good")["connected"]);
  // The text exceeds Telegram's 4096-character limit and has its only line feed at index 3000. The
  // cut falls there and the line feed is dropped: 3000 characters, then 5000 - 3001 = 1999.
  std::string text(5000, 'a');
  text[3000] = '\n';
  ASSERT_TRUE(async::block_on(bridge_->send_message("t1", "tg:-100123", text)));
  auto sent = calls("sendMessage");
  ASSERT_EQ(sent.size(), 2u);
  // The "tg:" prefix is removed and the minus sign of a group id survives.
  EXPECT_EQ(sent[0]["body"]["chat_id"], "-100123");
  EXPECT_EQ(sent[0]["body"]["text"].get<std::string>().size(), 3000u);
  EXPECT_EQ(sent[1]["body"]["text"].get<std::string>().size(), 1999u);
  EXPECT_EQ(sent[0]["body"]["parse_mode"], "Markdown");

  control(fake_.base() + "/_control/config", Json{{"fail_send", true}});
  auto refused = async::block_on(bridge_->send_message("t1", "42", "hi"));
  ASSERT_FALSE(refused);
  // The failure class separates an answer from Telegram that is final from a channel that is
  // merely not connected, which the next check covers.
  EXPECT_EQ(refused.error(),
            (SendFailure{FailureClass::Final, "Failed to send Telegram message: Bad Request: chat not found"}));
  EXPECT_EQ(async::block_on(bridge_->send_message("nope", "42", "hi")).error(),
            (SendFailure{FailureClass::Unconnected, "No connected channel with id nope"}));

  ASSERT_TRUE(call("send_channel_typing", {{"channelId", "t1"}, {"chatId", "tg:9"}}).ok());
  EXPECT_EQ(calls("sendChatAction").at(0)["body"], (Json{{"action", "typing"}, {"chat_id", "9"}}));
  EXPECT_EQ(call("send_channel_typing", {{"channelId", "x"}, {"chatId", "9"}}).text, "No connected channel with id x");
}

// Markdown that Telegram cannot parse (model text often has an unbalanced `_` or `*`) is refused;
// that piece goes once more as plain text, the others stay Markdown.
TEST_F(Telegram, RefusedMarkdownGoesOnceMoreAsPlainText) {
  make_bridge({}, settings());
  ASSERT_TRUE(connect("t1", "good")["connected"]);
  // The first part is 41 bytes, so joined to the 4090 x's it is over 4096, and so are the x's with
  // the last line. The text therefore splits at both outer line feeds into three pieces, and the
  // refused last one makes a fourth request.
  const std::string balanced = "## Plan\n**bold** and `code`: готово";
  const std::string unbalanced = "Rename file_name.txt *now";
  ASSERT_TRUE(async::block_on(
      bridge_->send_message("t1", "tg:42", balanced + "\n" + std::string(4090, 'x') + "\n" + unbalanced)));
  std::vector<std::pair<std::string, bool>> seen;  // text, sent as Markdown
  // Twelve bytes are enough to tell the pieces apart; the second value records whether a parse
  // mode was sent.
  for (const auto& c : calls("sendMessage"))
    seen.emplace_back(c["body"]["text"].get<std::string>().substr(0, 12), c["body"].contains("parse_mode"));
  EXPECT_EQ(
      seen,
      (std::vector<std::pair<std::string, bool>>{
          {balanced.substr(0, 12), true}, {"xxxxxxxxxxxx", true}, {"Rename file_", true}, {"Rename file_", false}}));
  // The plain retry carries the text unaltered, with its underscore and star.
  EXPECT_EQ(calls("sendMessage").back()["body"]["text"], unbalanced);
}

// Against the npm Telegram Bot API emulator: connect, a user's message reaches the bound bot,
// and the bot's reply leaves through the outbox.
TEST_F(ChannelApp, TelegramEmulatorSmoke) {
  FakeProcess emulator(fake_script("telegram-test-api/server.js"), "node");
  ASSERT_GT(emulator.port(), 0);
  ChannelSettings s;
  s.telegram_api_base = emulator.base();
  make_bridge({BotView{"b1", ChannelBindingView{"", "telegram", "tg:42", std::nullopt, {}}}}, s);
  auto connected = call("connect_channel", {{"id", "t1"}, {"name", "T"}, {"platform", "telegram"}, {"token", "smoke"}});
  ASSERT_TRUE(connected.ok()) << connected.text;
  EXPECT_EQ(connected.value()["bot_name"], "TestNameBot");

  // Plays the user's side: the emulator hands this message to the bot at its next poll.
  control(emulator.base() + "/sendMessage", Json{{"botToken", "smoke"},
                                                 {"from", {{"id", 7}, {"first_name", "Ann"}, {"is_bot", false}}},
                                                 {"chat", {{"id", 42}, {"type", "private"}}},
                                                 {"text", "hello bot"},
                                                 {"date", 1}});
  auto prompt = events_->wait_for("orlix:bot-prompt");
  ASSERT_TRUE(prompt);
  EXPECT_EQ((*prompt)["prompt"], "hello bot");
  EXPECT_EQ((*prompt)["sender_name"], "Ann");

  // The command succeeds before the outbox is started, so its answer means queued, not delivered.
  ASSERT_TRUE(call("send_channel_message", {{"channelId", "t1"}, {"chatId", "tg:42"}, {"text", "hi Ann"}}).ok());
  outbox::start_channel_outbox(bridge_, sync_);
  ASSERT_TRUE(eventually([&] {
    // The history is polled because delivery happens in the background. The bot's message appears
    // there with the chat id as the string "42", without the prefix.
    const Json history = control(emulator.base() + "/getUpdatesHistory", Json{{"token", "smoke"}});
    for (const auto& u : history["result"])
      if (u["message"].value("text", "") == "hi Ann" && u["message"].value("chat_id", "") == "42") return true;
    return false;
  })) << control(emulator.base() + "/getUpdatesHistory", Json{{"token", "smoke"}}).dump();
}
