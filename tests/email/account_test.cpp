#include <gtest/gtest.h>

#include "email/account.hpp"
#include "email/email_testkit.hpp"
#include "email/settings.hpp"

using namespace vf;
using namespace vf::email;
using vf::email::testkit::AppFixture;

namespace {

EmailServerInput input(EmailProvider p, std::string address = " Me@Example.org ") {
  EmailServerInput in;
  in.address = std::move(address);
  in.provider = p;
  return in;
}

const std::vector<EmailCapability> kBoth{EmailCapability::send, EmailCapability::read};
const std::vector<EmailCapability> kRead{EmailCapability::read};
const std::vector<EmailCapability> kSend{EmailCapability::send};

}  // namespace

TEST(EmailSettings, PresetsAndDefaults) {
  auto g = resolve_email_server_settings(input(EmailProvider::google), kBoth);
  ASSERT_TRUE(g) << g.error();
  EXPECT_EQ(g->incomingHost, "imap.gmail.com");
  EXPECT_EQ(g->incomingPort, 993);
  EXPECT_EQ(g->outgoingPort, 465);
  EXPECT_EQ(g->incomingUsername, "Me@Example.org");  // trimmed, case kept
  EXPECT_EQ(g->outgoingSecurity, EmailSecurity::tls);

  auto in = input(EmailProvider::microsoft);
  auto m = resolve_email_server_settings(in, kBoth);
  EXPECT_EQ(m->outgoingPort, 587);
  EXPECT_EQ(m->outgoingSecurity, EmailSecurity::start_tls);
  in.outgoingSecurity = EmailSecurity::tls;
  EXPECT_EQ(resolve_email_server_settings(in, kBoth)->outgoingSecurity, EmailSecurity::tls);

  auto other = input(EmailProvider::other);
  other.incomingHost = " imap.example.org ";
  auto o = resolve_email_server_settings(other, kRead);
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(o->incomingHost, "imap.example.org");
  EXPECT_EQ(o->outgoingHost, "");
  EXPECT_EQ(o->outgoingUsername, "");
  EXPECT_EQ(o->outgoingPort, 465);
}

TEST(EmailSettings, Refusals) {
  struct Case {
    std::function<void(EmailServerInput&)> edit;
    std::vector<EmailCapability> caps;
    std::string expected;
  };
  const std::vector<Case> cases{
      {[](auto&) {}, kBoth, "Enter incoming and outgoing mail servers."},
      {[](auto& i) { i.outgoingHost = "smtp.x.org"; }, kBoth, "Enter an incoming mail server."},
      {[](auto& i) { i.incomingHost = "imap.x.org"; }, kBoth, "Enter an outgoing mail server."},
      {[](auto& i) { i.incomingHost = "imap.x.org:993"; }, kRead, "Enter valid mail server names."},
      {[](auto& i) { i.incomingHost = "imap x.org"; }, kRead, "Enter valid mail server names."},
      {[](auto& i) { i.outgoingHost = "smtp/x"; }, kSend, "Enter valid mail server names."},
      {[](auto& i) {
         i.incomingHost = "imap.x.org";
         i.incomingPort = 0;
       },
       kRead, "Mail server ports must be between 1 and 65535."},
      {[](auto& i) {
         i.incomingHost = "imap.x.org";
         i.incomingUsername = "   ";
       },
       kRead, "Enter valid incoming and outgoing usernames."},
      {[](auto& i) {
         i.incomingHost = "imap.x.org";
         i.incomingUsername = "a\nb";
       },
       kRead, "Enter valid incoming and outgoing usernames."},
  };
  for (const auto& c : cases) {
    auto in = input(EmailProvider::other);
    c.edit(in);
    auto r = resolve_email_server_settings(in, c.caps);
    ASSERT_FALSE(r) << c.expected;
    EXPECT_EQ(r.error(), c.expected);
  }
  auto g = input(EmailProvider::google);
  g.incomingHost = "  ";
  EXPECT_EQ(resolve_email_server_settings(g, kRead).error(), "Enter an incoming mail server.");
  auto send_only = input(EmailProvider::google);
  send_only.incomingPort = 0;
  EXPECT_EQ(resolve_email_server_settings(send_only, kSend)->incomingPort, 0);  // not needed: stored as given
  EXPECT_TRUE(resolve_email_server_settings(input(EmailProvider::other), {EmailCapability::watch}));

  auto stored = *resolve_email_server_settings(input(EmailProvider::other), {});
  stored.outgoingHost = "smtp.x.org";
  stored.outgoingUsername = "me";
  EXPECT_EQ(check_email_settings_for_capabilities(stored, kRead).error(),
            "Add incoming server settings before turning on Read email or Watch for new email.");
  EXPECT_TRUE(check_email_settings_for_capabilities(stored, kSend));
  stored.outgoingPort = 0;
  EXPECT_EQ(check_email_settings_for_capabilities(stored, kSend).error(),
            "Add outgoing server settings before turning on Send email.");
}

