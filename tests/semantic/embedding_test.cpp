/*
 * Checks text embedding at two levels. The fixture tests run the whole path, from installed model
 * files through tokenizing and inference to unit-length vectors, and compare the numbers with an
 * independent run of the same ONNX file. The pooling tests feed small hand-made arrays straight to
 * the pooling functions, so they need no model or fixture. The loaded runtime is shared state that
 * outlives a single embed call, so a test that swaps the model file unloads the runtime first.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "inference/tokenizer.hpp"
#include "semantic/semantic_testkit.hpp"

namespace vf::semantic {
namespace {

using testkit::SemanticFixture;

// Euclidean length. It serves both to check that results have length 1 and to scale the reference
// rows before they are compared.
float norm(const Vector& v) {
  float s = 0;
  for (float x : v) s += x * x;
  return std::sqrt(s);
}

// Runs the asynchronous call to completion on the test thread, so each test can read the result or
// error directly.
SResult<std::vector<Vector>> embed(std::vector<EmbeddingInput> in) {
  return async::block_on(embed_texts(std::move(in)));
}

class Embedding : public SemanticFixture {};

TEST_F(Embedding, LoadsOnFirstUseOnceTheModelIsInstalled) {
  // An empty batch succeeds with no model installed, while one text already needs the model files.
  auto none = embed({});
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  auto missing = embed({{"dog", EmbeddingInputKind::Document}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, ErrorCode::NotInstalled);
  EXPECT_TRUE(missing.error().message.starts_with("Semantic Search is missing config.json: "))
      << missing.error().message;
  // The failed attempt above must not stick: the same process embeds successfully as soon as the
  // files are there.
  install_model();
  auto ok = embed({{"dog", EmbeddingInputKind::Document}});
  ASSERT_TRUE(ok.has_value()) << ok.error().message;
  EXPECT_EQ(ok->front().size(), 384u);
}

// The vectors are the first token's row of the official binding's output, made unit length;
// padding a short text to the longer one's length changes nothing.
TEST_F(Embedding, VectorsMatchTheOfficialBindingAndPaddingIsMasked) {
  install_model();
  const std::string short_text = "lazy dog", long_text = "the quick brown fox jumps";
  auto both = embed({{short_text, EmbeddingInputKind::Document}, {long_text, EmbeddingInputKind::Document}});
  ASSERT_TRUE(both.has_value()) << both.error().message;
  ASSERT_EQ(both->size(), 2u);
  for (const auto& v : *both) EXPECT_NEAR(norm(v), 1.0f, 1e-5);

  auto tok = inference::Tokenizer::from_file(embedding_model_dir() / "tokenizer.json");
  auto a = tok->encode(short_text), b = tok->encode(long_text);
  ASSERT_EQ(a->size(), 4u);
  ASSERT_EQ(b->size(), 7u);
  // Two rows of seven tokens in one flat array. The long text fills slots 7 to 13; the short one
  // fills 0 to 3 and leaves 4 to 6 as zeros in both ids and mask, which is the padding under test.
  std::vector<std::int64_t> ids(14, 0), mask(14, 0), types(14, 0);
  for (std::size_t i = 0; i < 4; ++i) ids[i] = a->ids[i], mask[i] = 1;
  for (std::size_t i = 0; i < 7; ++i) ids[7 + i] = b->ids[i], mask[7 + i] = 1;
  const nlohmann::json shape = {2, 7};
  auto out = inference::testkit::oracle(embedding_model_dir() / "onnx/model.onnx",
                                        {{"input_ids", {{"data", ids}, {"shape", shape}}},
                                         {"attention_mask", {{"data", mask}, {"shape", shape}}},
                                         {"token_type_ids", {{"data", types}, {"shape", shape}}}})["last_hidden_state"];
  for (std::size_t row = 0; row < 2; ++row) {
    Vector cls(384);
    // The output is laid out as row, token, dimension, so this offset picks token 0 of each row:
    // row 0 starts at 0 and row 1 at 1 * 7 * 384 = 2688.
    for (std::size_t d = 0; d < 384; ++d) cls[d] = out["data"][row * 7 * 384 + d].get<float>();
    const float n = norm(cls);
    for (std::size_t d = 0; d < 384; ++d) ASSERT_NEAR((*both)[row][d], cls[d] / n, 1e-5) << row << "," << d;
  }
  auto alone = embed({{short_text, EmbeddingInputKind::Document}});
  for (std::size_t d = 0; d < 384; ++d) ASSERT_NEAR((*alone)[0][d], (*both)[0][d], 1e-5);

  // The input kind matters: the same words embedded as a query must give a measurably different
  // vector than as a document.
  auto query = embed({{short_text, EmbeddingInputKind::Query}});
  float diff = 0;
  for (std::size_t d = 0; d < 384; ++d) diff += std::fabs((*query)[0][d] - (*alone)[0][d]);
  EXPECT_GT(diff, 1e-3);
}

TEST_F(Embedding, OutputShapesAndInputNames) {
  const auto dir = inference::testkit::models_dir();
  install_model(dir / "embed_pooled.onnx");
  auto pooled = embed({{"dog", EmbeddingInputKind::Document}, {"the lazy cat", EmbeddingInputKind::Document}});
  ASSERT_TRUE(pooled.has_value()) << pooled.error().message;
  EXPECT_NEAR(norm((*pooled)[1]), 1.0f, 1e-5);

  // Drops the model already in memory, so that the next embed call loads the file just copied
  // instead of reusing the previous one.
  unload_embedding_runtime();
  install_model(dir / "embed_notype.onnx");
  EXPECT_TRUE(embed({{"dog", EmbeddingInputKind::Document}}).has_value());

  unload_embedding_runtime();
  install_model(dir / "embed_wide.onnx");
  // Three words become five tokens here, as the two-word text above became four. The width of 768
  // is what does not fit the expected 384.
  auto wide = embed({{"the quick brown", EmbeddingInputKind::Document}});
  ASSERT_FALSE(wide.has_value());
  EXPECT_EQ(wide.error(), (SemanticError{"Semantic Search returned unexpected output shape: [1, 5, 768]",
                                         ErrorCode::InferenceFailed}));

  unload_embedding_runtime();
  install_model(dir / "not_a_model.onnx");
  auto broken = embed({{"dog", EmbeddingInputKind::Document}});
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().code, ErrorCode::ModelLoadFailed);
  EXPECT_TRUE(broken.error().message.starts_with("Semantic Search could not load model: ")) << broken.error().message;
}

TEST(EmbeddingPooling, ChecksAndNormalisation) {
  EmbeddingModelSpec spec;
  spec.dimensions = 2;
  // With mean pooling off, the first token {0, 0} is taken and {5, 5} is ignored. A zero vector
  // has no direction, so it comes back unchanged instead of being divided by its zero length.
  auto zero = pool_and_normalize_embeddings({0, 0, 5, 5}, {1, 2, 2}, {1, 1}, 1, 2, spec);
  ASSERT_TRUE(zero.has_value());
  EXPECT_EQ(zero->front(), (Vector{0, 0}));
  // The length is sqrt(9 + 16) = 5, giving 3/5 and 4/5.
  auto unit = pool_and_normalize_embeddings({3, 4}, {1, 2}, {1}, 1, 1, spec);
  EXPECT_EQ(unit->front(), (Vector{0.6f, 0.8f}));
  // The shape {1, 2, 2} calls for 1 * 2 * 2 = 4 values.
  EXPECT_EQ(pool_and_normalize_embeddings({1, 2, 3}, {1, 2, 2}, {1, 1}, 1, 2, spec).error().message,
            "Embedding output had 3 values, expected 4.");
  EXPECT_EQ(pool_and_normalize_embeddings({1, 2, 3, 4}, {1, 2, 2}, {1}, 1, 2, spec).error().message,
            "Embedding attention mask did not match output shape.");
  spec.mean_pooling = true;
  // With each token masked out, a mean would divide by zero, so this is an error and not a zero
  // vector.
  EXPECT_EQ(pool_and_normalize_embeddings({1, 2, 3, 4}, {1, 2, 2}, {0, 0}, 1, 2, spec).error().message,
            "Embedding output had no unmasked tokens.");
  // One row: its index is checked first, then the size of the shape.
  EXPECT_EQ(pool_embedding_row({1, 2, 3, 4}, {1, 1}, 1, 2, 1, spec).error().message,
            "Embedding output batch index was out of bounds.");
  // The product of these sizes does not fit in size_t. The overflow is reported even though the
  // value array is empty, so a wrapped product is never compared with the data size.
  EXPECT_EQ(pool_embedding_row({}, {}, SIZE_MAX / 2, 3, 0, spec).error().message,
            "Embedding output shape was too large.");
  // The mean of {1, 2} and {3, 4}. This function returns it unscaled; making it unit length is
  // left to the batch function.
  EXPECT_EQ(pool_embedding_row({1, 2, 3, 4}, {1, 1}, 1, 2, 0, spec).value(), (Vector{2, 3}));
}

}  // namespace
}  // namespace vf::semantic
