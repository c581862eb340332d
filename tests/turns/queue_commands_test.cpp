/*
 * Drives the prompt queue commands and checks their replies, the update events they send and the
 * file they save. A conversation holds a list of queued prompts, a list of steers waiting for the
 * running turn, and an interrupt flag; submit and promote fill these, while begin, drain and
 * finish follow the turn through its life. Event counts are taken just before the call under test,
 * so that setup calls do not blur them. The last test goes below TurnsApp and installs the state
 * itself, to check startup and file modes.
 */
#include <gtest/gtest.h>

#include <regex>

#include "paths/paths.hpp"
#include "turns/turns_testkit.hpp"

using namespace vf::turns::testkit;

namespace {

// Reduces items to their text so that a whole list and its order can be compared at once; ids and
// timestamps differ on each run. A missing content key throws and fails the test.
std::vector<std::string> contents(const Json& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.at("content").get<std::string>());
  return out;
}

Json submit(TurnsApp& t, const std::string& content, const std::string& mode, const std::string& conv = "c1") {
  return t.ok("turn_queue_submit", {{"conversationId", conv}, {"content", content}, {"mode", mode}});
}

Json snapshot(TurnsApp& t, const std::string& conv = "c1") {
  return t.ok("turn_queue_snapshot", {{"conversationId", conv}});
}

// Needs at least one queued item, since at(0) throws on an empty list.
std::string first_id(TurnsApp& t, const std::string& conv = "c1") {
  return snapshot(t, conv).at("queued").at(0).at("id").get<std::string>();
}

}  // namespace

TEST(TurnQueueCommands, SubmitModes) {
  struct Case {
    bool running;
    const char* mode;
    const char* accepted;
    bool has_item;
    bool abort;
    std::vector<std::string> queued;
    std::vector<std::string> steers;
  };
  // Each case starts with "first" in the queue and then submits "new". A steer with no running
  // turn is accepted as a plain queue item, while an interrupt goes to the front and asks for an
  // abort whether or not a turn runs.
  const Case cases[] = {
      {false, "queue", "queue", true, false, {"first", "new"}, {}},
      {false, "steer", "queue", true, false, {"first", "new"}, {}},
      {false, "interrupt", "interrupt", true, true, {"new", "first"}, {}},
      {true, "queue", "queue", true, false, {"first", "new"}, {}},
      {true, "steer", "steer", false, false, {"first"}, {"new"}},
      {true, "interrupt", "interrupt", true, true, {"new", "first"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.running ? " running" : " idle"));
    TurnsApp t;
    submit(t, "first", "queue");
    // Beginning a turn does not take "first" out of the queue, which is why it is still listed in
    // the running cases.
    if (c.running) t.ok("turn_queue_begin", {{"conversationId", "c1"}, {"turnId", "t1"}});
    const auto before = t.updates();
    const auto result = submit(t, "  new  ", c.mode);
    EXPECT_EQ(t.updates(), before + 1);
    EXPECT_EQ(result.at("accepted_mode"), c.accepted);
    // A prompt taken as a steer never enters the queue, so its queued_item is null and it shows up
    // only under pending_steers.
    EXPECT_EQ(!result.at("queued_item").is_null(), c.has_item);
    if (c.has_item) {
      // The surrounding spaces of the submitted text are trimmed before it is stored.
      EXPECT_EQ(result["queued_item"]["content"], "new");
    }
    EXPECT_EQ(result.at("should_abort"), c.abort);
    const auto& snap = result.at("snapshot");
    EXPECT_EQ(contents(snap.at("queued")), c.queued);
    EXPECT_EQ(contents(snap.at("pending_steers")), c.steers);
    EXPECT_EQ(snap.at("pending_steer_count"), c.steers.size());
    EXPECT_EQ(snap.at("interrupt_requested"), std::string(c.mode) == "interrupt");
    EXPECT_EQ(snap.at("is_running"), c.running);
    // Listeners must be told the same state the caller gets, so the event carries the very
    // snapshot found in the reply.
    EXPECT_EQ(t.events->payloads("orlix:turn-queue-update").back(), snap);
  }
}

