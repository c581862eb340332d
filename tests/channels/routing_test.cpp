/*
 * Drives inbound chat messages through a ChannelBridge and reads the outcome from the events it
 * emits: which bots were prompted, with what text and conversation, and whether the message was
 * announced at all. Most tests give make_bridge a list of bot views, route messages one at a time
 * and clear the recorded events between steps, because counts and prompt lists would otherwise add
 * up. Two tests install a bridge of their own, one fed by a real BotManager and one whose registry
 * holds a single client defined here. The last test routes nothing; it scans source files for
 * forbidden includes.
 */
#include "channels/channels_testkit.hpp"

#include <filesystem>
#include <fstream>

#include "bots/manager.hpp"
#include "channels/bridge/sender_policy.hpp"
#include "core/ids.hpp"

using namespace vf;
using namespace vf::channels;
using namespace vf::channels::testkit;

namespace {

// Both trailing flags start false, so a WhatsApp message built here counts as coming from outside
// the self chat until the test sets is_self_chat itself.
InboundChannelMessage msg(std::string platform, std::string chat, std::string sender, std::string prompt,
                          std::string channel = "ch-1") {
  return InboundChannelMessage{channel, platform, chat, sender, "Sam", prompt, false, false};
}

// An empty channel in the binding matches messages from whichever channel they arrive on, which is
// why these bots answer for ch-1 and ch-2 alike. Without a trigger the text reaches the bot
// unchanged.
BotView bot(std::string id, std::string platform, std::string chat, std::vector<std::string> groups = {},
            std::optional<std::string> trigger = std::nullopt, std::string channel = "") {
  return BotView{id, ChannelBindingView{channel, platform, chat, trigger, groups}};
}

class Routing : public ChannelApp {
 protected:
  // Blocks until the handler has finished, so a test can check events, or their absence, straight
  // away instead of waiting for them.
  void route(InboundChannelMessage m) { async::block_on(bridge_->handle_inbound_message(std::move(m))); }
  // Joins bot id and prompt as "id=prompt" in the order the events were emitted, so one comparison
  // covers who was prompted, with what, and in which order.
  std::vector<std::string> prompted() {
    std::vector<std::string> out;
    for (const auto& p : events_->payloads("orlix:bot-prompt"))
      out.push_back(p["bot_id"].get<std::string>() + "=" + p["prompt"].get<std::string>());
    return out;
  }
  // Writes a delivered row straight into the outbox table, without sending anything. The age is an
  // SQLite date modifier applied to the current time: "-7 hours" gives a sent_at seven hours in
  // the past. The generated id is bound once and used for both id and message_id.
  void add_sent_row(const std::string& bot_id, const std::string& conversation, const std::string& age_modifier,
                    const std::string& chat = "tg:1") {
    auto conn = open_db();
    // The timestamp is built by SQLite in UTC with milliseconds and a trailing Z.
    ASSERT_TRUE(
        conn.execute("INSERT INTO outbound_channel_messages (id, bot_id, channel_id, chat_id, message_id, status, "
                     "context_conversation_id, sent_at) VALUES (?1, ?2, 'ch-1', ?3, ?1, 'sent', ?4, "
                     "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', ?5))",
                     ids::uuid_v4(), bot_id, chat, conversation, age_modifier));
  }
};

}  // namespace

