#include "channels/channels_testkit.hpp"

#include <fcntl.h>

#include <fmt/format.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "channels/outbox/internal/interrupted.hpp"
#include "channels/outbox/outbox.hpp"
#include "testkit/ports_testkit.hpp"

namespace vf::channels {
using namespace testkit;

namespace {

class Outbox : public ChannelApp {
 protected:
  void SetUp() override {
    ChannelApp::SetUp();
    ASSERT_GT(fake_.port(), 0);
  }
  void connect_telegram() {
    ChannelSettings s;
    s.telegram_api_base = fake_.base();
    make_bridge({}, s);
    auto r = call("connect_channel", {{"id", "t1"}, {"name", "T"}, {"platform", "telegram"}, {"token", "good"}});
    ASSERT_TRUE(r.ok()) << r.text;
  }
  std::size_t sends() {
    std::size_t n = 0;
    for (const auto& c : control(fake_.base() + "/_control/calls")) n += c["method"] == "sendMessage";
    return n;
  }
  Json row(const std::string& where) {
    auto conn = open_db();
    auto st = conn.prepare(
        "SELECT status, attempts, last_error, sent_at IS NOT NULL FROM outbound_channel_messages WHERE " + where);
    EXPECT_TRUE(st);
    if (!st || !*st->step()) return Json();
    return Json{st->column_string(0), st->column_int64(1), st->column_optional_string(2).value_or(""),
                st->column_int64(3)};
  }
  FakeProcess fake_{fake_script("telegram_fake.py")};
};

// Only the profile of the fixture: each test builds its own bridge and gates.
class OutboxTask : public ChannelApp {};

}  // namespace

TEST_F(Outbox, CommandsQueueRowsThatAreDeliveredOnceWithTheirAttempt) {
  connect_telegram();
  ASSERT_TRUE(call("send_channel_message", {{"channelId", "t1"}, {"chatId", "tg:42"}, {"text", "  hello  "}}).ok());
  ASSERT_TRUE(call("send_channel_approval_request", {{"channelId", "t1"},
                                                     {"chatId", "tg:42"},
                                                     {"title", "Run It"},
                                                     {"description", "d"},
                                                     {"requesterId", "42"},
                                                     {"code", "AB12"},
                                                     {"allowBareCommand", false}})
                  .ok());
  EXPECT_EQ(call("send_channel_message", {{"channelId", "t1"}, {"chatId", "tg:42"}, {"text", "  "}}).text,
            "text is required");
  EXPECT_EQ(call("send_channel_message", {{"channel_id", "t1"}, {"chatId", "tg:42"}, {"text", "x"}}).kind,
            ipc::Reply::Kind::Error);
  EXPECT_EQ(sends(), 0u);  // nothing is sent at enqueue time

  outbox::start_channel_outbox(bridge_, sync_);
  ASSERT_TRUE(eventually([&] { return row("content = 'hello'")[0] == "sent"; }));
  ASSERT_TRUE(eventually([&] { return row("kind = 'approval_request'")[0] == "sent"; }));
  EXPECT_EQ(row("content = 'hello'"), (Json{"sent", 1, "", 1}));
  auto calls = control(fake_.base() + "/_control/calls");
  std::vector<std::string> texts;
  for (const auto& c : calls)
    if (c["method"] == "sendMessage") texts.push_back(c["body"]["text"]);
  ASSERT_EQ(texts.size(), 2u);
  EXPECT_EQ(texts[0], "hello");
  EXPECT_EQ(texts[1],
            "Needs approval to run it.\nReply `/approve AB12` or `/deny AB12`.\n"
            "Use `/approve-all` to allow the rest of this session.");
  {
    auto conn = open_db();
    auto payload = conn.prepare("SELECT payload_json FROM outbound_channel_messages WHERE kind = 'approval_request'");
    ASSERT_TRUE(payload && *payload->step());
    EXPECT_EQ(
        payload->column_string(0),
        R"({"title":"Run It","description":"d","detail":null,"requester_id":"42","code":"AB12","allow_bare_command":false,"platform":null,"trigger_word":null})");
  }
}

// The page's rows go through one command: a text with its task delivery, a saved message with
// no content (its prompt's note cleared with it), and an approval request from its record.
TEST_F(Outbox, ThePageRowShapesAreWrittenByTheOneCommand) {
  {
    auto conn = open_db();
    ASSERT_TRUE(outbox::ensure_prompt_receipts_table(conn));
    ASSERT_TRUE(
        conn.exec("INSERT INTO channel_prompt_receipts (id, boot_id, bot_id, channel_id, chat_id) "
                  "VALUES ('note-1', 'b', 'bot-1', 't1', 'tg:42'), ('note-2', 'b', 'bot-1', 't1', 'tg:42')"));
  }
  auto queue = [&](Json args) {
    auto r = call("queue_channel_outbox_message", std::move(args));
    EXPECT_EQ(r.kind, ipc::Reply::Kind::Value) << r.text;
    return Json::parse(r.text, nullptr, false);
  };
  auto text = queue({{"channelId", " t1 "},
                     {"chatId", "tg:42"},
                     {"kind", "message"},
                     {"text", " Früh 🌅 "},
                     {"deliveryAttemptId", "attempt-1"},
                     {"contextConversationId", "conv-1"}});
  EXPECT_EQ(text["queued"], true);
  auto saved = queue({{"channelId", "t1"},
                      {"chatId", "tg:42"},
                      {"kind", "message"},
                      {"botId", "bot-1"},
                      {"savedMessageId", "msg-1"},
                      {"receiptId", "note-1"}});
  EXPECT_EQ(saved["queued"], true);
  // The same saved message again writes nothing new, and answers the row that holds it.
  auto again = queue({{"channelId", "t1"}, {"chatId", "tg:42"}, {"kind", "message"}, {"savedMessageId", "msg-1"}});
  EXPECT_EQ(again["queued"], false);
  EXPECT_EQ(again["id"], saved["id"]);
  queue({{"channelId", "t1"},
         {"chatId", "tg:42"},
         {"kind", "approval_request"},
         {"botId", "bot-1"},
         {"approval",
          {{"title", "Run It"},
           {"description", "d"},
           {"detail", nullptr},
           {"requester_id", "42"},
           {"code", "AB12"},
           {"allow_bare_command", true},
           {"platform", "telegram"},
           {"trigger_word", nullptr}}}});
  EXPECT_EQ(call("queue_channel_outbox_message", {{"channelId", "t1"}, {"chatId", "tg:42"}, {"kind", "message"}}).text,
            "text is required");
  ASSERT_TRUE(call("clear_channel_prompt_receipt", {{"receiptId", "note-2"}}).kind == ipc::Reply::Kind::Value);

  auto conn = open_db();
  auto st = conn.prepare(
      "SELECT id = message_id, bot_id, channel_id, message_id, content, kind, payload_json, delivery_attempt_id, "
      "context_conversation_id, status FROM outbound_channel_messages ORDER BY rowid");
  ASSERT_TRUE(st);
  std::vector<Json> rows;
  while (*st->step())
    rows.push_back(Json{st->column_int64(0), st->column_string(1), st->column_string(2), st->column_string(3),
                        st->column_optional_string(4).value_or("NULL"), st->column_string(5),
                        st->column_optional_string(6).value_or("NULL"), st->column_optional_string(7).value_or("NULL"),
                        st->column_optional_string(8).value_or("NULL"), st->column_string(9)});
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0], (Json{1, "__channel_system__", "t1", text["id"], "Früh 🌅", "message", "NULL", "attempt-1",
                           "conv-1", "pending"}));
  EXPECT_EQ(rows[1], (Json{0, "bot-1", "t1", "msg-1", "NULL", "message", "NULL", "NULL", "NULL", "pending"}));
  EXPECT_EQ(rows[2][5], "approval_request");
  EXPECT_EQ(
      rows[2][6],
      R"({"title":"Run It","description":"d","detail":null,"requester_id":"42","code":"AB12","allow_bare_command":true,"platform":"telegram","trigger_word":null})");
  auto notes = conn.prepare("SELECT count(*) FROM channel_prompt_receipts");
  ASSERT_TRUE(notes && *notes->step());
  EXPECT_EQ(notes->column_int64(0), 0);
}

