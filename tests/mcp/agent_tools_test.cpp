/*
 * Exercises the agent and channel tools by calling them by name, as a client would, and compares
 * their text, the events they send and the rows they leave in the database. The first test calls
 * the argument helpers directly; the others run on a fixture that starts the application with a
 * bridge and a bot manager, with Telegram and Discord played by local fake processes. Calls go
 * through small helpers that expect success or an error and hand back the text, from which the
 * tests cut the new agent's id. The setup tests share one routine that follows an agent from its
 * summary line through its binding and group to its connection.
 */
#include "channels/channels_testkit.hpp"

#include "bots/commands.hpp"
#include "bots/manager.hpp"
#include "mcp/tools/internal/agent_tools.hpp"
#include "mcp/tools/internal/dispatch.hpp"
#include "mcp/tools/internal/support.hpp"
#include "testkit/children_testkit.hpp"

#include <chrono>
#include <thread>

using namespace vf;
using namespace vf::channels::testkit;
using json::Json;

TEST(AgentSupport, SlugsIdentitiesAndOptions) {
  struct Case {
    std::string name;
    std::string slug;
  };
  // Runs of other characters become one dash and the ends are trimmed, so "  Ops--Team " gives
  // "ops-team". A letter outside ASCII counts as such a character even though it takes two bytes:
  // one dash, not two. When nothing is left, the name "group" is used.
  for (const auto& c : std::vector<Case>{{"Team A!", "team-a"},
                                         {"  Ops--Team ", "ops-team"},
                                         {"!!!", "group"},
                                         {"\u00e9\u00e8", "group"},
                                         {"a\u00e9b", "a-b"}}) {
    EXPECT_EQ(mcp::slugify_group_id(c.name), c.slug) << c.name;
  }
  // Platform and sender are trimmed, and the platform is put in lower case. " a " then equals "a"
  // and is dropped as a duplicate, and the empty sender is skipped, so three inputs give one
  // identity.
  EXPECT_EQ(mcp::sender_identities_for_channel(" Discord ", "123", {"a", " a ", ""}),
            std::vector<std::string>{"discord:123:a"});
  // Without a chat there is nothing to tie a sender to, so the result is empty instead of holding
  // an identity with a gap.
  EXPECT_TRUE(mcp::sender_identities_for_channel("discord", " ", {"a"}).empty());

  // A value of the wrong kind counts as not given and raises no error: a memory limit with a
  // fraction, a number for approval_mode, a string for shell_access_enabled. The whole number 2 is
  // fine for the CPU limit, which is a floating-point value.
  auto p = mcp::create_bot_params_from_args(
      Json::parse(R"({"container_image":"   ","container_memory_limit_mb":512.5,"container_cpu_limit":2,
                     "working_style":"","approval_mode":3,"shell_access_enabled":"yes","web_access_enabled":true,
                     "container_environment":{}})"),
      "/w", "host", std::nullopt);
  EXPECT_FALSE(p.container_image);
  EXPECT_FALSE(p.container_memory_limit_mb);
  EXPECT_EQ(p.container_cpu_limit, 2.0);
  // An empty working style is kept as given, whereas a blank container image counts as none.
  EXPECT_EQ(p.working_style, "");
  EXPECT_FALSE(p.approval_mode);
  EXPECT_FALSE(p.shell_access_enabled);
  EXPECT_EQ(p.web_access_enabled, true);
  // An empty object still creates the environment, with no packages in it; that differs from
  // leaving the field out.
  ASSERT_TRUE(p.container_environment);
  EXPECT_TRUE(p.container_environment->apt_packages.empty());
  // The accepted counterparts: the image name is trimmed and a whole number of megabytes is taken.
  auto q = mcp::create_bot_params_from_args(
      Json::parse(R"({"container_image":" img ","container_memory_limit_mb":512})"), "/w", "host", std::nullopt);
  EXPECT_EQ(q.container_image, "img");
  EXPECT_EQ(q.container_memory_limit_mb, 512u);
}

