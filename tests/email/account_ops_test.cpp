/*
 * Checks saving, changing and removing email accounts together with what hangs on them: stored
 * passwords, direct routes, scheduled tasks and the service directory. Account rows live in the
 * fixture's database and passwords in an in-memory secret store, so an operation has to keep two
 * places in step. Fault hooks make single store operations fail, and the tests then look at both
 * sides to see that nothing was left half done.
 */
#include <gtest/gtest.h>

#include "core/ids.hpp"
#include "core/text.hpp"
#include "email/email_testkit.hpp"
#include "email/internal/account_ops.hpp"
#include "email/service_paths.hpp"
#include "secrets/backend.hpp"

using namespace vf;
using namespace vf::email;
using vf::email::testkit::AppFixture;
using Op = secrets::MemoryBackend::Op;

namespace {

struct Store {
  // Shared with the SecretStore below, so a fault hook set here affects the operations that run
  // through settings.
  std::shared_ptr<secrets::MemoryBackend> memory = std::make_shared<secrets::MemoryBackend>();
  EmailServiceSettings settings;
  Store() {
    secrets::StorageProfile profile{"test.email.fenn.desktop", std::nullopt, std::nullopt};
    // The profile is captured by value, because the callback outlives this constructor.
    settings.store = std::make_shared<secrets::SecretStore>(memory, [profile] { return std::optional(profile); });
  }
  std::optional<std::string> password(const std::string& id) {
    // An empty optional means that no password is stored for the id.
    return read_email_account_password(settings, id).value();
  }
};

// The defaults are untidy on purpose: spaces and capitals in the address, a grouped password, read
// listed twice and a blank display name. A plain save therefore exercises each clean-up rule.
SaveEmailAppPasswordAccountInput input(std::string address = " Me@Example.ORG ", std::string password = "abcd efgh") {
  SaveEmailAppPasswordAccountInput in;
  in.address = std::move(address);
  in.provider = EmailProvider::google;
  in.password = std::move(password);
  in.capabilities = {EmailCapability::read, EmailCapability::send, EmailCapability::read};
  in.displayName = "   ";
  return in;
}

}  // namespace

