/*
 * Runs the create, restore, start, stop, delete and update commands by name and checks three
 * traces of each: the stored record, the status events in the sink and the calls that reached the
 * test runtime. The runtime can be told to fail its next starts, which shows what a failed
 * provisioning leaves behind. Calls and events pile up over a test, so a test clears them before
 * the step it wants to measure. Host bots are expected to cause no runtime calls, container bots a
 * start before they become ready.
 */
#include <filesystem>

#include "bots/bots_testkit.hpp"

namespace vf::bots {
using namespace testkit;
namespace {

namespace stdfs = std::filesystem;

class BotLifecycle : public BotApp {
 protected:
  stdfs::path workspaces() { return dir.path() / "Veldra Fenn" / "workspaces"; }
  // Keys in extra overwrite the default, so a caller may replace even runtime_id.
  Json container_params(Json extra = Json::object()) {
    Json p = {{"runtime_id", "container"}};
    p.update(extra);
    return p;
  }
};

// Empty params are a complete request: the result is a host bot with its optional powers off, and
// it is ready at once without a starting event.
TEST_F(BotLifecycle, CreateHostBotWithDefaults) {
  const Json bot = ok("create_bot", {{"params", Json::object()}});
  const std::string id = bot["id"];
  EXPECT_TRUE(ids::is_uuid(id));
  EXPECT_EQ(bot["status"], "ready");
  EXPECT_EQ(bot["runtime_id"], "host");
  EXPECT_EQ(bot["approval_mode"], "balanced");
  EXPECT_TRUE(bot["working_style"].is_null());
  for (const char* flag : {"shell_access_enabled", "container_network_enabled", "web_access_enabled",
                           "data_protection_enabled", "computer_use_enabled", "search_lens_enabled"})
    EXPECT_EQ(bot[flag], false) << flag;
  EXPECT_EQ(bot["container_network_mode"], "off");
  // Both times must be the same string, so creation may not read the clock separately for each.
  EXPECT_EQ(bot["created_at"], bot["updated_at"]);
  EXPECT_TRUE(std::string(bot["created_at"]).ends_with("+00:00"));
  // Without a workspace path the bot gets a folder named after its id, and the folder exists by
  // the time the command returns.
  EXPECT_EQ(bot["workspace_path"], (workspaces() / id).string());
  EXPECT_TRUE(stdfs::is_directory(workspaces() / id));
  EXPECT_EQ(statuses(), std::vector<std::string>{"ready"});
  EXPECT_TRUE(runtime->calls().empty());
}

TEST_F(BotLifecycle, CreateContainerBot) {
  const Json bot = ok(
      "create_bot",
      {{"params", container_params({{"directory_access", {{{"path", "/data/"}, {"access", "read_only"}}}}})}});
  EXPECT_EQ(bot["status"], "ready");
  // A container bot gets shell access without asking for it, unlike the host bot above.
  EXPECT_EQ(bot["shell_access_enabled"], true);
  EXPECT_EQ(bot["web_access_enabled"], false);
  EXPECT_EQ(bot["container_network_mode"], "off");
  // The ready event comes after the start, so a listener sees starting while the container is
  // being made.
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "ready"}));
  const auto requests = runtime->requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].workspace_path, bot["workspace_path"]);
  // The requested directory adds a second mount, and its read_only access reaches the runtime.
  EXPECT_EQ(requests[0].mounts.size(), 2u);
  EXPECT_TRUE(requests[0].mounts[1].read_only);
  EXPECT_FALSE(requests[0].proxy_rules);
  EXPECT_FALSE(requests[0].mount_allowlist.allowed_roots.empty());

  // The proxy rules go along only for proxy_enforced.
  const Json airlock = ok("create_bot", {{"params", container_params({{"container_network_mode", "AIRLOCK"}})}});
  // The older spelling is stored under the canonical name, and web access is reported as on
  // because the mode implies it.
  EXPECT_EQ(airlock["container_network_mode"], "proxy_enforced");
  EXPECT_EQ(airlock["web_access_enabled"], true);
  EXPECT_TRUE(runtime->requests().back().proxy_rules);
}