TEST_F(Routing, SenderGroupsDecideWhichBotsArePrompted) {
  // Group ids on a binding are matched without regard to case or surrounding blanks: " Friends "
  // finds the group "friends". The bot "other" sits in a different chat and must stay out of every
  // result below.
  make_bridge({bot("open", "telegram", "tg:1"), bot("friends", "telegram", "tg:1", {" Friends "}),
               bot("anyone", "telegram", "tg:1", {"ANYONE", "friends"}), bot("other", "telegram", "tg:2")});
  // A sender identity is platform, channel id and sender id joined by colons, so 1001 is a friend
  // only when writing on Telegram through ch-1.
  std::vector<policies::SenderGroupPolicy> groups{{"friends", std::nullopt, {"telegram:ch-1:1001"}, false}};
  async::block_on(policy_->replace(groups));

  route(msg("telegram", "tg:1", "1001", "hi"));
  EXPECT_EQ(prompted(), (std::vector<std::string>{"open=hi", "friends=hi", "anyone=hi"}));
  // Three bots were prompted, yet the message itself is announced once.
  EXPECT_EQ(events_->count("orlix:channel-message"), 1u);

  events_->clear();
  // Sender 2002 belongs to no group. "friends" refuses, "open" has no groups to satisfy, and
  // "anyone" admits because one matching group in its list is enough.
  route(msg("telegram", "tg:1", "2002", "hi"));
  EXPECT_EQ(prompted(), (std::vector<std::string>{"open=hi", "anyone=hi"}));

  events_->clear();  // a blank sender is denied by every bot, even one without groups
  route(msg("telegram", "tg:1", "  ", "hi"));
  EXPECT_EQ(events_->events().size(), 0u);

  events_->clear();  // the identity is compared byte for byte: another channel does not match
  route(msg("telegram", "tg:1", "1001", "hi", "ch-2"));
  EXPECT_EQ(prompted(), (std::vector<std::string>{"open=hi", "anyone=hi"}));
}

TEST_F(Routing, ApprovalsWhatsAppAndUnboundChats) {
  // Only b1 has a trigger word, so the Discord steps show which messages need it and which do not.
  make_bridge({bot("b1", "discord", "discord:5", {}, std::string("orbit")), bot("w", "whatsapp", "me")});
  // An approval reply is announced although it lacks the trigger word "orbit", and it prompts no
  // bot.
  route(msg("discord", "discord:5", "7", "/approve AB12"));
  ASSERT_EQ(events_->count("orlix:channel-message"), 1u);
  EXPECT_EQ(events_->payloads("orlix:channel-message")[0]["prompt"], "/approve AB12");
  // The reply is also handed over in parsed form: the command without its slash, and the code.
  EXPECT_EQ(events_->payloads("orlix:channel-message")[0]["approval_reply"],
            (Json{{"command", "approve"}, {"code", "AB12"}}));
  EXPECT_EQ(events_->count("orlix:bot-prompt"), 0u);

  events_->clear();
  // Neither message leaves an event: the first lacks the trigger in a bound chat, the second has
  // it in a chat with no bot.
  route(msg("discord", "discord:5", "7", "no trigger here"));
  route(msg("discord", "discord:6", "7", "orbit hi"));
  EXPECT_EQ(events_->events().size(), 0u);
  route(msg("discord", "discord:5", "7", "hey Orbit  do it"));
  // The trigger is found in any case and cut out of the middle, and the blanks left around it
  // shrink to one: "hey Orbit  do it" becomes "hey do it".
  EXPECT_EQ(prompted(), std::vector<std::string>{"b1=hey do it"});
  ASSERT_EQ(events_->count("orlix:channel-message"), 1u);
  // The key is left out for an ordinary message, not set to null.
  EXPECT_FALSE(events_->payloads("orlix:channel-message")[0].contains("approval_reply"));

  events_->clear();
  // Outside the self chat even an approval for a bound chat is dropped. Inside it the approval is
  // announced although no bot is bound to "nobody-bound", which differs from Telegram, where the
  // next test expects silence for an unbound chat.
  auto outside = msg("whatsapp", "me", "7", "/approve");
  route(outside);
  EXPECT_EQ(events_->events().size(), 0u);
  outside.is_self_chat = true;
  outside.chat_id = "nobody-bound";
  route(outside);
  EXPECT_EQ(events_->count("orlix:channel-message"), 1u);
}

