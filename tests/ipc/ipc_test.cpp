#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <optional>
#include <sstream>
#include <thread>

#include "core/async/sync.hpp"
#include "ipc/table.hpp"

using namespace vf;
using ipc::Json;
using ipc::Reply;

namespace {

std::string decoder_text(const Json& value) { return json::from_value<std::string>(value).error(); }

struct Probe {
  std::atomic<int> runs{0};
};

// A runtime command with a required string, an optional integer and a state object, like most
// commands of the system.
ipc::CommandTable probe_table() {
  ipc::CommandTable table;
  table.runtime("probe_cmd", [](ipc::Args& a) -> async::Task<Result<Json>> {
    VF_CO_TRY(auto id, a.arg<std::string>("sessionId"));
    VF_CO_TRY(auto limit, a.opt<std::int64_t>("limit"));
    VF_CO_TRY(auto probe, a.state<Probe>("state"));
    ++probe->runs;
    co_return Json{{"sessionId", id}, {"limit", limit ? Json(*limit) : Json(nullptr)}};
  });
  table.calling_thread("no_args", [](ipc::Args& a) -> Status {
    a.app().state<Probe>()->runs++;
    return {};
  });
  return table;
}

}  // namespace

TEST(IpcArgs, DecodingTextsAndFirstFailingParameter) {
  const auto table = probe_table();
  ipc::AppHandle app;
  auto probe = std::make_shared<Probe>();
  app.manage(probe);
  const std::string missing =
      "invalid args `sessionId` for command `probe_cmd`: command probe_cmd missing required key sessionId";
  struct Case {
    const char* what;
    ipc::Payload payload;
    Reply::Kind kind;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"empty object", Json::object(), Reply::Kind::Error, missing},
      {"array payload", Json::array({"s"}), Reply::Kind::Error, missing},
      {"string payload", Json("s"), Reply::Kind::Error, missing},
      {"wrong type", Json{{"sessionId", 5}}, Reply::Kind::Error,
       "invalid args `sessionId` for command `probe_cmd`: " + decoder_text(Json(5))},
      {"first failing wins", Json{{"sessionId", 5}, {"limit", "x"}}, Reply::Kind::Error,
       "invalid args `sessionId` for command `probe_cmd`: " + decoder_text(Json(5))},
      {"optional wrong type", Json{{"sessionId", "s"}, {"limit", "x"}}, Reply::Kind::Error,
       "invalid args `limit` for command `probe_cmd`: " + json::from_value<std::int64_t>(Json("x")).error()},
      {"bytes", ipc::Bytes{1, 2, 3}, Reply::Kind::Error,
       "invalid args `sessionId` for command `probe_cmd`: command probe_cmd expected a value for key sessionId "
       "but the IPC call used a bytes payload"},
      {"optional missing", Json{{"sessionId", "s"}}, Reply::Kind::Value, R"({"limit":null,"sessionId":"s"})"},
      {"optional null, extra member", Json{{"sessionId", "s"}, {"limit", nullptr}, {"other", true}}, Reply::Kind::Value,
       R"({"limit":null,"sessionId":"s"})"},
      {"optional present", Json{{"sessionId", "s"}, {"limit", 7}}, Reply::Kind::Value,
       R"({"limit":7,"sessionId":"s"})"},
  };
  int successes = 0;
  for (const auto& c : cases) {
    const Reply reply = table.call("probe_cmd", c.payload, app);
    EXPECT_EQ(reply.kind, c.kind) << c.what;
    EXPECT_EQ(reply.text, c.text) << c.what;
    if (c.kind == Reply::Kind::Value) ++successes;
  }
  EXPECT_EQ(probe->runs, successes);  // the body never ran for a failed decode
}

TEST(IpcArgs, StateNeverRegisteredAndCommandsWithoutArguments) {
  const auto table = probe_table();
  ipc::AppHandle app;
  const Reply missing_state = table.call("probe_cmd", Json{{"sessionId", "s"}}, app);
  EXPECT_EQ(missing_state.kind, Reply::Kind::Error);
  EXPECT_EQ(missing_state.text, ipc::state_not_registered_text("probe_cmd", "state"));

  app.manage(std::make_shared<Probe>());
  EXPECT_FALSE(app.manage(std::make_shared<Probe>()));  // one object per type
  for (const ipc::Payload& payload : {ipc::Payload(Json::object()), ipc::Payload(Json::array()),
                                      ipc::Payload(Json(nullptr)), ipc::Payload(ipc::Bytes{0xff})}) {
    const Reply reply = table.call("no_args", payload, app);
    EXPECT_EQ(reply.kind, Reply::Kind::Value);
    EXPECT_EQ(reply.text, "null");  // no value answers null
  }
  EXPECT_EQ(app.state<Probe>()->runs, 4);
}

