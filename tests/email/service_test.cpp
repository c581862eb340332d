// The e-mail service against real servers (see service_testkit.hpp).
#include "email/service_testkit.hpp"

#include <functional>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace vf::email {
using namespace testkit;

// Verifies one account twice, first with the password the fixture stored and then with a wrong
// one, so the second half also shows that a ready account loses that state.
TEST_F(EmailWithMailServers, VerifyRecordsTheConnectionState) {
  auto account = verify();
  EXPECT_EQ(account["connection"], "ready");
  EXPECT_EQ(account["issue"], nullptr);
  EXPECT_GE(f.events->count(std::string(kEmailServiceChangedEvent)), 1u);
  // Verifying also wakes the watcher; taking the signal proves that it was set.
  EXPECT_TRUE(watcher->wake.try_take());
  EXPECT_EQ(std::getenv("VELDRA_EMAIL_PASSWORD"), nullptr);  // only the child had it
  // The settings file written for the tool must be gone after each run. The same check follows the
  // failed verify below, because removal must not depend on success.
  EXPECT_TRUE(settings_files(f.dir.path()).empty());

  ASSERT_TRUE(save_email_account_password(*settings, "acct", "wrong-password"));
  account = verify();
  EXPECT_EQ(account["connection"], "needs_attention");
  EXPECT_EQ(account["issue"]["code"], "authentication_failed");
  EXPECT_TRUE(settings_files(f.dir.path()).empty());
}

TEST_F(EmailWithMailServers, AHungToolIsKilledAtItsLimit) {
  // With exec the sleep takes the place of the shell, so the process to be killed is the sleeping
  // one itself and not a parent waiting for it.
  testkit::write_text(*email_helper_exe_path(), "#!/bin/sh\nexec sleep 30\n");
  // The three times are set far apart: the limit is 1 second, the test allows 10 and the tool
  // would take 30. A limit that is ignored therefore fails the check and not just slows the test.
  settings->check_timeout = std::chrono::seconds(1);
  const auto started = std::chrono::steady_clock::now();
  auto account = verify();
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  EXPECT_EQ(account["connection"], "needs_attention");
  // A timeout has no code of its own on the account; it is recorded like a server that cannot be
  // reached.
  EXPECT_EQ(account["issue"]["code"], "connection_failed");
  EXPECT_TRUE(settings_files(f.dir.path()).empty());
}

TEST_F(EmailWithMailServers, OnlyTheChildSeesThePassword) {
  const auto seen = f.dir / "seen.txt";
  // This tool records what it was given: the password and a bar, then the arguments with a space
  // after each, then the content of its second argument, the settings file. It has to copy the
  // file while it runs, since the file is removed afterwards. The last echo is the answer the
  // command parses.
  testkit::write_text(*email_helper_exe_path(),
                      "#!/bin/sh\nprintf '%s|' \"$VELDRA_EMAIL_PASSWORD\" > '" + seen.string() +
                          "'\nfor a in \"$@\"; do printf '%s ' \"$a\"; done >> '" + seen.string() +
                          "'\ncat \"$2\" >> '" + seen.string() + "'\necho '[{\"name\":\"INBOX\"}]'\n");
  auto c = f.connect();
  ASSERT_TRUE(c.exec("UPDATE email_accounts SET connection_state = 'ready'"));
  // The blanks around the account id are trimmed before the lookup.
  auto folders = ok("email_list_folders", {{"accountId", " acct "}});
  EXPECT_EQ(folders, Json::parse(R"([{"name":"INBOX"}])"));
  const auto text = testkit::read_text(seen);
  // The settings file is passed by its bare name, so it is found through the child's working
  // directory and no folder shows in the arguments.
  EXPECT_TRUE(text.starts_with(servers->text("password") + "|--config veldra-email-")) << text;
  EXPECT_NE(text.find(".toml --output json --quiet folder list --account veldra"), std::string::npos);
  // The search starts at 1 to skip the copy the script itself wrote at position 0. A second hit
  // would mean that the password is in the arguments or in the settings file.
  EXPECT_EQ(text.find(servers->text("password"), 1), std::string::npos);  // not in the settings file
  EXPECT_EQ(std::getenv("VELDRA_EMAIL_PASSWORD"), nullptr);
  EXPECT_TRUE(settings_files(f.dir.path()).empty());

  // A failed run removes its file too, and a reach failure marks the account.
  testkit::write_text(*email_helper_exe_path(), "#!/bin/sh\necho 'connection refused' >&2\nexit 1\n");
  EXPECT_EQ(error("email_list_folders", {{"accountId", "acct"}}), kCouldNotReach);
  EXPECT_TRUE(settings_files(f.dir.path()).empty());
  EXPECT_EQ(load_email_account(c, "acct")->issue->code, "connection_failed");
}

