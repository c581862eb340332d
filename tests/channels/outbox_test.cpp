#include "fixtures.hpp"

#include <mutex>

#include "channels/outbox/outbox.hpp"

using namespace vf;
using namespace vf::channels;
using namespace vf::channels::testing;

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
    auto st = conn.prepare("SELECT status, attempts, last_error, sent_at IS NOT NULL FROM outbound_channel_messages WHERE " + where);
    EXPECT_TRUE(st);
    if (!st || !*st->step()) return Json();
    return Json{st->column_string(0), st->column_int64(1), st->column_optional_string(2).value_or(""), st->column_int64(3)};
  }
  FakeProcess fake_{fake_script("telegram_fake.py")};
};

}  // namespace

TEST_F(Outbox, CommandsQueueRowsThatAreDeliveredOnceWithTheirAttempt) {
  connect_telegram();
  ASSERT_TRUE(call("send_channel_message", {{"channelId", "t1"}, {"chatId", "tg:42"}, {"text", "  hello  "}}).ok());
  ASSERT_TRUE(call("send_channel_approval_request",
                   {{"channelId", "t1"}, {"chatId", "tg:42"}, {"title", "Run It"}, {"description", "d"},
                    {"requesterId", "42"}, {"code", "AB12"}, {"allowBareCommand", false}})
                  .ok());
  EXPECT_EQ(call("send_channel_message", {{"channelId", "t1"}, {"chatId", "tg:42"}, {"text", "  "}}).text, "text is required");
  EXPECT_EQ(call("send_channel_message", {{"channel_id", "t1"}, {"chatId", "tg:42"}, {"text", "x"}}).kind,
            ipc::Reply::Kind::error);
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
  EXPECT_EQ(texts[1], "Needs approval to run it.\nReply `/approve AB12` or `/deny AB12`.\n"
                      "Use `/approve-all` to allow the rest of this session.");
  {
    auto conn = open_db();
    auto payload = conn.prepare("SELECT payload_json FROM outbound_channel_messages WHERE kind = 'approval_request'");
    ASSERT_TRUE(payload && *payload->step());
    EXPECT_EQ(payload->column_string(0),
              R"({"title":"Run It","description":"d","detail":null,"requester_id":"42","code":"AB12","allow_bare_command":false,"platform":null,"trigger_word":null})");
  }

  // A row for a channel that is not connected fails once, recorded, and is not retried.
  ASSERT_TRUE(call("send_channel_message", {{"channelId", "gone"}, {"chatId", "tg:42"}, {"text", "lost"}}).ok());
  ASSERT_TRUE(eventually([&] { return row("content = 'lost'")[0] == "failed"; }));
  EXPECT_EQ(row("content = 'lost'"), (Json{"failed", 1, "No connected channel with id gone", 0}));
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
    ASSERT_TRUE(conn.exec("PRAGMA foreign_keys = OFF; "
                          "INSERT INTO scheduled_job_delivery_attempts (id, dispatch_id, destination_id, destination_kind, status) "
                          "VALUES ('a1', 'd', 'x', 'channel', 'queued'), ('a2', 'd', 'x', 'channel', 'queued')"));
  }
  using R = outbox::OutboxEnqueueRequest;
  ASSERT_TRUE(async::block_on(outbox::enqueue_channel_message(
      sync_, R{"t1", "tg:1", "message", std::string("b1"), std::string("ok"), std::nullopt, std::string(" a1 ")})));
  ASSERT_TRUE(async::block_on(outbox::enqueue_channel_message(
      sync_, R{"gone", "tg:1", "message", std::string("b2"), std::string("lost"), std::nullopt, std::string("a2")})));
  auto path = db::app_database_path();
  outbox::OutboxProcessor processor(*path, bridge, sync_);
  EXPECT_EQ(async::block_on(processor.process_next()), outbox::PassOutcome::processed);
  EXPECT_EQ(async::block_on(processor.process_next()), outbox::PassOutcome::processed);
  EXPECT_EQ(async::block_on(processor.process_next()), outbox::PassOutcome::idle);
  auto conn = open_db();
  auto st = conn.prepare("SELECT id, status, coalesce(error, ''), delivered_at IS NOT NULL FROM scheduled_job_delivery_attempts ORDER BY id");
  ASSERT_TRUE(st);
  std::vector<std::string> attempts;
  while (*st->step())
    attempts.push_back(st->column_string(0) + " " + st->column_string(1) + " " + st->column_string(2) + " " +
                       std::to_string(st->column_int64(3)));
  EXPECT_EQ(attempts, (std::vector<std::string>{"a1 delivered  1", "a2 failed No connected channel with id gone 0"}));
  EXPECT_EQ(bot_calls, (std::vector<std::string>{"done:b1", "error:b2:No connected channel with id gone"}));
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
  auto first = outbox::claim_next_outbox_message(conn, outbox::kClaimLease);
  ASSERT_TRUE(first && *first) << (first ? "none" : first.error());
  EXPECT_EQ((*first)->id, "stale");
  EXPECT_EQ(row("id = 'stale'"), (Json{"sending", 2, "", 0}));
  auto second = outbox::claim_next_outbox_message(conn, outbox::kClaimLease);
  ASSERT_TRUE(second);
  EXPECT_FALSE(*second);  // the 59-second claim still holds; failed rows are final

  // A pending row goes first, however new; a blank text comes from the saved message or fails.
  ASSERT_TRUE(conn.exec(
      "INSERT INTO outbound_channel_messages (id, bot_id, channel_id, chat_id, message_id, content) VALUES "
      "('p1', 'b', 'c', 'x', 'missing-msg', '  ')"));
  auto missing = outbox::claim_next_outbox_message(conn, outbox::kClaimLease);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "Outbox message p1 referenced missing saved message missing-msg");
  EXPECT_EQ(row("id = 'p1'"), (Json{"failed", 1, "Saved message not found", 0}));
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
    auto st = conn.prepare("SELECT bot_id, kind, message_id, delivery_attempt_id, channel_id FROM outbound_channel_messages WHERE id = ?1");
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
  ASSERT_TRUE(legacy->exec("CREATE TABLE outbound_channel_messages (id TEXT PRIMARY KEY, content TEXT, payload_json TEXT, "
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

TEST_F(Outbox, DeliveryRoutesAndRefusals) {
  make_bridge({});
  auto row = [](std::string channel, std::string chat, std::string kind, std::optional<std::string> payload = {}) {
    return outbox::OutboxRow{"r1", "b", channel, chat, "r1", "hi", kind, payload, std::nullopt, std::nullopt};
  };
  struct Case {
    outbox::OutboxRow row;
    std::string error;
  } cases[] = {
      {row("t1", "tg:1", "Message"), "Unsupported outbound channel message kind 'Message'"},
      {row("t1", "tg:1", ""), "No connected channel with id t1"},
      {row("EMAIL:r1", "email:r1:t9", "message"), "No connected channel with id EMAIL:r1"},
      {row("t1", "tg:1", "approval_request", std::string("  ")), "Approval outbox message is missing payload_json"},
      {row("email:r1", "email:r1:t9", "approval_request"), "Direct Email cannot deliver approval prompts."},
      {row("email:", "email::t9", "message"), "Direct Email route is invalid."},
      {row("email:r1", "email:r1", "message"), "Direct Email thread is invalid."},
      {row("email:r1", "mail:r1:t9", "message"), "Direct Email thread is invalid."},
      {row("email:r1", "email:r2:t9", "message"), "Direct Email thread does not match this route."},
      {row("email:r1", "email:r1:", "message"), "Direct Email thread does not match this route."},
      {row("email:r1", "email:r1:t9", "message"), "This direct Email thread is no longer available."},
  };
  for (auto& c : cases)
    EXPECT_EQ(async::block_on(outbox::deliver_outbox_message(bridge_, c.row)).error(), c.error) << c.row.channel_id;
  auto bad = async::block_on(outbox::deliver_outbox_message(
      bridge_, row("t1", "tg:1", "approval_request",
                   std::string(R"({"title":"t","description":"d","requester_id":"u","code":"c"})"))));
  EXPECT_TRUE(bad.error().starts_with("Invalid approval outbox payload: missing field `allow_bare_command`")) << bad.error();
}
