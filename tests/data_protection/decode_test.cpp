#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "data_protection/internal/decode.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::data_protection {
namespace {

const std::vector<LabelTag> kTags = {parse_label_tag("O"), parse_label_tag("B-x"), parse_label_tag("I-x"),
                                     parse_label_tag("E-x"), parse_label_tag("S-x")};
constexpr ViterbiBiases kZero{};

TEST(LabelTags, ParsingAndTableOrder) {
  EXPECT_EQ(parse_label_tag("O"), (LabelTag{TagPrefix::Outside, std::nullopt}));
  EXPECT_EQ(parse_label_tag("O-name"), (LabelTag{TagPrefix::Outside, "name"}));
  EXPECT_EQ(parse_label_tag("B-"), (LabelTag{TagPrefix::Begin, ""}));
  EXPECT_EQ(parse_label_tag("B"), (LabelTag{TagPrefix::Begin, std::nullopt}));
  EXPECT_EQ(parse_label_tag("I-a-b"), (LabelTag{TagPrefix::Inside, "a-b"}));
  EXPECT_EQ(parse_label_tag("X"), (LabelTag{TagPrefix::Outside, std::nullopt}));
  EXPECT_EQ(parse_label_id("+5"), 5u);
  EXPECT_FALSE(parse_label_id("-1").has_value());
  EXPECT_FALSE(parse_label_id("a").has_value());

  testkit::ScratchDir dir;
  std::ofstream(dir / "config.json") << R"({"id2label":{"5":"S-x","0":"O","abc":"B-y","-1":"B-z","+1":"B-x"}})";
  auto tags = load_label_tags(dir / "config.json");
  ASSERT_TRUE(tags.has_value()) << tags.error();
  EXPECT_EQ(*tags, (std::vector<LabelTag>{
                       {TagPrefix::Outside, std::nullopt}, {TagPrefix::Begin, "x"}, {TagPrefix::Single, "x"}}));
  std::ofstream(dir / "bad.json") << R"({"labels":{}})";
  EXPECT_TRUE(load_label_tags(dir / "bad.json").error().starts_with("Data Protection config is invalid: "));
  EXPECT_TRUE(load_label_tags(dir / "none.json").error().starts_with("Failed to read Data Protection config: "));
  EXPECT_EQ(load_viterbi_biases(dir / "none.json"), kZero);
  std::ofstream(dir / "cal.json") << R"({"operating_points":{"default":{"biases":[1,2,3,4,5,6]}}})";
  EXPECT_EQ(load_viterbi_biases(dir / "cal.json"), (ViterbiBiases{1, 2, 3, 4, 5, 6}));
}

TEST(Viterbi, PathsOnHandMadeLogits) {
  struct Case {
    std::string name;
    std::vector<float> logits;  // n x 5: O, B, I, E, S
    std::vector<std::size_t> path;
  } cases[] = {
      // A lone Inside is unreachable: B I E wins over O I O.
      {"begin inside end", {0, 5, 0, 0, 0, 0, 0, 5, 0, 0, 0, 0, 0, 5, 0}, {1, 2, 3}},
      // One token: the better of Outside and Single; Begin never ends a path.
      {"single token", {1, 9, 0, 0, 2}, {4}},
      // Equal candidates keep the lower predecessor: O and S both lead to O with 1 + 1.
      {"tie keeps lower", {1, 0, 0, 0, 1, 1, 0, 0, 0, 0}, {0, 0}},
      // Only Begin and Inside are possible (huge negatives elsewhere): no good ending exists
      // above -5e19, so the greatest last score wins, ties going to the later position.
      {"fallback", {-1e30f, 1, -1e30f, -1e30f, -1e30f}, {1}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(viterbi_decode(c.logits, c.logits.size() / 5, kTags, kZero), c.path) << c.name;
  }
  // A lone label at the fallback: equal scores go to the highest position.
  const std::vector<LabelTag> begins = {parse_label_tag("B-a"), parse_label_tag("B-b")};
  EXPECT_EQ(viterbi_decode({3, 3}, 1, begins, kZero), (std::vector<std::size_t>{1}));
  EXPECT_TRUE(viterbi_decode({}, 0, kTags, kZero).empty());
  // Biases move the choice: a strong end-to-background bias keeps a second entity out.
  EXPECT_EQ(viterbi_decode({0, 0, 0, 0, 5, 2, 0, 0, 0, 3}, 2, kTags, ViterbiBiases{0, 0, 2, 0, 0, 0}),
            (std::vector<std::size_t>{4, 0}));
}

TEST(Spans, WalkMergeAndRedact) {
  const std::string text = "mail bob@x.io now";
  // tokens: mail, bob, @, x.io, now with B I I E over the address
  const std::vector<std::pair<std::size_t, std::size_t>> offsets = {{0, 0},  {0, 4},   {5, 8}, {8, 9},
                                                                    {9, 13}, {14, 17}, {0, 0}};
  std::vector<float> logits(7 * 5, 0.0f);
  logits[5 * 2 + 1] = 4, logits[5 * 3 + 2] = 2, logits[5 * 4 + 3] = 6;
  auto spans = spans_from_path(text, offsets, {0, 0, 1, 2, 3, 0, 0}, kTags, logits);
  ASSERT_EQ(spans.size(), 1u);
  EXPECT_EQ(spans[0], (RedactionSpan{"x", 5, 13, 4.0f}));
  EXPECT_EQ(apply_redactions(text, spans), "mail [redacted: x] now");

  // A token inside one multi-byte character is passed over; one cutting a character shrinks.
  const std::string accented = "é ab";
  EXPECT_TRUE(spans_from_path(accented, {{1, 2}}, {4}, kTags, {0, 0, 0, 0, 1}).empty());
  EXPECT_EQ(spans_from_path(accented, {{1, 5}}, {4}, kTags, {0, 0, 0, 0, 1})[0], (RedactionSpan{"x", 2, 5, 1}));

  struct Merge {
    std::vector<RedactionSpan> in, out;
  } merges[] = {
      {{{"a", 0, 3, 1}, {"a", 3, 5, 2}}, {{"a", 0, 5, 2}}},
      {{{"a", 0, 3, 1}, {"b", 3, 5, 2}}, {{"a", 0, 3, 1}, {"b", 3, 5, 2}}},
      {{{"a", 0, 4, 1}, {"b", 3, 5, 2}}, {{"b", 0, 5, 2}}},
      {{{"a", 0, 4, 2}, {"b", 3, 5, 2}}, {{"a", 0, 5, 2}}},
      {{{"a", 2, 4, 1}, {"a", 2, 4, 1}, {"z", 4, 4, 9}}, {{"a", 2, 4, 1}}},
  };
  for (const auto& m : merges) EXPECT_EQ(merge_spans(m.in), m.out);

  EXPECT_EQ(apply_redactions("a  b", {{"x", 1, 3, 0}}), "a  [redacted: x]  b");
  EXPECT_EQ(apply_redactions("say hi there", {{"first_name", 3, 7, 0}}), "say [redacted: first name] there");
  EXPECT_EQ(apply_redactions("abc", {{"", 0, 3, 0}}), "[redacted: ]");
  EXPECT_EQ(apply_redactions("abc", {}), "abc");
}

}  // namespace
}  // namespace vf::data_protection