// A failed creation returns the runtime's text and the bot is no longer listed. There is no error
// event; starting is the last one sent.
TEST_F(BotLifecycle, CreateContainerBotFailsToProvision) {
  runtime->fail_next_starts({"image pull failed"});
  EXPECT_EQ(error("create_bot", {{"params", container_params()}}), "image pull failed");
  EXPECT_EQ(call("list_bots").text, "[]");
  EXPECT_EQ(statuses(), std::vector<std::string>{"starting"});
  // The failed command returns no record, so the id has to come from the event. The workspace
  // folder is left on disk.
  const std::string id = sink->payloads("orlix:bot-update")[0]["bot_id"];
  EXPECT_TRUE(stdfs::is_directory(workspaces() / id));
}

TEST_F(BotLifecycle, CreateRefusals) {
  struct Case {
    Json params;
    std::string error;
  };
  const std::vector<Case> cases = {
      {Json{{"channel_binding", {{"channel_id", "c"}, {"platform", "telegram"}, {"chat_id", "   "}}}},
       "Agents need a connected chat."},
      {container_params({{"container_image", "img"}, {"container_environment", {{"apt_packages", {"git"}}}}}),
       "Choose either a custom image or extra tools, not both."},
      {container_params({{"container_cpu_limit", 0.2}}), "CPU limit must be between 0.25 and 64 cores."},
      {container_params({{"container_image", "a b"}}), "Container image names can only use"},
  };
  // Comparing the start of the message is enough, since some of these messages continue with
  // further detail.
  for (const auto& c : cases) EXPECT_TRUE(error("create_bot", {{"params", c.params}}).starts_with(c.error)) << c.params;
  // A refusal comes before registration and before any runtime call, so no row leaves a trace.
  EXPECT_EQ(call("list_bots").text, "[]");
  EXPECT_TRUE(runtime->calls().empty());

  // A host bot drops container options without checking them.
  const Json host = ok(
      "create_bot",
      {{"params", {{"runtime_id", "Container"}, {"container_image", "a b"}, {"container_cpu_limit", 0.1}}}});
  EXPECT_EQ(host["status"], "ready");
  EXPECT_TRUE(host["container_image"].is_null());
  EXPECT_TRUE(host["container_cpu_limit"].is_null());
}

TEST_F(BotLifecycle, RestoreIdsStatusesAndTimes) {
  // The id becomes a folder name, so separators and blank ids are refused.
  for (const char* bad : {"../x", "   ", "a/b"}) {
    EXPECT_EQ(error("restore_bot", {{"params", {{"id", bad}}}}), "Agents need a valid id.") << bad;
  }
  // Joined to the workspaces folder, "../x" would name this path. The next check shows that the
  // parent folder was not created either.
  EXPECT_FALSE(stdfs::exists(dir.path() / "Veldra Fenn" / "x"));
  EXPECT_FALSE(stdfs::exists(workspaces()));

  // The id is trimmed, and a saved status of stopped does not last: the bot is registered as
  // stopped and then made ready, hence two events. Times are kept as given without parsing, but
  // the missing updated_at is filled in.
  Json bot = ok("restore_bot", {{"params", {{"id", " b1 "}, {"status", "stopped"}, {"created_at", "yesterday"}}}});
  EXPECT_EQ(bot["id"], "b1");
  EXPECT_EQ(bot["status"], "ready");
  EXPECT_EQ(bot["created_at"], "yesterday");
  EXPECT_NE(bot["updated_at"], "yesterday");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"stopped", "ready"}));

  sink->clear();
  // A saved error status is kept and the bot is not started, so there is one event and the given
  // updated_at survives. No error text comes with it.
  bot = ok("restore_bot", {{"params", {{"id", "b2"}, {"status", "error"}, {"updated_at", "then"}}}});
  EXPECT_EQ(bot["status"], "error");
  EXPECT_TRUE(bot["last_error"].is_null());
  EXPECT_EQ(bot["updated_at"], "then");
  EXPECT_EQ(statuses(), std::vector<std::string>{"error"});

  // Restoring a registered id replaces it and drops its queue.
  ok("enqueue_bot_prompt", {{"botId", "b1"}, {"prompt", "p"}});
  ok("restore_bot", {{"params", {{"id", "b1"}}}});
  EXPECT_EQ(ok("get_bot", {{"botId", "b1"}})["queue_length"], 0);
}

