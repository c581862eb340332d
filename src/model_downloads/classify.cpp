/*
 * Ranks a caller's labels for one text by asking a local sequence-pair model how strongly the text
 * entails a sentence built from each label. classify_text_zero_shot checks the request and finds
 * the model's snapshot before it takes a lock, then reads the model's config, loads or reuses the
 * cached scorer, and turns one logit per label into a softmax distribution. Scoring goes through
 * the PairScorer interface, so the loader passed in decides what runs. The JSON functions
 * translate candidates in both directions and results on the way out.
 */
#include "model_downloads/internal/classify.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <mutex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "inference/pair_classifier.hpp"
#include "model_downloads/internal/huggingface.hpp"

namespace vf::model_downloads {

namespace stdfs = std::filesystem;

// Accepts two shapes for the same value: the array ["a", "Billing"] and the object {"candidateId":
// "a", "label": "Billing"}. Empty strings pass here; classify_text_zero_shot drops such candidates
// later.
Result<ClassificationCandidate> vf_json_decode(std::type_identity<ClassificationCandidate>, const json::View& v) {
  const auto text_of = [](const json::View& item) -> Result<std::string> {
    if (item.type() != json::Type::String) return std::unexpected(item.invalid_type("a string"));
    return std::string(item.string());
  };
  if (v.type() == json::Type::Array) {
    if (v.size() != 2) return std::unexpected(v.invalid_value("an array of length 2"));
    VF_TRY(auto id, text_of(v.element(0)));
    VF_TRY(auto label, text_of(v.element(1)));
    return ClassificationCandidate{std::move(id), std::move(label)};
  }
  if (v.type() != json::Type::Object)
    return std::unexpected(v.invalid_type("struct ManagedLocalTextClassificationCandidate"));
  std::optional<std::string> id, label;
  VF_TRY_VOID(v.each_member([&](std::string_view key, const json::View& item, std::size_t i) -> Status {
    // `candidateId` and `id` fill one slot, so an object holding both is refused as a duplicate,
    // the message naming whichever came second. Unknown keys are skipped without a look at their
    // values.
    std::optional<std::string>* slot = key == "candidateId" || key == "id" ? &id : key == "label" ? &label : nullptr;
    if (!slot) return {};
    if (*slot) return std::unexpected(v.error_at_key(i, fmt::format("duplicate field `{}`", key)));
    VF_TRY(auto text, text_of(item));
    *slot = std::move(text);
    return {};
  }));
  if (!id) return std::unexpected(v.error_after("missing field `candidateId`"));
  if (!label) return std::unexpected(v.error_after("missing field `label`"));
  return ClassificationCandidate{std::move(*id), std::move(*label)};
}

// Writes the object shape with `candidateId`, which the decoder above reads back.
void vf_json_encode(const ClassificationCandidate& c, json::Writer& w) {
  w.begin_object();
  w.key("candidateId");
  w.string(c.candidateId);
  w.key("label");
  w.string(c.label);
  w.end_object();
}

namespace {

// The shortest decimal form of a 32-bit value, as a JSON number; null when not finite.
json::OrderedJson float_json(std::optional<float> value) {
  if (!value || !std::isfinite(*value)) return nullptr;
  char buf[32];
  // Formatting the float itself keeps the digits short: 0.1f gives 0.1, while widening it to a
  // double first would print 0.10000000149011612.
  const auto [end, ec] = std::to_chars(buf, buf + sizeof buf, *value);
  return json::OrderedJson::parse(std::string_view(buf, static_cast<std::size_t>(end - buf)));
}

class OnnxScorer final : public PairScorer {
 public:
  explicit OnnxScorer(inference::SequencePairClassifier classifier) : classifier_(std::move(classifier)) {}
  Result<std::vector<std::vector<float>>> logits(
      const std::vector<std::pair<std::string, std::string>>& pairs) override {
    return classifier_.logits(pairs);
  }

