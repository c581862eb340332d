#include <dlfcn.h>
#include <gtest/gtest.h>

#include "inference/models_testkit.hpp"
#include "inference/tokenizer.hpp"
#include "testkit/mapped_libraries_testkit.hpp"

namespace vf::inference {
namespace {

Tokenizer load(const std::string& name) {
  auto t = Tokenizer::from_file(inference::testkit::models_dir() / name / "tokenizer.json");
  EXPECT_TRUE(t.has_value()) << (t ? "" : t.error());
  return std::move(*t);
}

std::uint32_t id(const Tokenizer& t, const std::string& token) { return t.token_to_id(token).value(); }

TEST(WordPieceTokenizer, IdsTypesAndByteOffsets) {
  auto t = load("embed");
  // Upper case and an accent are normalised away; punctuation stands alone; "cats" is in the
  // vocabulary while "foxes" splits into pieces; offsets are bytes of the original text.
  const std::string text = "Héllo,  Cats foxes";
  auto e = t.encode(text);
  ASSERT_TRUE(e.has_value()) << e.error();
  const std::vector<std::uint32_t> ids = {id(t, "[CLS]"), id(t, "hello"), id(t, ","),   id(t, "cats"),
                                          id(t, "fox"),   id(t, "##e"),   id(t, "##s"), id(t, "[SEP]")};
  EXPECT_EQ(e->ids, ids);
  EXPECT_EQ(e->attention_mask, std::vector<std::uint32_t>(8, 1));
  EXPECT_EQ(e->type_ids, std::vector<std::uint32_t>(8, 0));
  EXPECT_EQ(e->special_tokens_mask, (std::vector<std::uint32_t>{1, 0, 0, 0, 0, 0, 0, 1}));
  using O = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(e->offsets, (std::vector<O>{{0, 0}, {0, 6}, {6, 7}, {9, 13}, {14, 17}, {17, 18}, {18, 19}, {0, 0}}));

  // A word with a character outside the vocabulary becomes one unknown token; a special token
  // written in the text is kept whole.
  auto u = t.encode("dog€ [MASK]");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->ids, (std::vector<std::uint32_t>{id(t, "[CLS]"), id(t, "[UNK]"), id(t, "[MASK]"), id(t, "[SEP]")}));
  EXPECT_EQ(u->offsets[1], (O{0, 6}));
}

TEST(WordPieceTokenizer, TruncationWindowsAndPairs) {
  auto t = load("embed");
  std::string text;
  for (int i = 0; i < 600; ++i) text += "dog ";
  ASSERT_TRUE(t.set_truncation(Truncation{512, 0}).has_value());
  auto e = t.encode(text);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->size(), 512u);
  EXPECT_EQ(e->ids.back(), id(t, "[SEP]"));

  // Windows of 4096 tokens with a stride of 128: 10,000 words give windows starting at 0, 3966
  // and 7932 (each holding 4094 words between its two specials), the last one shorter.
  std::string longer;
  for (int i = 0; i < 10000; ++i) longer += "cat ";
  ASSERT_TRUE(t.set_truncation(Truncation{4096, 128}).has_value());
  auto w = t.encode(longer);
  ASSERT_TRUE(w.has_value());
  ASSERT_EQ(w->overflowing.size(), 2u);
  EXPECT_EQ(w->size(), 4096u);
  EXPECT_EQ(w->overflowing[0].size(), 4096u);
  EXPECT_EQ(w->overflowing[1].size(), 10000u - 2u * (4094u - 128u) + 2u);
  EXPECT_EQ(w->overflowing[0].offsets[1].first, (4094u - 128u) * 4u);
  EXPECT_EQ(w->overflowing[1].offsets[1].first, 2u * (4094u - 128u) * 4u);

