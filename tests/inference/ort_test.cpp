/*
 * Runs small generated models through Session and compares the numbers with those onnxruntime-node
 * gives for the same inputs. The models are written once per process by models_dir, and oracle
 * passes each request to a node script as a JSON file. The other tests provoke failures and check
 * the stage in the error, which tells a caller whether the library, the model file, the input or
 * the run was at fault.
 */
#include <gtest/gtest.h>

#include "inference/models_testkit.hpp"
#include "inference/ort.hpp"
#include "testkit/scratch_testkit.hpp"

namespace vf::inference {
namespace {

using nlohmann::json;

Int64Tensor tensor(std::vector<std::int64_t> data, std::vector<std::int64_t> shape) {
  return {std::move(data), std::move(shape)};
}

Session open_model(const std::filesystem::path& path) {
  SessionSettings settings;
  settings.intra_op_threads = 2;
  // Idle worker threads block and do not busy-wait, so they take no CPU time from the rest of the
  // test run.
  settings.config_entries = {{"session.intra_op.allow_spinning", "0"}};
  auto s = Session::open(path, settings);
  EXPECT_TRUE(s.has_value()) << s.error().message;
  return std::move(*s);
}

// Every declared entry of the API table is reached here against the real library: a wrong slot
// would crash or give other numbers than the official binding.
TEST(OrtSession, OutputsMatchTheOfficialBinding) {
  const auto dir = inference::testkit::models_dir();
  struct Case {
    std::filesystem::path model;
    std::vector<std::string> inputs;
    std::string output;
    std::vector<std::int64_t> shape;
  } cases[] = {
      {dir / "embed/onnx/model.onnx",
       {"input_ids", "attention_mask", "token_type_ids"},
       "last_hidden_state",
       {2, 4, 384}},
      {dir / "embed_notype.onnx", {"input_ids", "attention_mask"}, "last_hidden_state", {2, 4, 384}},
      {dir / "embed_pooled.onnx", {"input_ids", "attention_mask", "token_type_ids"}, "sentence_embedding", {2, 384}},
      {dir / "nli/model.onnx", {"input_ids", "attention_mask", "token_type_ids"}, "logits", {2, 3}},
  };
  // Two rows of four tokens stored one after the other. The second row is one token shorter, so
  // its last cell is padding with mask 0.
  const std::vector<std::int64_t> ids = {2, 10, 11, 3, 2, 12, 3, 0}, mask = {1, 1, 1, 1, 1, 1, 1, 0},
                                  types = {0, 0, 0, 0, 0, 0, 1, 0};
  const std::vector<std::int64_t> shape = {2, 4};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.model.string());
    auto session = open_model(c.model);
    EXPECT_EQ(session.input_names(), c.inputs);
    ASSERT_EQ(session.output_names(), std::vector<std::string>{c.output});
    std::vector<std::pair<std::string, Int64Tensor>> feeds = {{"input_ids", tensor(ids, shape)},
                                                              {"attention_mask", tensor(mask, shape)}};
    // Only declared inputs are fed; embed_notype has no token_type_ids.
    if (c.inputs.size() == 3) feeds.emplace_back("token_type_ids", tensor(types, shape));
    auto out = session.run_float(feeds);
    ASSERT_TRUE(out.has_value()) << out.error().message;
    EXPECT_EQ(out->name, c.output);
    EXPECT_EQ(out->shape, c.shape);
    json inputs = {{"input_ids", {{"data", ids}, {"shape", shape}}},
                   {"attention_mask", {{"data", mask}, {"shape", shape}}},
                   {"token_type_ids", {{"data", types}, {"shape", shape}}}};
    const auto expected = inference::testkit::oracle(c.model, inputs)[c.output];
    // Stops before the loop if the sizes differ, as the loop indexes both arrays. For shape 2 x 4
    // x 384 that is 3072 values.
    ASSERT_EQ(expected["data"].size(), out->data.size());
    for (std::size_t i = 0; i < out->data.size(); ++i) {
      ASSERT_NEAR(out->data[i], expected["data"][i].get<double>(), 1e-5) << "value " << i;
    }
  }
}

TEST(OrtSession, FailuresNameTheirStage) {
  const auto dir = inference::testkit::models_dir();
  auto bad = Session::open(dir / "not_a_model.onnx", {});
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().stage, SessionStage::Load);
  EXPECT_FALSE(bad.error().message.empty());

  auto session = open_model(dir / "embed_notype.onnx");
  auto run = session.run_float({{"input_ids", tensor({1, 2}, {1, 2})}});  // attention_mask missing
  ASSERT_FALSE(run.has_value());
  EXPECT_EQ(run.error().stage, RunStage::Run);
  // Three values cannot fill a 1 x 2 shape, so this is refused as bad input before the model runs,
  // although attention_mask is missing here too.
  auto shape = session.run_float({{"input_ids", tensor({1, 2, 3}, {1, 2})}});
  ASSERT_FALSE(shape.has_value());
  EXPECT_EQ(shape.error().stage, RunStage::Input);
}

TEST(OrtLibrary, MissingLibraryIsAClearError) {
  testkit::ScopedEnv env("VF_INFERENCE_ORT_LIBRARY", "/nonexistent/libonnxruntime.so.1");
  auto version = ort_version();
  ASSERT_FALSE(version.has_value());
  // Only the prefix is compared, since the text after it comes from the system's loader.
  EXPECT_TRUE(version.error().starts_with("Could not load ONNX Runtime from /nonexistent/libonnxruntime.so.1: "))
      << version.error();
  // The model file itself exists, so the Initialize stage shows that the library is what failed.
  auto session = Session::open(inference::testkit::models_dir() / "embed_notype.onnx", {});
  ASSERT_FALSE(session.has_value());
  EXPECT_EQ(session.error().stage, SessionStage::Initialize);
}

}  // namespace
}  // namespace vf::inference