TEST(EmailAccountSave, NewAccountsAndPasswordRules) {
  AppFixture f;
  Store s;
  auto a = save_app_password_account(s.settings, input());
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(ids::is_uuid(a->id));
  EXPECT_EQ(a->address, "me@example.org");
  EXPECT_EQ(a->display_name, std::nullopt);
  EXPECT_EQ(a->connection, EmailConnectionState::checking);
  EXPECT_EQ(a->capabilities, (std::vector{EmailCapability::read, EmailCapability::send}));
  // The account's address is lower-cased, but the user name taken from it is merely trimmed and
  // keeps its capitals.
  EXPECT_EQ(a->settings.incomingUsername, "Me@Example.ORG");
  EXPECT_EQ(s.password(a->id), "abcdefgh");  // Google app passwords lose their group spaces

  // The same address again changes that account, back to checking.
  auto c = f.connect();
  // Forced to ready so that the checking state seen after the next save proves a reset.
  ASSERT_TRUE(c.exec("UPDATE email_accounts SET connection_state = 'ready'"));
  auto again = save_app_password_account(s.settings, input("me@example.org ", "new pass"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, a->id);
  EXPECT_EQ(again->connection, EmailConnectionState::checking);

  // An empty password keeps the state when the sign-in is unchanged, and is refused otherwise.
  ASSERT_TRUE(c.exec("UPDATE email_accounts SET connection_state = 'ready'"));
  auto keep = input("ME@example.org", "");  // address case alone is no change; the stored user names come from it
  keep.incomingUsername = keep.outgoingUsername = "me@example.org";
  keep.accountId = a->id;
  keep.displayName = " Me ";
  auto kept = save_app_password_account(s.settings, keep);
  ASSERT_TRUE(kept) << kept.error();
  EXPECT_EQ(kept->connection, EmailConnectionState::ready);
  EXPECT_EQ(kept->display_name, "Me");
  // The same input with just a new port is now refused, since a changed server needs the password
  // again.
  keep.incomingPort = 994;
  EXPECT_EQ(save_app_password_account(s.settings, keep).error(), "Enter the app password to change sign-in settings.");

  struct Case {
    SaveEmailAppPasswordAccountInput in;
    std::string expected;
  };
  auto watch_only = input();
  watch_only.capabilities = {EmailCapability::watch};
  auto none = input();
  none.capabilities = {};
  auto gone = input();
  gone.accountId = "gone";
  auto blank_id = input("a@b.org", " ");
  // A blank id counts as no id, so this is a new account and the complaint is about the password,
  // not about a missing account.
  blank_id.accountId = "  ";
  // Each input breaks one rule. The password made only of spaces counts as empty, and "p\0q" needs
  // its length given, or the string would end at the zero byte.
  for (const auto& k : std::vector<Case>{
           {input("a@b"), "Enter a valid email address."},
           {input("a@@b.org"), "Enter a valid email address."},
           {input("a@b.org", "  "), "Enter the app password for this account."},
           {blank_id, "Enter the app password for this account."},
           {input("a@b.org", std::string(4097, 'p')), "The app password is too long."},
           {input("a@b.org", std::string("p\0q", 3)), "The app password contains an invalid character."},
           {gone, "This Email account is no longer connected."},
           {watch_only, "Watching for new email also needs permission to read email."},
           {none, "Choose at least one Email permission."},
       })
    EXPECT_EQ(save_app_password_account(s.settings, k.in).error(), k.expected);
  // 4096 characters is the longest accepted password; the 4097 above is the first refused.
  EXPECT_TRUE(save_app_password_account(s.settings, input("b@b.org", std::string(4096, 'p'))));
}

TEST(EmailAccountSave, AFailedRowWriteRestoresThePassword) {
  AppFixture f;
  Store s;
  auto first = save_app_password_account(s.settings, input("one@example.org", "first"));
  auto second = save_app_password_account(s.settings, input("two@example.org", "second"));
  ASSERT_TRUE(first && second);
  // Moves the second account to the first one's address, which differs in case alone, so the row
  // is refused as a duplicate. The password "changed" must not remain after that.
  auto move = input("ONE@example.org", "changed");
  move.accountId = second->id;
  EXPECT_EQ(save_app_password_account(s.settings, move).error(), "That email account is already connected.");
  EXPECT_EQ(s.password(second->id), "second");

  // A returned text makes the store operation fail with it; an empty optional lets the operation
  // go on.
  s.memory->set_fault_hook([](Op op, std::string_view, std::string_view) -> std::optional<std::string> {
    if (op == Op::WriteText) return "store is locked";
    return std::nullopt;
  });
  auto r = save_app_password_account(s.settings, input("three@example.org", "x"));
  EXPECT_TRUE(r.error().starts_with("Failed to save Email password: "));
  auto c = f.connect();
  // Still the two earlier accounts: a password that could not be written leaves no row behind.
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM email_accounts").value(), 2);
}

TEST(EmailAccountSave, CapabilityChanges) {
  AppFixture f;
  Store s;
  auto in = input();
  in.provider = EmailProvider::other;
  // Sending alone needs just an outgoing host. With no incoming server stored, turning on read
  // afterwards must be refused.
  in.capabilities = {EmailCapability::send};
  in.outgoingHost = "smtp.example.org";
  auto a = save_app_password_account(s.settings, in);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(update_email_capabilities(a->id, {EmailCapability::read}).error(),
            "Add incoming server settings before turning on Read email or Watch for new email.");
  // The id is trimmed and the repeated capability collapses into one.
  auto changed = update_email_capabilities(" " + a->id + " ", {EmailCapability::send, EmailCapability::send});
  ASSERT_TRUE(changed) << changed.error();
  EXPECT_EQ(changed->capabilities, std::vector{EmailCapability::send});
  EXPECT_EQ(changed->connection, EmailConnectionState::checking);
  EXPECT_TRUE(
      update_email_capabilities("gone", {EmailCapability::send}).error().starts_with("Failed to read Email account: "));
}

TEST(EmailDirectRoutes, SaveReadAndRemove) {
  AppFixture f;
  // The three accounts cover the conditions for a route: "acct" meets them all, "half" lacks
  // watch, and "new" has not finished its check.
  f.add_account("acct", "me@example.org", "ready", R"(["send","read","watch"])");
  f.add_account("half", "half@example.org", "ready", R"(["send","read"])");
  f.add_account("new", "new@example.org", "checking", R"(["send","read","watch"])");
  auto c = f.connect();
  ASSERT_TRUE(c.exec("INSERT INTO bots (id, name) VALUES ('bot-1', 'One'), ('bot-2', 'Two')"));

  // One entry may hold several senders, separated by commas or line breaks. They are trimmed,
  // lower-cased and stripped of repeats in order of first appearance; "@Team.ORG" shows that a
  // bare domain is accepted.
  auto senders = normalize_allowed_senders({" Ann@Example.org, bob@example.org \r\n", "ann@example.org ", "@Team.ORG"});
  ASSERT_TRUE(senders) << senders.error();
  EXPECT_EQ(*senders, (std::vector<std::string>{"ann@example.org", "bob@example.org", "@team.org"}));
  for (std::string bad : {"example.org", "@", "a@example", "a; b@example.org", "a b@example.org"})
    EXPECT_EQ(normalize_allowed_senders({bad}).error(),
              "Enter a valid allowed sender: " + text::ascii_lower(text::trim(bad)));
  EXPECT_TRUE(normalize_allowed_senders({"first.last@example"}));
  std::vector<std::string> many;
  for (int i = 0; i < 100; ++i) many.push_back("u" + std::to_string(i) + "@x.org");
  // A repeat of the first address: 101 entries but 100 distinct senders, so the limit is applied
  // after repeats are removed. The extra address then makes 101 distinct ones and is refused.
  many.push_back("u0@x.org");
  EXPECT_TRUE(normalize_allowed_senders(many));
  many.push_back("extra@x.org");
  EXPECT_EQ(normalize_allowed_senders(many).error(), "Direct Email requests support up to 100 allowed senders.");

  // An account without a route gives a successful JSON null, not an error.
  EXPECT_EQ(get_direct_route("acct")->dump(), "null");
  EmailDirectRouteInput in{" acct ", "bot-1", {"Ann@Example.org"}, true};
  auto saved = save_direct_route(in);
  ASSERT_TRUE(saved) << saved.error();
  const std::string id = (*saved)["id"];
  // Comparing the whole text fixes the key names and their order as well as the values.
  EXPECT_EQ(saved->dump(),
            R"({"id":")" + id +
                R"(","accountId":"acct","botId":"bot-1","allowedSenders":["ann@example.org"],"enabled":true})");
  // Saving again for the same account changes its route in place: the id stays the same while the
  // agent and the enabled flag change.
  in.botId = "bot-2";
  in.enabled = false;
  auto again = save_direct_route(in);
  EXPECT_EQ((*again)["id"], id);
  EXPECT_EQ((*again)["botId"], "bot-2");
  EXPECT_EQ((*get_direct_route("acct "))["enabled"], false);

  struct Case {
    EmailDirectRouteInput in;
    std::string expected;
  };
  // Each row fails a different check. " , \n" holds nothing but separators, so no sender is left,
  // and the unchecked account is refused even for a route that is not enabled.
  for (const auto& k : std::vector<Case>{
           {{" ", "bot-1", {"a@b.org"}, true}, "Choose an Email account and agent."},
           {{"acct", "bot-1", {" , \n"}, true}, "Add at least one allowed sender."},
           {{"new", "bot-1", {"a@b.org"}, false}, "Connect and check this Email account first."},
           {{"half", "bot-1", {"a@b.org"}, true}, "Direct requests need Send, Read, and Watch turned on."},
           {{"acct", "bot-9", {"a@b.org"}, true}, "The selected agent is no longer available."},
       })
    EXPECT_EQ(save_direct_route(k.in).error(), k.expected);
  ASSERT_TRUE(remove_direct_route(" acct"));
  EXPECT_EQ(get_direct_route("acct")->dump(), "null");
  // Removing a route that is already gone still succeeds.
  EXPECT_TRUE(remove_direct_route("acct"));
}