 private:
  inference::SequencePairClassifier classifier_;
};

// The model last used, kept while the same snapshot and token limit are asked for.
struct LoadedModel {
  // `snapshot` and `max_tokens` are the cache key; `entailment` is not part of it and is renewed
  // on each call that gets as far as scoring.
  stdfs::path snapshot;
  std::size_t max_tokens = 0;
  std::size_t entailment = 0;
  std::unique_ptr<PairScorer> scorer;
};

std::mutex classifier_mutex;
LoadedModel loaded;              // guarded by classifier_mutex
bool classifier_broken = false;  // guarded by classifier_mutex

struct ModelConfig {
  std::size_t entailment = 0;
  std::optional<std::uint64_t> max_positions;
};

// Finds which output column stands for entailment by searching the `id2label` names for "entail"
// in any letter case. With {"0": "contradiction", "1": "neutral", "2": "entailment"} the index is
// 2. A config without such a label fails, since there would be no column to read from the logits.
Result<ModelConfig> read_config(const stdfs::path& file) {
  auto text = fs::read_file(file);
  if (!text) return fail("Failed to read local model config: " + text.error());
  nlohmann::json config;
  try {
    config = nlohmann::json::parse(*text);
  } catch (const std::exception& e) {
    return fail(std::string("Failed to parse local model config: ") + e.what());
  }
  if (!config.is_object()) return fail("Failed to parse local model config: not an object");
  ModelConfig out;
  std::optional<std::size_t> found;
  if (const auto labels = config.find("id2label"); labels != config.end() && labels->is_object()) {
    for (const auto& [key, value] : labels->items()) {
      if (!value.is_string()) continue;
      const std::string lower = text::ascii_lower(value.get<std::string>());
      if (lower.find("entail") == std::string::npos) continue;
      std::size_t index = 0;
      const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), index);
      // The key has to be a number to its last character: for "2x" from_chars stops at the x, so
      // the entry is ignored.
      if (ec == std::errc{} && end == key.data() + key.size()) found = index;
    }
  }
  if (!found) return fail("This local model is not a compatible zero-shot classifier.");
  out.entailment = *found;
  // A negative, fractional or non-numeric value leaves the limit unset instead of failing; the
  // caller then uses 512 unless the request sets its own limit.
  if (const auto n = config.find("max_position_embeddings"); n != config.end() && n->is_number_unsigned())
    out.max_positions = n->get<std::uint64_t>();
  return out;
}

}  // namespace

json::OrderedJson classification_result_json(const ManagedLocalTextClassificationResult& result) {
  json::OrderedJson out;
  out["runtime"] = "onnx";
  out["model"] = result.model;
  out["bestCandidateId"] = result.bestCandidateId ? json::OrderedJson(*result.bestCandidateId) : nullptr;
  out["confidence"] = float_json(result.confidence);
  auto scores = json::OrderedJson::array();
  for (const auto& s : result.scores) {
    json::OrderedJson e;
    e["candidateId"] = s.candidateId;
    e["label"] = s.label;
    e["score"] = float_json(s.score);
    scores.push_back(std::move(e));
  }
  out["scores"] = std::move(scores);
  return out;
}

// Load errors pass through in the classifier's own wording; classify_text_zero_shot matches on
// their prefixes to reword them.
PairScorerLoader onnx_pair_scorer_loader() {
  return [](const stdfs::path& tokenizer, const stdfs::path& model,
            std::size_t max_tokens) -> Result<std::unique_ptr<PairScorer>> {
    VF_TRY(auto classifier, inference::SequencePairClassifier::load(tokenizer, model, max_tokens));
    return std::unique_ptr<PairScorer>(std::make_unique<OnnxScorer>(std::move(classifier)));
  };
}

std::vector<float> softmax_scores(const std::vector<float>& values) {
  if (values.empty()) return {};
  const float top = *std::max_element(values.begin(), values.end());
  std::vector<float> out;
  float sum = 0;
  for (const float v : values) {
    out.push_back(std::exp(v - top));
    sum += out.back();
  }
  // A NaN or infinite logit can make the sum NaN; the scores are then even, 0.25 each for four
  // values.
  if (!std::isfinite(sum) || !(sum > 0))
    return std::vector<float>(values.size(), 1.0f / static_cast<float>(values.size()));
  for (auto& v : out) v /= sum;
  return out;
}

