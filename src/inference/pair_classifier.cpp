/*
 * Loads a tokenizer and a model, then scores text pairs in one padded batch. load sets up
 * tokenizer, truncation and session in that order and prefixes an error with the step that failed.
 * logits holds the mutex while it encodes the pairs, pads them into row-major tensors, runs the
 * session and slices the flat output into one row per pair.
 */
#include "inference/pair_classifier.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vf::inference {

Result<SequencePairClassifier> SequencePairClassifier::load(const std::filesystem::path& tokenizer_json,
                                                            const std::filesystem::path& model, std::size_t max_length,
                                                            int threads) {
  auto tokenizer = Tokenizer::from_file(tokenizer_json);
  if (!tokenizer) return std::unexpected("Could not load tokenizer: " + tokenizer.error());
  if (auto st = tokenizer->set_truncation(Truncation{max_length, 0, TruncationStrategy::LongestFirst}); !st) {
    return std::unexpected("Could not set the truncation: " + st.error());
  }
  // Tries two common names of the padding token, then falls back to id 0.
  const auto pad = tokenizer->token_to_id("[PAD]").value_or(tokenizer->token_to_id("<pad>").value_or(0));
  SessionSettings settings;
  settings.intra_op_threads = threads;
  // With spinning off, idle worker threads sleep instead of using CPU time while they wait for
  // work.
  settings.config_entries = {{"session.inter_op.allow_spinning", "0"}, {"session.intra_op.allow_spinning", "0"}};
  auto session = Session::open(model, settings);
  if (!session) {
    const auto& e = session.error();
    const char* step = e.stage == SessionStage::Initialize  ? "Could not start ONNX Runtime: "
                       : e.stage == SessionStage::Configure ? "Could not configure model: "
                                                            : "Could not load model: ";
    return std::unexpected(step + e.message);
  }
  return SequencePairClassifier(std::move(*tokenizer), std::move(*session), pad);
}

Result<std::vector<std::vector<float>>> SequencePairClassifier::logits(
    const std::vector<std::pair<std::string, std::string>>& pairs) {
  // Returns before the lock, and no tensor with a batch of 0 reaches the model.
  if (pairs.empty()) return std::vector<std::vector<float>>{};
  std::lock_guard lock(*mutex_);
  std::vector<Encoding> encodings;
  for (const auto& [premise, hypothesis] : pairs) {
    auto e = tokenizer_->encode_pair(premise, hypothesis, true);
    if (!e) return std::unexpected("Could not encode the pair: " + e.error());
    if (e->ids.empty()) return std::unexpected(std::string(kNoTokens));
    encodings.push_back(std::move(*e));
  }
  const std::size_t batch = encodings.size();
  std::size_t seq = 0;
  // Pads to the longest pair of this batch and not to max_length: encodings of 7 and 5 tokens give
  // a shape of {2, 7}.
  for (const auto& e : encodings) seq = std::max(seq, e.size());
  const std::vector<std::int64_t> shape = {static_cast<std::int64_t>(batch), static_cast<std::int64_t>(seq)};
  // The tensors start out as pure padding, with mask 0, so the loop below writes only the real
  // tokens.
  Int64Tensor ids{std::vector<std::int64_t>(batch * seq, pad_), shape},
      mask{std::vector<std::int64_t>(batch * seq, 0), shape}, types{std::vector<std::int64_t>(batch * seq, 0), shape};
  for (std::size_t i = 0; i < batch; ++i) {
    for (std::size_t j = 0; j < encodings[i].size(); ++j) {
      // Row-major index: with seq at 7, token 3 of pair 1 lands at 1 * 7 + 3 = 10.
      ids.data[i * seq + j] = encodings[i].ids[j];
      mask.data[i * seq + j] = encodings[i].attention_mask[j];
      types.data[i * seq + j] = encodings[i].type_ids[j];
    }
  }
  std::vector<std::pair<std::string, Int64Tensor>> feeds;
  feeds.emplace_back("input_ids", std::move(ids));
  feeds.emplace_back("attention_mask", std::move(mask));
  // ONNX Runtime refuses an input name the model does not declare, so the type ids are fed only on
  // demand.
  const auto& names = session_->input_names();
  if (std::find(names.begin(), names.end(), "token_type_ids") != names.end())
    feeds.emplace_back("token_type_ids", std::move(types));
  auto out = session_->run_float(feeds, {"logits"});
  if (!out) {
    const auto& e = out.error();
    const char* step = e.stage == RunStage::Input ? "Could not prepare the input: "
                       : e.stage == RunStage::Run ? "Could not run the model: "
                                                  : "Could not read the output: ";
    return std::unexpected(step + e.message);
  }
  // run_float falls back to another output when none is called logits, so the shape is checked
  // before slicing relies on it.
  if (out->shape.size() != 2 || out->shape[0] != static_cast<std::int64_t>(batch) || out->shape[1] <= 0) {
    std::string s;
    for (auto d : out->shape) s += (s.empty() ? "" : ", ") + std::to_string(d);
    return std::unexpected("Unexpected output shape: [" + s + "]");
  }
  const auto labels = static_cast<std::size_t>(out->shape[1]);
  std::vector<std::vector<float>> rows;
  for (std::size_t i = 0; i < batch; ++i) {
    // With 3 labels, pair 1 takes values 3 to 5 of the flat data.
    rows.emplace_back(out->data.begin() + static_cast<std::ptrdiff_t>(i * labels),
                      out->data.begin() + static_cast<std::ptrdiff_t>((i + 1) * labels));
  }
  return rows;
}

}  // namespace vf::inference