TEST_F(Routing, ApprovalRepliesPassTheSenderPolicyLikeOtherMessages) {
  // Two bots share the chat and the group, so a reply announced per bot would show up as a count
  // of two.
  make_bridge({bot("b1", "telegram", "tg:1", {"friends"}), bot("b2", "telegram", "tg:1", {"friends"})});
  std::vector<policies::SenderGroupPolicy> groups{{"friends", std::nullopt, {"telegram:ch-1:1001"}, false}};
  async::block_on(policy_->replace(groups));
  // Bare and coded forms, mixed case and all three commands must behave alike.
  const char* replies[] = {"/approve AB12", "/APPROVE ab12", "/approve", "/approve-all", "/deny", "/deny AB12"};
  for (const char* reply : replies) {
    // Each round expects exact counts, so events of the previous reply must go first.
    events_->clear();
    route(msg("telegram", "tg:1", "2002", "hi"));   // refused for ordinary messages ...
    route(msg("telegram", "tg:1", "2002", reply));  // ... so refused for approvals too
    route(msg("telegram", "tg:2", "1001", reply));  // no bot in that chat
    EXPECT_EQ(events_->events().size(), 0u) << reply;
    route(msg("telegram", "tg:1", "1001", reply));  // reported once, never prompted
    ASSERT_EQ(events_->count("orlix:channel-message"), 1u) << reply;
    EXPECT_EQ(events_->payloads("orlix:channel-message")[0]["prompt"], reply);
    EXPECT_EQ(events_->count("orlix:bot-prompt"), 0u) << reply;
  }
}

TEST_F(Routing, ReplyContextByAgeBotAndSystemRows) {
  // No group called "nobody" is defined, so b2 admits no sender for now.
  make_bridge({bot("b1", "telegram", "tg:1"), bot("b2", "telegram", "tg:1", {"nobody"})});
  // Three candidates that test one rule each: a row of the bot's own that is too old to count, a
  // recent system row, and the newest row of all, whose conversation id is blanked below and must
  // be skipped.
  add_sent_row("b1", "conv-old", "-7 hours");
  add_sent_row("__channel_system__", "conv-system", "-1 minutes");
  add_sent_row("b1", "conv-blank", "-1 seconds");
  {
    auto conn = open_db();
    ASSERT_TRUE(
        conn.exec("UPDATE outbound_channel_messages SET context_conversation_id = '  ' "
                  "WHERE context_conversation_id = 'conv-blank'"));
  }
  // b2 is denied, so b1 is the single bot: the system row counts.
  route(msg("telegram", "tg:1", "1", "hi"));
  auto prompts = events_->payloads("orlix:bot-prompt");
  ASSERT_EQ(prompts.size(), 1u);
  // Had conv-old still counted, it would have won, because the bot's own rows rank before system
  // rows. The age limit therefore lies below seven hours, while the two-hour-old row further down
  // is still accepted.
  EXPECT_EQ(prompts[0]["conversation_id"], "conv-system");
  EXPECT_EQ(prompts[0]["channel_id"], "ch-1");

  add_sent_row("b1", "conv-own", "-2 hours");  // the bot's own row ranks first, even when older
  events_->clear();
  route(msg("telegram", "tg:1", "1", "hi"));
  EXPECT_EQ(events_->payloads("orlix:bot-prompt").at(0)["conversation_id"], "conv-own");

  // Two admitted bots: system rows are ignored; a bot without rows gets null.
  bots_->at(1).channel_binding->sender_group_ids.clear();
  {
    auto conn = open_db();
    // With b1's rows gone only the system row is left, the same row that supplied the context
    // while b1 was the single admitted bot.
    ASSERT_TRUE(conn.exec("DELETE FROM outbound_channel_messages WHERE bot_id = 'b1'"));
  }
  events_->clear();
  route(msg("telegram", "tg:1", "1", "hi"));
  prompts = events_->payloads("orlix:bot-prompt");
  ASSERT_EQ(prompts.size(), 2u);
  EXPECT_TRUE(prompts[0]["conversation_id"].is_null());
  EXPECT_TRUE(prompts[1]["conversation_id"].is_null());
}