Result<ManagedLocalTextClassificationResult> classify_text_zero_shot(ManagedLocalTextClassificationInput input,
                                                                     const stdfs::path& root, std::string_view hub_host,
                                                                     const PairScorerLoader& loader) {
  // The checks that need no model come before the lock, so a bad request does not wait behind a
  // running classification.
  const std::string model(text::trim(input.model));
  if (model.empty()) return fail("Choose an on-device model.");
  // Trimming serves this test alone; the model later gets the text with its outer blanks.
  if (text::trim(input.input).empty()) return fail("Pass text to classify.");
  std::vector<ClassificationCandidate> options;
  for (auto& c : input.candidates) {
    std::string id(text::trim(c.candidateId)), label(text::trim(c.label));
    // An option with a blank id or label is dropped, not refused, and both count checks below look
    // at what remains: 70 candidates with 10 blank ones pass as 60.
    if (id.empty() || label.empty()) continue;
    options.push_back({std::move(id), std::move(label)});
  }
  if (options.empty()) return fail("Pass at least one classification option.");
  if (options.size() > 64) return fail("Pass 64 or fewer classification options.");
  VF_TRY(auto repo, parse_hub_model_id(model, hub_host));
  const auto snapshot = find_model_snapshot(root, repo.owner, repo.repository);
  if (!snapshot) return fail(model + " is not downloaded yet.");

  // Held through loading and inference, so classifications run one at a time and `loaded` cannot
  // be swapped while its scorer is in use.
  std::lock_guard lock(classifier_mutex);
  if (classifier_broken) return fail("Local text classifier is unavailable.");
  // A classification that ends abnormally while it holds the lock leaves the classifier unusable
  // until the process restarts.
  const auto classify = [&]() -> Result<ManagedLocalTextClassificationResult> {
    // The files are looked up on each call, even when the scorer is cached, so a snapshot that
    // lost one fails here rather than answering from memory.
    const auto tokenizer = find_named_model_file(*snapshot, "tokenizer.json");
    if (!tokenizer) return fail("The local model is missing tokenizer.json.");
    const auto config_file = find_named_model_file(*snapshot, "config.json");
    if (!config_file) return fail("The local model is missing config.json.");
    const auto model_file = preferred_model_file(*snapshot);
    if (!model_file) return fail("The local model is missing an ONNX model file.");
    VF_TRY(auto config, read_config(*config_file));
    // The request's limit wins, then the config's, then 512. Clamping comes before the cache
    // comparison: requests for 5000 and 8192 tokens both become 4096 and can share one loaded
    // model, while 10 becomes 32.
    const std::uint64_t wanted = input.maxInputTokens.value_or(config.max_positions.value_or(512));
    const auto max_tokens = static_cast<std::size_t>(std::clamp<std::uint64_t>(wanted, 32, 4096));

    if (!loaded.scorer || loaded.snapshot != *snapshot || loaded.max_tokens != max_tokens) {
      // Drops the old scorer before loading, so the cache does not hold one model while the next
      // is loaded. A failed load leaves the cache empty, and the next call tries again.
      loaded = {};
      auto scorer = loader(*tokenizer, *model_file, max_tokens);
      if (!scorer) {
        const auto& e = scorer.error();
        // Swaps the loader's prefix for the wording used here and keeps the detail: "Could not
        // load model: X" becomes "Failed to load local model: X". The match is on exact text, so a
        // prefix reworded in the classifier has to be changed here too, or the error falls through
        // to the general message.
        constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
            {"Could not load tokenizer: ", "Failed to load local model tokenizer: "},
            {"Could not set the truncation: ", "Failed to configure local classifier: "},
            {"Could not start ONNX Runtime: ", "Failed to initialize ONNX Runtime: "},
            {"Could not configure model: ", "Failed to configure local model: "},
            {"Could not load model: ", "Failed to load local model: "},
        };
        for (const auto& [from, to] : kSteps)
          if (e.starts_with(from)) return fail(std::string(to) + e.substr(from.size()));
        return fail("Failed to load local model: " + e);
      }
      loaded = {*snapshot, max_tokens, config.entailment, std::move(*scorer)};
    }
    // Renewed on a cache hit too, because the config was just read again and may name another
    // column.
    loaded.entailment = config.entailment;

    std::string hypothesis_template = input.hypothesisTemplate.value_or("");
    // Without the placeholder each option would yield the same sentence and so the same pair,
    // leaving nothing to rank.
    if (hypothesis_template.find("{label}") == std::string::npos)
      hypothesis_template = "This message should use {label}.";
    std::vector<std::pair<std::string, std::string>> pairs;
    for (const auto& o : options) {
      std::string h;
      std::string_view rest = hypothesis_template;
      // Fills in each placeholder; 7 is the length of "{label}". Finished text goes to `h` and is
      // not searched again, so a label that itself contains "{label}" cannot cause an endless
      // loop. The template "About {label}!" with the label billing gives "About billing!".
      for (auto at = rest.find("{label}"); at != std::string_view::npos; at = rest.find("{label}")) {
        h.append(rest.substr(0, at)).append(o.label);
        rest.remove_prefix(at + 7);
      }
      h.append(rest);
      pairs.emplace_back(input.input, std::move(h));
    }
    // Row i is taken to belong to pair i, and so to option i; the size checks below protect the
    // indexing built on that.
    auto rows = loaded.scorer->logits(pairs);
    if (!rows) {
      const auto& e = rows.error();
      if (e == inference::SequencePairClassifier::kNoTokens) return fail("Local routing text produced no tokens.");
      constexpr std::pair<std::string_view, std::string_view> kSteps[] = {
          {"Could not encode the pair: ", "Failed to tokenize text for local routing: "},
          {"Could not prepare the input: ", "Failed to prepare local model input: "},
          {"Could not run the model: ", "Local model inference failed: "},
          {"Could not read the output: ", "Local model output was invalid: "},
          {"Unexpected output shape: ", "Local model returned an unexpected output shape: "},
      };
      for (const auto& [from, to] : kSteps)
        if (e.starts_with(from)) return fail(std::string(to) + e.substr(from.size()));
      return fail("Local model inference failed: " + e);
    }
    if (rows->size() != pairs.size())
      return fail(fmt::format("Local model returned an unexpected output shape: {} rows for {} options", rows->size(),
                              pairs.size()));
    std::vector<float> entail;
    for (const auto& row : *rows) {
      // An entailment index of 2 needs rows of at least 3 values.
      if (row.size() <= loaded.entailment)
        return fail(fmt::format("Local model returned an unexpected output shape: {} labels, entailment at {}",
                                row.size(), loaded.entailment));
      entail.push_back(row[loaded.entailment]);
    }
    const auto scores = softmax_scores(entail);
    ManagedLocalTextClassificationResult result;
    result.model = model;
    // `options` is not empty here, so a returned result has both a best option and a confidence.
    // With scores 0.4, 0.4 and 0.2 the second option wins.
    for (std::size_t i = 0; i < options.size(); ++i) {
      result.scores.push_back({options[i].candidateId, options[i].label, scores[i]});
      // ties go to the later option
      if (!result.confidence || !(scores[i] < *result.confidence)) {
        result.confidence = scores[i];
        result.bestCandidateId = options[i].candidateId;
      }
    }
    return result;
  };
  try {
    // Ordinary failures come back as a Result and leave the cache and the flag alone. An exception
    // may have interrupted the scorer midway, so the cached model is discarded before the
    // exception travels on.
    return classify();
  } catch (...) {
    classifier_broken = true;
    loaded = {};
    throw;
  }
}

}  // namespace vf::model_downloads