namespace {

// One setup call and what it must leave in the database. `connection` is the id of the channel
// row, and `chat` is the chat id as stored, with its platform prefix, such as "tg:-77" for the
// argument "-77".
struct SetupCase {
  std::string tool;
  Json args;
  std::string platform;
  std::string connection;
  std::string chat;
  std::string token;    // as stored; "NULL" for none
  std::size_t members;  // of the group made; 0: none made, the binding admits anyone
};

// The application with the bot registry, the bridge (Telegram pointed at a loopback fake) and
// the sender policy.
class AgentTools : public ChannelApp {
 protected:
  void SetUp() override {
    ChannelApp::SetUp();
    // The addresses below are built from these ports. A fatal failure in SetUp keeps the test body
    // from running against fakes that never started.
    ASSERT_GT(fake_.port(), 0);
    ASSERT_GT(discord_.port(1), 0);
    channels::ChannelSettings s;
    s.telegram_api_base = fake_.base();
    s.discord_api_base = discord_.base();
    // WhatsApp's client library tries the Telegram fake, which answers no WebSocket: it stays unpaired.
    s.whatsapp_ws_url = "ws://127.0.0.1:" + std::to_string(fake_.port()) + "/ws/chat";
    // The settings are complete before the bridge is made from them, so its connections go to the
    // local fakes from the start.
    make_bridge({}, s);
    app_.manage(bots::new_bot_manager(app_));
  }

  // The tools are asynchronous; this runs one to its end on the calling thread, so a test can
  // check the effects on its next line.
  Json tool(const std::string& name, Json args) {
    return async::block_on(mcp::call_server_tool(name, std::move(args), app_));
  }
  // A tool reports failure inside its result, so the flag has to be checked here. The arguments
  // are copied into the call because the failure message prints them afterwards.
  std::string ok(const std::string& name, Json args) {
    auto r = tool(name, args);
    EXPECT_FALSE(mcp::tool_result_is_error(r)) << name << " " << args.dump() << ": " << mcp::tool_result_text(r);
    return mcp::tool_result_text(r);
  }
  std::string error(const std::string& name, Json args) {
    auto r = tool(name, args);
    EXPECT_TRUE(mcp::tool_result_is_error(r)) << name << " " << args.dump() << ": " << mcp::tool_result_text(r);
    return mcp::tool_result_text(r);
  }
  // Tools take absolute workspace paths only, so this makes a real folder under the test's own
  // directory and returns its full path.
  std::string workspace(const std::string& name) {
    auto p = dir_ / name;
    std::filesystem::create_directories(p);
    return p.string();
  }

  // The first column of each row the statement gives for one text parameter, as text ("NULL").
  std::vector<std::string> column(const std::string& sql, const std::string& param) {
    // Opens its own connection for each call, so it sees what has been stored and not what some
    // other connection still holds.
    auto conn = open_db();
    auto st = conn.prepare(sql);
    EXPECT_TRUE(st) << sql << ": " << st.error();
    std::vector<std::string> out;
    if (!st) return out;
    st->bind(1, std::string_view(param));
    while (auto row = st->step()) {
      // step() gives two answers in one: the loop condition tests whether the step worked, and
      // this line whether there was a row. Without it the end of the rows would be read as a row.
      if (!*row) break;
      // A null is written as "NULL" so that it cannot be mistaken for an empty string.
      out.push_back(st->is_null(0) ? "NULL" : st->column_string(0));
    }
    return out;
  }

  // Runs each setup and checks the rows it left (below).
  void expect_setup_rows(const std::vector<SetupCase>& cases);

  // Both fakes are members, so they exist before SetUp runs and asks for their ports.
  FakeProcess fake_{fake_script("telegram_fake.py")};
  FakeProcess discord_{fake_script("discord_fake.py")};
};

}  // namespace