// A chat prompt an earlier process left (its note in a table of the earlier shape, without the
// answer's time) is answered once in its chat; its note stays, answered, for the page's list until
// the page clears it. A note of this process is not an earlier one's.
TEST_F(Outbox, NotesOfAnEarlierProcessAreAnsweredOnceAndListedUntilCleared) {
  {
    auto conn = open_db();
    ASSERT_TRUE(conn.exec(
        "CREATE TABLE channel_prompt_receipts (id TEXT PRIMARY KEY, boot_id TEXT NOT NULL, bot_id TEXT NOT NULL, "
        "channel_id TEXT NOT NULL, chat_id TEXT NOT NULL, sender TEXT, accepted_at TEXT NOT NULL)"));
    ASSERT_TRUE(
        conn.exec("INSERT INTO channel_prompt_receipts (id, boot_id, bot_id, channel_id, chat_id, accepted_at) VALUES "
                  "('n2', 'old', 'bot-1', 't1', 'tg:43', '2024-01-01T00:00:02Z'), "
                  "('n1', 'old', 'bot-1', 't1', 'tg:42', '2024-01-01T00:00:01Z'), "
                  "('n3', 'now', 'bot-2', 't1', 'tg:44', '2024-01-01T00:00:03Z')"));
  }
  app_.manage(std::make_shared<outbox::PromptNotesBoot>(outbox::PromptNotesBoot{"now"}));
  const std::string notice(outbox::kRestartNotice);
  auto note = [&](const char* id, const char* chat) {
    return Json{{"botId", "bot-1"}, {"channelId", "t1"}, {"chatId", chat}, {"notice", notice}, {"receiptId", id}};
  };
  // Listing answers them first when the start-up pass has not run yet; the pass then finds none.
  auto listed = call("list_interrupted_prompts", Json::object());
  ASSERT_TRUE(listed.kind == ipc::Reply::Kind::Value) << listed.text;
  EXPECT_EQ(Json::parse(listed.text), (Json{note("n1", "tg:42"), note("n2", "tg:43")}));
  auto again = async::block_on(outbox::answer_interrupted_prompts(sync_, "now"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(*again, 0u);
  {
    auto conn = open_db();
    auto st = conn.prepare("SELECT id, bot_id, chat_id, content FROM outbound_channel_messages ORDER BY rowid");
    ASSERT_TRUE(st);
    std::vector<Json> rows;
    while (*st->step())
      rows.push_back(Json{st->column_string(0), st->column_string(1), st->column_string(2), st->column_string(3)});
    EXPECT_EQ(rows, (std::vector<Json>{Json{"restart:n1", "__channel_system__", "tg:42", notice},
                                       Json{"restart:n2", "__channel_system__", "tg:43", notice}}));
  }
  ASSERT_TRUE(call("clear_channel_prompt_receipt", {{"receiptId", "n1"}}).kind == ipc::Reply::Kind::Value);
  EXPECT_EQ(Json::parse(call("list_interrupted_prompts", Json::object()).text), (Json{note("n2", "tg:43")}));
}

// With nothing left to send the processor waits without reading; a row queued meanwhile, by the
// page's own connection or by the command, goes out long before the idle limit.
TEST_F(Outbox, AnIdleProcessorWakesWhenARowIsQueued) {
  connect_telegram();
  auto idles = std::make_shared<std::atomic<int>>(0);
  outbox::OutboxOptions options;
  options.idle_limit = std::chrono::hours(1);
  options.on_idle = [idles] { ++*idles; };
  outbox::start_channel_outbox(bridge_, sync_, options);
  ASSERT_TRUE(eventually([&] { return *idles >= 1; }));
  const int first = *idles;

  {
    auto conn = open_db();
    ASSERT_TRUE(
        conn.exec("INSERT INTO outbound_channel_messages (id, bot_id, channel_id, chat_id, message_id, content, "
                  "kind, status) VALUES ('page-row', '__channel_system__', 't1', 'tg:42', 'page-row', 'from the page', "
                  "'message', 'pending')"));
  }
  ASSERT_TRUE(eventually([&] { return row("id = 'page-row'")[0] == "sent"; }));
  ASSERT_TRUE(eventually([&] { return *idles > first; }));  // idle again

  ASSERT_TRUE(
      call("send_channel_message", {{"channelId", "t1"}, {"chatId", "tg:42"}, {"text", "from the command"}}).ok());
  ASSERT_TRUE(eventually([&] { return row("content = 'from the command'")[0] == "sent"; }));
  EXPECT_EQ(sends(), 2u);
}

TEST_F(Outbox, ScheduledDeliveryAttemptsAndBotsFollowTheOutcome) {
  ChannelSettings s;
  s.telegram_api_base = fake_.base();
  std::vector<std::string> bot_calls;
  std::mutex mu;
  BotHooks hooks;
  hooks.complete_processing = [&](std::string id) -> async::Task<void> {
    std::lock_guard l(mu);
    bot_calls.push_back("done:" + id);
    co_return;
  };
  hooks.set_last_error = [&](std::string id, std::string error) -> async::Task<void> {
    std::lock_guard l(mu);
    bot_calls.push_back("error:" + id + ":" + error);
    co_return;
  };
  auto bridge = ChannelBridge::create(app_, hooks, std::make_shared<SenderPolicyState>(), sync_, s);
  ASSERT_TRUE(async::block_on(bridge->open_channel("t1", "T", "telegram", std::string("good"), std::nullopt, true)));
  {
    auto conn = open_db();
    ASSERT_TRUE(conn.exec(
        "PRAGMA foreign_keys = OFF; "
        "INSERT INTO scheduled_job_delivery_attempts (id, dispatch_id, destination_id, destination_kind, status) "
        "VALUES ('a1', 'd', 'x', 'channel', 'queued'), ('a2', 'd', 'x', 'channel', 'queued'), "
        "('a3', 'd', 'x', 'channel', 'queued')"));
  }
  using R = outbox::OutboxEnqueueRequest;
  auto path = db::app_database_path();
  outbox::OutboxOptions one_try;
  one_try.retry.max_attempts = 1;
  outbox::OutboxProcessor processor(*path, bridge, sync_, one_try);
  auto enqueue_and_pass = [&](R request) {
    ASSERT_TRUE(async::block_on(outbox::enqueue_channel_message(sync_, std::move(request))));
    EXPECT_EQ(async::block_on(processor.process_next()), outbox::PassOutcome::Processed);
  };
  enqueue_and_pass(R{"t1", "tg:1", "message", std::string("b1"), std::string("ok"), std::nullopt, std::string(" a1 ")});
  control(fake_.base() + "/_control/config", Json{{"fail_send", true}});
  enqueue_and_pass(R{"t1", "tg:1", "message", std::string("b2"), std::string("no"), std::nullopt, std::string("a2")});
  // A channel that is not connected: the row waits, its attempt and its bot are left alone.
  enqueue_and_pass(
      R{"gone", "tg:1", "message", std::string("b3"), std::string("later"), std::nullopt, std::string("a3")});
  EXPECT_EQ(async::block_on(processor.process_next()), outbox::PassOutcome::Idle);
  auto conn = open_db();
  auto st = conn.prepare(
      "SELECT id, status, coalesce(error, ''), delivered_at IS NOT NULL FROM scheduled_job_delivery_attempts ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<std::string> attempts;
  while (*st->step())
    attempts.push_back(st->column_string(0) + " " + st->column_string(1) + " " + st->column_string(2) + " " +
                       std::to_string(st->column_int64(3)));
  const std::string refused = "Failed to send Telegram message: Bad Request: chat not found";
  EXPECT_EQ(attempts, (std::vector<std::string>{"a1 delivered  1", "a2 failed " + refused + " 0", "a3 queued  0"}));
  EXPECT_EQ(bot_calls, (std::vector<std::string>{"done:b1", "error:b2:" + refused}));
  EXPECT_EQ(row("content = 'later'"), (Json{"pending", 0, "No connected channel with id gone", 0}));
}

TEST_F(Outbox, StaleClaimsAreTakenOverAfterTheLease) {
  auto conn = open_db();
  ASSERT_TRUE(conn.exec(
      "INSERT INTO outbound_channel_messages (id, bot_id, channel_id, chat_id, message_id, status, attempts, content, "
      "created_at, updated_at) VALUES "
      "('fresh', 'b', 'c', 'x', 'fresh', 'sending', 1, 'a', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-10 minutes'), "
      " strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-59 seconds')),"
      "('stale', 'b', 'c', 'x', 'stale', 'sending', 1, 'b', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-5 minutes'), "
      " strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-61 seconds')),"
      "('done', 'b', 'c', 'x', 'done', 'failed', 1, 'c', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-9 minutes'), "
      " strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-9 minutes'))"));
  auto first = outbox::claim_next_outbox_message(conn);
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error());
  EXPECT_EQ((*first)->id, "stale");
  EXPECT_EQ(row("id = 'stale'"), (Json{"sending", 2, "", 0}));
  auto second = outbox::claim_next_outbox_message(conn);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // the 59-second claim still holds; failed rows are final

  // A pending row goes first, however new; a blank text comes from the saved message or fails.
  ASSERT_TRUE(
      conn.exec("INSERT INTO outbound_channel_messages (id, bot_id, channel_id, chat_id, message_id, content) VALUES "
                "('p1', 'b', 'c', 'x', 'missing-msg', '  ')"));
  auto missing = outbox::claim_next_outbox_message(conn);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Outbox message p1 referenced missing saved message missing-msg");
  EXPECT_EQ(row("id = 'p1'"), (Json{"failed", 1, "Saved message not found", 0}));
}

// The claim walks the (status, created_at) index in order and stops at its first row: no sort of
// the backlog and no scan of the sent rows, also after ANALYZE of a table that is mostly sent.
// Rows queued in the same millisecond go in the order they were queued.
TEST_F(Outbox, TheClaimWalksTheIndexInOrderAlsoAfterAnalyze) {
  auto conn = open_db();
  auto plan = [&] {
    auto st = conn.prepare("EXPLAIN QUERY PLAN " + std::string(outbox::kClaimStatement));
    EXPECT_TRUE(st) << st.error();
    std::vector<std::string> lines;
    while (st && *st->step()) lines.push_back(st->column_string(3));
    return lines;
  };
  for (const bool analyzed : {false, true}) {
    if (analyzed) {
      ASSERT_TRUE(conn.exec(
          "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
          "INSERT INTO outbound_channel_messages (id, bot_id, channel_id, chat_id, message_id, status, content, created_at) "
          "SELECT 's' || i, 'b', 't1', 'x', 's' || i, 'sent', 'c', strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-' || i || ' minutes') "
          "FROM n; "
          "INSERT INTO outbound_channel_messages (id, bot_id, channel_id, chat_id, message_id, content, created_at) VALUES "
          "('queued-first', 'b', 't1', 'x', 'queued-first', 'a', '2026-01-01T00:00:00.000Z'), "
          "('queued-second', 'b', 't1', 'x', 'queued-second', 'b', '2026-01-01T00:00:00.000Z'); "
          "ANALYZE;"));
    }
    SCOPED_TRACE(analyzed ? "after ANALYZE" : "without statistics");
    const auto lines = plan();
    int walks = 0;
    for (const auto& line : lines) {
      walks += line ==
               "SEARCH outbound_channel_messages USING INDEX idx_outbound_channel_messages_status_created (status=?)";
      EXPECT_EQ(line.find("TEMP B-TREE"), std::string::npos) << line;
      EXPECT_FALSE(line.starts_with("SCAN outbound_channel_messages")) << line;
    }
    EXPECT_EQ(walks, 2) << ::testing::PrintToString(lines);
  }
  for (const char* want : {"queued-first", "queued-second"}) {
    auto claimed = outbox::claim_next_outbox_message(conn);
    ASSERT_TRUE(claimed && *claimed);
    EXPECT_EQ((*claimed)->id, want);
  }
}

TEST_F(Outbox, EnqueueChecksAndColumnRepair) {
  using R = outbox::OutboxEnqueueRequest;
  struct Case {
    R request;
    std::string error;
  } cases[] = {
      {R{" ", "c", "message", {}, std::string("x")}, "channel_id, chat_id, and kind are required"},
      {R{"a", "c", "approval_request"}, "approval request payload is required"},
      {R{"a", "c", " message ", {}, std::string("  ")}, "text is required"},
  };
  for (auto& c : cases) EXPECT_EQ(async::block_on(outbox::enqueue_channel_message(sync_, c.request)).error(), c.error);
  auto id = async::block_on(outbox::enqueue_channel_message(
      sync_, R{" a ", "c", "Message", std::string("  "), std::nullopt, std::nullopt, std::string(" d ")}));
  ASSERT_TRUE(id);
  {
    auto conn = open_db();
    auto st = conn.prepare(
        "SELECT bot_id, kind, message_id, delivery_attempt_id, channel_id FROM outbound_channel_messages WHERE id = ?1");
    ASSERT_TRUE(st);
    st->bind(1, *id);
    ASSERT_TRUE(*st->step());
    EXPECT_EQ(st->column_string(0), "__channel_system__");
    EXPECT_EQ(st->column_string(1), "Message");
    EXPECT_EQ(st->column_string(2), *id);
    EXPECT_EQ(st->column_string(3), " d ");
    EXPECT_EQ(st->column_string(4), "a");
  }

  auto legacy = db::Connection::open_memory();
  ASSERT_TRUE(legacy);
  EXPECT_TRUE(outbox::ensure_outbox_columns(*legacy).error().starts_with("Failed to add outbox content column: "));
  ASSERT_TRUE(
      legacy->exec("CREATE TABLE outbound_channel_messages (id TEXT PRIMARY KEY, content TEXT, payload_json TEXT, "
                   "delivery_attempt_id TEXT); INSERT INTO outbound_channel_messages (id) VALUES ('r')"));
  ASSERT_TRUE(outbox::ensure_outbox_columns(*legacy));
  ASSERT_TRUE(outbox::ensure_outbox_columns(*legacy));
  auto kind = legacy->prepare("SELECT kind, context_conversation_id FROM outbound_channel_messages");
  ASSERT_TRUE(kind && *kind->step());
  EXPECT_EQ(kind->column_string(0), "message");
}

TEST_F(Outbox, KilledBeforeDeliveryIsDeliveredOnceAfterRestart) {
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  const pid_t first = fork();
  ASSERT_GE(first, 0);
  if (first == 0) {
    dup2(out[1], 1);
    execl(VF_OUTBOX_WORKER, VF_OUTBOX_WORKER, "enqueue", static_cast<char*>(nullptr));
    _exit(99);
  }
  close(out[1]);
  char line[128] = {0};
  FILE* in = fdopen(out[0], "r");
  ASSERT_TRUE(fgets(line, sizeof line, in));
  fclose(in);
  kill(first, SIGKILL);
  waitpid(first, nullptr, 0);
  const std::string id(line, strcspn(line, "\n"));
  EXPECT_EQ(row("id = '" + id + "'")[0], "pending");

  const std::string cmd = std::string(VF_OUTBOX_WORKER) + " deliver " + fake_.base();
  int status = 0;
  EXPECT_EQ(testkit::run_capture(cmd, &status), "drained\n");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(row("id = '" + id + "'"), (Json{"sent", 1, "", 1}));
  EXPECT_EQ(sends(), 1u);
  EXPECT_EQ(testkit::run_capture(cmd, &status), "drained\n");  // a second run sends nothing again
  EXPECT_EQ(sends(), 1u);
}

// Delivery survives being killed at any point: more than a hundred worker processes are killed
// with SIGKILL. The fake answers 0 to 5 sends of each worker and holds the next one unanswered, so
// where a worker is when it dies does not depend on how fast the machine is: before its first
// record (with 0 to 3 outcomes not yet recorded) or after it, in the second batch. Half of them die
// while that send waits (its outcome unknown); the others as soon as their last answered send
// arrived (still starting when none is answered), wherever that finds them: taking the answer,
// recording, claiming, or already in the held send. A claim left by a killed worker is aged past
// the lease (as if a minute went by) and taken over by the next one. Nothing may be lost; a message
// whose send got no answer counts as not delivered and must go out again; one whose answer came
// but whose outcome was never recorded goes out again too: at most the outcomes recorded together,
// a batch, per kill.
TEST_F(Outbox, HundredsOfKillsDuringDeliveryLoseNothing) {
  constexpr int kMessages = 400, kKills = 110;
  for (int i = 0; i < kMessages; ++i)
    ASSERT_TRUE(async::block_on(outbox::enqueue_channel_message(
        sync_, outbox::OutboxEnqueueRequest{"t1", "tg:42", "message", std::nullopt, "m" + std::to_string(i)})));
  auto expire_claims = [&] {
    auto conn = open_db();
    ASSERT_TRUE(
        conn.exec("UPDATE outbound_channel_messages SET updated_at = "
                  "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-61 seconds') WHERE status = 'sending'"));
  };
  auto sends_after = [&](std::size_t seen) {
    return control(fake_.base() + "/_control/sends?after=" + std::to_string(seen) + "&timeout=20");
  };
  int kills = 0;
  std::size_t seen = 0;
  std::set<std::size_t> held;  // the sends that got no answer: they do not count as delivered
  while (kills < kKills) {
    // Up to two batches' worth of answers: the kills fall before, in and after a batch's record.
    const int answered = kills % (2 * static_cast<int>(outbox::kClaimBatch) - 2);
    const bool in_send = (kills / (2 * static_cast<int>(outbox::kClaimBatch) - 2)) % 2 == 0;
    control(fake_.base() + "/_control/config", Json{{"answer_sends", answered}});
    pid_t worker = 0;
    const std::string base = fake_.base();
    char* argv[] = {const_cast<char*>(VF_OUTBOX_WORKER), const_cast<char*>("deliver"), const_cast<char*>(base.c_str()),
                    nullptr};
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, 1, "/dev/null", O_WRONLY, 0);
    ASSERT_EQ(posix_spawn(&worker, VF_OUTBOX_WORKER, &quiet, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&quiet);
    // In the send: the held one has arrived. Else the last answered one (none: still starting).
    const std::size_t arrived = static_cast<std::size_t>(answered) + (in_send ? 1 : 0);
    const std::size_t got = arrived ? sends_after(seen + arrived - 1).size() : seen;
    kill(worker, SIGKILL);
    waitpid(worker, nullptr, 0);
    ASSERT_GE(got, seen + arrived) << "the sends did not arrive within 20 s before kill " << kills;
    const std::size_t now_seen = control(fake_.base() + "/_control/sends").size();
    if (now_seen > seen + answered) held.insert(seen + answered);
    seen = now_seen;
    ++kills;
    expire_claims();
    if (row("status != 'sent'").is_null()) break;  // everything went out before the kills were done
  }
  control(fake_.base() + "/_control/config", Json{{"answer_sends", nullptr}});
  int status = 0;
  EXPECT_EQ(testkit::run_capture(std::string(VF_OUTBOX_WORKER) + " deliver " + fake_.base(), &status), "drained\n");
  EXPECT_EQ(status, 0);

  std::map<std::string, int> received;
  const auto sent = control(fake_.base() + "/_control/sends");
  for (std::size_t i = 0; i < sent.size(); ++i)
    if (!held.contains(i)) ++received[sent[i].get<std::string>()];
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(received.count("m" + std::to_string(i)), 1u) << "m" << i << " lost";
  int duplicates = 0;
  for (const auto& [text, n] : received) duplicates += n - 1;
  EXPECT_TRUE(row("status != 'sent'").is_null()) << row("status != 'sent'");
  EXPECT_GE(kills, 100);
  EXPECT_LE(duplicates, kills * static_cast<int>(outbox::kClaimBatch));
  std::printf("[outbox kills] %d kills (%zu in a held send), %d messages, %d duplicates\n", kills, held.size(),
              kMessages, duplicates);
}

// Nothing acknowledged is lost when the channel connects late: a hundred worker processes each
// start the outbox at once, connect the channel 0 to 800 ms later and queue messages meanwhile;
// each is killed with SIGKILL 0 to 990 ms after it started, before or after the channel came up.
// Every message whose enqueue answered reaches the fake after a last run, none fails.
TEST_F(Outbox, HundredKillsWithTheChannelConnectingLateLoseNothingAcknowledged) {
  constexpr int kRuns = 100;
  std::vector<std::string> acknowledged;
  const std::string base = fake_.base();
  for (int run = 0; run < kRuns; ++run) {
    int out[2];
    ASSERT_EQ(pipe(out), 0);
    const std::string connect_after = std::to_string((run * 83) % 801);
    char* argv[] = {const_cast<char*>(VF_OUTBOX_WORKER), const_cast<char*>("serve"), const_cast<char*>(base.c_str()),
                    const_cast<char*>(connect_after.c_str()), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_t worker = 0;
    ASSERT_EQ(posix_spawn(&worker, VF_OUTBOX_WORKER, &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    close(out[1]);
    usleep(((run * 37) % 100) * 10000);
    kill(worker, SIGKILL);
    waitpid(worker, nullptr, 0);
    // What the worker printed before it died: the ids whose enqueue had answered.
    FILE* in = fdopen(out[0], "r");
    char line[128];
    while (fgets(line, sizeof line, in))
      if (std::strchr(line, '\n')) acknowledged.emplace_back(line, std::strcspn(line, "\n"));
    fclose(in);
    // As if a minute went by: claims of the killed worker run out, back-offs are over.
    auto conn = open_db();
    ASSERT_TRUE(
        conn.exec("UPDATE outbound_channel_messages SET updated_at = "
                  "strftime('%Y-%m-%dT%H:%M:%fZ', 'now', '-61 seconds') WHERE status IN ('sending', 'pending')"));
  }
  int status = 0;
  EXPECT_EQ(testkit::run_capture(std::string(VF_OUTBOX_WORKER) + " deliver " + base, &status), "drained\n");
  EXPECT_EQ(status, 0);
  std::set<std::string> received;
  for (const auto& text : control(base + "/_control/sends")) received.insert(text.get<std::string>());
  auto conn = open_db();
  auto st = conn.prepare("SELECT status, content FROM outbound_channel_messages WHERE id = ?1");
  ASSERT_TRUE(st);
  int lost = 0;
  for (const auto& id : acknowledged) {
    st->reset();
    st->bind(1, id);
    ASSERT_TRUE(*st->step()) << id;
    lost += st->column_string(0) != "sent" || !received.contains(st->column_string(1));
  }
  EXPECT_EQ(lost, 0) << "of " << acknowledged.size();
  EXPECT_GT(acknowledged.size(), static_cast<std::size_t>(kRuns));
  EXPECT_TRUE(row("status = 'failed'").is_null()) << row("status = 'failed'");
  std::printf("[outbox late connect] %d kills, %zu acknowledged, %zu sends\n", kRuns, acknowledged.size(),
              control(base + "/_control/sends").size());
}

TEST_F(Outbox, DeliveryRoutesAndRefusals) {
  make_bridge({});
  auto row = [](std::string channel, std::string chat, std::string kind, std::optional<std::string> payload = {}) {
    return outbox::OutboxRow{"r1", "b", channel, chat, "r1", "hi", kind, payload, std::nullopt, std::nullopt};
  };
  using enum FailureClass;
  struct Case {
    outbox::OutboxRow row;
    SendFailure error;
  } cases[] = {
      {row("t1", "tg:1", "Message"), {Final, "Unsupported outbound channel message kind 'Message'"}},
      {row("t1", "tg:1", ""), {Unconnected, "No connected channel with id t1"}},
      {row("EMAIL:r1", "email:r1:t9", "message"), {Unconnected, "No connected channel with id EMAIL:r1"}},
      {row("t1", "tg:1", "approval_request"), {Unconnected, "No connected channel with id t1"}},
      {row("t1", "tg:1", "approval_request", std::string("  ")),
       {Final, "Approval outbox message is missing payload_json"}},
      {row("email:r1", "email:r1:t9", "approval_request"), {Final, "Direct Email cannot deliver approval prompts."}},
      {row("email:", "email::t9", "message"), {Final, "Direct Email route is invalid."}},
      {row("email:r1", "email:r1", "message"), {Final, "Direct Email thread is invalid."}},
      {row("email:r1", "mail:r1:t9", "message"), {Final, "Direct Email thread is invalid."}},
      {row("email:r1", "email:r2:t9", "message"), {Final, "Direct Email thread does not match this route."}},
      {row("email:r1", "email:r1:", "message"), {Final, "Direct Email thread does not match this route."}},
      {row("email:r1", "email:r1:t9", "message"), {Final, "This direct Email thread is no longer available."}},
  };
  const std::string approval =
      R"({"title":"t","description":"d","requester_id":"u","code":"c","allow_bare_command":false})";
  cases[3].row.payload_json = approval;
  for (auto& c : cases)
    EXPECT_EQ(async::block_on(outbox::deliver_outbox_message(bridge_, c.row)).error(), c.error) << c.row.channel_id;
  auto bad = async::block_on(outbox::deliver_outbox_message(
      bridge_, row("t1", "tg:1", "approval_request",
                   std::string(R"({"title":"t","description":"d","requester_id":"u","code":"c"})"))));
  EXPECT_FALSE(bad.error().transient());
  EXPECT_TRUE(bad.error().message.starts_with("Invalid approval outbox payload: missing field `allow_bare_command`"))
      << bad.error().message;
}

namespace {

// A processor on a hand-moved clock (back-off 1, 2, 4 s, ...; at most four attempts).
class OutboxRetry : public Outbox {
 protected:
  void SetUp() override {
    Outbox::SetUp();
    connect_telegram();
    options_.retry.max_attempts = 4;
    options_.now = [clock = clock_] { return *clock; };
    restart();
  }
  // A new processor, as after a restart of the application: nothing carried over in memory.
  void restart() {
    processor_ = std::make_unique<outbox::OutboxProcessor>(*db::app_database_path(), bridge_, sync_, options_);
  }
  std::string enqueue(const std::string& text) {
    auto id = async::block_on(outbox::enqueue_channel_message(
        sync_, outbox::OutboxEnqueueRequest{"t1", "tg:42", "message", std::nullopt, text}));
    EXPECT_TRUE(id);
    return id.value_or("");
  }
  outbox::PassOutcome pass() {
    auto outcome = async::block_on(processor_->process_next());
    EXPECT_TRUE(outcome) << outcome.error();
    return outcome.value_or(outbox::PassOutcome::Idle);
  }
  // Passes until nothing is due, moving the clock past every back-off.
  void drain() {
    for (int i = 0; i < 50; ++i) {
      if (pass() == outbox::PassOutcome::Idle) {
        *clock_ += std::chrono::minutes(1);
        if (pass() == outbox::PassOutcome::Idle) return;
      }
    }
    ADD_FAILURE() << "the outbox never went idle";
  }
  void script_sends(Json statuses) { control(fake_.base() + "/_control/config", Json{{"send_script", statuses}}); }
  std::vector<std::string> sent_texts() {
    std::vector<std::string> out;
    for (const auto& c : control(fake_.base() + "/_control/calls"))
      if (c["method"] == "sendMessage") out.push_back(c["body"]["text"]);
    return out;
  }

  std::shared_ptr<outbox::WallClock::time_point> clock_ = std::make_shared<outbox::WallClock::time_point>(
      outbox::WallClock::now());
  outbox::OutboxOptions options_;
  std::unique_ptr<outbox::OutboxProcessor> processor_;
};

}  // namespace

// The processor task parks on a closed gate (or between passes); once its owners drop the bridge
// and the gates, both are freed and the task ends.
TEST_F(OutboxTask, OwnersLettingGoFreeTheBridgeAndTheGates) {
  for (const bool work_enabled : {false, true}) {
    SCOPED_TRACE(work_enabled ? "parked on the database gate" : "parked on the background work gate");
    auto gates = sync::SyncRuntimeState::create();
    gates->set_background_work_enabled(work_enabled);
    ipc::AppHandle app;
    auto bridge = ChannelBridge::create(app, {}, std::make_shared<SenderPolicyState>(), gates);
    outbox::start_channel_outbox(bridge, gates);
    const std::weak_ptr<sync::SyncRuntimeState> weak_gates = gates;
    const std::weak_ptr<ChannelBridge> weak_bridge = bridge;
    bridge.reset();
    gates.reset();
    // The task may still be on its way to the gate, briefly holding what it locked; a cycle would
    // keep both alive for good.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(weak_bridge.expired() && weak_gates.expired()) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(weak_bridge.expired());
    EXPECT_TRUE(weak_gates.expired());
  }
}

TEST(OutboxBackoff, DoublesFromOneSecondUpToAMinute) {
  const std::pair<std::int64_t, long> cases[] = {{1, 1000}, {2, 2000}, {3, 4000}, {6, 32000}, {7, 60000}, {500, 60000}};
  for (auto [attempt, ms] : cases) EXPECT_EQ(outbox::backoff_after({}, attempt).count(), ms) << attempt;
}

TEST_F(OutboxRetry, TransientFailuresAreRetriedAndFinalAnswersAreNot) {
  const std::string prefix = "Failed to send Telegram message: ";
  struct Case {
    Json script;  // the fake's answers to the first sends ("drop": connection closed, no answer)
    Json row;     // status, attempts, last_error, sent
    std::size_t sends;
  } cases[] = {
      // A drop (the connection closed with no answer) reached nobody: it spends no try.
      {Json::array({"drop", 502, 429}), {"sent", 3, "", 1}, 4},
      // A drop of the kept-alive connection is retried at once on a new one by the HTTP client.
      {Json::array({502, "drop"}), {"sent", 2, "", 1}, 3},
      {Json::array({500}), {"sent", 2, "", 1}, 2},
      {Json::array({400}), {"failed", 1, prefix + "Bad Request: chat not found", 0}, 1},
      {Json::array({403}), {"failed", 1, prefix + "Forbidden: bot was blocked by the user", 0}, 1},
      {Json::array({404}), {"failed", 1, prefix + "Not Found", 0}, 1},
      {Json::array({503, 502, 429, 500, 502}), {"failed", 4, prefix + "Internal Server Error", 0}, 4},
  };
  std::size_t before = 0;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    script_sends(cases[i].script);
    const auto id = enqueue("case " + std::to_string(i));
    drain();
    EXPECT_EQ(row("id = '" + id + "'"), cases[i].row) << cases[i].script;
    EXPECT_EQ(sends() - before, cases[i].sends) << cases[i].script;
    before = sends();
    script_sends(Json::array());
  }
}

// The back-off is reckoned from the row (its attempts, error and time), so a restart keeps it.
TEST_F(OutboxRetry, ARowInBackoffWaitsItsTurnWithoutHoldingUpTheOthers) {
  script_sends(Json::array({502}));
  const auto first = enqueue("first");
  const auto second = enqueue("second");
  EXPECT_EQ(pass(), outbox::PassOutcome::Processed);  // first: 502, back off one second
  EXPECT_EQ(row("id = '" + first + "'"), (Json{"pending", 1, "Failed to send Telegram message: Bad Gateway", 0}));
  EXPECT_EQ(pass(), outbox::PassOutcome::Processed);  // second goes meanwhile
  EXPECT_EQ(row("id = '" + second + "'")[0], "sent");
  *clock_ += std::chrono::milliseconds(999);
  EXPECT_EQ(pass(), outbox::PassOutcome::Idle);
  *clock_ += std::chrono::milliseconds(1);
  EXPECT_EQ(pass(), outbox::PassOutcome::Processed);
  EXPECT_EQ(row("id = '" + first + "'"), (Json{"sent", 2, "", 1}));

  // After the third failed attempt the pause is four seconds, also for a processor started anew.
  script_sends(Json::array({502, 502, 502}));
  const auto third = enqueue("third");
  EXPECT_EQ(pass(), outbox::PassOutcome::Processed);
  *clock_ += std::chrono::seconds(1);
  EXPECT_EQ(pass(), outbox::PassOutcome::Processed);
  *clock_ += std::chrono::seconds(2);
  EXPECT_EQ(pass(), outbox::PassOutcome::Processed);
  EXPECT_EQ(row("id = '" + third + "'")[1], 3);
  restart();
  *clock_ += std::chrono::milliseconds(3999);
  EXPECT_EQ(pass(), outbox::PassOutcome::Idle);
  *clock_ += std::chrono::milliseconds(1);
  EXPECT_EQ(pass(), outbox::PassOutcome::Processed);
  EXPECT_EQ(row("id = '" + third + "'"), (Json{"sent", 4, "", 1}));
}

// Messages queued while their channel is down wait for it without spending tries, through any
// number of restarts, and go out when it connects; past the age limit they fail with the error.
TEST_F(OutboxRetry, MessagesWaitForTheirChannelUpToTheAgeLimit) {
  using namespace std::chrono_literals;
  const std::string down = "No connected channel with id t1";
  struct Case {
    std::chrono::minutes down_for;
    Json row;
  } cases[] = {
      {10min, {"sent", 1, "", 1}},
      {24h * 10, {"sent", 1, "", 1}},
      {outbox::kMaxWaitingAge + 1h, {"failed", 0, down, 0}},
  };
  std::size_t before = sends();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.down_for.count());
    ASSERT_TRUE(call("disconnect_channel", {{"id", "t1"}}).ok());
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) ids.push_back(enqueue("queued " + std::to_string(i)));
    for (int run = 0; run < 10; ++run) {  // ten short runs that end before the channel connects
      restart();
      EXPECT_EQ(pass(), outbox::PassOutcome::Processed);  // finds the channel down
      EXPECT_EQ(pass(), outbox::PassOutcome::Idle);       // and leaves its rows alone
      *clock_ += 1min;
    }
    EXPECT_EQ(row("id = '" + ids[0] + "'"), (Json{"pending", 0, down, 0}));  // the one the runs tried
    *clock_ += c.down_for;
    drain();  // still down
    ASSERT_TRUE(
        call("connect_channel", {{"id", "t1"}, {"name", "T"}, {"platform", "telegram"}, {"token", "good"}}).ok());
    drain();
    for (const auto& id : ids) EXPECT_EQ(row("id = '" + id + "'"), c.row) << id;
    EXPECT_EQ(sends() - before, c.row[0] == "sent" ? 3u : 0u);
    before = sends();
  }
}

// A long text cut into pieces whose third piece fails, refused or never answered: the next
// attempt sends the rest, once.
TEST_F(OutboxRetry, APieceInterruptedMessageSendsTheRestOnce) {
  std::vector<std::string> pieces;
  std::string text;
  for (int i = 0; i < 4; ++i) {
    std::string piece = "часть " + std::to_string(i) + " ";
    while (piece.size() < 4000) piece += "ключ ✓ ";
    piece.pop_back();  // no blank at the end (the enqueue trims the text)
    pieces.push_back(piece);
    text += piece + (i < 3 ? "\n" : "");
  }
  struct Case {
    Json script;
    Json row;
    std::vector<std::string> texts;  // as the service saw them
  } cases[] = {
      {Json::array({200, 200, 502}), {"sent", 2, "", 1}, {pieces[0], pieces[1], pieces[2], pieces[2], pieces[3]}},
      // No answer (the HTTP client tries once more on a new connection): the row waits, no try spent.
      {Json::array({200, 200, "drop", "drop"}),
       {"sent", 1, "", 1},
       {pieces[0], pieces[1], pieces[2], pieces[2], pieces[2], pieces[3]}},
  };
  std::size_t before = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script.dump());
    script_sends(c.script);
    const auto id = enqueue(text);
    drain();
    EXPECT_EQ(row("id = '" + id + "'"), c.row);
    const auto texts = sent_texts();
    EXPECT_EQ(std::vector<std::string>(texts.begin() + static_cast<std::ptrdiff_t>(before), texts.end()), c.texts);
    before = texts.size();
  }
}

}  // namespace vf::channels

