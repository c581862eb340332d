/*
 * Calls the MCP tools directly in the test process, without HTTP, and checks the text they return
 * down to the wording of their errors. A test goes through call(), which waits for the tool to
 * finish, and then reads the result's text; data tools put JSON in that text, which is parsed
 * again. The approval tests keep their state in an app handle and record its events. The data
 * tests read a scratch database that is found through the APPDATA variable and the brand profile;
 * both hold for the whole process, so they are set before a tool runs and the profile is reset
 * afterwards.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "db/app_db.hpp"
#include "db/connect.hpp"
#include "ipc/table.hpp"
#include "mcp/commands.hpp"
#include "mcp/server/internal/config.hpp"
#include "mcp/tools/internal/approvals.hpp"
#include "mcp/tools/internal/catalog.hpp"
#include "mcp/tools/internal/dispatch.hpp"
#include "mcp/tools/internal/support.hpp"
#include "paths/paths.hpp"
#include "sync/gates.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using json::Json;

namespace {

// Blocks the calling thread until the tool has finished, so the app handle passed by reference
// stays alive throughout and a test can check side effects right after the call.
Json call(const std::string& name, Json args, const ipc::AppHandle& app) {
  return async::block_on(mcp::call_server_tool(name, std::move(args), app));
}

std::string text_of(const Json& result) { return mcp::tool_result_text(result); }

}  // namespace

TEST(ToolResults, BuildersAndPrettyText) {
  // A successful result has no isError member at all; it is not written as false.
  EXPECT_EQ(mcp::text_tool_result("").dump(), R"({"content":[{"text":"","type":"text"}]})");
  EXPECT_EQ(mcp::error_tool_result("no").dump(), R"({"content":[{"text":"no","type":"text"}],"isError":true})");
  EXPECT_EQ(text_of(mcp::json_tool_result(Json::array())), "[]");
  // Filled values are indented by two blanks a level, while an empty array stays on one line.
  EXPECT_EQ(text_of(mcp::json_tool_result(Json::parse(R"([{"a":1}])"))), "[\n  {\n    \"a\": 1\n  }\n]");
  EXPECT_EQ(text_of(mcp::json_tool_result(Json("caf\u00e9\n"))), "\"caf\u00e9\\n\"");
  // The byte 0xff is not valid UTF-8, so the value cannot be written as JSON. The tool then
  // returns empty text instead of throwing.
  EXPECT_EQ(text_of(mcp::json_tool_result(Json(std::string("\xff")))), "");
}

TEST(ToolArguments, ReadersFallBackInsteadOfFailing) {
  // Arguments that are null, an array or a string have no members. The readers treat them like an
  // object in which the key is missing.
  for (const auto& args : {Json(), Json::array({1}), Json("x")}) {
    EXPECT_EQ(mcp::str_arg(args, "k"), "");
    EXPECT_TRUE(mcp::array_arg(args, "k").empty());
    EXPECT_FALSE(mcp::limit_arg(args, 200));
  }
  const Json args = Json::parse(R"({"bot_id":"  b1 ","blank":"   ","n":7,"list":[" a ",3,"","b",null,"a"],
                                    "request_id":" ","id":"r2"})");
  // The plain reader keeps blanks, and the trimming one removes them. When nothing is left, or the
  // value is no string, the trimming one gives no value where the plain one gives text as it is or
  // empty.
  EXPECT_EQ(mcp::str_arg(args, "bot_id"), "  b1 ");
  EXPECT_EQ(mcp::trimmed_string_arg(args, "bot_id"), "b1");
  EXPECT_FALSE(mcp::trimmed_string_arg(args, "blank"));
  EXPECT_FALSE(mcp::trimmed_string_arg(args, "n"));
  EXPECT_EQ(mcp::str_arg(args, "n"), "");
  // Items are trimmed, and those that are not strings or are empty are dropped, while order and
  // duplicates stay: " a ", 3, "", "b", null, "a" becomes a, b, a.
  EXPECT_EQ(mcp::array_arg(args, "list"), (std::vector<std::string>{"a", "b", "a"}));
  // The first text that is not empty wins, and a single blank counts as not empty. So request_id "
  // " hides id "r2", whereas an empty request_id lets it through.
  EXPECT_EQ(mcp::first_string_arg(args, {"request_id", "id"}), " ");
  EXPECT_EQ(mcp::first_string_arg(Json{{"request_id", ""}, {"id", "r2"}}, {"request_id", "id"}), "r2");
  EXPECT_EQ(mcp::first_string_arg(Json{{"id", 5}}, {"request_id", "id"}), "");

  struct LimitCase {
    std::string value;
    std::optional<std::uint64_t> expected;
  };
  // Whole numbers above the maximum are cut to it: 1000 becomes 200, and so does the largest
  // unsigned 64-bit value, without wrapping. Zero stays zero. Negative numbers, fractions, 5.0,
  // text and null count as no limit given.
  for (const auto& c : std::vector<LimitCase>{{"0", 0},
                                              {"150", 150},
                                              {"1000", 200},
                                              {"18446744073709551615", 200},
                                              {"-1", {}},
                                              {"10.5", {}},
                                              {"5.0", {}},
                                              {"\"5\"", {}},
                                              {"null", {}}}) {
    EXPECT_EQ(mcp::limit_arg(Json::parse(R"({"limit":)" + c.value + "}"), 200), c.expected) << c.value;
  }

  using Entries = std::vector<mcp::DirectoryAccessEntry>;
  auto dirs = [](const std::string& v) {
    return mcp::parse_directory_access_arg(Json::parse(R"({"directory_access":)" + v + "}"));
  };
  EXPECT_EQ(dirs("[]"), Entries{});
  // An entry may be an object, whose unknown members are ignored, or a pair of path and access in
  // that order.
  EXPECT_EQ(dirs(R"([{"path":"/a","access":"read_only","x":1},["/b","read_write"]])"),
            (Entries{{"/a", "read_only"}, {"/b", "read_write"}}));
  // A single bad entry, or a value that is no list, makes the whole argument invalid; no partial
  // list is returned.
  for (auto bad : {R"([{"path":"/a"}])", R"("x")", "null", R"([{"path":1,"access":"read_only"}])", R"([["/a"]])"}) {
    EXPECT_FALSE(dirs(bad)) << bad;
  }

  // A missing or blank string is not an error; it gives JSON null.
  EXPECT_EQ(mcp::parse_json_string_arg(std::nullopt, "metadata"), Json(nullptr));
  EXPECT_EQ(mcp::parse_json_string_arg("  ", "metadata"), Json(nullptr));
  EXPECT_EQ(mcp::parse_json_string_arg(" {\"a\":1} ", "metadata"), Json({{"a", 1}}));
  // Text left over behind a complete value is refused as well, not just a value that breaks off.
  for (auto bad : {"{", "[1] x"}) {
    auto r = mcp::parse_json_string_arg(std::string(bad), "metadata");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with("Failed to parse metadata JSON: ")) << r.error();
  }
}

TEST(ToolCatalog, DefinitionsFollowTheirSchemaRules) {
  auto agents = mcp::agent_tool_definitions();
  ASSERT_EQ(agents.size(), 7u);
  // Taken by position: create_bot is third and update_bot fourth in the agent group.
  const auto& create = agents[2]["inputSchema"];
  const auto& update = agents[3]["inputSchema"];
  // create_bot carries an empty required list, whereas tools such as list_bots leave the member
  // out; the two forms are kept apart on purpose of the exact output.
  EXPECT_EQ(create["required"], Json::array());
  EXPECT_FALSE(agents[0]["inputSchema"].contains("required"));
  EXPECT_EQ(create["properties"].size(), 25u);
  EXPECT_EQ(update["properties"].size(), 26u);
  int differing = 0;
  // Compares the 25 properties of create_bot with their namesakes in update_bot, first whole and
  // then without the description. A difference may lie in the description and nowhere else.
  for (auto& [key, schema] : create["properties"].items()) {
    auto other = update["properties"][key];
    if (other != schema) ++differing;
    // Works on a copy, so the definition itself keeps its description.
    other.erase("description");
    auto mine = schema;
    mine.erase("description");
    EXPECT_EQ(other, mine) << key;
  }
  // 13 of the 25 shared properties are described differently, so the other 12 are the same in both
  // tools.
  EXPECT_EQ(differing, 13);
  // The type is a list with "null" in it, so a client may send null explicitly.
  EXPECT_EQ(create["properties"]["container_memory_limit_mb"]["type"], Json::parse(R"(["integer","null"])"));

  auto channels = mcp::channel_tool_definitions();
  ASSERT_EQ(channels.size(), 8u);
  EXPECT_FALSE(channels[5]["inputSchema"].contains("required"));
  EXPECT_NE(channels[5].dump().find("\u2014"), std::string::npos);

  auto data = mcp::data_tool_definitions();
  ASSERT_EQ(data.size(), 11u);
  // The dumped text fixes the order of the allowed values too.
  EXPECT_EQ(data[8]["inputSchema"]["properties"]["action"].dump(),
            R"({"enum":["create","update","delete"],"type":"string"})");
  EXPECT_EQ(data[2]["inputSchema"]["properties"]["limit"].dump(),
            R"({"description":"Optional maximum number of conversations to return","minimum":1,"type":"integer"})");
  // Positions within the data group whose tools have no required member; 1, 3, 8 and 9 are not
  // checked here.
  for (int i : {0, 2, 4, 5, 6, 7, 10}) EXPECT_FALSE(data[i]["inputSchema"].contains("required")) << data[i]["name"];

  auto setup = mcp::setup_tool_definitions();
  ASSERT_EQ(setup.size(), 3u);
  EXPECT_EQ(setup[0]["inputSchema"]["properties"].size(), 16u);
  EXPECT_EQ(setup[1]["inputSchema"]["properties"].size(), 15u);
  EXPECT_EQ(setup[2]["inputSchema"]["properties"].size(), 14u);
  // The workspace path has to come last in each required list, which back() checks.
  for (auto& t : setup) EXPECT_EQ(t["inputSchema"]["required"].back(), "workspace_path");
  EXPECT_TRUE(setup[0].dump().starts_with(R"({"description":"End-to-end setup: connect Discord)"));
}

namespace {

// Sets the fields the tests look at and leaves the rest at their defaults. The title comes from
// the id, so "a" becomes "Run a", the wording the resolve message quotes later.
mcp::McpPendingApprovalRecord approval(std::string id, std::int64_t created, std::string source,
                                       std::optional<std::string> bot = std::nullopt) {
  mcp::McpPendingApprovalRecord r;
  r.id = std::move(id);
  r.source = std::move(source);
  r.botId = std::move(bot);
  r.toolName = "shell";
  r.title = "Run " + r.id;
  r.description = "d";
  r.allowLabel = "Allow";
  r.rememberLabel = "Remember";
  r.denyLabel = "Deny";
  r.createdAt = created;
  return r;
}

}  // namespace

TEST(PendingApprovals, CommandsToolsAndOneDecisionPerRequest) {
  // Records what the app emits, so the test can count and compare events after the calls.
  auto events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app(events);
  mcp::install_mcp_states(app);
  ipc::CommandTable table;
  mcp::register_commands(table);

  // Sends the record the way the command takes it, as JSON under "request". An ASSERT in here ends
  // the lambda, not the test.
  auto upsert = [&](const mcp::McpPendingApprovalRecord& r) {
    auto reply = table.call("mcp_upsert_pending_approval", Json{{"request", Json::parse(json::to_text(r))}}, app);
    ASSERT_TRUE(reply.ok()) << reply.text;
    EXPECT_EQ(reply.text, "null");
  };
  upsert(approval("a", 1, "bot", "b1"));
  upsert(approval("b", 3, "conversation"));
  upsert(approval("c", 2, "bot", "b2"));
  // The same id again replaces the stored record, so the list below has three entries and not
  // four.
  auto replaced = approval("c", 2, "bot", "b2");
  replaced.title = "Second";
  upsert(replaced);
  // A request with missing fields is refused with the name of a missing one, and nothing is
  // stored.
  auto bad = table.call("mcp_upsert_pending_approval", Json{{"request", {{"id", "x"}}}}, app);
  EXPECT_FALSE(bad.ok());
  EXPECT_NE(bad.text.find("missing field `source`"), std::string::npos) << bad.text;

  auto list = Json::parse(text_of(call("list_pending_approvals", Json::object(), app)));
  ASSERT_EQ(list.size(), 3u);
  // Newest first by createdAt: b with 3, c with 2, a with 1. So position 1 is c, with its replaced
  // title.
  EXPECT_EQ(list[0]["id"], "b");
  EXPECT_EQ(list[1]["title"], "Second");
  EXPECT_EQ(list[0].size(), 18u);
  EXPECT_EQ(list[0]["detail"], nullptr);
  // Checks in the raw text that source follows id directly, which a lookup by key could not show.
  EXPECT_NE(text_of(call("list_pending_approvals", {}, app)).find("\"id\": \"b\",\n    \"source\""), std::string::npos);
  // The source filter is trimmed before it is compared. A bot_id that is a number counts as not
  // given, so both bot records come back.
  auto bots = Json::parse(text_of(call("list_pending_approvals", Json{{"source", " bot "}, {"bot_id", 7}}, app)));
  EXPECT_EQ(bots.size(), 2u);
  auto one = Json::parse(text_of(call("list_pending_approvals", Json{{"bot_id", "b1"}}, app)));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["id"], "a");

  struct Case {
    Json args;
    std::string text;
    bool error;
  };
  // The rows share one state and their order matters: the fifth resolves "a", so the sixth no
  // longer finds it. The id is checked before the decision, and a blank request_id is an error
  // even though id is filled. The decision is trimmed but must be lower case, so " deny " works
  // and "DENY" does not.
  const std::vector<Case> cases = {
      {Json::object(), "request_id is required", true},
      {Json{{"request_id", "  "}, {"id", "a"}, {"decision", "deny"}}, "request_id is required", true},
      {Json{{"id", "a"}, {"decision", "DENY"}}, "decision must be one of: allow, allow_session, always_allow, deny",
       true},
      {Json{{"request_id", "A"}, {"decision", "deny"}}, "Pending approval A not found", true},
      {Json{{"id", "a"}, {"decision", " deny "}}, "Resolved pending approval 'Run a' with deny.", false},
      {Json{{"request_id", "a"}, {"decision", "allow"}}, "Pending approval a not found", true},
  };
  for (const auto& c : cases) {
    auto r = call("respond_pending_approval", c.args, app);
    EXPECT_EQ(text_of(r), c.text) << c.args.dump();
    EXPECT_EQ(mcp::tool_result_is_error(r), c.error) << c.args.dump();
  }
  auto sent = events->payloads(mcp::kResolvePendingApprovalEvent);
  // Of the six calls one succeeded, and the failed ones must not emit anything.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], Json({{"decision", "deny"}, {"requestId", "a"}}));

  // Removing a record twice succeeds both times, so a late or repeated removal is harmless.
  EXPECT_TRUE(table.call("mcp_remove_pending_approval", Json{{"requestId", "b"}}, app).ok());
  EXPECT_TRUE(table.call("mcp_remove_pending_approval", Json{{"requestId", "b"}}, app).ok());
  auto rest = Json::parse(text_of(call("list_pending_approvals", Json::object(), app)));
  // "a" left through the decision and "b" through the removal, so "c" remains.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]["id"], "c");
}

TEST(PendingApprovals, ConcurrentDecisionsOfOneRequestEmitOnce) {
  auto events = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app(events);
  mcp::install_mcp_states(app);
  auto state = app.state<mcp::McpPendingApprovalsState>();
  // Puts the record straight into the state, without going through the command.
  async::block_on(state->upsert(approval("r", 1, "bot")));
  std::vector<std::thread> threads;
  std::atomic<int> resolved{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      auto r = call("respond_pending_approval", Json{{"request_id", "r"}, {"decision", "allow"}}, app);
      // Counts the threads that were told their decision took effect.
      if (!mcp::tool_result_is_error(r)) ++resolved;
    });
  }
  for (auto& t : threads) t.join();
  // Finding the record and taking it out must be one step. Otherwise two threads could both find
  // "r", and both would report success and emit an event.
  EXPECT_EQ(resolved.load(), 1);
  EXPECT_EQ(events->count(mcp::kResolvePendingApprovalEvent), 1u);
}

namespace {

// The application database in a scratch data folder, with a few rows.
class DataTools : public ::testing::Test {
 protected:
  // An earlier test may have left a profile behind, so it is cleared first. The database is
  // prepared before its path is opened, because the rows need the tables to be there.
  void SetUp() override {
    paths::testing::reset_brand_profile();
    ASSERT_TRUE(paths::initialize_brand_profile("org.veldra.fenn.desktop"));
    ASSERT_TRUE(db::app_db_prepare(false));
    auto path = db::app_database_path();
    ASSERT_TRUE(path);
    auto options = db::default_open_options(5, false);
    // The rows name bots b1 and b2, which are not inserted here; with foreign keys checked, the
    // inserts could fail.
    options.foreign_keys = false;
    auto conn = db::connect_sqlite_file(*path, options);
    ASSERT_TRUE(conn) << conn.error();
    // Several rows are odd on purpose: s2 has an object where a list is expected, and s3 and m4
    // hold text that is not JSON. Dates and names are out of step with the ids, so a result sorted
    // by id would be noticed.
    auto s = conn->exec(R"sql(
      INSERT INTO sessions (id, kind, bot_id, state_json) VALUES
        ('s1', 'bot', NULL, '{"activity":[1,2,3,{"k":"v"}]}'),
        ('s2', 'chat', NULL, '{"activity":{"x":1}}'),
        ('s3', 'chat', NULL, '{broken');
      INSERT INTO conversations (id, title, bot_id, session_id, updated_at) VALUES
        ('c1', 'One', 'b1', 's1', '2026-01-01'),
        ('c2', 'Two', NULL, NULL, '2026-01-03'),
        ('c3', 'Three', 'b1', NULL, '2026-01-02');
      INSERT INTO messages (id, conversation_id, role, content, tool_calls, metadata, sequence) VALUES
        ('m1', 'c1', 'user', 'hi', NULL, NULL, 1),
        ('m2', 'c1', 'assistant', 'yo', '[{"id":"t"}]', '{"a":1}', 2),
        ('m3', 'c1', 'user', 'bye', NULL, NULL, 3),
        ('m4', 'c3', 'user', 'x', 'not json', NULL, 1);
      INSERT INTO shortcuts (id, scope_type, bot_id, name, description, prompt_template) VALUES
        ('g1', 'global', NULL, 'beta', 'd', 'p'),
        ('g2', 'global', NULL, 'Alpha', 'd', 'p'),
        ('k1', 'bot', 'b1', 'gamma', 'd', 'p'),
        ('k2', 'bot', 'b2', 'delta', 'd', 'p');
    )sql");
    ASSERT_TRUE(s) << s.error();
  }
  void TearDown() override { paths::testing::reset_brand_profile(); }

  // Also used for tools that answer with a single object. It returns a value, so it can use EXPECT
  // but not ASSERT.
  Json list_of(const std::string& tool, Json args) {
    auto r = call(tool, std::move(args), app_);
    EXPECT_FALSE(mcp::tool_result_is_error(r)) << text_of(r);
    return Json::parse(text_of(r));
  }
  std::vector<std::string> ids(const Json& list) {
    std::vector<std::string> out;
    for (auto& x : list) out.push_back(x["id"]);
    return out;
  }
  // The counterpart of list_of(): the call has to fail, and its message is returned.
  std::string error_of(const std::string& tool, Json args) {
    auto r = call(tool, std::move(args), app_);
    EXPECT_TRUE(mcp::tool_result_is_error(r)) << text_of(r);
    return text_of(r);
  }

  // Members are built in the order they are declared, so the folder must stand before the variable
  // that takes its path. Both are in place when SetUp() runs.
  testkit::ScratchDir dir_;
  testkit::ScopedEnv roaming_{"APPDATA", dir_.path().string()};
  ipc::AppHandle app_;
};

using Ids = std::vector<std::string>;

}  // namespace

TEST_F(DataTools, ConversationsAndMessages) {
  // Sorted by updated_at with the newest first: 3 January, 2 January, 1 January.
  EXPECT_EQ(ids(list_of("list_conversations", Json::object())), (Ids{"c2", "c3", "c1"}));
  EXPECT_EQ(ids(list_of("list_conversations", Json{{"bot_id", " b1 "}})), (Ids{"c3", "c1"}));
  // A blank bot_id means no filter; otherwise c2, which has no bot, could not come back.
  EXPECT_EQ(ids(list_of("list_conversations", Json{{"bot_id", "  "}, {"limit", 1}})), (Ids{"c2"}));
  // Zero is a real limit and gives an empty list, whereas the text "1" in the next line is ignored
  // and all three rows come back.
  EXPECT_EQ(ids(list_of("list_conversations", Json{{"limit", 0}})), Ids{});
  EXPECT_EQ(ids(list_of("list_conversations", Json{{"limit", "1"}})).size(), 3u);
  auto c2 = list_of("list_conversations", Json{{"limit", 1}})[0];
  EXPECT_EQ(c2.size(), 10u);
  EXPECT_EQ(c2["session_id"], nullptr);
  EXPECT_EQ(c2["title"], "Two");

  auto messages = list_of("read_conversation_messages", Json{{"conversation_id", " c1 "}});
  EXPECT_EQ(ids(messages), (Ids{"m1", "m2", "m3"}));
  EXPECT_EQ(messages[0]["tool_calls"], nullptr);
  // Columns holding JSON text come back as parsed values, and a database NULL as JSON null.
  EXPECT_EQ(messages[1]["tool_calls"], Json::parse(R"([{"id":"t"}])"));
  EXPECT_EQ(messages[1]["metadata"], Json({{"a", 1}}));
  EXPECT_EQ(messages[1]["sequence"], 2);
  // The limit keeps the end of the conversation, not its start, and the messages kept still run
  // from old to new.
  EXPECT_EQ(ids(list_of("read_conversation_messages", Json{{"conversation_id", "c1"}, {"limit", 2}})),
            (Ids{"m2", "m3"}));
  // An unknown conversation gives an empty list; a blank id is an error, because nothing was asked
  // for.
  EXPECT_EQ(list_of("read_conversation_messages", Json{{"conversation_id", "none"}}), Json::array());
  EXPECT_EQ(error_of("read_conversation_messages", Json{{"conversation_id", "   "}}), "conversation_id is required");
  // The message's tool_calls is parsed before the limit cuts the list, so the error appears even
  // with a limit of 0.
  EXPECT_TRUE(error_of("read_conversation_messages", Json{{"conversation_id", "c3"}, {"limit", 0}})
                  .starts_with("Failed to parse tool_calls JSON: "));
}

TEST_F(DataTools, SessionsAndActivity) {
  // The session is found through the conversation's session_id: c1 leads to s1.
  auto s1 = list_of("get_session_state", Json{{"conversation_id", "c1"}});
  EXPECT_EQ(s1["id"], "s1");
  EXPECT_EQ(s1["state"]["activity"].size(), 4u);
  EXPECT_EQ(s1["archived_at"], nullptr);
  EXPECT_EQ(s1.size(), 10u);
  // When both ids are given, the session id decides and the conversation is not used.
  EXPECT_EQ(list_of("get_session_state", Json{{"session_id", " s2 "}, {"conversation_id", "c1"}})["id"], "s2");
  // The limit keeps the last entries: of 1, 2, 3 and the object, the last two remain in their
  // order.
  EXPECT_EQ(list_of("list_session_activity", Json{{"session_id", "s1"}, {"limit", 2}}),
            Json::parse(R"([3,{"k":"v"}])"));
  // An activity that is an object and not a list gives an empty list, not an error.
  EXPECT_EQ(list_of("list_session_activity", Json{{"session_id", "s2"}}), Json::array());

  struct Case {
    std::string tool;
    Json args;
    std::string text;
  };
  // A conversation without a session and one that does not exist get the same message. The id in
  // the text is the trimmed one, as " c2 " shows.
  for (const auto& c : std::vector<Case>{
           {"get_session_state", Json::object(), "session_id or conversation_id is required"},
           {"get_session_state", Json{{"conversation_id", " c2 "}}, "Conversation c2 does not have a session"},
           {"list_session_activity", Json{{"conversation_id", "zz"}}, "Conversation zz does not have a session"},
           {"get_session_state", Json{{"session_id", "nope"}}, "Session nope not found"},
           {"list_session_activity", Json{{"session_id", "nope"}}, "Session nope not found"},
       }) {
    EXPECT_EQ(error_of(c.tool, c.args), c.text) << c.args.dump();
  }
  // A row's stored JSON that does not parse is answered as it is; only database failures carry the
  // tool's prefix.
  for (const auto* tool : {"get_session_state", "list_session_activity"}) {
    EXPECT_TRUE(error_of(tool, Json{{"session_id", "s3"}}).starts_with("Failed to parse state_json JSON: ")) << tool;
  }
}

TEST_F(DataTools, ShortcutScopes) {
  struct Case {
    Json args;
    Ids expected;
  };
  // Global shortcuts come first, then those of bots, each sorted by name without regard to case:
  // Alpha, beta, then delta, gamma. The scope is trimmed but must be lower case, so "Bot" counts
  // as no scope and the globals stay in the list. With the scope "global" the bot_id has no
  // effect.
  for (const auto& c : std::vector<Case>{
           {Json::object(), {"g2", "g1", "k2", "k1"}},
           {Json{{"bot_id", "b1"}}, {"g2", "g1", "k1"}},
           {Json{{"bot_id", "b1"}, {"scope", "Bot"}}, {"g2", "g1", "k1"}},
           {Json{{"bot_id", "b1"}, {"scope", " bot "}}, {"k1"}},
           {Json{{"scope", "bot"}}, {"k2", "k1"}},
           {Json{{"scope", "global"}, {"bot_id", "b1"}}, {"g2", "g1"}},
       }) {
    EXPECT_EQ(ids(list_of("list_shortcuts", c.args)), c.expected) << c.args.dump();
  }
  auto first = list_of("list_shortcuts", Json::object())[0];
  EXPECT_EQ(first.size(), 9u);
  EXPECT_EQ(first["input_hint"], nullptr);
}

TEST_F(DataTools, ProvidersThroughTheTools) {
  auto events = std::make_shared<ipc::RecordingEventSink>();
  // Set before the first call, so that events from failed calls would be counted as well.
  app_.set_events(events);
  EXPECT_EQ(error_of("configure_provider", Json{{"action", "rename"}}),
            "action must be one of: create, update, delete");
  auto created = call(
      "configure_provider",
      Json{{"action", "create"}, {"type", "openai"}, {"name", "Mine"}, {"api_key", "sk-secret-value-123"}}, app_);
  ASSERT_FALSE(mcp::tool_result_is_error(created)) << text_of(created);
  // The key must appear neither in the answer to the creation nor in the later listing.
  EXPECT_EQ(text_of(created).find("sk-secret-value-123"), std::string::npos);
  auto list = list_of("list_providers", Json::object());
  ASSERT_FALSE(list.empty());
  EXPECT_EQ(list.dump().find("sk-secret-value-123"), std::string::npos);
  // One event, from the creation; the refused action and the listing emit none.
  EXPECT_EQ(events->count("mcp-server:providers-changed"), 1u);
}

TEST_F(DataTools, GateWaitsEndWithAClearError) {
  // Used for its limits alone; no server is started in this test.
  auto config = mcp::new_local_mcp_server_config(0);
  config->limits.gate_wait = std::chrono::milliseconds(50);
  app_.manage(config);
  auto gates = sync::SyncRuntimeState::create();
  app_.manage(gates);
  // The new gates have not been told that the database is ready, so this tool gives up after its
  // 50 ms. The text joins the tool's own prefix with the limit that ran out.
  EXPECT_EQ(error_of("send_channel_message", Json{{"channel_id", "c"}, {"chat_id", "1"}, {"text", "hi"}}),
            "Failed to queue message: the database did not become ready within 50 ms");
  // From here until the release, writers have to wait; the provider tool fails on this gate and
  // not on the one for readiness.
  async::block_on(gates->begin_write_pause());
  EXPECT_EQ(error_of("configure_provider", Json{{"action", "create"}, {"type", "openai"}, {"name", "Paused"}}),
            "Failed to configure provider: database writes stayed paused for 50 ms");
  gates->release_write_pause();
  // Once the pause is over the same call goes through, and the guard given up earlier is not held.
  auto created = call(
      "configure_provider",
      Json{{"action", "create"}, {"type", "openai"}, {"name", "Later"}, {"api_key", "sk-later-0000000000"}}, app_);
  EXPECT_FALSE(mcp::tool_result_is_error(created)) << text_of(created);
  // The writer's count may drop a little after the answer is there, so the test waits for up to
  // about 10 s.
  for (int i = 0; i < 1000 && gates->active_writers() != 0; ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(gates->active_writers(), 0u);
}

TEST(ReadOnlyTools, MissingDatabaseIsAnErrorAndNothingIsCreated) {
  testkit::ScratchDir dir;
  // A folder that does not exist yet, so its mere presence at the end would show that a tool had
  // created something.
  const auto root = dir.path() / "roaming";
  testkit::ScopedEnv roaming{"APPDATA", root.string()};
  paths::testing::reset_brand_profile();
  ASSERT_TRUE(paths::initialize_brand_profile("org.veldra.fenn.desktop"));
  ipc::AppHandle app;
  struct Case {
    std::string tool;
    Json args;
  };
  // Covers reading by conversation and by session as well as the plain lists, since each way in
  // has to report the missing database itself.
  for (const auto& c : std::vector<Case>{
           {"list_conversations", Json::object()},
           {"read_conversation_messages", Json{{"conversation_id", "c1"}}},
           {"get_session_state", Json{{"conversation_id", "c1"}}},
           {"get_session_state", Json{{"session_id", "s1"}}},
           {"list_session_activity", Json{{"conversation_id", "c1"}}},
           {"list_shortcuts", Json::object()},
           {"list_providers", Json::object()},
       }) {
    auto r = call(c.tool, c.args, app);
    EXPECT_TRUE(mcp::tool_result_is_error(r)) << c.tool;
    // The message goes on with the path, and that path must lie under the scratch folder, which
    // also shows that the variable was used.
    EXPECT_TRUE(text_of(r).starts_with("The application database does not exist yet: " + root.string()))
        << c.tool << ": " << text_of(r);
  }
  EXPECT_FALSE(std::filesystem::exists(root));
  paths::testing::reset_brand_profile();
}