TEST_F(AgentTools, AgentLifecycleThroughTheTools) {
  EXPECT_EQ(ok("list_bots", Json::object()), "[]");
  const auto ws = workspace("w1");
  auto created = ok(
      "create_bot",
      Json{{"workspace_path", ws}, {"local_only", true}, {"channel_platform", "telegram"}, {"channel_chat_id", "1"}});
  ASSERT_TRUE(created.starts_with("Agent created: ")) << created;
  // "Agent created: " is 15 characters long, and the id runs from there to the end of the line.
  // With the line break at position 18 the id would be the 3 characters from 15 to 17.
  const auto id = created.substr(15, created.find('\n') - 15);
  EXPECT_EQ(created, "Agent created: " + id + "\nWorkspace: " + ws + "\nStatus: Ready");

  auto list = Json::parse(ok("list_bots", Json::object()));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0], Json({{"channel_binding", nullptr},
                           {"container_network_mode", "off"},
                           {"id", id},
                           {"queue_length", 0},
                           {"status", "ready"},
                           {"workspace_path", ws}}));
  // Compared as text because parsing would lose the order: id and status must come first, in
  // indented JSON.
  auto state = ok("get_bot", Json{{"bot_id", id}});
  EXPECT_TRUE(state.starts_with("{\n  \"id\": \"" + id + "\",\n  \"status\": \"ready\"")) << state;

  // A prompt of blanks is passed on unchanged; only an empty one is refused, as the table at the
  // end shows.
  EXPECT_EQ(ok("enqueue_prompt", Json{{"bot_id", id}, {"prompt", "  "}}), "Prompt dispatched");
  auto prompt = events_->payloads(vf::ipc::events::kBotPrompt);
  ASSERT_EQ(prompt.size(), 1u);
  // A prompt from a tool belongs to no channel or conversation, so those fields are null and "mcp"
  // stands in for chat and sender.
  EXPECT_EQ(prompt[0], Json({{"bot_id", id},
                             {"chat_id", "mcp"},
                             {"prompt", "  "},
                             {"sender", "mcp"},
                             {"sender_name", "MCP Client"},
                             {"channel_id", nullptr},
                             {"conversation_id", nullptr}}));

  // The agent was created without a binding, so an update has to name a channel or repeat
  // local_only. The same change succeeds below once that flag is added.
  EXPECT_EQ(error("update_bot", Json{{"bot_id", id}, {"working_style", "careful"}}),
            "channel_platform is required when the agent is not already bound.");
  // The window's row of the agent follows every change (the window registers agents from it).
  const std::string row =
      "SELECT status || ' ' || workspace_mode || ' ' || coalesce(working_style, '-') FROM bots WHERE id = ?1";
  // Also shows that the refused update wrote nothing. The mode is "custom" because a folder was
  // given, and "-" stands for a null style, since in SQL joining a null would make the whole text
  // null.
  EXPECT_EQ(column(row, id), std::vector<std::string>{"ready custom -"});
  auto updated = Json::parse(
      ok("update_bot", Json{{"bot_id", id}, {"working_style", "careful"}, {"local_only", true}}));
  EXPECT_EQ(updated["working_style"], "careful");
  EXPECT_EQ(column(row, id), std::vector<std::string>{"ready custom careful"});

  EXPECT_EQ(ok("stop_bot", Json{{"bot_id", id}}), "Agent " + id + " stopped");
  EXPECT_EQ(Json::parse(ok("list_bots", Json::object()))[0]["status"], "stopped");
  EXPECT_EQ(column(row, id), std::vector<std::string>{"stopped custom careful"});
  // A stopped agent still takes a prompt; stopping does not unregister it.
  EXPECT_EQ(ok("enqueue_prompt", Json{{"bot_id", id}, {"prompt", "go"}}), "Prompt dispatched");
  EXPECT_EQ(ok("delete_bot", Json{{"bot_id", id}}), "Agent " + id + " deleted");
  EXPECT_EQ(ok("list_bots", Json::object()), "[]");
  // Deleting removes the row as well, not just the entry in the running list.
  EXPECT_TRUE(column(row, id).empty());
  // Without a folder the agent gets a managed one.
  auto managed = ok("create_bot", Json{{"local_only", true}});
  const auto managed_id = managed.substr(15, managed.find('\n') - 15);
  EXPECT_EQ(column("SELECT workspace_mode FROM bots WHERE id = ?1", managed_id), std::vector<std::string>{"managed"});

  struct Case {
    std::string tool;
    Json args;
    std::string text;
  };
  // `id` belongs to the agent deleted above. Its row with an empty prompt still complains about
  // missing arguments, so these are checked before the agent is looked up. Arguments that are no
  // object at all are treated like an object without the field.
  for (const auto& c : std::vector<Case>{
           {"get_bot", Json::object(), "bot_id is required"},
           {"get_bot", Json("x"), "bot_id is required"},
           {"get_bot", Json{{"bot_id", "zz"}}, "Agent zz not found"},
           {"stop_bot", Json{{"bot_id", "zz"}}, "Failed to stop agent: Agent 'zz' not found"},
           {"delete_bot", Json{{"bot_id", "zz"}}, "Failed to delete agent: Agent 'zz' not found"},
           {"enqueue_prompt", Json{{"bot_id", id}, {"prompt", ""}}, "bot_id and prompt are required"},
           {"enqueue_prompt", Json{{"bot_id", "zz"}, {"prompt", "p"}}, "Agent zz not found"},
           {"create_bot", Json{{"channel_platform", "telegram"}, {"channel_chat_id", "123"}},
            "Connect the channel before creating an agent"},
           {"create_bot", Json{{"workspace_path", "projects/w1"}, {"local_only", true}},
            "Failed to create agent: workspace_path must be an absolute path: projects/w1"},
           {"create_bot", Json{{"workspace_path", "./w1"}},
            "Failed to create agent: workspace_path must be an absolute path: ./w1"},
       }) {
    EXPECT_EQ(error(c.tool, c.args), c.text) << c.tool << " " << c.args.dump();
  }
}