TEST_F(Routing, SenderPolicyCommands) {
  make_bridge({});
  auto initial = call("get_sender_group_policy", Json::object());
  // The builtin group is present before anything was set, and it stays first in the list after the
  // update below.
  EXPECT_EQ(initial.text, R"([{"id":"anyone","name":"Anyone","sender_identities":[],"builtin":true}])");
  // The input is untidy on purpose. Ids are trimmed and lowercased, a blank name becomes null,
  // identities are trimmed with duplicates and empty ones dropped, a missing identity list reads
  // as empty, and the groups come back sorted by id.
  auto set = call("set_sender_group_policy",
                  {{"groups", Json::array({{{"id", " Friends "},
                                            {"name", "  "},
                                            {"sender_identities", {" telegram:ch-1:1001 ", "telegram:ch-1:1001", ""}}},
                                           {{"id", "beta"}, {"name", "beta"}},
                                           {{"id", "alpha"}, {"name", "Alpha"}}})}});
  ASSERT_TRUE(set.ok()) << set.text;
  EXPECT_EQ(call("get_sender_group_policy", Json::object()).text,
            R"([{"id":"anyone","name":"Anyone","sender_identities":[],"builtin":true},)"
            R"({"id":"alpha","name":"Alpha","sender_identities":[],"builtin":false},)"
            R"({"id":"beta","name":"beta","sender_identities":[],"builtin":false},)"
            R"({"id":"friends","name":null,"sender_identities":["telegram:ch-1:1001"],"builtin":false}])");
  // A value of the wrong type refuses the whole request and leaves the stored policy alone: still
  // "anyone" plus the three groups from before.
  auto bad = call("set_sender_group_policy", {{"groups", Json::array({{{"builtin", "yes"}, {"id", "x"}}})}});
  EXPECT_EQ(bad.kind, ipc::Reply::Kind::Error);
  EXPECT_EQ(async::block_on(policy_->current()).size(), 4u);
  // The key trims platform and sender and lowercases the platform. A blank sender yields no key at
  // all.
  EXPECT_EQ(sender_identity_key(" Telegram ", "ch-1", " 1001 "), "telegram:ch-1:1001");
  EXPECT_FALSE(sender_identity_key("telegram", "ch-1", "  "));
}

TEST_F(Routing, BotManagerBindingsReachTheRouter) {
  // The callback accepts whatever it is given and does nothing, since only the bindings matter
  // here.
  auto manager = std::make_shared<bots::BotManager>([](std::string_view, const std::string&) -> Status { return {}; },
                                                    bots::WorkspaceResolver());
  bots::BotState bound;
  bound.id = "real";
  bound.channel_binding = bots::ChannelBinding{"", "telegram", "tg:9", std::string("orbit"), {}};
  // A bot without a binding is registered as well, to show that it is passed over.
  bots::BotState unbound;
  unbound.id = "idle";
  async::block_on(manager->register_bot(bound));
  async::block_on(manager->register_bot(unbound));
  policy_ = std::make_shared<SenderPolicyState>();
  // The bridge gets its bots through hooks on the manager here, not from the fixture's list of
  // views.
  bridge_ = ChannelBridge::create(app_, bot_hooks(manager), policy_, sync_, {});
  async::block_on(bridge_->handle_inbound_message(msg("telegram", "tg:9", "5", "orbit status")));
  EXPECT_EQ(prompted(), std::vector<std::string>{"real=status"});
}