TEST(IpcArgs, EmptyKeyIsRefused) {
  ipc::CommandTable table;
  table.calling_thread("odd_cmd", [](ipc::Args& a) -> Result<Json> { return a.arg<Json>(""); });
  EXPECT_EQ(table.call("odd_cmd", Json{{"", 1}}).text,
            "invalid args `` for command `odd_cmd`: command odd_cmd has an argument with no name with a "
            "non-optional value");
}

// A plugin call's arguments are checked as JSON: 100,000 levels are refused without being copied
// (a copy recurses once per level), the bound itself passes.
TEST(IpcArgs, DepthOfJsonArgumentsIsCheckedWithoutACopy) {
  auto nested = [](std::size_t levels) { return Json::parse(std::string(levels, '[') + std::string(levels, ']')); };
  const Json deep = nested(100000);  // held, as the host holds a plugin call's arguments
  EXPECT_EQ(ipc::check_args_depth("plugin:event|emit", deep).error(),
            "command plugin:event|emit has arguments nested deeper than 512 levels");
  const Json at_the_bound = nested(512);
  EXPECT_TRUE(ipc::check_args_depth("plugin:event|emit", at_the_bound));
}

TEST(IpcResolver, AnswersOnceAndReportsADrop) {
  std::vector<Reply> replies;
  auto sink = [&](Reply r) { replies.push_back(std::move(r)); };
  {
    ipc::Resolver r(sink);
    r.resolve(Json{{"b", 1}, {"a", 2}});
    r.reject("late");  // ignored: already answered
  }
  { ipc::Resolver dropped(sink); }
  {
    ipc::Resolver moved(sink);
    ipc::Resolver target = std::move(moved);
    target.finish(fail("broken"));
  }
  ASSERT_EQ(replies.size(), 3u);
  EXPECT_EQ(replies[0].kind, Reply::Kind::Value);
  EXPECT_EQ(replies[0].text, R"({"a":2,"b":1})");
  EXPECT_EQ(replies[1].kind, Reply::Kind::Dropped);
  EXPECT_EQ(replies[2].kind, Reply::Kind::Error);
  EXPECT_EQ(replies[2].text, "broken");

  nlohmann::ordered_json record;
  record["zeta"] = 1;
  record["alpha"] = 2;
  EXPECT_EQ(ipc::Answer(record).text(), R"({"zeta":1,"alpha":2})");  // records keep declared order
}

TEST(IpcTable, UnknownNamesAreReleasedUnansweredAndFailuresAnswer) {
  ipc::CommandTable table;
  table.runtime("throws_cmd", [](ipc::Args&) -> async::Task<Status> {
    throw std::runtime_error("boom");
    co_return Status{};
  });
  table.calling_thread("dup_cmd", [](ipc::Args&) -> Status { return {}; });
  table.calling_thread("dup_cmd", [](ipc::Args&) -> Status { return fail("second"); });
  EXPECT_EQ(table.problems(), std::vector<std::string>{"command dup_cmd is registered twice"});
  EXPECT_EQ(table.call("dup_cmd").kind, Reply::Kind::Value);

  std::optional<Reply> got;
  const bool found = table.invoke(
      ipc::CommandCall{"Dup_cmd", Json::object(), ipc::Resolver([&](Reply r) { got = std::move(r); }), {}});
  EXPECT_FALSE(found);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->kind, Reply::Kind::Dropped);

  const Reply thrown = table.call("throws_cmd");
  EXPECT_EQ(thrown.kind, Reply::Kind::Error);
  EXPECT_EQ(thrown.text, "command throws_cmd failed unexpectedly: boom");
}

