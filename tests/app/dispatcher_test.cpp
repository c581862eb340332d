/*
 * Checks the fixed command set and the dispatcher that binds handlers to it. The set is a table
 * searched by exact name, giving an index or -1; the dispatcher takes a CommandTable, keeps the
 * handlers whose name and kind agree with the set, and reports the others as problems. A call then
 * either reaches its handler or is released with a Dropped reply.
 */
#include <gtest/gtest.h>

#include <future>
#include <map>
#include <set>

#include "app/internal/dispatcher.hpp"

using namespace vf;
using namespace std::string_literals;
using ipc::Json;
using ipc::Reply;

// Looks up every entry and expects its own index back, which also rules out duplicate names. The
// kind totals add up to the full set: 236 + 23 + 1 = 260, so adding a command means changing both
// the size and one of them.
TEST(CommandSet, EveryNameIsFoundAtItsOwnEntry) {
  const auto specs = app::command_specs();
  ASSERT_EQ(specs.size(), 260u);
  std::map<ipc::Kind, int> kinds;
  int blocking = 0;
  std::set<std::size_t> lengths;
  for (std::size_t i = 0; i < specs.size(); ++i) {
    EXPECT_EQ(app::find_command(std::string(specs[i].name)), static_cast<int>(i)) << specs[i].name;
    ++kinds[specs[i].kind];
    blocking += specs[i].blocking;
    lengths.insert(specs[i].name.size());
  }
  EXPECT_EQ(kinds[ipc::Kind::Runtime], 236);
  EXPECT_EQ(kinds[ipc::Kind::CallingThread], 23);
  EXPECT_EQ(kinds[ipc::Kind::Inline], 1);
  EXPECT_EQ(specs[app::find_command("sqlite_close")].kind, ipc::Kind::Inline);
  EXPECT_EQ(blocking, 45);
  // The set is sorted, so its first and last elements are the shortest and longest name lengths.
  EXPECT_EQ(*lengths.begin(), 7u);
  EXPECT_EQ(*lengths.rbegin(), 44u);
  EXPECT_FALSE(lengths.contains(43));
  EXPECT_NE(app::find_command("turn_queue_snapshot"), app::find_command("turn_queue_snapshots"));
}

TEST(CommandSet, NearMissesAreNotCommands) {
  for (const std::string& name :
       {""s, "get_bo"s, "abcdef"s,                   // too short
        std::string(43, 'a'), std::string(45, 'a'),  // no 43-byte names; 44 is the longest
        "Get_bot"s, "get_bot "s, " get_bot"s, "get-bot"s, "GET_BOT"s, "get_bots"s, "turn_queue_snapshotz"s,
        "sqlite_close\0"s, "app_get_host_platforM"s, "plugin:dialog|open"s}) {
    EXPECT_EQ(app::find_command(name), -1) << name;
  }
  // Shows that the lookup still accepts the exact name whose variants were refused above.
  EXPECT_GE(app::find_command("get_bot"), 0);
}

TEST(Dispatcher, BindsRegisteredHandlersOnly) {
  ipc::CommandTable table;
  table.runtime("get_bot", [](ipc::Args& a) -> async::Task<Result<Json>> {
    VF_CO_TRY(auto id, a.arg<std::string>("botId"));
    co_return Json{{"id", id}};
  });
  table.runtime("not_a_command", [](ipc::Args&) -> async::Task<Status> { co_return Status{}; });
  table.runtime("get_home_dir", [](ipc::Args&) -> async::Task<Status> { co_return Status{}; });
  table.inline_("sqlite_close", [](ipc::Args& a) -> Status {
    VF_TRY(auto id, a.arg<std::string>("sessionId"));
    return {};
  });
  const app::Dispatcher dispatcher(table);
  // Four handlers are registered and two are bound, get_bot and sqlite_close. The problems come
  // out in name order here, not in the order of registration.
  EXPECT_EQ(dispatcher.registered(), 2u);
  EXPECT_EQ(dispatcher.problems(),
            (std::vector<std::string>{"command get_home_dir is registered as runtime but is a calling-thread command",
                                      "command not_a_command is not in the command set"}));

  // The resolver fulfils a shared promise, so the reply may arrive from another thread. The get()
  // blocks until then, which means a call that is neither answered nor dropped would hang the
  // test.
  auto invoke = [&](std::string name, Json payload) {
    auto promise = std::make_shared<std::promise<Reply>>();
    auto future = promise->get_future();
    const bool taken = dispatcher.invoke(
        ipc::CommandCall{name, std::move(payload), ipc::Resolver([promise](Reply r) { promise->set_value(r); }), {}});
    return std::pair{taken, future.get()};
  };
  auto [found, reply] = invoke("get_bot", Json{{"botId", "b1"}});
  EXPECT_TRUE(found);
  EXPECT_EQ(reply.text, R"({"id":"b1"})");

  // A known name without a handler yet, a foreign name and a name outside the set: all released
  // unanswered, for the host to answer "Command {command} not found".
  for (const char* name : {"list_bots", "not_a_command", "Get_bot"}) {
    auto [taken, dropped] = invoke(name, Json::object());
    EXPECT_FALSE(taken) << name;
    EXPECT_EQ(dropped.kind, Reply::Kind::Dropped) << name;
  }
  EXPECT_EQ(app::not_found_text("Get_bot"), "Command Get_bot not found");

  // The call counts as taken although its argument is missing: the return value tells only that a
  // handler was bound, and the failure arrives in the reply.
  auto [closed, missing] = invoke("sqlite_close", Json::object());
  EXPECT_TRUE(closed);
  EXPECT_EQ(missing.text,
            "invalid args `sessionId` for command `sqlite_close`: command sqlite_close missing required key sessionId");
}
