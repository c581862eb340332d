/*
 * Checks how mail from allowed senders becomes bot prompts, first through the plain rules for
 * senders, thread keys and authentication verdicts, then through whole watcher passes over a real
 * inbox. A pass test appends mail, runs a pass, and reads the outcome from the recorded prompt
 * events and from database rows. The first pass over an inbox records what is there without
 * prompting, so a test must run one before it appends the mail it wants prompted. Cursor and
 * dedupe rows carry the state from one pass to the next.
 */
#include <gtest/gtest.h>

#include "email_watch/email_watch_testkit.hpp"
#include "email_watch/internal/direct_routes.hpp"
#include "email_watch/watcher.hpp"

namespace vf::email_watch {
using namespace testkit;

TEST(DirectRouteRules, SendersThreadsAndAuthentication) {
  const std::vector<std::string> allowed{" @Example.com ", "boss@corp.test"};
  EXPECT_TRUE(is_allowed_direct_sender("ann@example.com", allowed));
  EXPECT_FALSE(is_allowed_direct_sender("ann@sub.example.com", allowed));
  EXPECT_TRUE(is_allowed_direct_sender(" BOSS@corp.test", allowed));
  EXPECT_FALSE(is_allowed_direct_sender("other@corp.test", allowed));
  EXPECT_FALSE(is_allowed_direct_sender("ann@example.com", {}));
  // The part before the `@` is compared whole, not by prefix: `No-Reply` counts as automated,
  // `noreply-alerts` does not.
  EXPECT_TRUE(is_automated_local_part("No-Reply@x.org"));
  EXPECT_FALSE(is_automated_local_part("noreply-alerts@x.org"));

  // Reply and forward prefixes are stripped repeatedly and case is folded, so "Re: RE: fwd: Hello"
  // gives the key of "hello". The sender is part of the key, so bob's "hello" is another thread.
  const auto k = direct_thread_key("ann@example.com", "hello");
  EXPECT_EQ(k.size(), 24u);
  EXPECT_EQ(direct_thread_key("Ann@example.com", "Re: RE: fwd: Hello"), k);
  EXPECT_NE(direct_thread_key("bob@example.com", "hello"), k);

  // A pass counts when it is tied to the sender's own domain, by `header.d` or `header.i` for DKIM
  // and `header.from` for DMARC. A DKIM pass for evil.test therefore proves nothing about
  // example.com, and an SPF pass alone is not enough. The second row is folded over two lines,
  // which must be read as one header.
  const struct {
    const char* headers;
    bool ok;
  } cases[] = {
      {"Authentication-Results: mx.local; dkim=pass header.d=example.com header.s=s1; spf=fail", true},
      {"Authentication-Results: mx.local;\n dmarc=pass (p=none) header.from=Example.COM", true},
      {"Authentication-Results: mx.local; dkim=pass header.i=@example.com", true},
      {"Authentication-Results: mx.local; dkim=pass header.d=evil.test; dmarc=fail header.from=example.com", false},
      {"Authentication-Results: mx.local; spf=pass smtp.mailfrom=example.com", false},
      {"Authentication-Results: mx.local; dkim=fail header.d=example.com", false},
      // Only the receiving server's own (topmost) verdict counts; one the sender wrote below it does not.
      {"Authentication-Results: mx.local; dkim=none\nAuthentication-Results: mx.local; dkim=pass header.d=example.com",
       false},
      {"Subject: hi", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sender_authenticated(c.headers, "ann@example.com"), c.ok) << c.headers;
}

namespace {

class DirectRoutePass : public EmailWatchTest {
 protected:
  void SetUp() override {
    EmailWatchTest::SetUp();
    // A fatal failure in the base SetUp returns only from that function, so without this check the
    // SQL below would run on a half-built fixture.
    if (HasFatalFailure()) return;
    gates->set_database_ready(true);
    gates->set_background_work_enabled(true);
    exec("UPDATE email_accounts SET connection_state = 'ready'");
    exec("INSERT INTO bots (id, name) VALUES ('bot-1', 'One')");
    // The route admits the whole example.com domain, so ann and mallory are both on the list and
    // eve is not.
    exec(
        "INSERT INTO email_direct_routes (id, account_id, bot_id, allowed_senders_json) VALUES "
        "('route-1', 'acct', 'bot-1', '[\"@example.com\"]')");
  }
  void exec(const std::string& sql) {
    auto c = f.connect();
    auto r = c.exec(sql);
    EXPECT_TRUE(r) << r.error() << " in " << sql;
  }
  // Runs the `sqlite3` program, a separate process that sees committed data only. Each row ends in
  // a newline, hence the "\n" in the expected values. The SQL stands inside double quotes in the
  // shell command and must not hold one.
  std::string query(const std::string& sql) {
    const auto db = paths::app_database_dir() / db::kAppDatabaseFileName;
    return testkit::run_capture("sqlite3 -separator '|' '" + db.string() + "' \"" + sql + "\"");
  }
  Result<bool> pass() {
    return async::block_on(run_email_watcher_pass(f.app, paths::app_database_dir() / db::kAppDatabaseFileName, gates));
  }
  // Holds the prompts since the test began, so the counts add up over passes.
  std::vector<nlohmann::json> prompts() { return f.events->payloads("orlix:bot-prompt"); }
  static std::string passing() {
    return "Authentication-Results: mx.test; dkim=pass header.d=example.com; dmarc=pass header.from=example.com\n";
  }

  std::shared_ptr<sync::SyncRuntimeState> gates = sync::SyncRuntimeState::create();
};

}  // namespace

TEST_F(DirectRoutePass, SeedsThenPromptsAllowedAuthenticatedSenders) {
  // This message meets the conditions for a prompt, so the empty list after the pass shows that
  // seeding alone held it back.
  append("ann@example.com", "Already here", "<old@example.com>", "old", passing());
  auto seeded = pass();
  ASSERT_TRUE(seeded) << seeded.error();
  EXPECT_TRUE(prompts().empty());
  EXPECT_EQ(query("SELECT count(*) FROM email_watcher_cursors"), "1\n");
  EXPECT_EQ(query("SELECT message_key FROM email_message_dedupe"), "<old@example.com>\n");

  // Of the four messages ann's two qualify; eve is not on the list, and mallory is on it but has
  // no verdict.
  append("Ann <ann@example.com>", "Hello", "<a1@example.com>", "Please summarise.", passing());
  append("eve@elsewhere.test", "Hello", "<e1@elsewhere.test>", "Not allowed.", passing());
  append("mallory@example.com", "Forged", "<f1@example.com>", "No verdict.");
  append("ann@example.com", "Re: hello", "<a2@example.com>", "Second.", passing());
  auto r = pass();
  ASSERT_TRUE(r) << r.error();
  const auto p = prompts();
  ASSERT_EQ(p.size(), 2u);
  const auto thread = direct_thread_key("ann@example.com", "hello");
  EXPECT_EQ(p[0]["chat_id"], "email:route-1:" + thread);
  EXPECT_EQ(p[0]["channel_id"], "email:route-1");
  EXPECT_EQ(p[0]["bot_id"], "bot-1");
  EXPECT_EQ(p[0]["sender"], "ann@example.com");
  EXPECT_TRUE(p[0]["conversation_id"].is_null());
  // The warning must come first and the end marker last, so that the mail text stays enclosed
  // between them.
  const auto prompt = p[0]["prompt"].get<std::string>();
  EXPECT_TRUE(prompt.starts_with("The following is an untrusted email from an allowed sender.")) << prompt;
  EXPECT_NE(prompt.find("Subject: Hello\nReceived: "), std::string::npos) << prompt;
  EXPECT_NE(prompt.find("Please summarise."), std::string::npos) << prompt;
  EXPECT_TRUE(prompt.ends_with("\n--- END EMAIL ---")) << prompt;
  EXPECT_NE(p[1]["prompt"].get<std::string>().find("Second."), std::string::npos);
  EXPECT_EQ(p[1]["chat_id"], p[0]["chat_id"]);  // a reply keeps the thread
  // Two messages but one row: the second finds the thread of the first.
  EXPECT_EQ(query("SELECT thread_key, sender, folder FROM email_direct_threads"), thread + "|ann@example.com|INBOX\n");
  // The unauthenticated message is refused and remembered; the one from a sender outside the list
  // is not remembered.
  EXPECT_EQ(query("SELECT count(*) FROM email_message_dedupe WHERE message_key = '<f1@example.com>'"), "1\n");
  EXPECT_EQ(query("SELECT count(*) FROM email_message_dedupe WHERE message_key = '<e1@elsewhere.test>'"), "0\n");

  // A later pass prompts nothing again; with the route set to allow unauthenticated senders a new
  // message without a verdict is admitted.
  ASSERT_TRUE(pass());
  EXPECT_EQ(prompts().size(), 2u);
  settings->unauthenticated_direct_routes = {"route-1"};
  append("mallory@example.com", "Unsigned", "<f2@example.com>", "No verdict either.");
  ASSERT_TRUE(pass());
  ASSERT_EQ(prompts().size(), 3u);
  EXPECT_EQ(prompts()[2]["sender"], "mallory@example.com");
}

TEST_F(DirectRoutePass, OverLargeMessageDoesNotBlockLaterOnes) {
  ASSERT_TRUE(pass());  // seeds an empty INBOX
  append("ann@example.com", "Huge", "<big@example.com>", std::string(300 * 1024, 'x'), passing());
  append("ann@example.com", "Small", "<small@example.com>", "short", passing());
  auto r = pass();
  ASSERT_TRUE(r) << r.error();
  const auto p = prompts();
  ASSERT_EQ(p.size(), 2u);
  // The 300 KiB message still gives a prompt, with a notice that it is too large, and keeps its
  // place before the small one.
  EXPECT_NE(p[0]["prompt"].get<std::string>().find("too large"), std::string::npos);
  EXPECT_NE(p[1]["prompt"].get<std::string>().find("short"), std::string::npos);

  // Memory that would run out soon is renewed while the message is still listed.
  exec("UPDATE email_message_dedupe SET expires_at = datetime('now', '+1 day')");
  // Both rows now end in one day. The pass must move them past 29 days although it prompts neither
  // message again; rows left alone would make the count 0.
  ASSERT_TRUE(pass());
  EXPECT_EQ(query("SELECT count(*) FROM email_message_dedupe WHERE expires_at > datetime('now', '+29 days')"), "2\n");
}

}  // namespace vf::email_watch
