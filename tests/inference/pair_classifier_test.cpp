/*
 * Scores sentence pairs with SequencePairClassifier and checks the logits against
 * onnxruntime-node. The test encodes the same pairs itself with Tokenizer, pads them into one
 * batch and sends that to the oracle, so both sides must agree on truncation and padding as well
 * as on the model's output.
 */
#include <gtest/gtest.h>

#include "inference/models_testkit.hpp"
#include "inference/pair_classifier.hpp"

namespace vf::inference {
namespace {

// The generated NLI-shaped model gives the same logits through our classifier as through the
// official binding fed the same pair encoding.
TEST(SequencePairClassifier, LogitsMatchTheOfficialBinding) {
  const auto dir = inference::testkit::models_dir() / "nli";
  auto clf = SequencePairClassifier::load(dir / "tokenizer.json", dir / "model.onnx", 12);
  ASSERT_TRUE(clf.has_value()) << clf.error();
  const std::vector<std::pair<std::string, std::string>> pairs = {
      {"the quick brown fox jumps over the lazy dog", "this is about a dog"}, {"hello world", "this is a cat"}};
  auto rows = clf->logits(pairs);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  ASSERT_EQ(rows->size(), 2u);

  auto tok = Tokenizer::from_file(dir / "tokenizer.json");
  // Must equal the limit of 12 given to load above, or the two sides would score different tokens.
  // The first pair has 9 and 5 words plus 3 special tokens, at least 17, so it is cut.
  ASSERT_TRUE(tok->set_truncation(Truncation{12, 0}).has_value());
  std::vector<Encoding> enc;
  for (const auto& [a, b] : pairs) enc.push_back(*tok->encode_pair(a, b));
  EXPECT_EQ(enc[0].size(), 12u);  // longest-first cut the premise
  const std::size_t seq = std::max(enc[0].size(), enc[1].size());
  // Row i starts at i * seq. Cells past a shorter encoding keep their 0, which in the mask marks
  // padding.
  std::vector<std::int64_t> ids(2 * seq, 0), mask(2 * seq, 0), types(2 * seq, 0);
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t j = 0; j < enc[i].size(); ++j)
      ids[i * seq + j] = enc[i].ids[j], mask[i * seq + j] = 1, types[i * seq + j] = enc[i].type_ids[j];
  const nlohmann::json shape = {2, seq};
  auto expected = inference::testkit::oracle(dir / "model.onnx",
                                             {{"input_ids", {{"data", ids}, {"shape", shape}}},
                                              {"attention_mask", {{"data", mask}, {"shape", shape}}},
                                              {"token_type_ids", {{"data", types}, {"shape", shape}}}})["logits"];
  EXPECT_EQ(expected["shape"], (nlohmann::json{2, 3}));
  for (std::size_t i = 0; i < 2; ++i)
    for (std::size_t k = 0; k < 3; ++k) EXPECT_NEAR((*rows)[i][k], expected["data"][i * 3 + k].get<double>(), 1e-5);

  // No pairs is a valid request and gives an empty result, not an error.
  EXPECT_TRUE(clf->logits({})->empty());
  EXPECT_TRUE(SequencePairClassifier::load(dir / "missing.json", dir / "model.onnx")
                  .error()
                  .starts_with("Could not load tokenizer: "));
  EXPECT_TRUE(SequencePairClassifier::load(dir / "tokenizer.json", dir / "missing.onnx")
                  .error()
                  .starts_with("Could not load model: "));
}

}  // namespace
}  // namespace vf::inference