// Unlike creation, a restore succeeds even when the container cannot start. The bot stays
// registered in error, so the user can still see it and start it again.
TEST_F(BotLifecycle, RestoreContainerBotWithFailingProvisioning) {
  runtime->fail_next_starts({"no engine"});
  const Json bot = ok("restore_bot", {{"params", {{"id", "c1"}, {"runtime_id", "container"}}}});
  EXPECT_EQ(bot["status"], "error");
  EXPECT_EQ(bot["last_error"], "no engine");
  EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "error"}));
}

TEST_F(BotLifecycle, StartStopDelete) {
  const std::string id = ok("create_bot", {{"params", container_params()}})["id"];
  runtime->clear_calls();
  sink->clear();

  // start_bot leaves a running bot alone.
  EXPECT_EQ(ok("start_bot", {{"botId", id}})["status"], "ready");
  EXPECT_EQ(sink->count("orlix:bot-update"), 0u);

  // The waiting prompt is there to show that stopping empties the queue.
  ok("enqueue_bot_prompt", {{"botId", id}, {"prompt", "p"}});
  ok("stop_bot", {{"botId", id}});
  Json bot = ok("get_bot", {{"botId", id}});
  EXPECT_EQ(bot["status"], "stopped");
  EXPECT_EQ(bot["queue_length"], 0);
  EXPECT_EQ(runtime->calls(), std::vector<std::string>{"stop:" + id});

  // A failed start leaves the bot in error with the same text; starting again retries.
  runtime->fail_next_starts({"boom"});
  EXPECT_EQ(error("start_bot", {{"botId", id}}), "boom");
  bot = ok("get_bot", {{"botId", id}});
  EXPECT_EQ(bot["status"], "error");
  EXPECT_EQ(bot["last_error"], "boom");
  bot = ok("start_bot", {{"botId", id}});
  EXPECT_EQ(bot["status"], "ready");
  // A successful start clears the error text left by the failed one.
  EXPECT_TRUE(bot["last_error"].is_null());

  runtime->clear_calls();
  sink->clear();
  // Deletion goes straight to remove, without a stop first, and sends no bot update.
  ok("delete_bot", {{"botId", id}, {"deleteContainer", true}});
  EXPECT_EQ(runtime->calls(), std::vector<std::string>{"remove:" + id});
  EXPECT_EQ(sink->count("orlix:bot-update"), 0u);
  // Looking up a deleted bot gives null, while starting or stopping it is an error.
  EXPECT_TRUE(ok("get_bot", {{"botId", id}}).is_null());
  EXPECT_EQ(error("start_bot", {{"botId", id}}), "Agent '" + id + "' not found");
  EXPECT_EQ(error("stop_bot", {{"botId", id}}), "Agent '" + id + "' not found");
}

// Omitted members do not all behave alike: provider and channel binding are cleared, while
// approval mode, shell access and workspace keep their values. Turning on data protection also
// turns on protection of tool outputs.
TEST_F(BotLifecycle, UpdateReplacesConfiguration) {
  const std::string id = create_host_bot(
      {{"provider_id", "p"},
       {"model", "m"},
       {"approval_mode", "full"},
       {"shell_access_enabled", true},
       {"channel_binding", {{"channel_id", "c"}, {"platform", "x"}, {"chat_id", "1"}}}});
  const Json bot = ok("update_bot_config", {{"botId", id}, {"params", {{"data_protection_enabled", true}}}});
  EXPECT_TRUE(bot["provider_id"].is_null());
  EXPECT_TRUE(bot["channel_binding"].is_null());
  EXPECT_EQ(bot["approval_mode"], "full");
  EXPECT_EQ(bot["shell_access_enabled"], true);
  EXPECT_EQ(bot["data_protection_tool_outputs_enabled"], true);
  EXPECT_EQ(bot["workspace_path"], (workspaces() / id).string());

  EXPECT_EQ(error("update_bot_config",
                  {{"botId", id},
                   {"params", {{"channel_binding", {{"channel_id", "c"}, {"platform", "x"}, {"chat_id", ""}}}}}}),
            "Agents need a connected chat.");
  // An unknown id is refused before any folder is made for it.
  EXPECT_EQ(error("update_bot_config", {{"botId", "ghost"}, {"params", Json::object()}}), "Agent 'ghost' not found");
  EXPECT_FALSE(stdfs::exists(workspaces() / "ghost"));
}