TEST(EmailAccountRemoval, PausesDependantsAndRestoresThePasswordOnFailure) {
  AppFixture f;
  Store s;
  f.add_account("acct", "me@example.org");
  f.add_account("other", "other@example.org");
  ASSERT_TRUE(save_email_account_password(s.settings, "acct", "pw"));
  auto c = f.connect();
  const std::string ext = email_extension_id();
  ASSERT_TRUE(
      c.exec("INSERT INTO scheduled_jobs (id, label, job_kind, trigger_kind) VALUES ('job-1', 'L', 'prompt', "
             "'manual'), ('job-2', 'M', 'prompt', 'manual')"));
  // Each subscription names its account inside config_json and its task in task_id. That is the
  // link from the removed account to the job that must be paused; ?1 is bound once and used in
  // both rows.
  ASSERT_TRUE(
      c.execute("INSERT INTO extension_trigger_subscriptions (id, task_id, extension_id, provider_id, trigger_id, "
                "delivery, config_json) VALUES ('s1', 'job-1', ?1, 'email', 'new_email', 'polling', "
                "'{\"accountId\":\"acct\"}'), ('s2', 'job-2', ?1, 'email', 'new_email', 'polling', "
                "'{\"accountId\":\"other\"}')",
                ext));
  ASSERT_TRUE(remove_email_account(s.settings, " acct "));
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM email_accounts").value(), 1);
  EXPECT_EQ(s.password("acct"), std::nullopt);
  // Ordered by id, job-1 comes first and must be paused with a reason; job-2 belongs to the other
  // account and must stay enabled.
  auto st = c.prepare("SELECT enabled, last_error FROM scheduled_jobs ORDER BY id").value();
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_int64(0), 0);
  EXPECT_EQ(st.column_string(1), "This task is paused because its Email account was removed.");
  ASSERT_TRUE(st.step().value());
  EXPECT_EQ(st.column_int64(0), 1);
  // health_json is compared as exact text, so its key order and spacing matter. The count of 1
  // shows that the other account's subscription was left alone.
  EXPECT_EQ(c.query_int64(
                 "SELECT count(*) FROM extension_trigger_subscriptions WHERE enabled = 0 AND "
                 "health_json = '{\"status\":\"needs_setup\",\"message\":\"Choose an Email account for this task.\"}'")
                .value(),
            1);

  // A password removal that fails rolls the whole removal back.
  ASSERT_TRUE(save_email_account_password(s.settings, "other", "pw2"));
  s.memory->set_fault_hook([](Op op, std::string_view, std::string_view) -> std::optional<std::string> {
    if (op == Op::Remove) return "store is locked";
    return std::nullopt;
  });
  EXPECT_TRUE(remove_email_account(s.settings, "other").error().starts_with("Failed to remove Email password: "));
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM email_accounts").value(), 1);
  // Both the row and the task are checked, because the pause belongs to the same removal and has
  // to be undone with it.
  EXPECT_EQ(c.query_int64("SELECT enabled FROM scheduled_jobs WHERE id = 'job-2'").value(), 1);
  EXPECT_EQ(remove_email_account(s.settings, "  ").error(), "Email account is required.");
}