  // Pairs cut the longer side first and mark the second sequence's type.
  ASSERT_TRUE(t.set_truncation(Truncation{8, 0}).has_value());
  auto p = t.encode_pair("the quick brown fox jumps", "lazy dog");
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->ids, (std::vector<std::uint32_t>{id(t, "[CLS]"), id(t, "the"), id(t, "quick"), id(t, "brown"),
                                                id(t, "[SEP]"), id(t, "lazy"), id(t, "dog"), id(t, "[SEP]")}));
  EXPECT_EQ(p->type_ids, (std::vector<std::uint32_t>{0, 0, 0, 0, 0, 1, 1, 1}));
  EXPECT_FALSE(t.set_truncation(Truncation{2, 0}).has_value());
  EXPECT_FALSE(t.set_truncation(Truncation{10, 8}).has_value());
}

// Oniguruma comes with the first pattern, and its POSIX names (regcomp, regexec) do not replace
// the C library's for the rest of the process.
TEST(ByteLevelBpeTokenizer, RegexLibraryComesWithTheFirstPatternAndKeepsItsNamesToItself) {
  auto t = load("bpe");
  ASSERT_TRUE(t.encode("ещё раз, hello").has_value());
  EXPECT_EQ(testkit::mapped_libraries({"libonig"}), "libonig");
  for (const char* name : {"regcomp", "regexec", "regfree"}) {
    Dl_info info{};
    ASSERT_NE(dladdr(dlsym(RTLD_DEFAULT, name), &info), 0) << name;
    // The C library's (or, in a sanitizer build, the sanitizer's that wraps it).
    EXPECT_EQ(std::string(info.dli_fname).find("libonig"), std::string::npos) << name << " from " << info.dli_fname;
  }
}

TEST(ByteLevelBpeTokenizer, MergesAndOffsets) {
  auto t = load("bpe");
  auto e = t.encode("hello world!");
  ASSERT_TRUE(e.has_value()) << e.error();
  // "hello" and " world" merge whole; "!" stays a byte; RoBERTa-style specials around.
  EXPECT_EQ(e->ids.front(), 0u);
  EXPECT_EQ(e->ids.back(), 2u);
  ASSERT_EQ(e->size(), 5u);
  EXPECT_EQ(e->ids[1], id(t, "hello"));
  EXPECT_EQ(e->ids[2], id(t, "\xC4\xA0world"));  // "Ġworld"
  using O = std::pair<std::size_t, std::size_t>;
  EXPECT_EQ(e->offsets[1], (O{0, 5}));
  EXPECT_EQ(e->offsets[2], (O{5, 11}));
  EXPECT_EQ(e->offsets[3], (O{11, 12}));
  // A two-byte character becomes two byte tokens that both point at its two bytes.
  auto u = t.encode("é");
  ASSERT_TRUE(u.has_value());
  ASSERT_EQ(u->size(), 4u);
  EXPECT_EQ(u->offsets[1], (O{0, 2}));
  EXPECT_EQ(u->offsets[2], (O{0, 2}));
}

TEST(TokenizerFile, UnsupportedPartsAreNamed) {
  struct Case {
    std::string json;
    std::string error;
  } cases[] = {
      {R"({"model":{"type":"Unigram","vocab":[]}})", "model Unigram is not supported"},
      {R"({"normalizer":{"type":"Precompiled"},"model":{"type":"WordPiece","vocab":{}}})",
       "normalizer Precompiled is not supported"},
      {R"({"pre_tokenizer":{"type":"Metaspace"},"model":{"type":"WordPiece","vocab":{}}})",
       "pre-tokenizer Metaspace is not supported"},
      {R"({"pre_tokenizer":{"type":"Split","pattern":{"Regex":"(["},"behavior":"Isolated"},"model":{"type":"WordPiece","vocab":{}}})",
       "invalid pattern (["},
  };
  for (const auto& c : cases) {
    auto t = Tokenizer::from_json_text(c.json);
    ASSERT_FALSE(t.has_value()) << c.json;
    EXPECT_TRUE(t.error().starts_with(c.error)) << t.error();
  }
  EXPECT_FALSE(Tokenizer::from_json_text("not json").has_value());
}

}  // namespace
}  // namespace vf::inference
