/*
 * Checks how a typed approval command is read into a command word and an optional code, first by
 * parsing a table of texts directly and then through the bot prompt queue, where a dequeued prompt
 * carries the same reading as JSON.
 */
#include <gtest/gtest.h>

#include "bots/approval_reply.hpp"
#include "bots/bots_testkit.hpp"

namespace vf::bots {
using namespace testkit;
namespace {

TEST(ApprovalReply, CommandWordAndOptionalCodeUpperCased) {
  using R = std::optional<ApprovalReply>;
  // A code has four characters: "ab2c" becomes "AB2C", while "abcde" gives no reply at all instead
  // of a reply without its code.
  struct Case {
    const char* text;
    R expected;
  } cases[] = {
      {"/APPROVE ab2c", ApprovalReply{"approve", "AB2C"}},
      {"  /approve-all  ", ApprovalReply{"approve-all", std::nullopt}},
      {"/deny XY34", ApprovalReply{"deny", "XY34"}},
      {"\t/Deny\xE2\x80\x83zz99\xE3\x80\x80", ApprovalReply{"deny", "ZZ99"}},  // em space, ideographic space
      {"/approve abcde", std::nullopt},
      {"/approve hello world", std::nullopt},
      {"/approved", std::nullopt},
      {"please /approve", std::nullopt},
      {"/approve \xC3\xA9"
       "abc",
       std::nullopt},  // five bytes
      {"/approve ab\xFF"
       "c",
       std::nullopt},  // a broken byte is no letter
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_approval_reply(c.text), c.expected) << "'" << c.text << "'";
}

class ApprovalReplyQueue : public BotApp {};

// The page answers approval replies typed as a prompt from what the queue hands it.
TEST_F(ApprovalReplyQueue, DequeuedPromptCarriesItsReading) {
  const std::string id = create_host_bot();
  ok("enqueue_bot_prompt", {{"botId", id}, {"prompt", "/approve ab2c"}});
  ok("enqueue_bot_prompt", {{"botId", id}, {"prompt", "approve it"}});
  const Json reply = ok("dequeue_bot_prompt", {{"botId", id}});
  EXPECT_EQ(reply["approval_reply"], (Json{{"command", "approve"}, {"code", "AB2C"}}));
  EXPECT_EQ(reply["prompt"], "/approve ab2c");
  // Prompts leave in the order they were queued. This one lacks the slash, and its key is left
  // out, not set to null.
  EXPECT_FALSE(ok("dequeue_bot_prompt", {{"botId", id}}).contains("approval_reply"));
}

}  // namespace
}  // namespace vf::bots
