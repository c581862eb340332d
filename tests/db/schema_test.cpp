/*
 * Checks the rules that the finished schema enforces by itself: triggers that keep the chat search
 * index in step with messages, unique and check constraints, and cascading deletes. Each test gets
 * its own fully migrated database and one connection to it. A test feeds a list of SQL statements
 * with their expected outcomes through run_steps, then counts what is left. The statements build
 * on each other's rows, so their order matters.
 */
#include <gtest/gtest.h>

#include "db/connect.hpp"
#include "db/internal/migrations.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf;
using namespace vf::db;

namespace {

// One statement and its expected outcome. A refused INSERT leaves no row, so a later step may use
// the same id again.
struct Step {
  const char* sql;
  const char* error;  // nullptr: must succeed; else a part of the error text
};

// Runs the steps in order on one connection. A step that fails unexpectedly is reported and the
// rest still run; one that succeeds unexpectedly ends the list, but the calling test continues.
void run_steps(Connection& conn, std::initializer_list<Step> steps) {
  for (const auto& s : steps) {
    auto r = conn.exec(s.sql);
    if (s.error == nullptr) {
      EXPECT_TRUE(r) << s.sql << "\n" << r.error();
    } else {
      // This must be fatal, since the next line reads the error text, which a successful result
      // does not have.
      ASSERT_FALSE(r) << s.sql;
      EXPECT_NE(r.error().find(s.error), std::string::npos) << s.sql << "\n" << r.error();
    }
  }
}

// An empty result becomes -1, which no count(*) can equal, so the comparison fails visibly. The
// SQL itself must be valid, because the result is read without a check.
std::int64_t count(Connection& conn, const std::string& sql) { return conn.query_int64(sql)->value_or(-1); }

// Gives each test a new scratch folder, so rows and ids cannot leak from one test to another.
class DbSchema : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp makes GoogleTest skip the test body, so the tests can use conn_
    // without checking it.
    ASSERT_TRUE(app_db_prepare_in(dir_.path(), false));
    // SQLite enforces foreign keys per connection, so the cascades tested below depend on how this
    // one is opened.
    auto c = open_app_database_in(dir_.path(), default_open_options(5, true));
    ASSERT_TRUE(c);
    conn_ = std::move(*c);
  }
  // Members are destroyed in reverse order: the connection closes before the folder object goes
  // away, so keep dir_ first.
  testkit::ScratchDir dir_;
  Connection conn_;
};

}  // namespace

TEST_F(DbSchema, ChatSearchDocumentsFollowMessages) {
  // Each message probes one indexing rule. m1 is stored trimmed; m2 is left out for its tool role
  // and m3 as blank. m4 stays because SQLite's trim removes spaces but not a newline. m5 becomes a
  // summary through its messageType, and m6 shows that malformed metadata neither blocks the
  // insert nor changes the kind. The last update shows that documents keep the conversation time
  // they were indexed with: 2025, not 2030.
  run_steps(conn_,
            {
                {"INSERT INTO conversations (id, updated_at) VALUES ('c1', '2025-01-01T00:00:00.000Z')", nullptr},
                {"INSERT INTO messages (id, conversation_id, role, content, sequence) VALUES "
                 "('m1', 'c1', 'user', '  hello world  ', 1), ('m2', 'c1', 'tool', 'tool output', 2), "
                 "('m3', 'c1', 'user', '   ', 3), ('m4', 'c1', 'assistant', char(10), 4)",
                 nullptr},
                {"INSERT INTO messages (id, conversation_id, role, content, sequence, metadata) VALUES "
                 "('m5', 'c1', 'assistant', 'summary text', 5, '{\"messageType\":\"context_compaction\"}'), "
                 "('m6', 'c1', 'assistant', 'broken meta', 6, '{not json')",
                 nullptr},
                {"UPDATE conversations SET updated_at = '2030-01-01T00:00:00.000Z' WHERE id = 'c1'", nullptr},
            });
  auto docs = conn_.prepare(
      "SELECT message_id, source_kind, content_text, conversation_updated_at FROM chat_search_docs ORDER BY message_id");
  ASSERT_TRUE(docs);
  std::string got;
  while (*docs->step())
    got += fmt::format("{}|{}|{}|{}\n", docs->column_text(0), docs->column_text(1), docs->column_text(2),
                       docs->column_text(3));
  EXPECT_EQ(got,
            "m1|message|hello world|2025-01-01T00:00:00.000Z\n"
            "m4|message|\n|2025-01-01T00:00:00.000Z\n"
            "m5|summary|summary text|2025-01-01T00:00:00.000Z\n"
            "m6|message|broken meta|2025-01-01T00:00:00.000Z\n");
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM chat_search_fts WHERE chat_search_fts MATCH 'hello'"), 1);

  // An edit must remove the old words from the index as well as add the new ones, hence the two
  // searches.
  run_steps(conn_, {{"UPDATE messages SET content = 'goodbye' WHERE id = 'm1'", nullptr}});
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM chat_search_fts WHERE chat_search_fts MATCH 'hello'"), 0);
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM chat_search_fts WHERE chat_search_fts MATCH 'goodbye'"), 1);
  // Blanking a message has the same effect as inserting a blank one: document and index entry both
  // go.
  run_steps(conn_, {{"UPDATE messages SET content = '  ' WHERE id = 'm1'", nullptr}});
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM chat_search_fts WHERE chat_search_fts MATCH 'goodbye'"), 0);
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM chat_search_docs WHERE message_id = 'm1'"), 0);

  // Deleting the conversation cascades to messages and documents and empties the index.
  run_steps(conn_, {{"DELETE FROM conversations WHERE id = 'c1'", nullptr}});
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM messages"), 0);
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM chat_search_docs"), 0);
  // The word comes from m5, so this looks for leftovers of a message that was never edited.
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM chat_search_fts WHERE chat_search_fts MATCH 'summary'"), 0);
  // A search tests one word; this command checks the whole index and fails if it is inconsistent,
  // so success is the assertion.
  run_steps(conn_, {{"INSERT INTO chat_search_fts (chat_search_fts) VALUES ('integrity-check')", nullptr}});
}

