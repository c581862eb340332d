/*
 * Follows prompts through a bot's queue by command: enqueue, dequeue, completion, errors and
 * stops, and the purge of goal prompts, with the update events each step sends. Dequeuing makes a
 * bot processing, and completing makes it ready once nothing waits. A bot in error or stopped
 * takes no new prompts. The last test covers channel binding and the exact JSON form of a bot
 * record.
 */
#include "bots/bots_testkit.hpp"

namespace vf::bots {
using namespace testkit;
namespace {

class BotQueue : public BotApp {};

TEST_F(BotQueue, PushesPreviewsDequeueAndComplete) {
  const std::string id = create_host_bot();
  sink->clear();
  // One code point more than the 72 a preview holds. The accented letter takes two bytes and is
  // the 72nd code point, so cutting by bytes would split it.
  const std::string long_prompt = std::string(71, 'x') + "\xC3\xA9" + "z";  // 73 code points
  ASSERT_EQ(long_prompt.size(), 74u);
  for (const auto& p : {long_prompt, std::string("two"), std::string("three"), std::string("four")})
    ok("enqueue_bot_prompt", {{"botId", id}, {"prompt", p}});

  Json bot = ok("get_bot", {{"botId", id}});
  EXPECT_EQ(bot["queue_length"], 4);
  // Four prompts wait but the record previews the first three. The long one loses its "z" and
  // gains an ellipsis.
  EXPECT_EQ(bot["queued_prompt_previews"],
            Json::array({std::string(71, 'x') + "\xC3\xA9\xE2\x80\xA6", "two", "three"}));
  EXPECT_EQ(sink->count("orlix:bot-update"), 4u);

  // The first prompt comes back whole, with absent fields as null and no metadata key.
  const auto taken = call("dequeue_bot_prompt", {{"botId", id}});
  ASSERT_TRUE(taken.ok());
  EXPECT_TRUE(taken.text.starts_with("{\"prompt\":\"" + std::string(71, 'x')));
  EXPECT_NE(taken.text.find("\"sender\":null,\"sender_name\":null,\"channel_id\":null,\"chat_id\":null,"
                            "\"conversation_id\":null,\"queued_at\":"),
            std::string::npos);
  bot = ok("get_bot", {{"botId", id}});
  EXPECT_EQ(bot["status"], "processing");
  // The current prompt is stored whole, not as the shortened preview.
  EXPECT_EQ(bot["current_prompt"], long_prompt);
  EXPECT_EQ(bot["queue_length"], 3);

  // With prompts still waiting the bot stays processing; the last completion makes it ready.
  ok("complete_bot_processing", {{"botId", id}});
  EXPECT_EQ(ok("get_bot", {{"botId", id}})["status"], "processing");
  // Taking a prompt does not require the previous one to be completed. These three empty the
  // queue, so the next call returns null.
  for (int i = 0; i < 3; ++i) ok("dequeue_bot_prompt", {{"botId", id}});
  EXPECT_TRUE(ok("dequeue_bot_prompt", {{"botId", id}}).is_null());
  ok("complete_bot_processing", {{"botId", id}});
  bot = ok("get_bot", {{"botId", id}});
  EXPECT_EQ(bot["status"], "ready");
  EXPECT_TRUE(bot["current_prompt"].is_null());
  const auto last = sink->payloads("orlix:bot-update").back();
  // The parsed payload prints its keys in alphabetical order, so this checks the content of the
  // event, not the order in which it was sent.
  EXPECT_EQ(last.dump(), R"({"bot_id":")" + id + R"(","current_prompt":null,"queue_length":0,"status":"ready"})");
}

TEST_F(BotQueue, ErrorAndStopDropPushes) {
  const std::string id = create_host_bot();
  // An empty error text is kept as "" and not turned into null.
  ok("set_bot_error", {{"botId", id}, {"error", ""}});
  Json bot = ok("get_bot", {{"botId", id}});
  EXPECT_EQ(bot["status"], "error");
  EXPECT_EQ(bot["last_error"], "");

  sink->clear();
  // A dropped prompt is a normal reply with a reason, not a command error, so callers have to look
  // at queued. As nothing changed, no event follows.
  EXPECT_EQ(ok("enqueue_bot_prompt", {{"botId", id}, {"prompt", "hi"}}),
            Json::parse(R"({"queued":false,"dropped":true,"queue_length":0,"reason":"Agent is Error"})"));
  EXPECT_EQ(sink->count("orlix:bot-update"), 0u);

  ok("stop_bot", {{"botId", id}});
  EXPECT_EQ(ok("enqueue_bot_prompt", {{"botId", id}, {"prompt", "hi"}})["reason"], "Agent is Stopped");
  EXPECT_EQ(ok("get_bot", {{"botId", id}})["last_error"], "");  // stop keeps the last error
}

TEST_F(BotQueue, UnknownBotAndArgumentErrors) {
  // Dequeue, complete and set error accept an unknown bot and return null, which suits a turn that
  // ends after its bot is gone. The commands below them report it as an error.
  EXPECT_TRUE(ok("dequeue_bot_prompt", {{"botId", "x"}}).is_null());
  EXPECT_TRUE(ok("complete_bot_processing", {{"botId", "x"}}).is_null());
  EXPECT_TRUE(ok("set_bot_error", {{"botId", "x"}, {"error", "e"}}).is_null());
  EXPECT_EQ(error("bot_has_pending_user_prompt", {{"botId", "x"}}), "Agent 'x' not found");
  EXPECT_EQ(error("enqueue_bot_prompt", {{"botId", "x"}, {"prompt", ""}}), "Agent 'x' not found");
  // The id is not trimmed, and the message shows it with its space.
  EXPECT_EQ(error("purge_bot_goal_prompts", {{"botId", " x"}}), "Agent ' x' not found");
  EXPECT_EQ(sink->count("orlix:bot-update"), 0u);

  const std::string id = create_host_bot();
  const std::string missing_prompt = error("enqueue_bot_prompt", {{"botId", id}});
  EXPECT_NE(missing_prompt.find("prompt"), std::string::npos);
  const std::string no_kind = error("enqueue_bot_prompt",
                                    {{"botId", id}, {"prompt", "p"}, {"metadata", Json::object()}});
  EXPECT_NE(no_kind.find("missing field `kind`"), std::string::npos);
  // As an array, metadata needs all four positions: kind, session id, creation time and goal.
  EXPECT_NE(error("enqueue_bot_prompt", {{"botId", id}, {"prompt", "p"}, {"metadata", {"goal", "s", "t"}}})
                .find("invalid length 3"),
            std::string::npos);
  // A refused enqueue leaves nothing in the queue.
  EXPECT_EQ(ok("get_bot", {{"botId", id}})["queue_length"], 0);
}

TEST_F(BotQueue, GoalPromptsPurgeAndPendingUserPrompt) {
  const std::string id = create_host_bot();
  // The conversation defaults to null, so a goal prompt pushed without one belongs to no
  // conversation.
  auto push = [&](std::string prompt, Json metadata, Json conversation = nullptr) {
    ok("enqueue_bot_prompt",
       {{"botId", id}, {"prompt", prompt}, {"metadata", metadata}, {"conversationId", conversation}});
  };
  // An empty queue has no pending user prompt, and goal prompts alone do not count as one either.
  EXPECT_EQ(ok("bot_has_pending_user_prompt", {{"botId", id}}), false);
  push("g1", {{"kind", "goal"}, {"sessionId", "s1"}}, "c1");
  // The same metadata in its positional form: session s2, no creation time, goal "aim".
  push("g2", Json::array({"goal", "s2", nullptr, "aim"}));
  EXPECT_EQ(ok("bot_has_pending_user_prompt", {{"botId", id}}), false);
  push("G", {{"kind", "Goal"}});  // not a goal prompt: the kind is compared byte for byte
  EXPECT_EQ(ok("bot_has_pending_user_prompt", {{"botId", id}}), true);

  // A conversation filter never matches a goal prompt without a conversation.
  EXPECT_EQ(ok("purge_bot_goal_prompts", {{"botId", id}, {"conversationId", "c2"}}), 0);
  sink->clear();
  // The session filter removes g1. The next call has no filter and removes the remaining goal
  // prompt g2, leaving "G" in place. Each of the two purges sends one event, however many prompts
  // it removes.
  EXPECT_EQ(ok("purge_bot_goal_prompts", {{"botId", id}, {"sessionId", "s1"}}), 1);
  EXPECT_EQ(ok("purge_bot_goal_prompts", {{"botId", id}}), 1);
  EXPECT_EQ(sink->count("orlix:bot-update"), 2u);
  const Json bot = ok("get_bot", {{"botId", id}});
  EXPECT_EQ(bot["queued_prompt_previews"], Json::array({"G"}));

  const auto taken = call("dequeue_bot_prompt", {{"botId", id}});
  // Metadata comes back in object form with its absent members written as null.
  EXPECT_NE(taken.text.find(R"("metadata":{"kind":"Goal","sessionId":null,"goalCreatedAt":null,"goal":null})"),
            std::string::npos);
}

// A failed turn or delivery must not hold the remaining prompts: completing the turn returns the
// bot to ready with its last error kept, and the next prompt can be taken.
TEST_F(BotQueue, ErrorWithWaitingPromptsDoesNotWedge) {
  const std::string id = create_host_bot();
  ok("enqueue_bot_prompt", {{"botId", id}, {"prompt", "a"}});
  ok("enqueue_bot_prompt", {{"botId", id}, {"prompt", "b"}});
  ok("dequeue_bot_prompt", {{"botId", id}});
  ok("set_bot_error", {{"botId", id}, {"error", "delivery failed"}});
  // While the bot is in error nothing is handed out, although "b" is still waiting; the null does
  // not mean an empty queue.
  EXPECT_TRUE(ok("dequeue_bot_prompt", {{"botId", id}}).is_null());
  // The turn has to be completed even after it failed, since this is what leads out of error.
  ok("complete_bot_processing", {{"botId", id}});
  Json bot = ok("get_bot", {{"botId", id}});
  EXPECT_EQ(bot["status"], "ready");
  EXPECT_EQ(bot["last_error"], "delivery failed");
  EXPECT_EQ(ok("dequeue_bot_prompt", {{"botId", id}})["prompt"], "b");
}

TEST_F(BotQueue, ListBindAndRecordForm) {
  EXPECT_EQ(call("list_bots").text, "[]");
  const std::string id = create_host_bot();
  sink->clear();
  // Binding a channel sends no bot update. Left-out sender groups become "anyone", and the
  // platform keeps its capital letter.
  ok("bind_bot_channel", {{"botId", id}, {"channelId", "c"}, {"platform", "Discord"}, {"chatId", "1"}});
  EXPECT_EQ(sink->count("orlix:bot-update"), 0u);
  Json bot = ok("get_bot", {{"botId", id}});
  EXPECT_EQ(bot["channel_binding"], Json::parse(R"({"channel_id":"c","platform":"Discord","chat_id":"1",
                                                  "trigger_word":null,"sender_group_ids":["anyone"]})"));
  // An explicit empty list is not the same as leaving the groups out: it stays empty. The empty
  // trigger word is kept as well.
  ok("bind_bot_channel", {{"botId", id},
                          {"channelId", "c"},
                          {"platform", "telegram"},
                          {"chatId", "2"},
                          {"triggerWord", ""},
                          {"senderGroupIds", Json::array()}});
  bot = ok("get_bot", {{"botId", id}});
  EXPECT_EQ(bot["channel_binding"]["trigger_word"], "");
  EXPECT_EQ(bot["channel_binding"]["sender_group_ids"], Json::array());

  // The binding is checked before the bot is looked up, so a blank platform hides the unknown id.
  // The next call has a valid binding and gets as far as the lookup.
  EXPECT_EQ(error("bind_bot_channel", {{"botId", "nobody"}, {"channelId", "c"}, {"platform", ""}, {"chatId", "1"}}),
            "Agents need a connected chat.");
  EXPECT_EQ(error("bind_bot_channel", {{"botId", "nobody"}, {"channelId", "c"}, {"platform", "p"}, {"chatId", "1"}}),
            "Agent 'nobody' not found");
  EXPECT_TRUE(ok("get_bot", {{"botId", " " + id}}).is_null());

  // The record has exactly its 29 keys, in order, absent values as null.
  const auto text = call("get_bot", {{"botId", id}}).text;
  // ordered_json keeps the keys as they were sent; the ordinary type would sort them and the
  // comparison below could not see the order.
  const auto ordered = nlohmann::ordered_json::parse(text);
  std::vector<std::string> keys;
  for (const auto& [k, v] : ordered.items()) keys.push_back(k);
  const std::vector<std::string> expected = {"id",
                                             "status",
                                             "workspace_path",
                                             "directory_access",
                                             "custom_instructions",
                                             "provider_id",
                                             "model",
                                             "working_style",
                                             "runtime_id",
                                             "approval_mode",
                                             "shell_access_enabled",
                                             "container_network_mode",
                                             "container_network_enabled",
                                             "web_access_enabled",
                                             "container_image",
                                             "container_environment",
                                             "container_cpu_limit",
                                             "container_memory_limit_mb",
                                             "data_protection_enabled",
                                             "data_protection_tool_outputs_enabled",
                                             "computer_use_enabled",
                                             "search_lens_enabled",
                                             "queue_length",
                                             "queued_prompt_previews",
                                             "current_prompt",
                                             "channel_binding",
                                             "created_at",
                                             "updated_at",
                                             "last_error"};
  EXPECT_EQ(keys, expected);
  // The environment is written with its two package lists, both present even when empty, and no
  // third key.
  EXPECT_NE(text.find(R"("container_environment":{"apt_packages":[],"python_packages":[]},)"), std::string::npos);
  EXPECT_EQ(ok("list_bots").size(), 1u);
}

}  // namespace
}  // namespace vf::bots
