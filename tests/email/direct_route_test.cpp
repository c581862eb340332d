// A bot's answer leaving through the channel outbox's direct e-mail route.
#include "channels/bridge/bridge.hpp"
#include "channels/outbox/outbox.hpp"
#include "email/service_testkit.hpp"
#include "sync/gates.hpp"

using namespace vf;
using namespace vf::email;
using namespace vf::email::testkit;

TEST_F(EmailWithMailServers, BotAnswersThroughTheDirectRouteGoOutOnce) {
  servers->seed("1.seed", "From: Ann <ann@example.org>\r\nTo: " + servers->text("user") +
                              "\r\nSubject: Help\r\nMessage-ID: <help@example.org>\r\n\r\nCan you help?\r\n");
  auto c = f.connect();
  ASSERT_TRUE(c.exec("INSERT INTO bots (id, name) VALUES ('bot-1', 'One')"));
  ASSERT_TRUE(
      c.exec("INSERT INTO email_direct_routes (id, account_id, bot_id, allowed_senders_json) VALUES "
             "('route-1', 'acct', 'bot-1', '[\"ann@example.org\"]')"));
  ASSERT_TRUE(
      c.exec("INSERT INTO email_direct_threads (route_id, thread_key, sender, folder, latest_message_key) "
             "VALUES ('route-1', 'th-1', 'ann@example.org', 'INBOX', '1')"));
  auto gates = sync::SyncRuntimeState::create();
  auto bridge = channels::ChannelBridge::create(f.app, {}, std::make_shared<channels::SenderPolicyState>(), gates);
  channels::outbox::OutboxRow row{
      "out-1",   "bot-1",      "email:route-1", "email:route-1:th-1", "out-1", "Sure, here is how.",
      "message", std::nullopt, std::nullopt,    std::nullopt};
  auto first = async::block_on(channels::outbox::deliver_outbox_message(bridge, row));
  ASSERT_TRUE(first) << first.error().message;
  auto again = async::block_on(channels::outbox::deliver_outbox_message(bridge, row));  // a redelivery
  ASSERT_TRUE(again) << again.error().message;
  const auto delivered = servers->delivered();
  ASSERT_EQ(delivered.size(), 1u);
  EXPECT_NE(delivered[0].find("Message-ID:" + email_message_id("direct:out-1")), std::string::npos);
  EXPECT_NE(delivered[0].find("In-Reply-To: <help@example.org>"), std::string::npos);
  EXPECT_NE(delivered[0].find("Sure, here is how."), std::string::npos);

  // A sign-in failure is final; an unreachable server is worth another attempt.
  ASSERT_TRUE(save_email_account_password(*settings, "acct", "wrong"));
  row.id = "out-2";
  auto refused = async::block_on(channels::outbox::deliver_outbox_message(bridge, row));
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().transient());
}