namespace vf::channels {
namespace {

// The Bot API emulator as a service that goes away and comes back on the same address, with the
// outbox on a hand-moved clock.
class OutboxOutage : public ChannelApp {
 protected:
  // Every life of the service listens on the port the test holds, so nobody else is given it
  // while the service is down.
  void start_service() {
    service_.emplace(fake_script("telegram-test-api/server.js"), std::vector<std::string>{std::to_string(port_.port())},
                     "node");
    ASSERT_EQ(service_->port(), port_.port()) << "the emulator did not start";
  }
  // Killed, as a service that crashed: the channel's poll loses its connection.
  void stop_service() { service_.reset(); }
  std::optional<ChannelStatus> status() {
    auto s = async::block_on(bridge_->channel_status("t1"));
    return s ? std::optional<ChannelStatus>(*s) : std::nullopt;
  }
  // How often each text reached the service's chat 42.
  std::map<std::string, int> delivered() {
    std::map<std::string, int> out;
    const Json history = control(service_->base() + "/getUpdatesHistory", Json{{"token", "smoke"}});
    for (const auto& u : history["result"])
      if (u["message"].value("chat_id", "") == "42") ++out[u["message"].value("text", "")];
    return out;
  }
  Json row(const std::string& id) {
    auto conn = open_db();
    auto st = conn.prepare("SELECT status, attempts, last_error FROM outbound_channel_messages WHERE id = ?1");
    EXPECT_TRUE(st);
    if (!st) return Json();
    st->bind(1, id);
    if (!*st->step()) return Json();
    return Json{st->column_string(0), st->column_int64(1), st->column_optional_string(2).value_or("")};
  }
  // Passes until nothing is due.
  void passes(outbox::OutboxProcessor& p) {
    for (int i = 0; i < 100; ++i) {
      auto outcome = async::block_on(p.process_next());
      ASSERT_TRUE(outcome) << outcome.error();
      if (*outcome == outbox::PassOutcome::Idle) return;
    }
    ADD_FAILURE() << "the outbox never went idle";
  }
  template <class F>
  static bool within(std::chrono::seconds limit, F pred) {
    for (const auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return pred();
  }

  testkit::HeldPort port_;
  std::optional<testkit::LoopbackScript> service_;
};

}  // namespace

// While the Bot API cannot be reached (connection refused) the channel stays open, its status
// shows the outage, and the messages queued meanwhile spend no try: when the service is back on
// the same address each goes out once; past the age limit they fail with the last error.
TEST_F(OutboxOutage, MessagesQueuedDuringAServiceOutageGoOutOnceWhenItIsBack) {
  using namespace std::chrono_literals;
  struct Case {
    std::chrono::minutes down_for;
    std::chrono::minutes step;  // how far the clock moves between passes
    bool delivered;
  } cases[] = {{10min, 1min, true}, {24h * 10, 1h, true}, {outbox::kMaxWaitingAge + 1h, 6h, false}};
  ASSERT_NO_FATAL_FAILURE(start_service());
  ChannelSettings s;
  s.telegram_api_base = service_->base();
  make_bridge({}, s);
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.down_for.count());
    ++round;
    if (!service_) {
      ASSERT_NO_FATAL_FAILURE(start_service());
    }
    events_->clear();
    auto connected = call("connect_channel",
                          {{"id", "t1"}, {"name", "T"}, {"platform", "telegram"}, {"token", "smoke"}});
    ASSERT_TRUE(connected.ok()) << connected.text;
    auto clock = std::make_shared<outbox::WallClock::time_point>(outbox::WallClock::now());
    outbox::OutboxOptions options;
    options.now = [clock] { return *clock; };
    outbox::OutboxProcessor processor(*db::app_database_path(), bridge_, sync_, options);