TEST(EmailAccountRecord, DecodesRowsAndRefusesBadOnes) {
  AppFixture f;
  f.add_account("b", "Bob@example.org");
  f.add_account("a", "alice@example.org", "needs_attention", R"(["read","read"])");
  auto c = f.connect();
  ASSERT_TRUE(c.exec("UPDATE email_accounts SET last_error_code = 'odd' WHERE id = 'a'"));
  auto a = load_email_account(c, "a");
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->capabilities.size(), 2u);
  ASSERT_TRUE(a->issue);
  EXPECT_EQ(a->issue->message, "This email account needs attention.");
  EXPECT_EQ(check_email_account_state(*a).error(), "This email account needs attention.");
  const auto j = email_account_json(*a).dump();
  EXPECT_EQ(
      j.substr(0, j.find("\"settings\"")),
      R"({"id":"a","address":"alice@example.org","displayName":null,"provider":"other","authKind":"app_password",)"
      R"("capabilities":["read","read"],"connection":"needs_attention","lastCheckedAt":null,)"
      R"("issue":{"code":"odd","message":"This email account needs attention."},)");
  EXPECT_NE(j.find(R"("settings":{"incomingHost":"127.0.0.1","incomingPort":993,)"), std::string::npos);

  struct Bad {
    std::string sql;
    std::string expected;
  };
  // Writes that the table's own checks allow; the decoder refuses them in its column order.
  const std::vector<Bad> bad{
      {"UPDATE email_accounts SET capabilities_json = '[\"fly\"]'", "Email account permissions could not be read."},
      {"UPDATE email_accounts SET capabilities_json = '[]', provider_config_json = '{}'",
       "Email account settings could not be read."},
  };
  for (const auto& b : bad) {
    ASSERT_TRUE(c.exec(b.sql + " WHERE id = 'b'"));
    EXPECT_EQ(load_email_account(c, "b").error(), b.expected);
  }
  EXPECT_TRUE(load_email_account(c, "zzz").error().starts_with("Failed to read Email account: "));
}

TEST(EmailAccountRecord, ConnectionUpdateAndGates) {
  AppFixture f;
  f.add_account("a", "a@example.org", "checking", R"(["send"])");
  auto c = f.connect();
  auto a = load_email_account(c, "a");
  EXPECT_EQ(check_email_account_state(*a).error(), "This Email account is still being checked. Try again shortly.");
  struct Case {
    std::optional<EmailHelperIssue> failure;
    std::string state;
    std::optional<std::string> code;
  };
  for (const Case& k : std::vector<Case>{{EmailHelperIssue::sign_in, "needs_attention", "authentication_failed"},
                                         {EmailHelperIssue::other, "needs_attention", "connection_failed"},
                                         {EmailHelperIssue::unreachable, "needs_attention", "connection_failed"},
                                         {std::nullopt, "ready", std::nullopt}}) {
    ASSERT_TRUE(set_email_account_connection(c, "a", k.failure));
    auto st = c.prepare("SELECT connection_state, last_error_code, last_checked_at FROM email_accounts").value();
    ASSERT_TRUE(st.step().value());
    EXPECT_EQ(st.column_string(0), k.state);
    EXPECT_EQ(st.column_optional_string(1), k.code);
    EXPECT_FALSE(st.is_null(2));
  }
  EXPECT_EQ(set_email_account_connection(c, "gone", std::nullopt).error(),
            "The selected Email account is no longer connected.");
  a = load_email_account(c, "a");
  EXPECT_TRUE(check_email_account_state(*a));
  EXPECT_EQ(require_email_capability(a->capabilities, EmailCapability::read).error(),
            "This Email account is not allowed to read email.");
  ASSERT_TRUE(c.exec("UPDATE email_accounts SET connection_state = 'disabled'"));
  EXPECT_EQ(check_email_account_state(*load_email_account(c, "a")).error(),
            "Turn on this Email account before sending.");
  ASSERT_TRUE(c.exec("UPDATE email_accounts SET connection_state = 'needs_attention', last_error_code = NULL"));
  EXPECT_EQ(check_email_account_state(*load_email_account(c, "a")).error(), "Check this Email account before sending.");

  auto runner = load_runner_account(c, "a");
  ASSERT_TRUE(runner) << runner.error();
  EXPECT_EQ(runner->settings.outgoingPort, 465);
  EXPECT_EQ(load_runner_account(c, "a ").error(), "The selected Email account is no longer connected.");
}

TEST(EmailInputChecks, FoldersAndMessageKeys) {
  for (const std::string& ok : std::vector<std::string>{"INBOX", " INBOX ", std::string(240, 'f')})
    EXPECT_TRUE(validate_email_folder(ok)) << ok;
  for (const std::string& bad :
       std::vector<std::string>{std::string(241, 'f'), "   ", "INBOX\n", std::string("a\0b", 3)})
    EXPECT_EQ(validate_email_folder(bad).error(), "Email folder is invalid.");
  for (const std::string& ok : std::vector<std::string>{"12345", "a.B_c:d-9", std::string(200, 'k')})
    EXPECT_TRUE(validate_email_message_key(ok)) << ok;
  for (const std::string& bad :
       std::vector<std::string>{"", "a b", "<x>", "caf\xc3\xa9", std::string(201, 'k'), "-x", "--preview"})
    EXPECT_EQ(validate_email_message_key(bad).error(), "Email message reference is invalid.") << bad;
}
