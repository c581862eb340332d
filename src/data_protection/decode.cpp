/*
 * Turns the per-token scores of the redaction model into labelled byte ranges and replaces those
 * ranges in the text. The label list and the transition biases are loaded from the bundle's JSON
 * files; viterbi_decode() then picks the best sequence of tags that obeys the begin/inside/end
 * rules. spans_from_path() maps that sequence to byte ranges through the token offsets,
 * merge_spans() sorts and joins them, and apply_redactions() needs the sorted, disjoint result. A
 * tag's position in the label list is also its column in the scores, so both have to come from the
 * same model.
 */
#include "data_protection/internal/decode.hpp"

#include <algorithm>
#include <cmath>
#include <map>

#include <nlohmann/json.hpp>

#include "core/fs.hpp"
#include "core/text.hpp"

namespace vf::data_protection {
namespace {

// Two tags without an entity do not count as the same.
bool same_entity(const LabelTag& a, const LabelTag& b) { return a.entity && b.entity && *a.entity == *b.entity; }

// The bias of the transition from `from` to `to`, or nothing when it is forbidden.
std::optional<float> transition(const LabelTag& from, const LabelTag& to, const ViterbiBiases& b) {
  using P = TagPrefix;
  // The bias slots follow the order of kNames in load_viterbi_biases(); changing one means
  // changing the other. From "B-x" only "I-x" (slot 4) and "E-x" (slot 5) may follow: an open
  // entity can neither change its name nor stop without an end tag.
  const bool to_start = to.prefix == P::Begin || to.prefix == P::Single;
  switch (from.prefix) {
    case P::Outside:
      if (to.prefix == P::Outside) return b[0];
      if (to_start) return b[1];
      return std::nullopt;
    case P::End:
    case P::Single:
      if (to.prefix == P::Outside) return b[2];
      if (to_start) return b[3];
      return std::nullopt;
    case P::Begin:
    case P::Inside:
      if (to.prefix == P::Inside && same_entity(from, to)) return b[4];
      if (to.prefix == P::End && same_entity(from, to)) return b[5];
      return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

// Splits at the first dash, so "B-a-b" has the entity "a-b". A bare "B" gets no entity and can
// never continue or form a span, and an unknown prefix counts as Outside.
LabelTag parse_label_tag(std::string_view label) {
  if (label == "O") return {TagPrefix::Outside, std::nullopt};
  const auto dash = label.find('-');
  const auto prefix = label.substr(0, dash);
  LabelTag tag;
  if (dash != std::string_view::npos) tag.entity = std::string(label.substr(dash + 1));
  if (prefix == "B") tag.prefix = TagPrefix::Begin;
  else if (prefix == "I") tag.prefix = TagPrefix::Inside;
  else if (prefix == "E") tag.prefix = TagPrefix::End;
  else if (prefix == "S") tag.prefix = TagPrefix::Single;
  else tag.prefix = TagPrefix::Outside;
  return tag;
}

// Accepts decimal digits after at most one "+": "+7" and "007" both give 7, while "", "+", "-1"
// and "1x" give nothing.
std::optional<std::uint64_t> parse_label_id(std::string_view key) {
  if (!key.empty() && key.front() == '+') key.remove_prefix(1);
  if (key.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : key) {
    if (c < '0' || c > '9') return std::nullopt;
    // A value beyond 64 bits is refused instead of wrapping round to another label's id.
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, static_cast<std::uint64_t>(c - '0'), &v))
      return std::nullopt;
  }
  return v;
}

// The position in the returned list is used as the score column, so the ids are expected to run
// from 0 without gaps.
Result<std::vector<LabelTag>> load_label_tags(const std::filesystem::path& config_json) {
  auto text = fs::read_file(config_json);
  if (!text) return std::unexpected("Failed to read Data Protection config: " + text.error());
  std::vector<std::pair<std::uint64_t, std::string>> entries;
  try {
    const auto j = nlohmann::ordered_json::parse(*text);
    for (const auto& [k, v] : j.at("id2label").items()) {
      const auto label = v.get<std::string>();
      // A key that is no number is skipped, but a label that is no string has already thrown above
      // and fails the whole config.
      if (auto id = parse_label_id(k)) entries.emplace_back(*id, label);
    }
  } catch (const std::exception& e) {
    return std::unexpected(std::string("Data Protection config is invalid: ") + e.what());
  }
  // JSON keys are text and may come in any order, for example "10" before "2", so they are sorted
  // as numbers.
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<LabelTag> tags;
  tags.reserve(entries.size());
  for (const auto& [id, label] : entries) tags.push_back(parse_label_tag(label));
  return tags;
}

// Calibration is optional: an unreadable file, a missing key or a wrong type gives all-zero biases
// and no error.
ViterbiBiases load_viterbi_biases(const std::filesystem::path& calibration_json) {
  ViterbiBiases zero{};
  auto text = fs::read_file(calibration_json);
  if (!text) return zero;
  try {
    const auto j = nlohmann::json::parse(*text);
    const auto& points = j.at("operating_points");
    if (!points.contains("default")) return zero;
    const auto& b = points["default"].at("biases");
    static const char* const kNames[] = {"transition_bias_background_stay",    "transition_bias_background_to_start",
                                         "transition_bias_end_to_background",  "transition_bias_end_to_start",
                                         "transition_bias_inside_to_continue", "transition_bias_inside_to_end"};
    ViterbiBiases out{};
    // The biases may be an array in slot order or an object with the names above. An array that is
    // too short throws here and so ends in zeros.
    for (std::size_t i = 0; i < 6; ++i) out[i] = b.is_array() ? b.at(i).get<float>() : b.at(kNames[i]).get<float>();
    // Catches arrays with more than six values, which the loop would accept.
    if (b.is_array() && b.size() != 6) return zero;
    return out;
  } catch (const std::exception&) {
    return zero;
  }
}

// Finds the best allowed tag sequence, not the best tag of each token. With tags O, B-x, E-x, zero
// biases and scores {1,0,0}, {0,0,2}, picking each maximum gives O, E-x, which is forbidden; here
// B-x, E-x wins with 0 + 2 = 2. Work grows with n times the square of the tag count.
std::vector<std::size_t> viterbi_decode(const std::vector<float>& logits, std::size_t n,
                                        const std::vector<LabelTag>& tags, const ViterbiBiases& biases) {
  const std::size_t L = tags.size();
  if (n == 0 || L == 0) return {};
  auto logit = [&](std::size_t t, std::size_t k) { return t * L + k < logits.size() ? logits[t * L + k] : 0.0f; };
  // S holds the best score of a path that ends at token t with tag k, P the tag before it on that
  // path. Both are laid out row by row like the logits.
  std::vector<float> S(n * L, kNoPathScore);
  std::vector<std::size_t> P(n * L, 0);
  for (std::size_t k = 0; k < L; ++k) {
    // Inside and End need a tag before them, so no path may start there.
    if (tags[k].prefix != TagPrefix::Inside && tags[k].prefix != TagPrefix::End) S[k] = logit(0, k);
  }
  for (std::size_t t = 1; t < n; ++t) {
    for (std::size_t k = 0; k < L; ++k) {
      float best = kNoPathScore;
      std::size_t arg = 0;
      bool found = false;
      for (std::size_t l = 0; l < L; ++l) {
        const auto bias = transition(tags[l], tags[k], biases);
        if (!bias) continue;
        const float cand = (*bias + S[(t - 1) * L + l]) + logit(t, k);
        // The strict comparison keeps the lowest tag index on a tie.
        if (cand > best) {
          best = cand;
          arg = l;
          found = true;
        }
      }
      if (found) {
        S[t * L + k] = best;
        P[t * L + k] = arg;
      }
    }
  }
  const float* last = &S[(n - 1) * L];
  float best = kNoPathScore;
  std::size_t choice = 0;
  for (std::size_t k = 0; k < L; ++k) {
    const auto p = tags[k].prefix;
    // A complete path may not stop in the middle of an entity, so Begin and Inside are left out.
    if ((p == TagPrefix::Outside || p == TagPrefix::End || p == TagPrefix::Single) && last[k] > best) {
      best = last[k];
      choice = k;
    }
  }
  // No proper ending scored high enough, so the best tag of any kind is taken. Here the later
  // index wins a tie: {1,3,3} gives 2.
  if (best <= kEndThreshold) {
    choice = 0;
    for (std::size_t k = 1; k < L; ++k)
      if (!(last[choice] > last[k])) choice = k;
  }
  std::vector<std::size_t> path(n);
  path[n - 1] = choice;
  // Follows the stored predecessors from the last token back to the first; with one token there is
  // nothing to follow.
  for (std::size_t t = n - 1; t >= 1; --t) path[t - 1] = P[t * L + path[t]];
  return path;
}

// Offsets are byte positions in `text`, one pair per token. A span's score is the mean logit of
// its chosen tags: 4, 6 and 5 give 5.
std::vector<RedactionSpan> spans_from_path(std::string_view text,
                                           const std::vector<std::pair<std::size_t, std::size_t>>& offsets,
                                           const std::vector<std::size_t>& path, const std::vector<LabelTag>& tags,
                                           const std::vector<float>& logits) {
  const std::size_t L = tags.size(), len = text.size();
  std::vector<RedactionSpan> out;
  struct Open {
    std::string entity;
    std::size_t start, end;
    float sum;
    std::size_t count;
  };
  std::optional<Open> open;
  auto close = [&] {
    if (open) out.push_back({open->entity, open->start, open->end, open->sum / static_cast<float>(open->count)});
    open.reset();
  };
  for (std::size_t i = 0; i < path.size(); ++i) {
    const std::size_t p = path[i];
    if (p >= L || i >= offsets.size()) continue;
    std::size_t a = std::min(offsets[i].first, len);
    if (a > 0 && a < len) {
      // A start inside a character moves to the next one and the end moves back, so a span never
      // cuts UTF-8. In "éa" a token at (1,3) becomes (2,3).
      a = text::utf8_ceil_boundary(text, a);
      if (a >= len) continue;
    }
    const std::size_t b = text::utf8_floor_boundary(text, offsets[i].second);
    // Tokens that cover no text, such as (0,0), are passed over without closing an open span.
    if (b <= a) continue;
    const float h = p + L * i < logits.size() ? logits[p + L * i] : 0.0f;
    const auto& tag = tags[p];
    if (tag.prefix != TagPrefix::Outside && !tag.entity) continue;
    const bool same = open && tag.entity && open->entity == *tag.entity;
    auto single = [&] { out.push_back({*tag.entity, a, b, h}); };
    switch (tag.prefix) {
      case TagPrefix::Outside: close(); break;
      case TagPrefix::Begin:
        close();
        open = Open{*tag.entity, a, b, h, 1};
        break;
      case TagPrefix::Inside:
        if (same) {
          open->end = b, open->sum += h, ++open->count;
        } else {
          // A continuation that does not fit the open entity still gets redacted, as a span of its
          // own. merge_spans() later joins such pieces where they touch.
          close();
          single();
        }
        break;
      case TagPrefix::End:
        if (same) {
          open->end = b, open->sum += h, ++open->count;
          close();
        } else {
          close();
          single();
        }
        break;
      case TagPrefix::Single:
        close();
        single();
        break;
    }
  }
  // A path may end in an open entity through the fallback in viterbi_decode(); its text must not
  // be lost.
  close();
  return merge_spans(std::move(out));
}

std::vector<RedactionSpan> merge_spans(std::vector<RedactionSpan> spans) {
  std::stable_sort(spans.begin(), spans.end(),
                   [](const auto& a, const auto& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  std::vector<RedactionSpan> out;
  for (auto& s : spans) {
    if (s.start >= s.end) continue;
    if (!out.empty()) {
      auto& last = out.back();
      // Equal labels join when they merely touch, different ones only when they overlap: [0,5) and
      // [5,9) become [0,9) for one label but stay apart for two.
      const bool merge = last.label == s.label ? s.start <= last.end : s.start < last.end;
      if (merge) {
        // The later span may lie wholly inside the earlier one, as [2,4) in [0,10), so the end
        // must not shrink.
        last.end = std::max(last.end, s.end);
        // The higher score decides the label of the joined span; on a tie the earlier one keeps
        // it.
        if (s.score > last.score) {
          last.label = s.label;
          last.score = s.score;
        }
        continue;
      }
    }
    out.push_back(std::move(s));
  }
  return out;
}

std::string apply_redactions(std::string_view text, const std::vector<RedactionSpan>& spans) {
  std::string out(text);
  // Works from the back, because a replacement changes the length of the text and would shift the
  // offsets of all later spans.
  for (auto it = spans.rbegin(); it != spans.rend(); ++it) {
    if (it->start >= it->end || it->end > out.size()) continue;
    const std::string_view body(out.data() + it->start, it->end - it->start);
    // White space at the edges of a span is kept outside the marker. For "Hi Bob Ray !" and a
    // "person" span [2,11), the result is "Hi [redacted: person] !".
    std::size_t lead = 0, len = 0;
    while (lead < body.size() && text::is_white_space(text::char_at(body, lead, len))) lead += len;
    std::size_t trail_start = body.size();
    // The trailing run: walk forward remembering where the last non-white character ended.
    std::size_t last_end = lead;
    for (std::size_t i = lead; i < body.size(); i += len) {
      if (!text::is_white_space(text::char_at(body, i, len))) last_end = i + len;
    }
    trail_start = std::max(last_end, lead);
    std::string label = it->label;
    std::replace(label.begin(), label.end(), '_', ' ');
    std::string replacement(body.substr(0, lead));
    replacement += "[redacted: ";
    replacement += label;
    replacement += ']';
    replacement += lead >= body.size() ? body : body.substr(trail_start);
    // `body` views the old contents of `out`, so the replacement has to be complete before this
    // line.
    out.replace(it->start, it->end - it->start, replacement);
  }
  return out;
}

}  // namespace vf::data_protection
