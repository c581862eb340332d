/*
 * Checks the text rules of the channels as plain function calls, without a bridge, network or
 * database. The cases follow a message both ways: recognising approval replies and cutting the
 * prompt out of incoming text, then wording approval requests, splitting long messages and
 * building Discord bodies going out. The JSON form of the shared records is pinned as exact text,
 * including the errors for bad input. One test reads its expected wordings from a fixture file.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "channels/discord/internal/discord.hpp"
#include "channels/internal/prompt.hpp"
#include "channels/internal/records.hpp"
#include "channels/internal/split.hpp"
#include "core/json/codec.hpp"
#include "testkit/scratch_testkit.hpp"

using namespace vf::channels;

// A command counts in any letter case, alone or followed by one code of exactly four ASCII letters
// or digits, with blanks and tabs ignored around both. "/approve abcé" has four characters but one
// is not ASCII, and "/approveabcd" lacks the gap before the code.
TEST(ApprovalCommand, RecognisesBareAndCodedRepliesOnly) {
  struct Case {
    const char* text;
    bool expected;
  } cases[] = {
      {"/approve", true},
      {"  /DENY \t", true},
      {"/Approve-All", true},
      {"/approve a1B2", true},
      {"\t/deny \t  Zz99  ", true},
      {"", false},
      {"   ", false},
      {"/approve abc", false},
      {"/approve abcde", false},
      {"/approve ab-c", false},
      {"/approve abcé", false},
      {"/approve abcd x", false},
      {"please /approve", false},
      {"/approveabcd", false},
      {"/approvex", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_approval_command(c.text), c.expected) << "'" << c.text << "'";
}

// The trigger is literal text, not a pattern or a whole word: "a.b" does not match "axb", while
// "ai" is cut from inside "said". Only the first occurrence is removed, and nothing is left to
// prompt with when the text was the trigger alone.
TEST(BotPrompt, TriggerWordsMentionsAndContext) {
  using O = std::optional<std::string>;
  // An empty expected value means the bot is not prompted. Context stands in for a missing trigger
  // word. Without a trigger Telegram text passes as it is, while Discord needs a mention or
  // context. A blank trigger counts as none, so "  hello " keeps its blanks.
  struct Case {
    const char* platform;
    const char* text;
    O trigger;
    bool mentioned;
    bool context;
    O expected;
  } cases[] = {
      {"telegram", "hey ORBIT list files", "Orbit", false, false, "hey list files"},
      {"telegram", "hey ORBIT, list files", "Orbit", false, false, "hey , list files"},
      {"telegram", "orbit", "orbit", false, false, std::nullopt},
      {"telegram", "said hello", "ai", false, false, "sd hello"},
      {"telegram", "axb", "a.b", false, false, std::nullopt},
      {"telegram", "A.B go", "a.b", false, false, "go"},
      {"telegram", "orbit do x and orbit do y", "orbit", false, false, "do x and orbit do y"},
      {"telegram", "  list  files  ", "orbit", false, false, std::nullopt},
      {"telegram", "  list  files  ", "orbit", false, true, "list  files"},
      {"telegram", "ÉCOLE ouverte", "école", false, false, "ouverte"},
      {"discord", "hello orbit", "orbit", false, false, "hello"},
      {"telegram", "  hello ", "   ", false, false, "  hello "},
      {"discord", "  hello", std::nullopt, false, false, std::nullopt},
      {"discord", "  hello", std::nullopt, true, false, "  hello"},
      {"discord", "  hello", std::nullopt, false, true, "  hello"},
      {"telegram", "   ", std::nullopt, false, false, std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(build_bot_prompt(c.platform, c.text, c.trigger, c.mentioned, c.context), c.expected) << c.text;
}

// A byte that starts no valid UTF-8 sequence is a character of its own: never white space (0xA0
// alone is not U+00A0) and equal, folded or not, only to the same byte (0xE3 alone is not "ã").
TEST(PromptText, BrokenBytesAreTheirOwnCharacters) {
  // The literal is split because "b" is a hex digit and would otherwise be read as part of the
  // escape. The lone 0xA0 stays, while the blank, the valid no-break space and the blank after it
  // become one space.
  EXPECT_EQ(collapse_whitespace("a\xA0"
                                "b \xC2\xA0 c"),
            "a\xA0"
            "b c");
  EXPECT_EQ(find_folded("caf\xC3\xA3", "\xE3"), std::nullopt);
  EXPECT_EQ(find_folded("caf\xE3", "\xC3"), std::nullopt);
  // The pair is the start and end byte of the match in the searched text, end exclusive: 0xE3 is
  // at 1 and y at 2, so the result is 1 and 3.
  EXPECT_EQ(find_folded("x\xE3y", "\xE3Y"), std::make_pair(std::size_t{1}, std::size_t{3}));
  // Folding works on valid sequences: the capital Ã matches ã, and the end counts bytes, three
  // letters plus two.
  EXPECT_EQ(find_folded("CAF\xC3\x83", "caf\xC3\xA3"), std::make_pair(std::size_t{0}, std::size_t{5}));
}

TEST(ApprovalText, HintFormsAndPlainMessage) {
  // The trigger word is trimmed and put before each command. When bare commands are not allowed,
  // approve and deny carry the code and /approve-all moves to a line of its own.
  EXPECT_EQ(approval_reply_hint(std::string("  orbit  "), std::nullopt, false, "AB12"),
            (std::vector<std::string>{"Reply `orbit /approve AB12` or `orbit /deny AB12`.",
                                      "Use `orbit /approve-all` to allow the rest of this session."}));
  // The platform is compared exactly: "Discord" gets the general wording, only "discord" the one
  // about mentioning the agent. The code is not shown when bare commands are allowed.
  EXPECT_EQ(approval_reply_hint(std::nullopt, std::string("Discord"), true, "x"),
            std::vector<std::string>{"Reply `/approve`, `/approve-all`, or `/deny`."});
  EXPECT_EQ(approval_reply_hint(std::nullopt, std::string("discord"), true, "x"),
            std::vector<std::string>{"Reply by mentioning the agent with `/approve`, `/approve-all`, or `/deny`."});

  ChannelApprovalRequest r{"Run Shell Command",     "d",         std::string("rm -rf build"), "42", "AB12", false,
                           std::string("telegram"), std::nullopt};
  // The title is lowercased into the sentence and the detail set in backticks. The description
  // does not appear.
  EXPECT_EQ(approval_message_text(r),
            "Needs approval to run shell command.\n`rm -rf build`\nReply `/approve AB12` or `/deny AB12`.\n"
            "Use `/approve-all` to allow the rest of this session.");
  // A blank detail drops its whole line, so no empty pair of backticks remains.
  r.detail = "   ";
  r.allow_bare_command = true;
  EXPECT_EQ(approval_message_text(r),
            "Needs approval to run shell command.\nReply `/approve`, `/approve-all`, or `/deny`.");
}

// The table the page's test renders too: a text marked `both` is the page's as well, so the two
// halves cannot drift apart; `outbox` is where the back-end's wording differs on purpose.
TEST(ApprovalText, MessageMatchesTheTableBothHalvesRender) {
  const auto table = vf::json::Json::parse(
      vf::testkit::read_text(std::filesystem::path(VF_FIXTURES_DIR) / "channels/approval_text_cases.json"));
  // Without this check an empty table would pass, as the loop would compare nothing.
  ASSERT_FALSE(table.at("cases").empty());
  for (const auto& c : table.at("cases")) {
    const auto name = c.at("name").get<std::string>();
    auto request = vf::json::from_value<ChannelApprovalRequest>(c.at("request"));
    ASSERT_TRUE(request) << name << ": " << request.error();
    // A shared text takes precedence over one meant for the back-end alone. A case with neither is
    // compared with "(none)", so it fails instead of being skipped.
    EXPECT_EQ(approval_message_text(*request), c.value("both", c.value("outbox", std::string("(none)")))) << name;
  }
}

TEST(Records, ApprovalRequestReadingRules) {
  ChannelApprovalRequest r{"t", "d", std::nullopt, "u", "c", true, std::nullopt, std::nullopt};
  // Absent optional fields are written as null, and the order of the keys is part of the expected
  // text.
  const auto text = vf::json::to_text(r);
  EXPECT_EQ(
      text,
      R"({"title":"t","description":"d","detail":null,"requester_id":"u","code":"c","allow_bare_command":true,"platform":null,"trigger_word":null})");
  EXPECT_EQ(vf::json::from_text<ChannelApprovalRequest>(text), r);
  // Detail, platform and trigger_word are missing here too, but being optional they raise no
  // error; the missing flag does.
  auto missing = vf::json::from_text<ChannelApprovalRequest>(
      R"({"title":"t","description":"d","requester_id":"u","code":"c"})");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().starts_with("missing field `allow_bare_command`")) << missing.error();
  // A repeated key is refused; neither value silently wins.
  auto dup = vf::json::from_text<ChannelApprovalRequest>(
      R"({"title":"t","description":"d","requester_id":"u","code":"c","code":"d","allow_bare_command":true})");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().starts_with("duplicate field `code`")) << dup.error();
  // The camel-case spelling is no alias. It is ignored as an unknown key, like "x", so the
  // complaint is about the missing requester_id.
  auto camel = vf::json::from_text<ChannelApprovalRequest>(
      R"({"title":"t","description":"d","requesterId":"u","code":"c","allow_bare_command":true,"x":[1]})");
  ASSERT_FALSE(camel);
  EXPECT_TRUE(camel.error().starts_with("missing field `requester_id`")) << camel.error();
  const ChannelStatus status{"a", "b", "telegram", false, std::nullopt, std::nullopt};
  EXPECT_EQ(vf::json::to_text(status),
            R"({"id":"a","name":"b","platform":"telegram","connected":false,"bot_name":null,"error":null})");
  EXPECT_EQ(channel_statuses_pretty({}), "[]");
  EXPECT_EQ(channel_statuses_pretty({status}),
            "[\n  {\n    \"id\": \"a\",\n    \"name\": \"b\",\n    \"platform\": \"telegram\",\n"
            "    \"connected\": false,\n    \"bot_name\": null,\n    \"error\": null\n  }\n]");
}

TEST(Split, CutsAtLastLineFeedAndCharacterBoundary) {
  // The limit is inclusive: 2000 bytes fit in one piece, 2001 leave a single byte for a second.
  EXPECT_EQ(split_message(std::string(2000, 'a'), 2000).size(), 1u);
  auto two = split_message(std::string(2001, 'a'), 2000);
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[1], "a");
  // The cut prefers the last line feed within the limit over filling the piece, and that line feed
  // belongs to neither side.
  auto at_line = split_message(std::string(1500, 'a') + "\n" + std::string(1499, 'b'), 2000);
  ASSERT_EQ(at_line.size(), 2u);
  EXPECT_EQ(at_line[0], std::string(1500, 'a'));
  EXPECT_EQ(at_line[1], std::string(1499, 'b'));
  // The first 2000 bytes hold 1995 letters and five line feeds. The cut falls on the fifth, so
  // four stay in the first piece, and the five that would open the second are removed.
  auto newlines = split_message(std::string(1995, 'a') + std::string(10, '\n') + "bcde", 2000);
  ASSERT_EQ(newlines.size(), 2u);
  EXPECT_EQ(newlines[0], std::string(1995, 'a') + std::string(4, '\n'));
  EXPECT_EQ(newlines[1], "bcde");
  // The two bytes of "é" straddle the limit at 4096, so the cut moves back to 4095 to keep the
  // character whole.
  auto wide = split_message(std::string(4095, 'a') + "é" + std::string(10, 'b'), 4096);
  ASSERT_EQ(wide.size(), 2u);
  EXPECT_EQ(wide[0].size(), 4095u);
  EXPECT_EQ(wide[1], "é" + std::string(10, 'b'));
  // Empty input still yields one piece, not an empty list.
  EXPECT_EQ(split_message("", 10), std::vector<std::string>{""});
}

TEST(DiscordText, ChannelIdsButtonsAndContent) {
  using discord::parse_discord_channel_id;
  // The prefix is optional and a leading plus is accepted. The range is that of an unsigned 64-bit
  // number without zero, and the largest value plus one is refused, not wrapped.
  EXPECT_EQ(parse_discord_channel_id("discord:123").value(), 123u);
  EXPECT_EQ(parse_discord_channel_id("+123").value(), 123u);
  EXPECT_EQ(parse_discord_channel_id("18446744073709551615").value(), 18446744073709551615u);
  for (const char* bad : {"discord:", "abc", "-5", "0", "18446744073709551616", "12a"})
    EXPECT_EQ(parse_discord_channel_id(bad).error(), "Invalid channel ID") << bad;

  // Building and parsing are inverse. The id has exactly four parts separated by colons, so a
  // fifth part, another prefix or a capitalised action is refused.
  auto b = discord::parse_approval_button_id(discord::approval_button_id("approve_all", "AB12", "42"));
  ASSERT_TRUE(b);
  EXPECT_EQ(b->action, "approve_all");
  EXPECT_EQ(b->requester_id, "42");
  for (const char* bad : {"veldra:approve:AB12:42:x", "other:approve:AB12:42", "veldra:Approve:AB12:42"})
    EXPECT_FALSE(discord::parse_approval_button_id(bad)) << bad;

  EXPECT_EQ(discord::clean_discord_content("<@123> hello"), "hello");
  EXPECT_EQ(discord::clean_discord_content("<@!123>   hello"), "hello");
  // Removing a mention from the middle leaves the blanks on both sides; only the ends are trimmed.
  // The role form with "&" is not touched.
  EXPECT_EQ(discord::clean_discord_content("hi <@5> there"), "hi  there");
  EXPECT_EQ(discord::clean_discord_content("<@&7> team"), "<@&7> team");
  // A true first argument blocks even real text, and blank text is blocked without it.
  EXPECT_FALSE(discord::should_forward_discord_message(true, "hello"));
  EXPECT_FALSE(discord::should_forward_discord_message(false, "   "));

  ChannelApprovalRequest r{"Edit File", "d", std::nullopt, "42", "AB12", false, std::string("discord"), std::nullopt};
  auto body = discord::approval_message_body(r);
  // The title is bold, and both hint sentences share one line, whereas the plain message puts each
  // on its own.
  EXPECT_EQ(body["content"],
            "**Needs approval to edit file.**\nReply by mentioning the agent with `/approve AB12` or `/deny AB12`. "
            "Use the agent mention with `/approve-all` to allow the rest of this session.");
  const auto& buttons = body["components"][0]["components"];
  ASSERT_EQ(buttons.size(), 3u);
  // The button id carries code and requester, so a click can be matched to its request by parsing
  // the id alone.
  EXPECT_EQ(buttons[0]["custom_id"], "veldra:approve:AB12:42");
  EXPECT_EQ(buttons[1]["label"], "Approve All");
  EXPECT_EQ(buttons[1]["style"], 1);
  EXPECT_EQ(buttons[2]["style"], 4);
}