TEST_F(EmailWithMailServers, SendsOncePerDeliveryKey) {
  const auto ws = paths::managed_workspaces_dir() / "bot";
  stdfs::create_directories(ws);
  std::string bytes;
  // The bytes run from 0 to 255 and then from 0 to 43, so NUL, CR and LF are among them and any
  // treatment of the file as text would change the encoded form.
  for (int i = 0; i < 300; ++i) bytes += static_cast<char>(i % 256);
  testkit::write_text(ws / "report.bin", bytes);
  // A braced list with one string becomes a JSON array, and the extra braces around path make an
  // array holding one object.
  Json request = {{"accountId", "acct"},           {"to", {"friend@example.org"}},
                  {"bcc", {"hidden@example.org"}}, {"subject", "Report"},
                  {"text", "line one\nline two"},  {"attachments", {{{"path", (ws / "report.bin").string()}}}},
                  {"idempotencyKey", "send-1"}};
  auto sent = ok("email_send", {{"request", request}});
  // The message id follows from the delivery key alone, so the test can work it out before looking
  // at the message.
  const std::string id = email_message_id("send-1");
  EXPECT_EQ(sent["status"], "sent");
  EXPECT_EQ(sent["messageId"], id);
  // The blind recipient is reported to the caller even though the message names no such header.
  EXPECT_EQ(sent["acceptedRecipients"], Json::parse(R"(["friend@example.org","hidden@example.org"])"));
  auto delivered = servers->delivered();
  ASSERT_EQ(delivered.size(), 1u);
  const auto& raw = delivered[0];
  EXPECT_NE(raw.find("Message-ID: " + id + "\r\n"), std::string::npos);
  EXPECT_EQ(raw.find("Bcc:"), std::string::npos);  // the tool hands blind copies over without the header
  EXPECT_NE(raw.find("line one\r\nline two"), std::string::npos);
  const std::string b64 = crypto::base64_encode(bytes);
  // 300 bytes give 400 base64 characters, so there are full lines of 76 to compare; the first two
  // must each end in CRLF.
  EXPECT_NE(raw.find(b64.substr(0, 76) + "\r\n" + b64.substr(76, 76) + "\r\n"), std::string::npos);
  // Each line feed must follow a carriage return. The search begins at index 1, so at - 1 stays
  // inside the text.
  for (std::size_t at = 0; (at = raw.find('\n', at + 1)) != std::string::npos;) ASSERT_EQ(raw[at - 1], '\r');

  auto again = ok("email_send", {{"request", request}});
  EXPECT_EQ(again["status"], "duplicate");
  EXPECT_EQ(again["messageId"], id);
  // The key is tied to the content it was first used with. Changing the subject under the same key
  // is an error, not a duplicate and not a second message.
  request["subject"] = "Another";
  EXPECT_EQ(error("email_send", {{"request", request}}), kKeyUsedForOther);
  EXPECT_EQ(servers->delivered().size(), 1u);

  // Two sends racing with one new key: one message.
  request["idempotencyKey"] = "race";
  auto a = std::async(std::launch::async, [&] { return call("email_send", {{"request", request}}); });
  auto b = std::async(std::launch::async, [&] { return call("email_send", {{"request", request}}); });
  const auto ra = a.get(), rb = b.get();
  // Just one call may succeed. The other finds the key taken by an attempt still under way and is
  // told so, since it cannot yet be answered as a duplicate.
  EXPECT_EQ(static_cast<int>(ra.ok()) + static_cast<int>(rb.ok()), 1) << ra.text << " / " << rb.text;
  EXPECT_EQ(ra.ok() ? rb.text : ra.text, kMaySending);
  // One message from the first part and one from the race.
  EXPECT_EQ(servers->delivered().size(), 2u);
  EXPECT_TRUE(settings_files(f.dir.path()).empty());
}