TEST_F(AgentTools, ChannelsSetupAndSenderGroups) {
  EXPECT_EQ(ok("list_channels", Json::object()), "[]");
  // With nothing configured the built-in group is still listed, with no identities of its own.
  EXPECT_EQ(
      ok("get_sender_groups", Json::object()),
      "[\n  {\n    \"id\": \"anyone\",\n    \"name\": \"Anyone\",\n    \"sender_identities\": [],\n    \"builtin\": true\n  }\n]");

  struct Case {
    std::string tool;
    Json args;
    std::string text;
  };
  // Each call fails on its arguments or on an unknown id. A number is not accepted as an id, and
  // when "id" is empty, "channel_id" is used in its place, which is why that error names "abc".
  for (const auto& c : std::vector<Case>{
           {"connect_discord", Json{{"token", ""}}, "token is required"},
           {"disconnect_channel", Json{{"id", 5}}, "id is required"},
           {"disconnect_channel", Json{{"id", ""}, {"channel_id", "abc"}},
            "Failed to disconnect: No channel with id: abc"},
           {"get_channel_status", Json{{"id", "abc"}}, "Failed to get status: No channel with id: abc"},
           {"send_channel_message", Json{{"channel_id", "c"}, {"chat_id", "1"}},
            "channel_id, chat_id, and text are required"},
           {"send_channel_typing", Json{{"channel_id", "c"}}, "channel_id and chat_id are required"},
           {"setup_discord_channel", Json{{"bot_token", "t"}, {"channel_id", "1"}, {"workspace_path", ""}},
            "bot_token, channel_id, and workspace_path are required"},
           {"setup_whatsapp_channel", Json{{"bot_token", "t"}, {"workspace_path", "/w"}},
            "chat_jid and workspace_path are required"},
           {"setup_telegram_channel", Json{{"bot_token", "t"}, {"chat_id", "42"}, {"workspace_path", "w2"}},
            "workspace_path must be an absolute path: w2"},
           {"set_sender_groups", Json::object(), "groups is required"},
       }) {
    EXPECT_EQ(error(c.tool, c.args), c.text) << c.tool << " " << c.args.dump();
  }
  // Queueing does not check that the channel exists, so this succeeds although no channel is
  // connected.
  EXPECT_EQ(ok("send_channel_message", Json{{"channel_id", "nowhere"}, {"chat_id", "1"}, {"text", "hi"}}),
            "Message queued");

  const auto ws = workspace("w2");
  // Three sender ids go in and two identities come out: "7" and the trimmed "8", while the empty
  // one is dropped. The summary and the stored group must both say two.
  auto summary = ok(
      "setup_telegram_channel",
      Json{{"bot_token", "tok"}, {"chat_id", "42"}, {"workspace_path", ws}, {"sender_ids", {"7", " 8 ", ""}}});
  auto lines = summary;
  // The new agent's id sits in the middle of the summary and changes from run to run, so the text
  // before and after it is checked separately.
  EXPECT_TRUE(summary.starts_with("1. Telegram connected as @vf_bot\n2. Agent created (")) << summary;
  EXPECT_NE(
      summary.find("), bound to tg:42, runtime: host\n3. Created sender group \"Telegram 42\" with 2 sender "
                   "identity(s)\n\nSetup done, but the agent has no model yet: choose one for it in Veldra Fenn on "
                   "your computer, then it will respond to messages in Telegram chat 42 for workspace " +
                   ws + "."),
      std::string::npos)
      << summary;
  auto channels = Json::parse(ok("list_channels", Json::object()));
  ASSERT_EQ(channels.size(), 1u);
  EXPECT_EQ(channels[0]["id"], "telegram-default");
  auto groups = Json::parse(ok("get_sender_groups", Json::object()));
  ASSERT_EQ(groups.size(), 2u);
  // The group id starts with the slug of its name, "Telegram 42", followed by a part that is not
  // fixed, so only the start is compared.
  EXPECT_TRUE(groups[1]["id"].get<std::string>().starts_with("telegram-42-"));
  EXPECT_EQ(groups[1]["sender_identities"].size(), 2u);
  auto bots = Json::parse(ok("list_bots", Json::object()));
  ASSERT_EQ(bots.size(), 1u);
  EXPECT_EQ(bots[0]["channel_binding"]["chat_id"], "tg:42");
  // The binding must point to the group this setup made; with "anyone" there, the sender list
  // would have no effect.
  EXPECT_EQ(bots[0]["channel_binding"]["sender_group_ids"], Json::array({groups[1]["id"]}));

  // The connected platform now resolves; the provider rule comes next.
  EXPECT_EQ(
      error("create_bot",
            Json{{"channel_platform", "telegram"}, {"channel_chat_id", "1"}, {"provider_id", "p"}, {"model", "  "}}),
      "provider_id and model are required when creating an agent connected to a channel");

  // Two groups are sent but one is counted: "anyone" is built in and does not become a custom
  // group.
  EXPECT_EQ(ok("set_sender_groups", Json{{"groups", {{{"id", "vip"}}, {{"id", "anyone"}}}}}),
            "Sender groups updated. 1 custom group(s) available.");
  auto sent = events_->payloads(mcp::kSetSenderGroupsEvent);
  // The first event came from the setup above, the second from this call. In it the missing name
  // has become null and the missing identities an empty list.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[1]["groups"][0],
            Json({{"builtin", false}, {"id", "vip"}, {"name", nullptr}, {"sender_identities", Json::array()}}));
  EXPECT_EQ(ok("set_sender_groups", Json{{"groups", Json::array()}}),
            "Sender groups updated. 0 custom group(s) available.");
  EXPECT_TRUE(error("set_sender_groups", Json{{"groups", {{{"name", "x"}}}}}).starts_with("Invalid groups: "));

  // Ends the connection that the setup opened, by the default id it was given.
  EXPECT_EQ(ok("disconnect_channel", Json{{"id", "telegram-default"}}), "Channel telegram-default disconnected");
}