namespace {

// A chat service that exists only in this test: it records what it is asked to send.
class RecordingClient final : public ChannelClient {
 public:
  // The log is shared with the test, which reads it after the channel has been closed.
  explicit RecordingClient(std::shared_ptr<std::vector<std::string>> log) : log_(std::move(log)) {}
  async::Task<Status> connect() override { co_return Status{}; }
  async::Task<void> stop() override {
    log_->push_back("stop");
    co_return;
  }
  // Id and name are left empty; the test expects "l1" and "L" back, so the bridge has to fill them
  // in.
  async::Task<ChannelStatus> status() override { co_return ChannelStatus{{}, {}, "loopback", true, "echo", {}}; }
  async::Task<SendResult> send_message(std::string chat_id, std::string text) override {
    log_->push_back(chat_id + ":" + text);
    co_return SendResult{};
  }
  async::Task<SendResult> send_approval(std::string chat_id, ChannelApprovalRequest request) override {
    log_->push_back(chat_id + ":approve " + request.code);
    co_return SendResult{};
  }
  async::Task<Status> send_typing(std::string) override { co_return Status{}; }

 private:
  std::shared_ptr<std::vector<std::string>> log_;
};

}  // namespace

TEST_F(Routing, ANewChatServiceIsOneRegistration) {
  auto log = std::make_shared<std::vector<std::string>>();
  ClientRegistry clients;
  clients.add("loopback",
              [log](ClientStart) -> std::shared_ptr<ChannelClient> { return std::make_shared<RecordingClient>(log); });
  bridge_ = ChannelBridge::create(app_, {}, std::make_shared<SenderPolicyState>(), sync_, {}, clients);
  auto opened = async::block_on(bridge_->open_channel("l1", "L", "loopback", std::nullopt, std::nullopt, true));
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(*opened, (ChannelStatus{"l1", "L", "loopback", true, "echo", std::nullopt}));
  ASSERT_TRUE(async::block_on(bridge_->send_message("l1", "c", "hi")));
  ChannelApprovalRequest request{"t", "d", std::nullopt, "u", "AB12", false, std::nullopt, std::nullopt};
  ASSERT_TRUE(async::block_on(bridge_->send_approval_request("l1", "c", request)));
  ASSERT_TRUE(async::block_on(bridge_->close_channel("l1")));
  // The exact list proves the order and that nothing else reached the client; "stop" comes from
  // closing the channel.
  EXPECT_EQ(*log, (std::vector<std::string>{"c:hi", "c:approve AB12", "stop"}));
  EXPECT_EQ(async::block_on(bridge_->open_channel("t1", "T", "telegram", std::string("x"), std::nullopt, true)).error(),
            "Unknown platform: telegram");  // only what is registered
}

// The clients and the shared records under them never reach up into the bridge or the outbox.
TEST(Layering, ChannelClientsIncludeNothingAboveThem) {
  // The source tree is located relative to the fakes directory, so moving either one breaks this
  // path.
  const std::filesystem::path root = std::filesystem::path(VF_FAKES_DIR) / "../../src/channels";
  std::vector<std::filesystem::path> lower = {root / "internal/client.hpp",  root / "client.cpp",
                                              root / "internal/records.hpp", root / "internal/prompt.hpp",
                                              root / "internal/split.hpp",   root / "internal/settings.hpp"};
  // Both service folders are walked recursively, so a new file there is covered without touching
  // the list.
  for (const char* folder : {"telegram", "discord"})
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root / folder))
      if (entry.is_regular_file()) lower.push_back(entry.path());
  for (const auto& file : lower) {
    std::ifstream in(file);
    // A file from the list that was renamed must fail here; an unopened stream would yield no
    // lines and pass unnoticed.
    ASSERT_TRUE(in) << file;
    std::string line;
    while (std::getline(in, line)) {
      if (!line.starts_with("#include")) continue;
      EXPECT_EQ(line.find("channels/bridge/"), std::string::npos) << file << ": " << line;
      EXPECT_EQ(line.find("channels/outbox/"), std::string::npos) << file << ": " << line;
      EXPECT_EQ(line.find("channels/commands"), std::string::npos) << file << ": " << line;
    }
  }
}
