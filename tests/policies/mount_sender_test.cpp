/*
 * Feeds hand-built values to the normalizers for mount allowlists and sender groups and to the
 * channel binding matcher, and compares complete results. Trimmed text is the key that decides
 * what counts as a duplicate, but the winner differs: the first entry stays for mount roots, the
 * last one for sender groups.
 */
#include <gtest/gtest.h>

#include "policies/mount.hpp"
#include "policies/sender.hpp"

using namespace vf::policies;

TEST(MountAllowlist, Normalization) {
  const std::string ws = "/data/workspaces";
  auto start = startup_mount_allowlist(ws);
  ASSERT_EQ(start.allowed_roots.size(), 1u);
  EXPECT_EQ(start.allowed_roots[0], (AllowedRoot{ws, true, "Managed agent workspaces"}));
  EXPECT_EQ(start.blocked_patterns.size(), 8u);

  // Empty lists: only the managed folder, no patterns.
  auto empty = normalize_mount_allowlist(ws, {});
  EXPECT_EQ(empty.allowed_roots, start.allowed_roots);
  EXPECT_TRUE(empty.blocked_patterns.empty());

  MountAllowlist in;
  // The padded "D:\work" comes first, so its read_write and description win over the second entry.
  // "D:\Work" differs in case and stays, with its blank description turned into none. The blank
  // path is dropped. Since ws is listed here, no managed entry is added and its read_write false
  // stands.
  in.allowed_roots = {{" D:\\work ", false, "first"},
                      {"D:\\work", true, "second"},
                      {"D:\\Work", true, "  "},
                      {"   ", true, "blank"},
                      {ws, false, std::nullopt}};
  in.blocked_patterns = {".env", " .env ", "", "id_rsa"};
  auto out = normalize_mount_allowlist(ws, in);
  EXPECT_EQ(out.allowed_roots,
            (std::vector<AllowedRoot>{
                {"D:\\work", false, "first"}, {"D:\\Work", true, std::nullopt}, {ws, false, std::nullopt}}));
  EXPECT_EQ(out.blocked_patterns, (std::vector<std::string>{".env", "id_rsa"}));
}

TEST(SenderGroups, Normalization) {
  // The id is trimmed and lower-cased, and "anyone" yields the default group whatever name and
  // members came with it.
  auto anyone = normalize_sender_group({" Anyone ", "Team", {"x"}, false});
  EXPECT_EQ(anyone, default_sender_group());
  // The true flag forces the name "Anyone" and empties the member list, yet the id stays "team".
  EXPECT_EQ(normalize_sender_group({"Team", "Mine", {"x"}, true}), (SenderGroupPolicy{"team", "Anyone", {}, true}));
  EXPECT_FALSE(normalize_sender_group({"   ", "x", {}, false}));
  // Members are trimmed but compared with case, so "Bob" and "bob" both stay; a blank name becomes
  // none.
  auto g = normalize_sender_group({"Ops", "   ", {" Bob ", "Bob", "", "bob"}, false});
  EXPECT_EQ(g, (SenderGroupPolicy{"ops", std::nullopt, {"Bob", "bob"}, false}));
}

TEST(SenderGroups, ListOrderAndReplacement) {
  // The "Anyone" group is put in front although the input lacks it, and the others follow by name,
  // not by id or input order.
  auto list = normalize_sender_groups({{"c", "cats", {}, false},
                                       {"b", std::nullopt, {}, false},
                                       {"B", "beta", {"m"}, false},  // replaces "b"
                                       {"a", "Alpha", {}, false}});
  std::vector<std::string> names;
  for (const auto& g : list) names.push_back(g.name.value_or(g.id));
  EXPECT_EQ(names, (std::vector<std::string>{"Anyone", "Alpha", "beta", "cats"}));
  // The members prove that "B" replaced the earlier "b" entry as a whole.
  EXPECT_EQ(list[2].sender_identities, (std::vector<std::string>{"m"}));
}

// Platform and chat id must be equal as exact text. The flag at the end of the origin decides only
// the first two rows; on the other platform a false flag does not prevent a match.
TEST(ChannelBinding, Matches) {
  struct Case {
    BindingTarget b;
    MessageOrigin m;
    bool want;
  } cases[] = {
      {{"", "whatsapp", "c1"}, {"ch", "whatsapp", "c1", false}, false},  // not the own chat
      {{"", "whatsapp", "c1"}, {"ch", "whatsapp", "c1", true}, true},
      {{"", "telegram", "c1"}, {"any", "telegram", "c1", false}, true},  // empty channel: any channel
      {{"ch1", "telegram", "c1"}, {"ch2", "telegram", "c1", false}, false},
      {{"ch1", "telegram", "c1"}, {"ch1", "telegram", "c1", false}, true},
      {{"", "Telegram", "c1"}, {"ch", "telegram", "c1", false}, false},  // case matters
      {{"", "telegram", "c1 "}, {"ch", "telegram", "c1", false}, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(channel_binding_matches(c.b, c.m), c.want) << c.b.platform << "/" << c.b.chat_id;
}
