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
  BotManager bots(
      [&](std::string_view, const std::string&) -> Status {
        ++attempts;
        return fail("window gone");
      },
      nullptr);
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

// Chat prompts are noted before they are acknowledged and carry their note's id; goal and local
// prompts are not noted; a refused prompt's note and the notes of the prompts a stop or a removal
// drops are given up.
TEST(BotManagerCore, ChatPromptsAreNotedUntilTheyRunOrAreDropped) {
  BotManager bots(nullptr, nullptr);
  std::vector<std::string> noted, dropped;
  PromptReceipts receipts;
  receipts.note = [&](std::string bot_id, QueuedBotPrompt p) -> async::Task<std::optional<std::string>> {
    noted.push_back(bot_id + ":" + p.prompt);
    co_return "r" + std::to_string(noted.size());
  };
  receipts.drop = [&](std::vector<std::string> ids) -> async::Task<void> {
    dropped.insert(dropped.end(), ids.begin(), ids.end());
    co_return;
  };
  bots.set_prompt_receipts(receipts);
  async::block_on(bots.register_bot(host_bot("a")));
  async::block_on(bots.register_bot(host_bot("b")));
  auto chat = [](std::string text) {
    return QueuedBotPrompt{.prompt = std::move(text), .sender = "7", .channel_id = "t1", .chat_id = "tg:42"};
  };
  QueuedBotPrompt goal = chat("continue");
  goal.metadata = BotPromptMetadata{};
  goal.metadata->kind = "goal";
  for (auto p : {chat("first"), chat("second"), goal, QueuedBotPrompt{.prompt = "local"}})
    ASSERT_TRUE(async::block_on(bots.push_bot_prompt("a", p)));
  EXPECT_EQ(noted, (std::vector<std::string>{"a:first", "a:second"}));
  auto taken = async::block_on(bots.take_next_bot_prompt("a"));
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->receipt_id, "r1");

  // Refused: the note goes again at once.
  ASSERT_TRUE(async::block_on(bots.set_bot_status("b", BotStatus::stopped)));
  auto refused = async::block_on(bots.push_bot_prompt("b", chat("to a stopped agent")));
  ASSERT_TRUE(refused);
  EXPECT_FALSE(refused->queued);
  EXPECT_FALSE(async::block_on(bots.push_bot_prompt("nobody", chat("to no agent"))));
  EXPECT_EQ(dropped, (std::vector<std::string>{"r3", "r4"}));

  // The stop drops the queued ones (the running one's note stays until its turn ends).
  ASSERT_TRUE(async::block_on(bots.mark_bot_stopped("a")));
  EXPECT_EQ(dropped, (std::vector<std::string>{"r3", "r4", "r2"}));
}

}  // namespace
}  // namespace vf::bots
