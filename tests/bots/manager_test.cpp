#include <gtest/gtest.h>

#include "bots/manager.hpp"
#include "core/async/runtime.hpp"

namespace vf::bots {
namespace {

BotState host_bot(std::string id) {
  BotState b;
  b.id = std::move(id);
  b.created_at = b.updated_at = "t0";
  return b;
}

TEST(BotManagerCore, EmissionFailureKeepsResultsAndPushWakesTheQueue) {
  int attempts = 0;
  BotManager bots([&](std::string_view, const std::string&) -> Status {
    ++attempts;
    return fail("window gone");
  }, nullptr);
  async::block_on(bots.register_bot(host_bot("b")));
  auto changed = async::block_on(bots.set_bot_status("b", BotStatus::stopped));
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, BotStatus::stopped);
  EXPECT_EQ(attempts, 2);

  ASSERT_TRUE(async::block_on(bots.set_bot_status("b", BotStatus::ready)));
  auto wake = async::block_on(bots.prompt_signal("b"));
  ASSERT_TRUE(wake);
  EXPECT_FALSE(wake->try_take());
  ASSERT_TRUE(async::block_on(bots.push_bot_prompt("b", QueuedBotPrompt{.prompt = "hello"})));
  EXPECT_TRUE(wake->try_take());

  // Ids are exact byte strings.
  EXPECT_FALSE(async::block_on(bots.get_bot_state("B")));
  EXPECT_FALSE(async::block_on(bots.get_bot_state(" b")));
  EXPECT_EQ(async::block_on(bots.set_bot_status("B", BotStatus::ready)).error(), "Agent 'B' not found");
}

TEST(BotManagerCore, PreviewCountsCodePoints) {
  EXPECT_EQ(queued_prompt_preview(std::string(72, 'a')), std::string(72, 'a'));
  EXPECT_EQ(queued_prompt_preview(""), "");
  std::string accents;
  for (int i = 0; i < 73; ++i) accents += "\xC3\xA9";
  EXPECT_EQ(queued_prompt_preview(accents), accents.substr(0, 144) + "\xE2\x80\xA6");
  EXPECT_EQ(queued_prompt_preview("line\nbreak"), "line\nbreak");
}

}  // namespace
}  // namespace vf::bots
