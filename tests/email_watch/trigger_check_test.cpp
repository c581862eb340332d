/*
 * Checks a single poll for new mail: how a sender filter matches, which requests are refused, and
 * which messages become events. The checks against a real inbox form a chain in which the
 * `nextCursor` of one result goes into the next request, since the cursor carries the memory of
 * what was seen. A null cursor only records the present messages, while an empty, unreadable or
 * incomplete one makes the listed messages new. The last test runs the check while writers compete
 * for the service lock.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "email_watch/email_watch_testkit.hpp"
#include "email_watch/trigger_check.hpp"

using namespace vf;
using namespace vf::email_watch;
using namespace vf::email_watch::testkit;

TEST(SenderFilter, AddressesAndDomains) {
  // Leading `@` signs are dropped from the filter, and "@@" then leaves nothing, which matches
  // nobody. A filter without a local part needs an `@` right before the domain in the address, so
  // `annexample.com` fails although it ends in `example.com`.
  const struct {
    const char* address;
    const char* filter;
    bool matches;
  } cases[] = {
      {"ann@example.com", "@EXAMPLE.COM", true},
      {" Ann@Example.com ", "example.com", true},
      {"ann@example.com", "@@example.com", true},
      {"ann@sub.example.com", "@example.com", false},
      {"ann@example.com", "ANN@example.com", true},
      {"bob@example.com", "ann@example.com", false},
      {"ann@example.com", "@@", false},
      {"", "example.com", false},
      {"example.com", "example.com", true},  // the whole text equals the pattern
      {"annexample.com", "example.com", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(sender_matches_filter(c.address, c.filter), c.matches) << c.address << " / " << c.filter;
}

TEST(TriggerCheck, RequestErrorsAndAccountsWithoutWatch) {
  email::testkit::AppFixture f;
  f.add_account("nowatch", "me@example.org", "ready", R"(["read"])");
  auto check = [&](Json request) { return async::block_on(check_email_trigger(f.app, std::move(request))); };
  // The rows follow the order of the checks, each getting one step further: request shape,
  // subscription, settings, account id, account row. An id of 5 fails because it is not a string,
  // while an empty string passes and the missing settings are reported instead.
  const struct {
    Json request;
    const char* error;
  } cases[] = {
      {Json("x"), "Email trigger request is invalid."},
      {Json{{"subscription", Json::array()}}, "Email trigger request is invalid."},
      {Json{{"subscription", {{"id", 5}, {"config", Json::object()}}}}, "Email trigger subscription is missing."},
      {Json{{"subscription", {{"id", ""}}}}, "Email trigger settings are missing."},
      {Json{{"subscription", {{"id", ""}, {"config", {{"accountId", "  "}}}}}},
       "Choose an Email account for this trigger."},
      {Json{{"subscription", {{"id", "s"}, {"config", {{"accountId", "gone"}}}}}},
       "The selected Email account is no longer connected."},
  };
  for (const auto& c : cases) {
    auto r = check(c.request);
    ASSERT_FALSE(r) << c.request.dump();
    EXPECT_EQ(r.error(), c.error) << c.request.dump();
  }
  // No watch: the setup result, without reading a password (none is stored) or running the tool.
  auto r = check(Json{{"subscription", {{"id", "s"}, {"config", {{"accountId", " nowatch "}}}}}});
  // Missing setup comes back as a normal result with a health status, not as an error, and without
  // a cursor nothing is marked as seen.
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["events"], Json::array());
  EXPECT_FALSE(r->contains("nextCursor"));
  EXPECT_EQ((*r)["health"]["status"], "needs_setup");
  EXPECT_EQ((*r)["health"]["message"], "Turn on Watch for this Email account.");

  ipc::CommandTable table;
  register_trigger_commands(table);
  auto reply = table.call("email_check_trigger", Json{{"request", Json::object()}}, f.app);
  // The request is empty as well, so this text shows that the command tests for Email being
  // enabled before it looks at the request.
  EXPECT_EQ(reply.text, "Enable Email before watching for new messages.");
}

TEST_F(EmailWatchTest, FirstCheckThenFilteredEventsWithExcerpts) {
  append("Old <old@example.com>", "Existing report", "<old-1@example.com>");
  auto check = [&](Json request) { return async::block_on(check_email_trigger(f.app, std::move(request))); };
  const Json config{{"sender", " @EXAMPLE.COM "}, {"subjectContains", "Report"}};

  auto first = check(Json{{"subscription", subscription(config)}, {"cursor", nullptr}});
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["events"], Json::array());
  // The cursor is JSON kept in a string. The exact comparison works because nlohmann::json writes
  // object keys in sorted order.
  EXPECT_EQ((*first)["nextCursor"], R"({"seen":["<old-1@example.com>"],"version":1})");
  EXPECT_EQ((*first)["health"]["message"], "Ready for new matching email.");

  append("Ann <Ann@Example.com>", "Quarterly REPORT", "<m1@example.com>", "The numbers are in.");
  // Upper case shows that the account's own address is recognised whatever its case.
  std::string own = servers->text("user");
  // `toupper` is undefined for negative values, hence the cast to unsigned char first.
  for (auto& ch : own) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  append(own, "my report", "<self@example.org>");
  append("No-Reply@example.com", "report", "<auto@example.com>");
  append("sub@mail.example.com", "report", "<sub@example.com>");
  append("Ann <ann@example.com>", "lunch", "<lunch@example.com>");
  auto later = check(Json{{"subscription", subscription(config)}, {"cursor", (*first)["nextCursor"]}});
  ASSERT_TRUE(later) << later.error();
  ASSERT_EQ((*later)["events"].size(), 1u) << later->dump();
  const auto& e = (*later)["events"][0];
  EXPECT_EQ(e["dedupeKey"], "email:acct:INBOX:<m1@example.com>");
  EXPECT_EQ(e["providerId"], "email");
  EXPECT_EQ(e["triggerId"], "new_matching_email");
  EXPECT_EQ(e["subscriptionId"], "sub-1");
  EXPECT_EQ(e["title"], "Quarterly REPORT");
  EXPECT_EQ(e["data"]["accountId"], "acct");
  EXPECT_EQ(e["data"]["untrusted"], true);
  EXPECT_NE(e["data"]["excerpt"].get<std::string>().find("The numbers are in."), std::string::npos) << e.dump();
  EXPECT_EQ((*later)["health"]["message"], "New matching email found.");
  const auto seen = Json::parse((*later)["nextCursor"].get<std::string>())["seen"];
  // The one old and five new messages are all in the list, matching or not, so a rejected message
  // is not looked at as new next time.
  EXPECT_EQ(seen.size(), 6u) << seen.dump();  // every listed message is recorded

  // Nothing new: no events.
  auto quiet = check(Json{{"subscription", subscription(config)}, {"cursor", (*later)["nextCursor"]}});
  ASSERT_TRUE(quiet) << quiet.error();
  EXPECT_EQ((*quiet)["events"].size(), 0u);
  EXPECT_EQ((*quiet)["health"]["message"], "No new matching email.");

  // maxEvents 0 records none of the matching messages; an unreadable cursor makes everything new.
  auto none = check(Json{{"subscription", subscription(config)}, {"cursor", "not json"}, {"maxEvents", 0}});
  ASSERT_TRUE(none) << none.error();
  EXPECT_EQ((*none)["events"].size(), 0u);
  EXPECT_EQ(Json::parse((*none)["nextCursor"].get<std::string>())["seen"].size(), 4u);
  // 2.5 is not a whole number and so does not act as a limit of 2. With no filters, the six
  // messages less the own and the automated one give four events.
  auto all = check(
      Json{{"subscription", subscription(Json::object(), "new_mail")}, {"cursor", ""}, {"maxEvents", 2.5}});
  ASSERT_TRUE(all) << all.error();
  ASSERT_EQ((*all)["events"].size(), 4u) << all->dump();  // own and automated senders never trigger
  // The request said `new_mail`; the event carries the id it is mapped to.
  EXPECT_EQ((*all)["events"][0]["triggerId"], "new_matching_email");
  // The messages share one Date, so the order here follows arrival: "lunch" was appended last.
  EXPECT_EQ((*all)["events"][0]["title"], "lunch");  // newest first
}

// If the check asked for the service lock again while still holding it, a writer queued in between
// could leave both waiting for good. Such a fault would show as a hang, not as a failed
// expectation.
TEST_F(EmailWatchTest, WaitingWriterDoesNotHangTheCheck) {
  for (int i = 0; i < 3; ++i)
    append("ann@example.com", "note " + std::to_string(i), "<w" + std::to_string(i) + "@example.com>");
  // Writers keep queueing on the service lock while the check lists and reads its excerpts.
  std::atomic<bool> done{false};
  std::thread writers([&] {
    while (!done.load()) {
      async::block_on([]() -> async::Task<void> {
        // The guard lives until the coroutine ends, so the lock is held through the 5 ms sleep.
        auto guard = co_await email::email_service_lock().write();
        co_await async::sleep_for(std::chrono::milliseconds(5));
      }());
    }
  });
  // The cursor "{}" is readable but has no list of seen messages, so the three count as new.
  auto r = async::block_on(
      check_email_trigger(f.app, Json{{"subscription", subscription(Json::object())}, {"cursor", "{}"}}));
  // The writers must be stopped and joined before the first ASSERT: returning with a joinable
  // thread would end the whole test program.
  done.store(true);
  writers.join();
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ((*r)["events"].size(), 3u);
  for (const auto& e : (*r)["events"]) EXPECT_FALSE(e["data"]["excerpt"].get<std::string>().empty());
}