// A setup leaves what the agent's turns and the window need: the agent's row with its binding
// (a session of the agent refers to it), the connection as the window keeps it, and the group.
void AgentTools::expect_setup_rows(const std::vector<SetupCase>& cases) {
  // A fatal check in here leaves only this routine: the remaining cases are skipped, and control
  // goes back to the test that called it.
  for (const auto& c : cases) {
    const auto summary = ok(c.tool, c.args);
    const auto open = summary.find("2. Agent created (");
    ASSERT_NE(open, std::string::npos) << c.tool << ": " << summary;
    // The marker "2. Agent created (" is 18 characters long, and the id ends at the first closing
    // parenthesis after it.
    const auto id = summary.substr(open + 18, summary.find(')', open) - open - 18);

    EXPECT_EQ(column("SELECT status || ' ' || workspace_mode || ' ' || workspace_path FROM bots WHERE id = ?1", id),
              std::vector<std::string>{"ready custom " + c.args["workspace_path"].get<std::string>()})
        << c.tool;
    EXPECT_EQ(
        column("SELECT channel_id || ' ' || platform || ' ' || external_chat_id FROM bot_bindings WHERE bot_id = ?1",
               id),
        std::vector<std::string>{c.connection + " " + c.platform + " " + c.chat})
        << c.tool;
    // The group is reached through the binding, since the summary does not give its id. The member
    // count below then uses this id.
    const auto groups = column(
        "SELECT g.sender_group_id FROM bot_bindings b JOIN bot_binding_sender_groups g "
        "ON g.binding_id = b.id WHERE b.bot_id = ?1",
        id);
    ASSERT_EQ(groups.size(), 1u) << c.tool;
    // Zero members stands for a setup without sender ids, which must bind the built-in group
    // instead of creating an empty one.
    if (c.members == 0) {
      EXPECT_EQ(groups[0], "anyone") << c.tool;
    } else {
      EXPECT_EQ(column("SELECT sender_identity FROM sender_group_members WHERE group_id = ?1", groups[0]).size(),
                c.members)
          << c.tool;
    }
    // The coalesce keeps the row readable when no token is stored: in SQL a null joined to text
    // makes everything null. The final 1 means the connection is to be opened again automatically.
    EXPECT_EQ(column("SELECT platform || ' ' || coalesce(token, 'NULL') || ' ' || auto_connect_enabled FROM channels "
                     "WHERE id = ?1",
                     c.connection),
              std::vector<std::string>{c.platform + " " + c.token + " 1"})
        << c.tool;
    // What the agent's first turn writes before anything else.
    auto conn = open_db();
    // The session id is derived from the agent's id, so the cases do not collide with one another.
    auto session = conn.execute("INSERT INTO sessions (id, kind, bot_id) VALUES (?1, 'bot', ?2)", "s-" + id, id);
    EXPECT_TRUE(session) << c.tool << ": " << session.error();
    // Closes this case's connection before the next one starts, and shows that the stored id is
    // the one the tool accepts.
    EXPECT_EQ(ok("disconnect_channel", Json{{"id", c.connection}}), "Channel " + c.connection + " disconnected");
  }
}