TEST(IpcTable, OverlappingRuntimeCallsAnswerIndependently) {
  // The first call parks on a one-permit signal that only the test releases, after the second call
  // answered; a permit given before the wait starts is kept, so the release cannot be lost.
  std::promise<void> parked;
  async::Signal release;
  ipc::CommandTable table;
  table.runtime("hold_cmd", [&](ipc::Args& a) -> async::Task<Result<Json>> {
    VF_CO_TRY(auto hold, a.arg<bool>("hold"));
    if (hold) {
      parked.set_value();
      co_await release.wait();
    }
    co_return Json(hold ? "first" : "second");
  });
  ipc::AppHandle app;
  std::promise<Reply> first;
  table.invoke(ipc::CommandCall{"hold_cmd", Json{{"hold", true}},
                                ipc::Resolver([&](Reply r) { first.set_value(std::move(r)); }), app});
  parked.get_future().get();
  auto first_reply = first.get_future();
  EXPECT_EQ(table.call("hold_cmd", Json{{"hold", false}}, app).text, R"("second")");
  EXPECT_EQ(first_reply.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  release.notify();
  EXPECT_EQ(first_reply.get().text, R"("first")");
}

// A runtime body runs on a runtime worker, whether the call comes from another thread or from a
// task already on the runtime, and each call gets its own answer.
TEST(IpcTable, RuntimeBodiesRunOnTheRuntimeFromAnyCaller) {
  ipc::CommandTable table;
  table.runtime("where_cmd", [](ipc::Args& a) -> async::Task<Result<Json>> {
    VF_CO_TRY(auto tag, a.arg<std::string>("tag"));
    std::ostringstream id;
    id << std::this_thread::get_id();
    co_return Json{{"tag", tag}, {"thread", id.str()}};
  });
  ipc::AppHandle app;
  std::ostringstream caller;
  caller << std::this_thread::get_id();
  const auto outside = table.call("where_cmd", Json{{"tag", "außen"}}, app).value();
  EXPECT_EQ(outside["tag"], "außen");
  EXPECT_NE(outside["thread"], caller.str());

  // Called from a task: the task keeps its worker free while it waits (one worker is enough).
  auto nested = async::block_on([&]() -> async::Task<Json> {
    auto reply = std::make_shared<std::promise<Reply>>();
    auto answered = reply->get_future();
    table.invoke(ipc::CommandCall{"where_cmd", Json{{"tag", "innen"}},
                                  ipc::Resolver([reply](Reply r) { reply->set_value(std::move(r)); }), app});
    for (int i = 0; i < 10000 && answered.wait_for(std::chrono::seconds(0)) != std::future_status::ready; ++i)
      co_await async::sleep_for(std::chrono::milliseconds(1));
    co_return answered.wait_for(std::chrono::seconds(0)) == std::future_status::ready ? answered.get().value() : Json();
  }());
  EXPECT_EQ(nested["tag"], "innen");
  EXPECT_NE(nested["thread"], caller.str());
}

TEST(IpcEvents, RecordingSinkSeesEventsFromAnyThread) {
  auto sink = std::make_shared<ipc::RecordingEventSink>();
  ipc::AppHandle app;
  ipc::AppHandle copy = app;
  app.set_events(sink);  // installed after the copy was taken: every copy sees it
  std::thread emitter([copy] { copy.emit("orlix:test", Json{{"n", 1}}); });
  auto payload = sink->wait_for("orlix:test");
  emitter.join();
  ASSERT_TRUE(payload);
  EXPECT_EQ((*payload)["n"], 1);
}

TEST(IpcTable, DeferredCallingThreadHandlersAnswerLaterOrAtOnceOnError) {
  ipc::CommandTable table;
  std::optional<ipc::Resolver> parked;
  table.calling_thread_deferred("later_cmd", [&](ipc::Args& a, ipc::Resolver& r) -> Status {
    VF_TRY(auto mode, a.arg<std::string>("mode"));
    if (mode == "fail") return fail("refused");
    if (mode == "throw") throw std::runtime_error("boom");
    if (mode == "keep") return {};  // the resolver is left with the table
    parked.emplace(std::move(r));
    return {};
  });
  EXPECT_EQ(table.find("later_cmd")->kind, ipc::Kind::CallingThread);

  struct Case {
    const char* mode;
    Reply::Kind kind;
    const char* text;
  } cases[] = {
      {"fail", Reply::Kind::Error, "refused"},
      {"throw", Reply::Kind::Error, "command later_cmd failed unexpectedly: boom"},
      {"keep", Reply::Kind::Value, "null"},
  };
  for (const auto& c : cases) {
    const Reply r = table.call("later_cmd", Json{{"mode", c.mode}});
    EXPECT_EQ(r.kind, c.kind) << c.mode;
    EXPECT_EQ(r.text, c.text) << c.mode;
  }
  EXPECT_EQ(table.call("later_cmd").text,
            "invalid args `mode` for command `later_cmd`: command later_cmd missing required key mode");

  // Taken: invoke returns unanswered; the answer comes when the work resolves it.
  std::optional<Reply> got;
  ASSERT_TRUE(table.invoke(
      ipc::CommandCall{"later_cmd", Json{{"mode", "take"}}, ipc::Resolver([&](Reply r) { got = std::move(r); }), {}}));
  EXPECT_FALSE(got);
  ASSERT_TRUE(parked);
  std::thread([&] { parked->resolve(Json("done")); }).join();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->text, R"("done")");
}