// A message as mail servers meet it: it carries its origination date, and a body line longer
// than SMTP's 998 octets goes out quoted-printable, so that no line on the wire is longer; read
// back from the mailbox it is the text that was sent.
TEST_F(EmailWithMailServers, AMessageWithALongLineArrivesWhole) {
  // One piece is 36 bytes, so 139 rounds give a line of 5004 bytes. It has letters outside ASCII
  // and an equals sign, which quoted-printable must escape, and it ends in a space, which must be
  // encoded at the end of a line.
  std::string line;
  while (line.size() < 5000) line += "Grüße aus Zürich = 100 % sicher; ";
  const std::string text = "Hallo,\n" + line + "\nBis bald.";
  // The recipient is the mail server's own user, so the message can be read back below as number
  // 1.
  Json request = {{"accountId", "acct"},
                  {"to", {servers->text("user")}},
                  {"subject", "Lange Zeile"},
                  {"text", text},
                  {"idempotencyKey", "long-1"}};
  EXPECT_EQ(ok("email_send", {{"request", request}})["status"], "sent");
  auto delivered = servers->delivered();
  ASSERT_EQ(delivered.size(), 1u);
  const auto& raw = delivered[0];
  // The headers end at the first empty line; cutting there keeps the body from satisfying the
  // header checks.
  const auto head = raw.substr(0, raw.find("\r\n\r\n"));
  EXPECT_NE(head.find("\r\nDate: "), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nContent-Transfer-Encoding: quoted-printable"), std::string::npos) << head;
  std::size_t longest = 0;
  // Each step skips the two bytes of CRLF. A last line without one ends at the end of the text,
  // which also ends the loop.
  for (std::size_t start = 0, end; start < raw.size(); start = end + 2) {
    end = raw.find("\r\n", start);
    if (end == std::string::npos) end = raw.size();
    longest = std::max(longest, end - start);
  }
  EXPECT_LE(longest, 998u);

  auto c = f.connect();
  ASSERT_TRUE(c.exec("UPDATE email_accounts SET connection_state = 'ready'"));
  auto read = ok("email_read", {{"accountId", "acct"}, {"messageKey", "1"}}).get<std::string>();
  // Removes just the CR of each pair, so the text can be compared with the line feeds it was sent
  // with. Each round leaves one pair fewer, so the loop ends.
  for (std::size_t at; (at = read.find("\r\n")) != std::string::npos;) read.erase(at, 1);
  EXPECT_NE(read.find("\nDate: "), std::string::npos) << read.substr(0, 300);
  EXPECT_NE(read.find("Hallo,\n" + line + "\nBis bald."), std::string::npos) << read.substr(0, 300);
}

TEST_F(EmailWithMailServers, RepliesLandInTheThread) {
  // The seeded message is the first in the mailbox and so has key 1. Its subject and Message-ID
  // are what the reply must pick up for its own subject and In-Reply-To.
  servers->seed("1.seed", "From: Ann <ann@example.org>\r\nTo: " + servers->text("user") +
                              "\r\nSubject: Question\r\nMessage-ID: <q1@example.org>\r\n\r\nHow are you?\r\n");
  Json request = {{"accountId", "acct"}, {"messageKey", "1"}, {"text", "Fine, thanks."}, {"idempotencyKey", "r-1"}};
  auto sent = ok("email_reply", {{"request", request}});
  EXPECT_EQ(sent["status"], "sent");
  const auto delivered = servers->delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].find("In-Reply-To: <q1@example.org>"), std::string::npos);
  EXPECT_NE(delivered[0].find("Subject: Re: Question"), std::string::npos);
  // In a reply no space follows the colon, unlike in a new message, and the check compares raw
  // text.
  EXPECT_NE(delivered[0].find("Message-ID:" + email_message_id("r-1")), std::string::npos);
  EXPECT_NE(delivered[0].find("Fine, thanks."), std::string::npos);
  EXPECT_EQ(ok("email_reply", {{"request", request}})["status"], "duplicate");
  EXPECT_EQ(servers->delivered().size(), 1u);
  // A key with a leading dash could be read as an option by the tool, so it is refused. The new
  // delivery key keeps the earlier reply from being the reason for the error.
  request["messageKey"] = "-1";
  request["idempotencyKey"] = "r-2";
  EXPECT_EQ(error("email_reply", {{"request", request}}), "Email message reference is invalid.");
}