    // The status changes before its event is sent, so each is waited for.
    const auto last_announced = [&] {
      const auto announced = events_->payloads("orlix:channel-status");
      return announced.empty() ? Json::object() : announced.back();
    };
    stop_service();
    EXPECT_TRUE(within(30s, [&] { return status() && !status()->connected; })) << "the status never showed the outage";
    const auto down = status();
    ASSERT_TRUE(down);
    EXPECT_TRUE(down->error && down->error->starts_with("Cannot reach Telegram: ")) << down->error.value_or("(none)");
    EXPECT_EQ(down->bot_name, "TestNameBot");
    EXPECT_TRUE(within(30s, [&] { return last_announced().value("connected", true) == false; }))
        << "the outage was never announced: " << last_announced();
    const Json announced = last_announced();  // connected, then down
    EXPECT_EQ(announced["error"], down->error ? Json(*down->error) : Json());

    std::vector<std::string> ids, texts;
    for (int i = 0; i < 3; ++i) {
      texts.push_back(fmt::format("round {} message {} ✓", round, i));
      auto id = async::block_on(outbox::enqueue_channel_message(
          sync_, outbox::OutboxEnqueueRequest{"t1", "tg:42", "message", std::nullopt, texts.back()}));
      ASSERT_TRUE(id) << id.error();
      ids.push_back(*id);
    }
    for (auto t = 0min; t < c.down_for; t += c.step) {
      ASSERT_NO_FATAL_FAILURE(passes(processor));
      *clock += c.step;
    }
    ASSERT_NO_FATAL_FAILURE(passes(processor));
    if (!c.delivered) {
      for (const auto& id : ids) {
        const Json r = row(id);
        EXPECT_EQ(r[0], "failed") << id;
        EXPECT_EQ(r[1], 0) << id;
        EXPECT_TRUE(r[2].get<std::string>().starts_with("Failed to send Telegram message: ")) << r;
      }
      EXPECT_EQ(status()->connected, false);
      ASSERT_TRUE(call("disconnect_channel", {{"id", "t1"}}).ok());
      continue;
    }
    for (const auto& id : ids) EXPECT_EQ(row(id)[0], "pending") << "no message may fail while the service is away";

    ASSERT_NO_FATAL_FAILURE(start_service());
    EXPECT_TRUE(within(30s, [&] { return status() && status()->connected; })) << "the status never came back";
    EXPECT_EQ(status()->error, std::nullopt);
    EXPECT_TRUE(within(30s, [&] { return last_announced().value("connected", false) == true; }))
        << "the return was never announced: " << last_announced();
    EXPECT_TRUE(within(30s, [&] {
      passes(processor);
      *clock += 1s;
      return row(ids.back())[0] == "sent";
    }));
    for (const auto& id : ids) EXPECT_EQ(row(id), (Json{"sent", 1, ""})) << id;
    std::map<std::string, int> once;
    for (const auto& t : texts) once[t] = 1;
    EXPECT_EQ(delivered(), once);
    ASSERT_TRUE(call("disconnect_channel", {{"id", "t1"}}).ok());
    stop_service();
  }
}

}  // namespace vf::channels