TEST(TurnQueueCommands, ItemShapeAndResultKeyOrder) {
  TurnsApp t;
  auto reply = t.call("turn_queue_submit", {{"conversationId", "c1"},
                                            {"content", "hello"},
                                            {"mode", "queue"},
                                            {"metadata", {{"kind", "user"}, {"goal", "g"}}}});
  ASSERT_TRUE(reply.ok()) << reply.text;
  // Matches the raw reply, because the order of keys is part of what is checked. The back
  // reference \1 demands that updated_at equals created_at on a new item, and the id must have the
  // form of a version 4 UUID. Metadata keys that were not sent come back as null, in a fixed
  // order: goal is last although it was sent right after kind.
  const std::regex shape(
      R"re(\{"accepted_mode":"queue","queued_item":\{"id":"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}",)re"
      R"re("content":"hello","created_at":"([^"]+)","updated_at":"\1",)re"
      R"re("metadata":\{"kind":"user","sessionId":null,"goalCreatedAt":null,"goal":"g"\}\},"should_abort":false,)re"
      R"re("snapshot":\{"conversation_id":"c1","active_turn_id":null,"is_running":false,"queued":\[.*\],)re"
      R"re("pending_steers":\[\],"pending_steer_count":0,"interrupt_requested":false\}\})re");
  EXPECT_TRUE(std::regex_match(reply.text, shape)) << reply.text;
  const auto stamp = reply.value()["queued_item"]["created_at"].get<std::string>();
  // The fraction of a second may be absent or have 3, 6 or 9 digits, and the offset is written as
  // +00:00, not Z.
  EXPECT_TRUE(std::regex_match(stamp, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << stamp;

  // No metadata (missing or null): the item has no metadata key at all.
  for (const bool null_key : {false, true}) {
    Json args{{"conversationId", "c2"}, {"content", "x"}, {"mode", "queue"}};
    if (null_key) args["metadata"] = nullptr;
    auto r = t.call("turn_queue_submit", args);
    ASSERT_TRUE(r.ok()) << r.text;
    EXPECT_FALSE(r.value()["queued_item"].contains("metadata"));
  }
}

TEST(TurnQueueCommands, ArgumentAndPromptErrorsChangeNothing) {
  TurnsApp t;
  // One fault per row: a mode in the wrong case, metadata without kind, no content, and a number
  // as conversation id. Only the presence of an error is checked, not its wording.
  const Json bad_args[] = {
      {{"conversationId", "c1"}, {"content", "x"}, {"mode", "Queue"}},
      {{"conversationId", "c1"}, {"content", "x"}, {"mode", "queue"}, {"metadata", {{"goal", "g"}}}},
      {{"conversationId", "c1"}, {"mode", "queue"}},
      {{"conversationId", 5}, {"content", "x"}, {"mode", "queue"}},
  };
  for (const auto& args : bad_args) EXPECT_FALSE(t.err("turn_queue_submit", args).empty()) << args;
  // The last string holds a no-break space and an ideographic space, so trimming has to know
  // Unicode blanks and not just ASCII ones.
  for (const char* blank : {"", "   ", "\t\r\n", "\u00a0\u3000"})
    EXPECT_EQ(t.err("turn_queue_submit", {{"conversationId", "c1"}, {"content", blank}, {"mode", "queue"}}),
              "Prompt cannot be empty.");
  EXPECT_EQ(t.updates(), 0u);
  // A refused submit must not leave an empty conversation behind, nor create the queue file.
  EXPECT_EQ(t.ok("turn_queue_snapshots", Json::object()), Json::array());
  EXPECT_FALSE(std::filesystem::exists(t.queue_file()));
}

TEST(TurnQueueCommands, PromoteModes) {
  struct Case {
    bool running;
    const char* mode;
    bool known_item;
    const char* error;  // null: succeeds
    std::vector<std::string> queued;
    std::vector<std::string> steers;
  };
  // The rows also fix which error wins. Mode queue is refused with the same message for a known
  // and an unknown item, so the mode is judged before the item. In the failing rows the lists are
  // left empty because they are not compared.
  const Case cases[] = {
      {false, "queue", false, "Queued prompts are already queued.", {}, {}},
      {true, "queue", true, "Queued prompts are already queued.", {}, {}},
      {true, "steer", false, "Queued prompt was not found.", {}, {}},
      {false, "steer", true, "Nothing is running to steer.", {}, {}},
      {true, "steer", true, nullptr, {"a"}, {"b"}},
      {false, "interrupt", true, nullptr, {"b", "a"}, {}},
      {true, "interrupt", true, nullptr, {"b", "a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + (c.running ? " running" : " idle") + (c.known_item ? "" : " unknown"));
    TurnsApp t;
    submit(t, "a", "queue");
    const auto b = submit(t, "b", "queue")["queued_item"];
    if (c.running) t.ok("turn_queue_begin", {{"conversationId", "c1"}, {"turnId", "t1"}});
    const auto before = t.updates();
    const Json args{
        {"conversationId", "c1"}, {"itemId", c.known_item ? b["id"].get<std::string>() : "nope"}, {"mode", c.mode}};
    if (c.error) {
      EXPECT_EQ(t.err("turn_queue_promote", args), c.error);
      EXPECT_EQ(t.updates(), before);
      // A failed promote must leave both items in place and in order.
      EXPECT_EQ(contents(snapshot(t)["queued"]), (std::vector<std::string>{"a", "b"}));
      continue;
    }
    const auto result = t.ok("turn_queue_promote", args);
    EXPECT_EQ(t.updates(), before + 1);
    EXPECT_EQ(result["accepted_mode"], c.mode);
    // Unlike a submit with interrupt, a promote returns no queued_item even when the item stays in
    // the queue; the caller finds it in the snapshot.
    EXPECT_TRUE(result["queued_item"].is_null());
    EXPECT_EQ(result["should_abort"], std::string(c.mode) == "interrupt");
    EXPECT_EQ(result["snapshot"]["interrupt_requested"], std::string(c.mode) == "interrupt");
    EXPECT_EQ(contents(result["snapshot"]["queued"]), c.queued);
    EXPECT_EQ(contents(result["snapshot"]["pending_steers"]), c.steers);
    // The promoted item keeps its id and creation time; updated_at is a fresh stamp.
    const auto& moved = std::string(c.mode) == "steer" ? result["snapshot"]["pending_steers"][0]
                                                       : result["snapshot"]["queued"][0];
    // Items are matched by id rather than by text, which shows that the item was moved and not
    // created anew.
    EXPECT_EQ(moved["id"], b["id"]);
    EXPECT_EQ(moved["created_at"], b["created_at"]);
  }
}

TEST(TurnQueueCommands, TurnLifecycle) {
  TurnsApp t;
  const Json begin{{"conversationId", "c1"}, {"turnId", "t1"}};
  auto snap = t.ok("turn_queue_begin", begin);
  EXPECT_EQ(snap["active_turn_id"], "t1");
  EXPECT_EQ(snap["is_running"], true);
  EXPECT_EQ(t.updates(), 1u);  // begin announces although it does not write the file
  EXPECT_FALSE(std::filesystem::exists(t.queue_file()));

  // A second turn id is refused while t1 runs, and the refusal sends no event.
  EXPECT_EQ(t.err("turn_queue_begin", {{"conversationId", "c1"}, {"turnId", "t2"}}),
            "This chat already has a running turn.");
  EXPECT_EQ(t.updates(), 1u);

  // Beginning the same turn again discards pending steers and the interrupt.
  submit(t, "s0", "steer");
  submit(t, "i0", "interrupt");
  // s0 was a pending steer and is lost here, but i0 was placed in the queue by its interrupt, so
  // it survives with only the flag cleared.
  snap = t.ok("turn_queue_begin", begin);
  EXPECT_EQ(snap["pending_steer_count"], 0);
  EXPECT_EQ(snap["interrupt_requested"], false);
  EXPECT_EQ(contents(snap["queued"]), (std::vector<std::string>{"i0"}));

  // Steers A, B pending and C queued; an interrupt I arrives.
  t.ok("turn_queue_ack", {{"conversationId", "c1"}, {"itemId", first_id(t)}});
  submit(t, "A", "steer");
  submit(t, "B", "steer");
  submit(t, "C", "queue");
  // Goes ahead of C, so the queue is now I, C while A, B wait as steers.
  submit(t, "I", "interrupt");

  // Finishing another turn changes nothing but still succeeds and announces.
  const auto before = t.updates();
  // The turn id has to match the active one, so a late finish from an older turn cannot end the
  // current one.
  snap = t.ok("turn_queue_finish", {{"conversationId", "c1"}, {"turnId", "other"}});
  EXPECT_EQ(snap["is_running"], true);
  EXPECT_EQ(t.updates(), before + 1);

  snap = t.ok("turn_queue_finish", begin);
  // Steers that were not drained are not lost: they go in front of the queue in the order they
  // came, so A, B before I, C gives A, B, I, C.
  EXPECT_EQ(contents(snap["queued"]), (std::vector<std::string>{"A", "B", "I", "C"}));
  EXPECT_EQ(snap["pending_steer_count"], 0);
  EXPECT_EQ(snap["is_running"], false);
  EXPECT_TRUE(snap["active_turn_id"].is_null());
  EXPECT_EQ(snap["interrupt_requested"], false);
}

TEST(TurnQueueCommands, DrainSteersAnswersBareListAndAnnouncesSnapshot) {
  TurnsApp t;
  t.ok("turn_queue_begin", {{"conversationId", "c1"}, {"turnId", "t1"}});
  submit(t, "A", "steer");
  submit(t, "B", "steer");

  // A drain for the wrong turn is not an error: it answers an empty list and leaves both steers
  // for the right one.
  auto taken = t.ok("turn_queue_drain_steers", {{"conversationId", "c1"}, {"turnId", "other"}});
  EXPECT_EQ(taken, Json::array());
  EXPECT_EQ(snapshot(t)["pending_steer_count"], 2);

  const auto before = t.updates();
  taken = t.ok("turn_queue_drain_steers", {{"conversationId", "c1"}, {"turnId", "t1"}});
  ASSERT_TRUE(taken.is_array());
  // The steers come out in the order they were submitted, as the array itself with no object
  // around it.
  EXPECT_EQ(contents(taken), (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(t.updates(), before + 1);
  // The event shows the state after the drain, not the items taken.
  EXPECT_EQ(t.events->payloads("orlix:turn-queue-update").back()["pending_steer_count"], 0);
}

TEST(TurnQueueCommands, ItemEditsAndLenientIds) {
  TurnsApp t;
  submit(t, "a", "queue");
  const auto b = submit(t, "b", "queue")["queued_item"];
  t.ok("turn_queue_begin", {{"conversationId", "c1"}, {"turnId", "t1"}});
  // The reply to a steer has a null queued_item, so the id is read from the snapshot instead.
  const auto steer_id = submit(t, "s", "steer")["snapshot"]["pending_steers"][0]["id"].get<std::string>();
  const std::string b_id = b["id"];

  // Items in pending_steers are not found by update, delete or promote.
  for (const char* command : {"turn_queue_update", "turn_queue_delete"}) {
    // One set of arguments serves both commands; delete gets a content it does not need and still
    // answers with the lookup error.
    Json args{{"conversationId", "c1"}, {"itemId", steer_id}, {"content", "z"}};
    EXPECT_EQ(t.err(command, args), "Queued prompt was not found.") << command;
  }
  // Uses interrupt because steer also depends on a running turn; here only the lookup can fail.
  EXPECT_EQ(t.err("turn_queue_promote", {{"conversationId", "c1"}, {"itemId", steer_id}, {"mode", "interrupt"}}),
            "Queued prompt was not found.");
  EXPECT_EQ(t.err("turn_queue_update", {{"conversationId", "c1"}, {"itemId", b_id}, {"content", " \n"}}),
            "Prompt cannot be empty.");

  auto snap = t.ok("turn_queue_update", {{"conversationId", "c1"}, {"itemId", b_id}, {"content", "  b2 "}});
  // The edit trims the text and keeps the item at its position. It also shows that the blank
  // update above changed nothing.
  EXPECT_EQ(contents(snap["queued"]), (std::vector<std::string>{"a", "b2"}));
  EXPECT_EQ(snap["queued"][1]["id"], b_id);
  EXPECT_EQ(snap["queued"][1]["created_at"], b["created_at"]);

  // Unknown ids: ack and cancel succeed unchanged with one event each; delete fails without one.
  const auto unchanged = snapshot(t);
  auto before = t.updates();
  EXPECT_EQ(t.ok("turn_queue_ack", {{"conversationId", "c1"}, {"itemId", "nope"}}), unchanged);
  EXPECT_EQ(t.ok("turn_queue_cancel_steer", {{"conversationId", "c1"}, {"itemId", "nope"}}), unchanged);
  EXPECT_EQ(t.updates(), before + 2);
  EXPECT_EQ(t.err("turn_queue_delete", {{"conversationId", "c1"}, {"itemId", "nope"}}), "Queued prompt was not found.");
  // The count is the same as before the failed delete, so only ack and cancel sent events.
  EXPECT_EQ(t.updates(), before + 2);

  snap = t.ok("turn_queue_cancel_steer", {{"conversationId", "c1"}, {"itemId", steer_id}});
  EXPECT_EQ(snap["pending_steer_count"], 0);
  snap = t.ok("turn_queue_delete", {{"conversationId", "c1"}, {"itemId", b_id}});
  EXPECT_EQ(contents(snap["queued"]), (std::vector<std::string>{"a"}));
  EXPECT_EQ(t.ok("turn_queue_peek", {{"conversationId", "c1"}})["content"], "a");
  t.ok("turn_queue_ack", {{"conversationId", "c1"}, {"itemId", first_id(t)}});
  // Once the last queued item is acknowledged, peek answers null rather than an error.
  EXPECT_TRUE(t.ok("turn_queue_peek", {{"conversationId", "c1"}}).is_null());
}

TEST(TurnQueueCommands, ReadsNeverCreateConversationsAndListInByteOrder) {
  TurnsApp t;
  EXPECT_TRUE(t.ok("turn_queue_peek", {{"conversationId", "ghost"}}).is_null());
  // A snapshot of an unknown conversation is made up on the spot with all fields at rest; the list
  // below proves it was not stored.
  const auto ghost = snapshot(t, "ghost");
  EXPECT_EQ(ghost, Json::parse(R"({"conversation_id":"ghost","active_turn_id":null,"is_running":false,"queued":[],
    "pending_steers":[],"pending_steer_count":0,"interrupt_requested":false})"));
  EXPECT_EQ(t.ok("turn_queue_snapshots", Json::object()), Json::array());
  EXPECT_EQ(t.updates(), 0u);

  // A lenient change on a new conversation creates it, empty.
  for (const char* conv : {"b", "ab", "a"}) t.ok("turn_queue_ack", {{"conversationId", conv}, {"itemId", "x"}});
  std::vector<std::string> ids;
  for (const auto& s : t.ok("turn_queue_snapshots", Json::object())) ids.push_back(s["conversation_id"]);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "ab", "b"}));
}

TEST(TurnQueueCommands, FailedSaveKeepsLiveQueueAndSendsNothing) {
  TurnsApp t;
  submit(t, "kept", "queue");
  std::filesystem::remove(t.queue_file());
  // A folder at that path makes the save fail even when the tests run as root, which missing write
  // permission would not.
  std::filesystem::create_directory(t.queue_file());  // the file's place is taken by a folder
  const auto before = t.updates();
  const auto error = t.err("turn_queue_submit", {{"conversationId", "c1"}, {"content", "lost"}, {"mode", "queue"}});
  EXPECT_TRUE(error.starts_with("Failed to save prompt queues: ")) << error;
  // Acknowledging would remove "kept", so this checks a removal as well as an addition. Both must
  // fail with the same message.
  EXPECT_EQ(t.err("turn_queue_ack", {{"conversationId", "c1"}, {"itemId", first_id(t)}}), error);
  EXPECT_EQ(t.updates(), before);
  // The live queue holds neither the added prompt nor the removal, so a change only takes hold
  // once it is saved.
  EXPECT_EQ(contents(snapshot(t)["queued"]), (std::vector<std::string>{"kept"}));
}

TEST(TurnQueueCommands, StartupInstallsStateInTheDataFolderOrStops) {
  vf::testkit::ScratchDir scratch;
  vf::testkit::ScopedUmask open_umask(0);  // modes must not depend on the umask
  {
    vf::ipc::AppHandle app;
    // A regular file cannot have children, so making the data folder below it must fail.
    vf::testkit::write_text(scratch / "blocker", "x");
    const auto installed = vf::turns::install_turn_state(app, scratch / "blocker" / "data");
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().starts_with("Failed to create app data directory: ")) << installed.error();
    // After a failed install no state may be registered, or later commands would find a queue
    // without a folder.
    EXPECT_EQ(app.state<vf::turns::TurnQueueState>(), nullptr);
  }
  vf::testkit::ScopedEnv appdata("APPDATA", scratch.path().string());
  // The profile is process-wide state, so it is cleared before being set here and again at the
  // end, to keep it from reaching other tests.
  vf::paths::testing::reset_brand_profile();
  ASSERT_TRUE(vf::paths::initialize_brand_profile(vf::paths::application_identifier(vf::paths::BrandProfile::Release)));
  vf::ipc::AppHandle app;
  vf::ipc::CommandTable table;
  vf::turns::register_commands(table);
  ASSERT_TRUE(vf::turns::install_turn_state(app));
  const auto folder = vf::paths::app_data_dir();
  EXPECT_TRUE(
      table.call("turn_queue_submit", Json{{"conversationId", "c"}, {"content", "x"}, {"mode", "queue"}}, app).ok());
  EXPECT_TRUE(std::filesystem::exists(folder / "prompt_queues.json"));
  // An empty list is enough, because recording writes the index and its folders even with nothing
  // to copy.
  const Json record{{"conversationId", "c"}, {"turnId", "t"}, {"paths", Json::array()}};
  EXPECT_TRUE(table.call("checkpoint_turn_files", record, app).ok());
  EXPECT_TRUE(std::filesystem::exists(folder / "turn-checkpoints" / "c" / "t" / "index.json"));
  // The queue store makes the data folder before the database does: private from the start.
  const std::pair<std::filesystem::path, unsigned> modes[] = {
      {folder, 0700},
      {folder / "prompt_queues.json", 0600},
      {folder / "turn-checkpoints", 0700},
      {folder / "turn-checkpoints" / "c" / "t", 0700},
      {folder / "turn-checkpoints" / "c" / "t" / "blobs", 0700},
      {folder / "turn-checkpoints" / "c" / "t" / "index.json", 0600},
  };
  for (const auto& [path, want] : modes) EXPECT_EQ(vf::testkit::file_mode(path), want) << path;
  vf::paths::testing::reset_brand_profile();
}