TEST_F(EmailWithMailServers, MailboxOperations) {
  auto c = f.connect();
  ASSERT_TRUE(c.exec("UPDATE email_accounts SET connection_state = 'ready'"));
  // Two parts, a text and a base64 file, so that reading and downloading each have something of
  // their own to find.
  servers->seed("1.seed",
                "From: Ann <ann@example.org>\r\nTo: me@example.org\r\nSubject: Hello there\r\n"
                "Message-ID: <h1@example.org>\r\nMIME-Version: 1.0\r\nContent-Type: multipart/mixed; "
                "boundary=\"b\"\r\n\r\n--b\r\nContent-Type: text/plain\r\n\r\nBody text\r\n--b\r\n"
                "Content-Type: application/octet-stream\r\nContent-Disposition: attachment; "
                "filename=\"notes.txt\"\r\nContent-Transfer-Encoding: base64\r\n\r\naGVsbG8=\r\n--b--\r\n");
  servers->seed("2.seed", "From: bob@example.org\r\nTo: me@example.org\r\nSubject: Other\r\n\r\nSecond\r\n");
  auto folders = ok("email_list_folders", {{"accountId", "acct"}});
  EXPECT_NE(folders.dump().find("\"INBOX\""), std::string::npos);
  EXPECT_NE(folders.dump().find("\"Archive\""), std::string::npos);
  auto all = ok("email_search", {{"accountId", "acct"}, {"limit", 0}});
  ASSERT_EQ(all.size(), 1u);  // a limit of 0 asks for one envelope
  // With room for one envelope the later message is the one returned.
  EXPECT_EQ(all[0]["subject"], "Other");
  auto found = ok("email_search", {{"accountId", "acct"}, {"query", "  subject Hello  "}});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["id"], "1");
  EXPECT_EQ(error("email_search", {{"accountId", "acct"}, {"query", std::string(1001, 'q')}}),
            "Email search is too long.");
  auto message = ok("email_read", {{"accountId", "acct"}, {"messageKey", "1"}});
  EXPECT_NE(message.get<std::string>().find("Body text"), std::string::npos);
  EXPECT_EQ(error("email_read", {{"accountId", "acct"}, {"messageKey", "--preview"}}),
            "Email message reference is invalid.");
  auto download = ok("email_download_attachment", {{"accountId", "acct"}, {"messageKey", "1"}});
  // The text part is not counted as an attachment.
  ASSERT_EQ(download["attachments"].size(), 1u);
  EXPECT_EQ(download["attachments"][0]["name"], "notes.txt");
  EXPECT_EQ(download["attachments"][0]["sizeBytes"], 5);
  EXPECT_EQ(testkit::read_text(download["attachments"][0]["path"].get<std::string>()), "hello");
  // Downloads are kept in a folder for each account, inside the service folder.
  EXPECT_TRUE(
      download["directory"].get<std::string>().starts_with((*email_service_dir() / "downloads" / "acct").string()));
  ok("email_mark_read", {{"accountId", "acct"}, {"messageKey", "1"}});
  auto seen = ok("email_search", {{"accountId", "acct"}, {"query", "subject Hello"}});
  EXPECT_NE(seen[0]["flags"].dump().find("Seen"), std::string::npos);
  EXPECT_EQ(error("email_move", {{"accountId", "acct"}, {"messageKey", "1"}, {"targetFolder", "\n"}}),
            "Email folder is invalid.");
  ok("email_move", {{"accountId", "acct"}, {"messageKey", "1"}, {"targetFolder", "Archive"}});
  // Looked up by subject, because a message key belongs to its folder and may differ after the
  // move.
  EXPECT_EQ(ok("email_search", {{"accountId", "acct"}, {"folder", "Archive"}})[0]["subject"], "Hello there");
  // One of the two messages is left in the default folder, so the move did not leave a copy
  // behind.
  EXPECT_EQ(ok("email_search", {{"accountId", "acct"}}).size(), 1u);
  EXPECT_TRUE(settings_files(f.dir.path()).empty());
}

