#include <gtest/gtest.h>

#include <thread>

#include "email/email_testkit.hpp"
#include "email/internal/delivery.hpp"

using namespace vf;
using namespace vf::email;
using vf::email::testkit::AppFixture;

namespace {

std::string row_status(db::Connection& c, const std::string& key) {
  auto st =
      c.prepare(
           "SELECT status || '/' || coalesce(error_code, '-') FROM email_send_idempotency WHERE idempotency_key = ?1")
          .value();
  st.bind(1, key);
  return st.step().value() ? st.column_string(0) : "none";
}

}  // namespace

TEST(EmailDelivery, ClaimAndOutcomeFollowTheStoredRow) {
  AppFixture f;
  f.add_account("a", "a@example.org");
  auto c = f.connect();
  const std::string fp(64, 'f');
  auto first = claim_email_delivery(c, "k", "a", fp, "<m1>");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_FALSE(first->already_sent);
  auto held = claim_email_delivery(c, "k", "a", fp, "<m1>");
  EXPECT_EQ(held.error().message, kMaySending);
  EXPECT_EQ(held.error().kind, SendFailure::Kind::Transient);  // that attempt's end makes a retry a duplicate
  auto other = claim_email_delivery(c, "k", "a", std::string(64, 'e'), "<m1>");
  EXPECT_EQ(other.error().message, kKeyUsedForOther);
  EXPECT_EQ(other.error().kind, SendFailure::Kind::Final);

  EXPECT_EQ(record_email_delivery(c, "k", final_send_failure("Email could not complete that request.")).error(),
            "Email could not complete that request.");
  EXPECT_EQ(row_status(c, "k"), "failed/send_failed");
  ASSERT_TRUE(claim_email_delivery(c, "k", "a", fp, "<m-other>"));  // retry after a failure
  EXPECT_EQ(row_status(c, "k"), "pending/-");
  ASSERT_TRUE(record_email_delivery(c, "k", std::string("<m1>")));
  auto dup = claim_email_delivery(c, "k", "a", fp, "<m1>");
  ASSERT_TRUE(dup);
  EXPECT_TRUE(dup->already_sent);
  EXPECT_EQ(dup->stored_message_id, "<m1>");
  EXPECT_EQ(claim_email_delivery(c, "k", "a", std::string(64, 'e'), "<m1>").error().message, kKeyUsedForOther);
  EXPECT_FALSE(c.in_transaction());

  ASSERT_TRUE(claim_email_delivery(c, "lost", "a", fp, "<m2>"));
  // The outcome is unknown by the failure's own account, whatever its text.
  EXPECT_FALSE(record_email_delivery(c, "lost", std::unexpected(SendFailure{SendFailure::Kind::Final, "gone", true})));
  EXPECT_EQ(row_status(c, "lost"), "unknown/send_failed");
  EXPECT_EQ(claim_email_delivery(c, "lost", "a", fp, "<m2>").error().message, kMaySending);

  ASSERT_TRUE(c.exec("UPDATE email_send_idempotency SET provider_message_id = NULL WHERE idempotency_key = 'k'"));
  EXPECT_FALSE(claim_email_delivery(c, "k", "a", fp, "<m1>")->stored_message_id);
  EXPECT_EQ(email_send_result("duplicate", std::nullopt, {"x@y.org"}).dump(),
            R"({"status":"duplicate","messageId":null,"acceptedRecipients":["x@y.org"],"rejectedRecipients":[]})");
}

TEST(EmailDelivery, ConcurrentClaimsOfOneKeyLetOneThrough) {
  AppFixture f;
  f.add_account("a", "a@example.org");
  constexpr int kThreads = 8;
  std::atomic<int> go{0}, refused{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      auto c = f.connect();
      auto r = claim_email_delivery(c, "same", "a", std::string(64, 'f'), "<m>");
      if (r && !r->already_sent) ++go;
      else if (!r && r.error().message == kMaySending) ++refused;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(go.load(), 1);
  EXPECT_EQ(refused.load(), kThreads - 1);
}