TEST_F(DbSchema, ConstraintsAndCascades) {
  run_steps(
      conn_,
      {
          // Names unique regardless of ASCII case.
          {"INSERT INTO assistant_working_styles (id, name) VALUES ('w1', 'Focused')", nullptr},
          {"INSERT INTO assistant_working_styles (id, name) VALUES ('w2', 'FOCUSED')", "UNIQUE constraint failed"},
          {"INSERT INTO bots (id) VALUES ('b1'), ('b2')", nullptr},
          {"INSERT INTO shortcuts (id, scope_type, name, description, prompt_template) VALUES ('s1', 'global', 'Go', '', '')",
           nullptr},
          {"INSERT INTO shortcuts (id, scope_type, name, description, prompt_template) VALUES ('s2', 'global', 'go', '', '')",
           "UNIQUE constraint failed"},
          {"INSERT INTO shortcuts (id, scope_type, bot_id, name, description, prompt_template) VALUES "
           "('s3', 'bot', 'b1', 'go', '', ''), ('s4', 'bot', 'b2', 'GO', '', '')",
           nullptr},
          // One primary binding per bot.
          {"INSERT INTO bot_bindings (id, bot_id, channel_id, platform, external_chat_id) VALUES ('p1', 'b1', 'ch', 'telegram', 'x')",
           nullptr},
          {"INSERT INTO bot_bindings (id, bot_id, channel_id, platform, external_chat_id) VALUES ('p2', 'b1', 'ch', 'telegram', 'y')",
           "UNIQUE constraint failed"},
          {"INSERT INTO bot_bindings (id, bot_id, channel_id, platform, external_chat_id, is_primary) VALUES "
           "('p3', 'b1', 'ch', 'telegram', 'y', 0), ('p4', 'b1', 'ch', 'telegram', 'z', 0)",
           nullptr},
          {"INSERT INTO sender_groups (id) VALUES ('g1')", nullptr},
          {"INSERT INTO bot_binding_sender_groups (binding_id, sender_group_id) VALUES ('p1', 'g1')", nullptr},
          {"INSERT INTO sessions (id, kind, bot_id, scope_key) VALUES ('se1', 'bot', 'b1', 'k')", nullptr},
          {"INSERT INTO sessions (id, kind, bot_id, scope_key) VALUES ('se2', 'bot', 'b1', 'k')",
           "UNIQUE constraint failed"},
          {"INSERT INTO email_accounts (id, address, provider, auth_kind) VALUES ('e1', 'A@x.org', 'other', 'oauth')",
           nullptr},
          {"INSERT INTO email_accounts (id, address, provider, auth_kind) VALUES ('e2', 'a@X.org', 'other', 'oauth')",
           "UNIQUE constraint failed"},
          {"INSERT INTO email_direct_routes (id, account_id, bot_id) VALUES ('r1', 'e1', 'b1')", nullptr},
          {"INSERT INTO email_direct_threads (route_id, thread_key, sender, folder, latest_message_key) VALUES ('r1', 't', 's', 'f', 'k')",
           nullptr},
          // Deleting a bot cascades to bindings, their group links, bot shortcuts and e-mail routes;
          // sessions stay with the bot cleared.
          {"DELETE FROM bots WHERE id = 'b1'", nullptr},
      });
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM bot_bindings"), 0);
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM bot_binding_sender_groups"), 0);
  // s3 went with b1, and s4 of bot b2 remains; the global s1 is not counted.
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM shortcuts WHERE scope_type = 'bot'"), 1);
  // The thread is two levels down: deleting the bot removes route r1, and that removes the thread.
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM email_direct_threads"), 0);
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM sessions WHERE id = 'se1' AND bot_id IS NULL"), 1);

  // A cron job needs its expression and a manual job must not have one; the three refused inserts
  // leave j1 free for the fourth. x2 repeats the job and time of x1. A brief may have one open
  // reconciler job: r2 is refused while r1 is pending and accepted once r1 is completed. The last
  // step shows that a message needs an existing conversation.
  run_steps(
      conn_,
      {
          {"INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind) VALUES ('j1', 'x', 'prompt', 'cron')",
           "CHECK constraint failed"},
          {"INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind) VALUES ('j1', 'x', 'prompt', 'once')",
           "CHECK constraint failed"},
          {"INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind, cron_expression) VALUES ('j1', 'x', 'prompt', 'manual', '* * * * *')",
           "CHECK constraint failed"},
          {"INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind) VALUES ('j1', 'x', 'prompt', 'extension.trigger')",
           nullptr},
          {"INSERT INTO scheduled_job_destinations (id, job_id, kind) VALUES ('d1', 'j1', 'email')", nullptr},
          {"INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, scheduled_for) VALUES ('x1', 'j1', 'x', 'prompt', 't')",
           nullptr},
          {"INSERT INTO scheduled_job_dispatches (id, job_id, label, job_kind, scheduled_for) VALUES ('x2', 'j1', 'x', 'prompt', 't')",
           "UNIQUE constraint failed"},
          {"INSERT INTO extension_trigger_subscriptions (id, task_id, extension_id, provider_id, trigger_id, delivery) VALUES "
           "('sub', 'j1', 'e', 'p', 't', 'polling')",
           nullptr},
          {"INSERT INTO extension_trigger_dedupe (subscription_id, dedupe_key, expires_at) VALUES ('sub', 'k', 't')",
           nullptr},
          {"DELETE FROM scheduled_jobs WHERE id = 'j1'", nullptr},
          {"INSERT INTO playbook_schedules (id, playbook_id, label, run_kind, cadence, weekday, time_of_day, provider_id, model, next_run_at) "
           "VALUES ('ps', 'pb', 'l', 'run', 'weekly', 7, '09:00', 'p', 'm', 't')",
           "CHECK constraint failed"},
          {"INSERT INTO memory_packs (id, title) VALUES ('mp', 'Pack')", nullptr},
          {"INSERT INTO memory_mounts (owner_type, owner_id, pack_id) VALUES ('workspace', 'o', 'mp')",
           "CHECK constraint failed"},
          {"INSERT INTO conversations (id) VALUES ('c1')", nullptr},
          {"INSERT INTO working_briefs (id, conversation_id) VALUES ('wb', 'c1')", nullptr},
          {"INSERT INTO working_briefs (id, conversation_id) VALUES ('wb2', 'c1')", "UNIQUE constraint failed"},
          {"INSERT INTO memory_reconciler_jobs (id, brief_id, status) VALUES ('r1', 'wb', 'pending')", nullptr},
          {"INSERT INTO memory_reconciler_jobs (id, brief_id, status) VALUES ('r2', 'wb', 'running')",
           "UNIQUE constraint failed"},
          {"UPDATE memory_reconciler_jobs SET status = 'completed' WHERE id = 'r1'", nullptr},
          {"INSERT INTO memory_reconciler_jobs (id, brief_id, status) VALUES ('r2', 'wb', 'pending')", nullptr},
          {"INSERT INTO mcp_servers (id, name, transport_type) VALUES ('m', 'n', 'websocket')",
           "CHECK constraint failed"},
          {"INSERT INTO model_usage_events (id, task, model, input_tokens) VALUES ('u', 't', 'm', -1)",
           "CHECK constraint failed"},
          {"INSERT INTO messages (id, conversation_id, role, sequence) VALUES ('mx', 'missing', 'user', 1)",
           "FOREIGN KEY constraint failed"},
      });
  // Deleting j1 took destination d1 with it.
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM scheduled_job_destinations"), 0);
  // The dedupe row hangs on the subscription, not on the job, so it tests a cascade over two
  // levels.
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM extension_trigger_dedupe"), 0);
  EXPECT_EQ(count(conn_, "SELECT count(*) FROM scheduled_job_dispatches"), 0);
}
