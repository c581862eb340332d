// Zero-shot text classification over a managed ONNX model: each option's label becomes a
// hypothesis, the (text, hypothesis) pairs run through the model's sequence-pair classifier, and
// the options' entailment logits are turned into scores by a softmax.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "model_downloads/internal/onnx.hpp"

namespace vf::model_downloads {

struct ClassificationCandidate {
  std::string candidateId;
  std::string label;
};
// Read from {"candidateId"|"id", "label"} or from [id, label].
Result<ClassificationCandidate> vf_json_decode(std::type_identity<ClassificationCandidate>, const json::View& v);
void vf_json_encode(const ClassificationCandidate& c, json::Writer& w);

struct ManagedLocalTextClassificationInput {
  ManagedLocalModelRuntime runtime = ManagedLocalModelRuntime::onnx;
  std::string model;
  std::string input;
  std::vector<ClassificationCandidate> candidates;
  std::optional<std::string> hypothesisTemplate;
  std::optional<std::uint64_t> maxInputTokens;
};
VF_JSON_RECORD(ManagedLocalTextClassificationInput, VF_FIELD(runtime), VF_FIELD(model), VF_FIELD(input),
               VF_FIELD(candidates), VF_OPTIONAL(hypothesisTemplate), VF_OPTIONAL(maxInputTokens));

struct ClassificationScore {
  std::string candidateId;
  std::string label;
  float score = 0;
};

struct ManagedLocalTextClassificationResult {
  std::string model;
  std::optional<std::string> bestCandidateId;
  std::optional<float> confidence;
  std::vector<ClassificationScore> scores;
};
// {"runtime":"onnx","model","bestCandidateId","confidence","scores":[{candidateId,label,score}]};
// scores in the shortest form of their 32-bit value, null when not finite.
json::OrderedJson classification_result_json(const ManagedLocalTextClassificationResult& result);

// The model behind the classification: one logit row per (premise, hypothesis) pair.
class PairScorer {
 public:
  virtual ~PairScorer() = default;
  virtual Result<std::vector<std::vector<float>>> logits(
      const std::vector<std::pair<std::string, std::string>>& pairs) = 0;
};
// Loads a scorer from tokenizer.json and the model file with a token limit. Errors start with
// "Could not load tokenizer: " or "Could not load model: ".
using PairScorerLoader = std::function<Result<std::unique_ptr<PairScorer>>(
    const std::filesystem::path& tokenizer, const std::filesystem::path& model, std::size_t max_tokens)>;
// The ONNX Runtime classifier.
PairScorerLoader onnx_pair_scorer_loader();

// Softmax of the values; every value gets 1/n when the sum is not a finite positive number.
std::vector<float> softmax_scores(const std::vector<float>& values);

// Checks the input, finds the installed snapshot under `root`, loads (or reuses, under one
// process-wide lock) its tokenizer, configuration and model, and scores every option. Blocking.
Result<ManagedLocalTextClassificationResult> classify_text_zero_shot(ManagedLocalTextClassificationInput input,
                                                                     const std::filesystem::path& root,
                                                                     std::string_view hub_host,
                                                                     const PairScorerLoader& loader);

}  // namespace vf::model_downloads
