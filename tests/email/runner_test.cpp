/*
 * Checks the parts around the Email helper tool one by one, with no mail server: the TOML settings
 * written for it, the credential script, the sorting of its error text, the readers of its JSON
 * and the service status. The expected values pin exact texts, sizes and fallbacks, so a change in
 * a reader shows up here as a changed literal. Tests that touch the disk work in a scratch folder
 * or an AppFixture. account() supplies the account for the settings tests, and tomllib_json()
 * hands a written file to Python, so those tests need a python3 that has tomllib.
 */
#include <gtest/gtest.h>

#include <thread>

#include "email/email_testkit.hpp"
#include "email/internal/helper_config.hpp"
#include "email/output.hpp"
#include "email/service_paths.hpp"
#include "email/status.hpp"

namespace vf::email {
using testkit::AppFixture;

namespace {

// The two servers differ in host, port and encryption, so a writer that mixed up incoming and
// outgoing would show in the encryption checks. The quotes in the display name force the TOML
// writer to escape.
RunnerEmailAccount account(std::vector<EmailCapability> caps, EmailProvider provider = EmailProvider::other) {
  RunnerEmailAccount a;
  a.id = "acct";
  a.address = "me@example.org";
  a.display_name = "Me \"Quoted\"";
  a.provider = provider;
  a.capabilities = std::move(caps);
  a.settings = {"imap.example.org", 993, EmailSecurity::start_tls, "me",
                "smtp.example.org", 465, EmailSecurity::tls,       "me"};
  return a;
}

// The file as Python's tomllib reads it, printed back as JSON with sorted keys.
std::string tomllib_json(const std::filesystem::path& file) {
  // Starts at a failing value, so a run that never sets the status cannot pass as success.
  int status = -1;
  auto out = testkit::run_capture(
      "python3 -c 'import json,sys,tomllib; print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\")), sort_keys=True))' '" +
          file.string() + "'",
      &status);
  EXPECT_EQ(status, 0);
  return out;
}

}  // namespace

TEST(EmailHelperConfig, TablesInOrderAndReadableByTomllib) {
  testkit::ScratchDir tmp;
  const std::filesystem::path script = "/opt/Veldra Fenn/it's/email-credential";
  // Declared outside the block so that the path outlives the file object; the last check needs it
  // after the object's destruction has removed the file.
  std::filesystem::path kept;
  {
    auto file = write_email_helper_config(account({EmailCapability::send, EmailCapability::read}), script, false,
                                          tmp.path());
    ASSERT_TRUE(file) << file.error();
    kept = file->path();
    EXPECT_TRUE(kept.filename().string().starts_with("veldra-email-"));
    // Compares lengths only, 13 + 6 + 5 = 24 characters, because the six in the middle differ from
    // file to file.
    EXPECT_EQ(kept.filename().string().size(), std::string("veldra-email-XXXXXX.toml").size());
    EXPECT_EQ(testkit::file_mode(kept), 0600u);
    const auto text = testkit::read_text(kept);
    // Plain values first, then sub-tables, in the tool's documented order.
    const std::vector<std::string> headers{"[accounts.veldra]",
                                           "[accounts.veldra.backend]",
                                           "[accounts.veldra.backend.encryption]",
                                           "[accounts.veldra.backend.auth]",
                                           "[accounts.veldra.message.send]",
                                           "[accounts.veldra.message.send.backend]",
                                           "[accounts.veldra.message.send.backend.encryption]",
                                           "[accounts.veldra.message.send.backend.auth]"};
    // Each search starts behind the header found before it, so a table in the wrong place gives
    // npos even though it is in the file. The added newline makes sure the header ends its line.
    std::size_t at = 0;
    for (const auto& h : headers) {
      const auto pos = text.find(h + "\n", at);
      ASSERT_NE(pos, std::string::npos) << h;
      at = pos + h.size();
    }
    EXPECT_LT(text.find("default = true"), text.find("email ="));
    EXPECT_LT(text.find("email ="), text.find("display-name ="));
    // Reading the file with a second parser checks escaping by its meaning, not by the spelling
    // the writer chose.
    const auto doc = nlohmann::json::parse(tomllib_json(kept));
    const auto& acc = doc["accounts"]["veldra"];
    EXPECT_EQ(acc["display-name"], "Me \"Quoted\"");
    EXPECT_EQ(acc["backend"]["encryption"]["type"], "start-tls");
    EXPECT_EQ(acc["message"]["send"]["backend"]["encryption"]["type"], "tls");
    EXPECT_EQ(acc["message"]["send"]["save-copy"], true);
    // The script path is one shell word even with a space and a quote in it.
    const std::string cmd = acc["backend"]["auth"]["cmd"];
    // The quote in it's is written as '\'' : close the quoted part, add an escaped quote, open it
    // again.
    EXPECT_EQ(cmd, "'/opt/Veldra Fenn/it'\\''s/email-credential'");
    // sh -c puts the first word after its script into $0. Had the path split at its space, $0
    // would hold just /opt/Veldra.
    EXPECT_EQ(testkit::run_capture("sh -c 'printf %s \"$0\"' " + cmd), script.string());
  }
  EXPECT_FALSE(std::filesystem::exists(kept));
}

TEST(EmailHelperConfig, BackendsAndSaveCopyRule) {
  const std::string cmd = "x";
  const auto both = std::vector{EmailCapability::send, EmailCapability::read};
  auto a = account(both);
  // The host alone turns the saved copy off, and its case does not matter. The next check shows
  // that it is not trimmed: with a leading space it counts as another host and the copy stays on.
  a.settings.outgoingHost = "SMTP.GMAIL.COM";
  EXPECT_FALSE(himalaya_account_for(a, cmd, false).send->save_copy);
  a.settings.outgoingHost = " smtp.gmail.com";
  EXPECT_TRUE(himalaya_account_for(a, cmd, false).send->save_copy);
  // Here the host is smtp.example.org, so the provider by itself is enough to turn the copy off.
  EXPECT_FALSE(himalaya_account_for(account(both, EmailProvider::google), cmd, false).send->save_copy);

  // Without the read capability there is no incoming backend, and save_copy is off although
  // neither host nor provider is Google's.
  auto send_only = himalaya_account_for(account({EmailCapability::send}), cmd, false);
  EXPECT_FALSE(send_only.backend);
  EXPECT_FALSE(send_only.send->save_copy);
  // Watch alone opens neither side. The incoming backend comes from the read capability or, as the
  // next case shows, from passing true as the last argument.
  auto watch = himalaya_account_for(account({EmailCapability::watch}), cmd, false);
  EXPECT_FALSE(watch.backend);
  EXPECT_FALSE(watch.send);
  auto incoming = himalaya_account_for(account({}), cmd, true);
  EXPECT_TRUE(incoming.backend);
  EXPECT_FALSE(incoming.send);

  testkit::ScratchDir tmp;
  auto nameless = account({});
  // With no display name and no capabilities the file shrinks to one table with two keys, short
  // enough to compare as a whole.
  nameless.display_name.reset();
  // Both files exist at the same time in one folder, so their names have to differ.
  auto f1 = write_email_helper_config(nameless, "/s", false, tmp.path());
  auto f2 = write_email_helper_config(nameless, "/s", false, tmp.path());
  ASSERT_TRUE(f1 && f2);
  EXPECT_NE(f1->path(), f2->path());
  EXPECT_EQ(testkit::read_text(f1->path()), "[accounts.veldra]\ndefault = true\nemail = \"me@example.org\"\n");
  // The byte 0xff is never valid in UTF-8, so this script path cannot be written as TOML text.
  EXPECT_EQ(write_email_helper_config(nameless, "/s\xff", false, tmp.path()).error(),
            "Failed to resolve secure Email access.");
  EXPECT_TRUE(write_email_helper_config(nameless, "/s", false, tmp / "missing")
                  .error()
                  .starts_with("Failed to prepare temporary Email settings: "));
}

TEST(EmailHelperConfig, CredentialScriptPrintsOnlyThePassword) {
  testkit::ScratchDir tmp;
  const auto script = tmp / "email-credential";
  testkit::write_text(script, credential_script_text());
  // sh runs the script as a command, which needs the execute bit.
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  // The password has a space, a dollar sign, %s and a backslash followed by n. It must come back
  // unchanged, which fails if the script uses it as a printf format or expands it unquoted.
  EXPECT_EQ(testkit::run_capture("VELDRA_EMAIL_PASSWORD='p a$s%s\\n' sh -c " + credential_command_for(script)),
            "p a$s%s\\n");
  EXPECT_EQ(testkit::run_capture("env -u VELDRA_EMAIL_PASSWORD sh -c " + credential_command_for(script)), "");
}

TEST(EmailHelperOutput, ErrorClassification) {
  EXPECT_EQ(classify_email_helper_error("AUTHENTICATE failed"), kSignInAgain);
  EXPECT_EQ(classify_email_helper_error("Connection refused"), kCouldNotReach);
  // The text fits both kinds, connect and login; the sign-in answer wins.
  EXPECT_EQ(classify_email_helper_error("connect failed: bad login"), kSignInAgain);
  EXPECT_EQ(classify_email_helper_error(""), kCouldNotComplete);
  // A byte that is not UTF-8 does not stop the matching, and case is ignored.
  EXPECT_EQ(classify_email_helper_error("net\xffwork Timeout"), kCouldNotReach);
}

TEST(EmailHelperOutput, LenientReaders) {
  using nlohmann::json;
  // envelopes is there but is no array, so the reader goes on to data and finds two items.
  EXPECT_EQ(envelope_items(json::parse(R"({"envelopes":{},"data":[1,2]})")).size(), 2u);
  EXPECT_TRUE(envelope_items(json::parse(R"({"x":[1]})")).empty());
  EXPECT_EQ(envelope_items(json::parse("[1,2,3]")).size(), 3u);

  // Fields of the wrong type are passed over: the numeric date gives way to receivedAt and the
  // text in hasAttachment to the boolean has_attachments. A numeric subject becomes the
  // placeholder, the numeric id becomes text, and message_id falls back to that id.
  auto s = email_message_summary(
      json::parse(R"({"id":42,"message-id":null,"messageId":"<m>","from":"Ann Example <ANN@Example.org>","subject":7,)"
                  R"("date":5,"receivedAt":"2026-01-01","hasAttachment":"yes","has_attachments":true})"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->id, "42");
  EXPECT_EQ(s->message_id, "42");
  EXPECT_EQ(s->sender_name, "Ann Example <ANN@Example.org>");
  EXPECT_EQ(s->sender, "ann@example.org");
  EXPECT_EQ(s->subject, "(no subject)");
  EXPECT_EQ(s->received_at, "2026-01-01");
  EXPECT_TRUE(s->has_attachment);
  EXPECT_FALSE(email_message_summary(json::parse(R"({"id":null})")));

  struct From {
    std::string envelope;
    std::optional<std::string> display, address;
  };
  for (const From& f : std::vector<From>{
           {R"({"from":{"name":"  ","addr":"a@x.org"}})", "a@x.org", "a@x.org"},
           {R"({"from":{"name":" Ann ","addr":"A@x.org"}})", "Ann <A@x.org>", "a@x.org"},
           {R"({"from":{"addr":1,"email":"a@x.org"}})", std::nullopt, std::nullopt},
           {R"({"from":[]})", std::nullopt, std::nullopt},
           {R"({"sender":[{"address":"B@x.org"}]})", "B@x.org", "b@x.org"},
           {R"({"from":"The Team"})", "The Team", std::nullopt},
           {R"({"from":"<>"})", "<>", std::nullopt},
           {R"({"from":"<a@x.org> and more"})", "<a@x.org> and more", "<a@x.org> and more"},
       }) {
    const auto env = json::parse(f.envelope);
    // The display text keeps its case while the address is lower-cased. A blank name gives way to
    // the address, but a numeric addr is not replaced by email. Angle brackets count only at the
    // end of the text: with words after them the whole text is taken as the address.
    EXPECT_EQ(sender_display(env), f.display) << f.envelope;
    EXPECT_EQ(sender_address(env), f.address) << f.envelope;
  }
  // The words match anywhere and in any case, so mynoreplybox counts, while the spelling with an
  // underscore does not.
  EXPECT_TRUE(is_automated_sender_text("Mailer-Daemon@x"));
  EXPECT_TRUE(is_automated_sender_text("mynoreplybox"));
  EXPECT_FALSE(is_automated_sender_text("no_reply"));

  EXPECT_EQ(extract_message_text(json::parse(R"({"text":" ","body":{"plain":"hi"}})")), "hi");
  // With no known key, the first text that is not blank is taken.
  EXPECT_EQ(extract_message_text(json::parse(R"({"b":" ","a":"first"})")), "first");
  EXPECT_FALSE(extract_message_text(json::parse(R"({"text":5})")));

  // Compact JSON of exactly 262,144 bytes passes; one byte more does not.
  const json ok = std::string(262'144 - 2, 'x');
  EXPECT_TRUE(check_email_json_size(ok));
  // 262,143 characters and two quotes make 262,145 bytes.
  EXPECT_EQ(check_email_json_size(json(std::string(262'143, 'x'))).error(), "This email is too large to read in full.");

  const std::string mixed = std::string(5000, 'a') + std::string(5000, 'e').replace(0, 2, "\xc3\xa9");
  // The limit counts characters: 5000 of a, one é of two bytes and 3191 of e are 8192 characters
  // in 8193 bytes.
  EXPECT_EQ(first_chars(mixed, 8192).size(), 8193u);  // one two-byte character among 8192
  const auto health = empty_trigger_result("needs_setup", "Turn on Watch for this Email account.");
  EXPECT_TRUE(health["events"].empty());
  EXPECT_FALSE(health.contains("nextCursor"));
  EXPECT_TRUE(health["health"]["checkedAt"].get<std::string>().ends_with("+00:00"));
}

TEST(EmailServiceStatus, FollowsTheToolFolder) {
  AppFixture f;
  // Added in reverse, so finding id 1 first below shows that the list is sorted.
  f.add_account("2", "Bob@example.org");
  f.add_account("1", "alice@example.org");
  auto s = compute_email_service_status(f.app);
  ASSERT_TRUE(s) << s.error();
  // Comparing the dumped text pins the order of the keys, which a lookup by name would not notice.
  EXPECT_EQ(s->dump().substr(0, 80),
            R"({"supported":true,"installed":false,"version":null,"updateAvailable":false,"watc)");
  EXPECT_EQ((*s)["watcher"], "stopped");
  EXPECT_EQ((*s)["accounts"][0]["id"], "1");
  EXPECT_EQ((*s)["statusMessage"], "Enable Email to connect an account.");

  const auto current = *email_service_dir() / "current";
  std::filesystem::create_directories(current);
  testkit::write_text(current / "version", "1.2.0\n");
  std::filesystem::create_directories(*email_helper_exe_path());  // a folder is not the tool
  EXPECT_EQ((*compute_email_service_status(f.app))["installed"], false);
  std::filesystem::remove(*email_helper_exe_path());
  // An empty file is enough for the ready status below, so the version comes from the version file
  // and not from running the tool.
  testkit::write_text(*email_helper_exe_path(), "");
  EXPECT_EQ((*compute_email_service_status(f.app))["version"], nullptr);  // no credential script yet
  testkit::write_text(*email_credential_script_path(), credential_script_text());
  auto ready = compute_email_service_status(f.app);
  EXPECT_EQ((*ready)["version"], "1.2.0");
  EXPECT_EQ((*ready)["statusMessage"], "Email is ready.");
  std::filesystem::remove(current / "version");
  EXPECT_EQ((*compute_email_service_status(f.app))["version"], nullptr);

  auto watcher = std::make_shared<EmailWatcherState>();
  watcher->state = 2;
  f.app.manage(watcher);
  EXPECT_EQ((*compute_email_service_status(f.app))["watcher"], "running");
  // Two wakes before a take leave one signal: the first try_take gets it and the second finds
  // nothing.
  wake_email_watcher(f.app);
  wake_email_watcher(f.app);
  EXPECT_TRUE(watcher->wake.try_take());
  EXPECT_FALSE(watcher->wake.try_take());

  auto c = f.connect();
  // One account with unreadable settings fails the whole status; it is not left out of the list.
  ASSERT_TRUE(c.exec("UPDATE email_accounts SET provider_config_json = '{}' WHERE id = '2'"));
  EXPECT_EQ(compute_email_service_status(f.app).error(), "Email account settings could not be read.");
}

TEST(EmailHelperOutput, JsonRunAnswers) {
  using nlohmann::json;
  using enum EmailHelperIssue;
  struct Case {
    ToolRunResult run;
    std::optional<json> value;
    std::string error;
    EmailHelperIssue issue = other;
  };
  // 1,048,574 characters and two quotes are 1,048,576 bytes, the largest output accepted. The case
  // with a space added holds the same JSON value and is refused, so the raw output is measured.
  const std::string max_json = "\"" + std::string(1'048'574, 'x') + "\"";
  for (const Case& c : std::vector<Case>{
           {{"", "", 0, false}, json(""), ""},
           {{"42\n", "", 0, false}, json(42), ""},
           {{"not json", "", 0, false}, json("not json"), ""},
           {{"\xff\xfe", "", 0, false}, std::nullopt, "Email returned an unreadable response."},
           {{max_json, "", 0, false}, json(std::string(1'048'574, 'x')), ""},
           {{max_json + " ", "", 0, false},
            std::nullopt,
            "Email returned too much data. Narrow the request and try again."},
           {{"[]", "AUTHENTICATE failed", 1, false}, std::nullopt, std::string(kSignInAgain), sign_in},
           {{"", "Connection refused", 1, false}, std::nullopt, std::string(kCouldNotReach), unreachable},
           {{"", "", 2, false}, std::nullopt, std::string(kCouldNotComplete)},
           {{"", "", -1, true}, std::nullopt, std::string(kConnectionTimedOut), unreachable},
       }) {
    // Output that is not JSON comes back as a string, and empty output as an empty one. A failed
    // exit outweighs output that would parse: [] with exit code 1 is still a sign-in error.
    auto r = read_json_run(c.run);
    if (c.value) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.value);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.error);
      EXPECT_EQ(r.error().account_issue, c.issue) << c.error;
    }
  }
}

}  // namespace vf::email