TEST_F(EmailWithMailServers, AFailedReplyCarriesTheKindItsRetryNeeds) {
  servers->seed("1.seed", "From: Ann <ann@example.org>\r\nTo: " + servers->text("user") +
                              "\r\nSubject: Question\r\nMessage-ID: <q1@example.org>\r\n\r\nHow are you?\r\n");
  // Short enough to end the sleeping steps soon, while the steps that run the real tool still have
  // time to finish.
  settings->run_timeout = std::chrono::seconds(5);
  // The account check goes to the real tool; the reply's steps meet what each case gives them.
  const auto tool = [&](const std::string& reply_step, const std::string& send_step) {
    // The blanks around $* let a pattern match whole words even at either end of the arguments. A
    // step that exits stops there; the colon does nothing, so the script goes on to the real tool,
    // as it does for any other command.
    testkit::write_text(*email_helper_exe_path(), "#!/bin/sh\ncase \" $* \" in\n  *\" template reply \"*) " +
                                                      reply_step + " ;;\n  *\" template send \"*) " + send_step +
                                                      " ;;\nesac\nexec python3 '" + fakes_dir() +
                                                      "/email_tool.py' \"$@\"\n");
  };
  const std::string real = ":";
  const auto reply = [&](const std::string& key) {
    EmailReplyRequest request{"acct", "1", std::nullopt, "Fine, thanks.", false, key};
    return async::block_on(send_email_reply_or_failure(f.app, request));
  };
  using Kind = SendFailure::Kind;
  struct Case {
    std::string name, reply_step, send_step;
    Kind kind;
    std::string text, issue;
  };
  // The two timeouts differ in kind. While the reply is still being prepared nothing has been
  // sent, so a retry is fine; once the send step has begun the message may be out, so the failure
  // is final. Neither of them marks the account.
  const std::vector<Case> cases = {
      {"not reached", "echo 'connection refused' >&2; exit 1", real, Kind::Transient, std::string(kCouldNotReach),
       "connection_failed"},
      {"signed out", "echo 'authentication failed' >&2; exit 1", real, Kind::Final, std::string(kSignInAgain),
       "authentication_failed"},
      {"refused otherwise", "echo 'mailbox is full' >&2; exit 1", real, Kind::Final, std::string(kCouldNotComplete),
       ""},
      {"reply timed out", "exec sleep 60", real, Kind::Transient, std::string(kConnectionTimedOut), ""},
      {"send timed out", real, "exec sleep 60", Kind::Final,
       "Failed to finish Email reply: the Email helper did not finish in time", ""},
  };
  auto c = f.connect();
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    tool(k.reply_step, k.send_step);
    // Each case has its own key, so an attempt left open by one cannot decide the next.
    auto failed = reply("key-" + k.name);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, k.kind);
    EXPECT_EQ(failed.error().message, k.text);
    auto account = load_email_account(c, "acct");
    ASSERT_TRUE(account);
    // The cases share one account, so an empty issue also shows that the mark of an earlier case
    // has been cleared.
    EXPECT_EQ(account->issue ? account->issue->code : "", k.issue);
  }
  // The unfinished send holds its key: a retry is worth it later, when that attempt has ended.
  tool(real, real);
  auto held = reply("key-send timed out");
  ASSERT_FALSE(held);
  EXPECT_EQ(held.error().kind, Kind::Transient);
  EXPECT_EQ(held.error().message, "This reply may already be sending. Check the thread before retrying.");
  // The same reply through the command: the text the window shows is the failure's own.
  EXPECT_EQ(error("email_reply", {{"request",
                                   {{"accountId", "acct"},
                                    {"messageKey", "1"},
                                    {"text", "Fine, thanks."},
                                    {"idempotencyKey", "key-send timed out"}}}}),
            held.error().message);
  EXPECT_TRUE(settings_files(f.dir.path()).empty());
}

