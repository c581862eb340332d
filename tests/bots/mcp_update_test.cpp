/*
 * Calls apply_bot_update directly with loose JSON arguments, then reads the bot back through the
 * ordinary commands. Problems come back as a result flagged is_error with a text. An update here
 * starts from the current record: omitted settings are kept, while null or blank may clear them,
 * depending on the setting. Unless local_only is set, the bot must end up with a complete channel
 * binding, provider and model.
 */
#include "bots/mcp_update.hpp"
#include "bots/bots_testkit.hpp"

namespace vf::bots {
using namespace testkit;
namespace {

class McpUpdateBot : public BotApp {
 protected:
  BotToolResult update(Json args) {
    // Stands in for the list of connected channels: one platform resolves to an id, others to
    // nothing. It is held in a local so that it lives until block_on has finished the update.
    ChannelIdResolver channels = [this](std::string platform) -> async::Task<std::optional<std::string>> {
      if (platform == connected_platform) co_return std::string("chan-1");
      co_return std::nullopt;
    };
    return async::block_on(apply_bot_update(*manager(), runtime_services(app), channels, std::move(args)));
  }
  Json bot(const std::string& id) { return ok("get_bot", {{"botId", id}}); }

  std::string connected_platform = "telegram";
};

TEST_F(McpUpdateBot, RefusalsLeaveTheAgentUnchanged) {
  const std::string id = create_host_bot();
  const Json before = bot(id);
  struct Case {
    Json args;
    std::string error;
  };
  // The rows go through the checks in order, adding arguments until the next one fails: id, known
  // agent, platform, chat, connected channel, then provider and model. The last two use local_only
  // to skip the channel checks and reach the container and workspace rules.
  const std::vector<Case> cases = {
      {Json::object(), "bot_id is required"},
      {{{"bot_id", ""}}, "bot_id is required"},
      {{{"bot_id", 7}}, "bot_id is required"},
      {{{"bot_id", "nobody"}}, "Agent nobody not found"},
      {{{"bot_id", id}}, "channel_platform is required when the agent is not already bound."},
      {{{"bot_id", id}, {"channel_platform", " telegram "}},
       "channel_chat_id is required when the agent is not already bound."},
      {{{"bot_id", id}, {"channel_platform", "discord"}, {"channel_chat_id", "9"}},
       "Connect the requested channel before updating the agent"},
      {{{"bot_id", id}, {"channel_platform", "telegram"}, {"channel_chat_id", "9"}},
       "provider_id and model are required while an agent is connected to a channel"},
      {{{"bot_id", id}, {"local_only", true}, {"runtime_id", "container"}, {"container_image", "x y"}},
       "Failed to update agent: Container image names can only use"},
      {{{"bot_id", id}, {"local_only", true}, {"workspace_path", "rel/dir"}},
       "workspace_path must be an absolute path: rel/dir"},
  };
  for (const auto& c : cases) {
    const auto r = update(c.args);
    EXPECT_TRUE(r.is_error) << c.args;
    EXPECT_TRUE(r.text.starts_with(c.error)) << c.args << " -> " << r.text;
  }
  // Comparing the whole record also covers updated_at, so a refused update may not even touch the
  // time.
  EXPECT_EQ(bot(id), before);
}

TEST_F(McpUpdateBot, BindsKeepsAndClears) {
  const std::string id = create_host_bot({{"container_cpu_limit", 2}});
  // The chat id is trimmed to 42. Neither a blank nor a number is a usable sender group, and an
  // empty outcome becomes "anyone".
  auto r = update({{"bot_id", id},
                   {"channel_platform", "telegram"},
                   {"channel_chat_id", " 42 "},
                   {"sender_group_ids", {" ", 3}},
                   {"provider_id", "prov"},
                   {"model", "m"},
                   {"data_protection_enabled", true}});
  ASSERT_FALSE(r.is_error) << r.text;
  // The success text is the record as JSON indented by two spaces, with id as its first key.
  EXPECT_TRUE(r.text.starts_with("{\n  \"id\": \"" + id + "\",\n"));
  Json b = bot(id);
  EXPECT_EQ(b["channel_binding"], Json::parse(R"({"channel_id":"chan-1","platform":"telegram","chat_id":"42",
                                                "trigger_word":null,"sender_group_ids":["anyone"]})"));
  EXPECT_EQ(b["data_protection_tool_outputs_enabled"], true);

  // A blank provider keeps the current one; the current binding is kept when no channel is named.
  r = update({{"bot_id", id}, {"provider_id", "  "}, {"trigger_word", "hey"}, {"data_protection_enabled", false}});
  ASSERT_FALSE(r.is_error) << r.text;
  b = bot(id);
  EXPECT_EQ(b["provider_id"], "prov");
  EXPECT_EQ(b["channel_binding"]["trigger_word"], "hey");
  EXPECT_EQ(b["channel_binding"]["chat_id"], "42");
  // Switching data protection off does not switch off the tool output setting that came on with
  // it.
  EXPECT_EQ(b["data_protection_tool_outputs_enabled"], true);

  // local_only drops the binding and ignores channel arguments.
  r = update({{"bot_id", id}, {"local_only", true}, {"channel_platform", "discord"}});
  ASSERT_FALSE(r.is_error) << r.text;
  EXPECT_TRUE(bot(id)["channel_binding"].is_null());
}

TEST_F(McpUpdateBot, ContainerSettings) {
  const std::string id = ok("create_bot", {{"params",
                                            {{"runtime_id", "container"},
                                             {"container_image", "img:1"},
                                             {"container_cpu_limit", 2},
                                             {"container_memory_limit_mb", 1024}}}})["id"];
  // The empty image clears the old one, which lets the packages through, as the two exclude each
  // other. A memory limit of 512.5 is not an integer and clears the limit instead of keeping 1024
  // or failing. The omitted CPU limit stays 2.
  auto r = update({{"bot_id", id},
                   {"local_only", true},
                   {"container_image", ""},
                   {"container_memory_limit_mb", 512.5},
                   {"container_environment", {{"python_packages", {"Requests"}}}}});
  ASSERT_FALSE(r.is_error) << r.text;
  Json b = bot(id);
  EXPECT_TRUE(b["container_image"].is_null());
  EXPECT_TRUE(b["container_memory_limit_mb"].is_null());
  EXPECT_EQ(b["container_cpu_limit"], 2.0);
  // Python package names are stored in lower case.
  EXPECT_EQ(b["container_environment"]["python_packages"], Json::array({"requests"}));

  // An explicit null clears, where leaving the key out would keep the value.
  r = update(
      {{"bot_id", id}, {"local_only", true}, {"container_environment", nullptr}, {"container_cpu_limit", nullptr}});
  ASSERT_FALSE(r.is_error) << r.text;
  b = bot(id);
  EXPECT_EQ(b["container_environment"], Json::parse(R"({"apt_packages":[],"python_packages":[]})"));
  EXPECT_TRUE(b["container_cpu_limit"].is_null());

  // The second failure hits the return to the previous container; the reply still names the first.
  runtime->fail_next_starts({"no space", "still none"});
  r = update({{"bot_id", id}, {"local_only", true}, {"container_memory_limit_mb", 2048}});
  EXPECT_TRUE(r.is_error);
  EXPECT_EQ(r.text, "Failed to update agent: no space");
}

}  // namespace
}  // namespace vf::bots
