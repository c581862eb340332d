// Label decoding of the redaction model: BIOES tags, calibrated transition biases, a
// constrained Viterbi pass, and the spans and markers made from its path.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace vf::data_protection {

// Together with an entity name, a prefix says where a token sits in a labelled run: Begin, Inside
// and End for runs of several tokens, Single for a run of one.
enum class TagPrefix { Outside, Begin, Inside, End, Single };

// Equality covers both fields, so two Begin tags with different entities are different tags. A
// default tag is Outside with no entity.
struct LabelTag {
  TagPrefix prefix = TagPrefix::Outside;
  std::optional<std::string> entity;
  bool operator==(const LabelTag&) const = default;
};

// background_stay, background_to_start, end_to_background, end_to_start, inside_to_continue, inside_to_end
using ViterbiBiases = std::array<float, 6>;

// Finite rather than infinite, so sums of a few such scores remain ordinary floats.
inline constexpr float kNoPathScore = -1e20f;
// Half of kNoPathScore: a score holding one -1e20 stays below this line whatever ordinary logits
// are added, since they vanish in float rounding at that size.
inline constexpr float kEndThreshold = -5e19f;

LabelTag parse_label_tag(std::string_view label);
std::optional<std::uint64_t> parse_label_id(std::string_view key);
Result<std::vector<LabelTag>> load_label_tags(const std::filesystem::path& config_json);
ViterbiBiases load_viterbi_biases(const std::filesystem::path& calibration_json);
std::vector<std::size_t> viterbi_decode(const std::vector<float>& logits, std::size_t n,
                                        const std::vector<LabelTag>& tags, const ViterbiBiases& biases);

// Equality compares the score exactly too, so equal ranges with different scores are unequal.
struct RedactionSpan {
  std::string label;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  float score = 0;
  bool operator==(const RedactionSpan&) const = default;
};

std::vector<RedactionSpan> spans_from_path(std::string_view text,
                                           const std::vector<std::pair<std::size_t, std::size_t>>& offsets,
                                           const std::vector<std::size_t>& path, const std::vector<LabelTag>& tags,
                                           const std::vector<float>& logits);
std::vector<RedactionSpan> merge_spans(std::vector<RedactionSpan> spans);
std::string apply_redactions(std::string_view text, const std::vector<RedactionSpan>& spans);

}  // namespace vf::data_protection