TEST_F(BotLifecycle, UpdateContainerWorkOnlyWhenNeeded) {
  const std::string id = ok("create_bot", {{"params", container_params()}})["id"];
  runtime->clear_calls();
  // A new provider does not concern the container, so the running one is left alone.
  ok("update_bot_config", {{"botId", id}, {"params", container_params({{"provider_id", "other"}})}});
  EXPECT_TRUE(runtime->calls().empty());

  // Without a container held by the runtime the same update rebuilds it.
  runtime->forget(id);
  sink->clear();
  EXPECT_EQ(ok("update_bot_config", {{"botId", id}, {"params", container_params()}})["status"], "ready");
  // The old container is stopped before the new start. The first ready event below is sent before
  // the rebuild begins.
  EXPECT_EQ(runtime->calls(), (std::vector<std::string>{"stop:" + id, "start:" + id}));
  EXPECT_EQ(statuses(), (std::vector<std::string>{"ready", "starting", "ready"}));

  // Back to the host: the container is removed and the container settings cleared.
  runtime->clear_calls();
  // The image sent along is dropped, because the new runtime is the host.
  const Json host = ok("update_bot_config",
                       {{"botId", id}, {"params", {{"runtime_id", "host"}, {"container_image", "img"}}}});
  EXPECT_EQ(runtime->calls(), std::vector<std::string>{"remove:" + id});
  EXPECT_TRUE(host["container_image"].is_null());
  EXPECT_EQ(host["container_network_mode"], "off");
}

TEST_F(BotLifecycle, FailedProvisioningRestoresPreviousConfiguration) {
  const std::string id = create_host_bot({{"model", "m1"}});
  runtime->fail_next_starts({"engine down"});
  // The new container must start before the change counts. When it fails, the caller gets the
  // error and the bot is back on the host with model m1, ready, and with no error recorded.
  EXPECT_EQ(error("update_bot_config", {{"botId", id}, {"params", container_params({{"model", "m2"}})}}),
            "engine down");
  Json bot = ok("get_bot", {{"botId", id}});
  EXPECT_EQ(bot["runtime_id"], "host");
  EXPECT_EQ(bot["model"], "m1");
  EXPECT_EQ(bot["status"], "ready");
  EXPECT_TRUE(bot["last_error"].is_null());

  // A container bot whose rebuild fails, and whose previous container cannot come back either,
  // ends in error with the first failure.
  const std::string cid = ok("create_bot", {{"params", container_params({{"model", "a"}})}})["id"];
  // Two failures are needed: the first hits the rebuild, the second the attempt to bring the
  // previous container back. With one failure the second start would succeed.
  runtime->fail_next_starts({"first", "second"});
  EXPECT_EQ(
      error("update_bot_config", {{"botId", cid}, {"params", container_params({{"container_memory_limit_mb", 512}})}}),
      "first");
  bot = ok("get_bot", {{"botId", cid}});
  EXPECT_EQ(bot["status"], "error");
  EXPECT_EQ(bot["last_error"], "first");
  // Even in error the old configuration is back: model "a" and no memory limit, not the refused
  // 512.
  EXPECT_EQ(bot["model"], "a");
  EXPECT_TRUE(bot["container_memory_limit_mb"].is_null());
}

}  // namespace
}  // namespace vf::bots