TEST_F(EmailWithMailServers, AFailedMailboxCommandMarksTheAccountByItsKind) {
  servers->seed("1.seed", "From: Ann <ann@example.org>\r\nTo: " + servers->text("user") +
                              "\r\nSubject: Question\r\nMessage-ID: <q1@example.org>\r\n\r\nHow are you?\r\n");
  // A port bound on loopback but not listening: the IMAP connection is refused.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(holder, 0);
  // The port is left at zero, so the system picks a free one and getsockname reads it back.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(holder, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  // The socket stays open until the cases are done; as long as it holds the port, no other program
  // can start listening there.
  const int closed_port = ntohs(addr.sin_port);
  auto c = f.connect();
  const auto stand_in = [&](const std::string& body) {
    testkit::write_text(*email_helper_exe_path(), "#!/bin/sh\n" + body + "\n");
  };
  const auto real_tool = [&] { stand_in("exec python3 '" + fakes_dir() + "/email_tool.py' \"$@\""); };
  // arrange breaks one thing on an account that has just been verified, so the failure comes from
  // that change alone.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::string text, issue;
  };
  const std::vector<Case> cases = {
      {"signed out",
       [&] {
         real_tool();
         ASSERT_TRUE(save_email_account_password(*settings, "acct", "wrong-password"));
       },
       std::string(kSignInAgain), "authentication_failed"},
      {"not reached",
       [&] {
         real_tool();
         ASSERT_TRUE(
             c.exec("UPDATE email_accounts SET provider_config_json = json_set(provider_config_json, "
                    "'$.incomingPort', " +
                    std::to_string(closed_port) + ")"));
       },
       std::string(kCouldNotReach), "connection_failed"},
      {"timed out",
       [&] {
         // Unlike a reply that times out, a mailbox command that does so marks the account as
         // connection_failed.
         stand_in("exec sleep 60");
         settings->run_timeout = std::chrono::seconds(1);
       },
       std::string(kConnectionTimedOut), "connection_failed"},
      {"refused otherwise", [&] { stand_in("echo 'mailbox is full' >&2; exit 1"); }, std::string(kCouldNotComplete),
       ""},
  };
  // Each command takes its own road to the tool: the folder list, the message read and the download.
  const std::vector<std::pair<std::string, Json>> commands = {
      {"email_list_folders", {{"accountId", "acct"}}},
      {"email_read", {{"accountId", "acct"}, {"messageKey", "1"}}},
      {"email_download_attachment", {{"accountId", "acct"}, {"messageKey", "1"}}},
  };
  for (const auto& k : cases) {
    for (const auto& [command, args] : commands) {
      SCOPED_TRACE(k.name + " / " + command);
      // Each pair starts from a working state. Tool, time limit and password are put back first,
      // because the verify after them needs all three and its success clears the issue the last
      // pair left.
      real_tool();
      settings->run_timeout = std::chrono::seconds(20);
      ASSERT_TRUE(save_email_account_password(*settings, "acct", servers->text("password")));
      ASSERT_EQ(verify()["connection"], "ready");
      k.arrange();
      EXPECT_EQ(error(command, args), k.text);
      auto account = load_email_account(c, "acct");
      ASSERT_TRUE(account);
      EXPECT_EQ(account->issue ? account->issue->code : "", k.issue);
      // State and issue go together: a failure of no known kind leaves the account ready and
      // without an issue.
      EXPECT_EQ(account->connection,
                k.issue.empty() ? EmailConnectionState::ready : EmailConnectionState::needs_attention);
      // Puts the working port back after the checks; otherwise the next verify would meet the
      // closed port and stop the test.
      ASSERT_TRUE(
          c.exec("UPDATE email_accounts SET provider_config_json = json_set(provider_config_json, "
                 "'$.incomingPort', " +
                 std::to_string(servers->port("imapPort")) + ")"));
    }
  }
  ::close(holder);
  EXPECT_TRUE(settings_files(f.dir.path()).empty());
}

}  // namespace vf::email
