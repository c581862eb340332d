// Zero-shot classification's model interface: a premise and a hypothesis encoded as one pair
// (longest-first truncation), run through a sequence classification model, one logit row per pair.
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"
#include "inference/ort.hpp"
#include "inference/tokenizer.hpp"

namespace vf::inference {

class SequencePairClassifier {
 public:
  static constexpr std::string_view kNoTokens = "The pair produced no tokens.";
  // "Could not load tokenizer: {error}", "Could not set the truncation: {error}"; for the model's session, by the step
  // that failed, "Could not start ONNX Runtime: {error}" (session options), "Could not configure model: {error}" (an
  // option refused), "Could not load model: {error}" (the file).
  static Result<SequencePairClassifier> load(const std::filesystem::path& tokenizer_json,
                                             const std::filesystem::path& model, std::size_t max_length = 512,
                                             int threads = 1);

  // Blocking: one model run for all pairs; answers a row of logits per pair, in order. Failures by
  // step: "Could not encode the pair: {error}", kNoTokens, "Could not prepare the input: {error}",
  // "Could not run the model: {error}", "Could not read the output: {error}", "Unexpected output shape: [dims]".
  Result<std::vector<std::vector<float>>> logits(const std::vector<std::pair<std::string, std::string>>& pairs);

  const std::vector<std::string>& input_names() const { return session_->input_names(); }

 private:
  SequencePairClassifier(Tokenizer tokenizer, Session session, std::uint32_t pad)
      : tokenizer_(std::make_unique<Tokenizer>(std::move(tokenizer))),
        session_(std::make_unique<Session>(std::move(session))),
        mutex_(std::make_unique<std::mutex>()),
        pad_(pad) {}
  std::unique_ptr<Tokenizer> tokenizer_;
  std::unique_ptr<Session> session_;
  std::unique_ptr<std::mutex> mutex_;
  std::uint32_t pad_ = 0;
};

}  // namespace vf::inference