TEST_F(AgentTools, SetupToolsStoreTheAgentItsBindingTheConnectionAndTheGroup) {
  const auto ws = workspace("w3");
  // The first case has a negative chat id, whose sign must survive, and one sender, so a group is
  // made. The second names its own connection id, "d1", in place of a default, and gives no
  // senders, so it falls to "anyone". Both agents share one workspace.
  expect_setup_rows({
      {"setup_telegram_channel",
       Json{{"bot_token", "tok"}, {"chat_id", "-77"}, {"workspace_path", ws}, {"sender_ids", {"7"}}}, "telegram",
       "telegram-default", "tg:-77", "tok", 1},
      {"setup_discord_channel",
       Json{{"bot_token", "good"}, {"channel_id", "555"}, {"workspace_path", ws}, {"id", "d1"}}, "discord", "d1",
       "discord:555", "good", 0},
  });
}

// WhatsApp as far as pairing goes here: the setup starts it, and the rows are there for when it ends.
TEST_F(AgentTools, WhatsAppSetupStoresItsRows) {
  const auto ws = workspace("w4");
  // No token is passed, so the channel row must hold a null, shown as "NULL". The chat id is
  // stored whole behind its "wa:" prefix, and the two senders make a group of two.
  expect_setup_rows({
      {"setup_whatsapp_channel",
       Json{{"chat_jid", "4915@s.whatsapp.net"}, {"workspace_path", ws}, {"sender_ids", {"a", "b"}}}, "whatsapp",
       "whatsapp-default", "wa:4915@s.whatsapp.net", "NULL", 2},
  });
  // The disconnected channel's helper ends (and with it its client's tasks).
  EXPECT_TRUE(
      channels::testkit::eventually([] { return testkit::child_pids_running("whatsapp/helper/main.js").empty(); }));
  // The tasks that reaped it and delivered its last events end just after; on a loaded machine they
  // may not have run yet, and a task still suspended when the process ends reads as a leak.
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
}