TEST(EmailServiceDeletion, DeletesEverythingOrNothing) {
  AppFixture f;
  Store s;
  f.add_account("a", "a@example.org");
  f.add_account("b", "b@example.org");
  ASSERT_TRUE(save_email_account_password(s.settings, "a", "pa"));
  ASSERT_TRUE(save_email_account_password(s.settings, "b", "pb"));
  // Gives the deletion a directory with content, so the last check proves a recursive removal.
  std::filesystem::create_directories(*email_service_dir() / "current");

  // A password that cannot be read stops the deletion before anything is removed.
  s.memory->set_fault_hook([](Op op, std::string_view, std::string_view account) -> std::optional<std::string> {
    // Only the read for "b" fails, so the password of "a" is readable and could already have been
    // handled when the error appears.
    if (op == Op::ReadText && account == "b") return "store is locked";
    return std::nullopt;
  });
  EXPECT_TRUE(delete_all_email_data(s.settings).error().starts_with("Failed to read an Email password: "));
  // Cleared so that the second deletion can read the password of "b".
  s.memory->set_fault_hook(nullptr);
  EXPECT_EQ(s.password("a"), "pa");
  auto c = f.connect();
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM email_accounts").value(), 2);

  // With no fault in the way, the rows, the passwords and the directory all go in one call.
  ASSERT_TRUE(delete_all_email_data(s.settings));
  EXPECT_EQ(c.query_int64("SELECT count(*) FROM email_accounts").value(), 0);
  EXPECT_EQ(s.password("a"), std::nullopt);
  EXPECT_FALSE(std::filesystem::exists(*email_service_dir()));
}
