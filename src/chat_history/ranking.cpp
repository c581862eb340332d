/*
 * Scores search rows and reduces them to one entry per message. The base score comes from the
 * match kind; title, content, source, pin and the number of hits in the conversation add to it.
 * Rows are moved into entries as the loop goes, so whatever needs the complete row list is
 * computed beforehand. The same comparison chooses between two rows of one message and orders the
 * final list.
 */
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <unordered_map>

#include "chat_history/internal/history.hpp"
#include "core/text.hpp"

namespace vf::chat_history {

namespace {

// Puts query, title and content into the same form, so "Road-Map!" equals "road map".
std::string comparison_text(std::string_view s) { return text::unicode_full_lower(normalize_search_text(s)); }

bool contains(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

struct Entry {
  SearchHitRow row;
  double score = 0;
  std::vector<std::string> reasons;
};

// True when `a` goes before `b`; values that cannot be compared count as equal.
bool goes_before(const Entry& a, const Entry& b) {
  if (a.score > b.score) return true;
  if (a.score < b.score) return false;
  if (a.row.rank < b.row.rank) return true;
  if (a.row.rank > b.row.rank) return false;
  // Dates are compared as text, the later one first.
  if (a.row.conversationUpdatedAt != b.row.conversationUpdatedAt)
    return a.row.conversationUpdatedAt > b.row.conversationUpdatedAt;
  return a.row.messageCreatedAt > b.row.messageCreatedAt;
}

double base_score(const SearchHitRow& row) {
  switch (row.matchKind) {
    case MatchKind::fts: return 60;
    case MatchKind::wildcard: return 38;
    case MatchKind::title: return 52;
    case MatchKind::semantic: {
      const float distance = static_cast<float>(row.rank);
      // Distance 0 scores 76, 0.5 scores 60 like a full-text match, 1 scores 44, and 2 or more
      // stays at 12.
      const float s = std::clamp(1.0f - distance, -1.0f, 1.0f);
      return 44 + 32 * static_cast<double>(s);
    }
  }
  return 38;
}

}  // namespace

std::vector<RankedHitRow> rank_search_rows(const ChatHistorySearchPlan& plan, std::vector<SearchHitRow> rows) {
  std::map<std::string, std::set<std::string>> messages_per_conversation;
  // Counts distinct messages, so one found by two statements counts once. This must precede the
  // main loop, which moves the rows away.
  for (const auto& row : rows) messages_per_conversation[row.conversationId].insert(row.messageId);

  const std::string query = comparison_text(plan.query);
  std::vector<std::string> terms;
  for (const auto& term : plan.terms) {
    // Outer stars are stripped, as the comparison is a plain substring test: "*Foo*" is sought as
    // "foo".
    auto first = term.text.find_first_not_of('*');
    if (first == std::string::npos) continue;
    auto last = term.text.find_last_not_of('*');
    terms.push_back(text::unicode_full_lower(std::string_view(term.text).substr(first, last - first + 1)));
  }

  std::vector<Entry> kept;
  std::unordered_map<std::string, std::size_t> by_message;
  for (auto& row : rows) {
    const std::string title = comparison_text(row.conversationTitle.value_or(""));
    const std::string content = comparison_text(row.content);
    Entry e;
    e.reasons.emplace_back(match_kind_text(row.matchKind));
    e.score = base_score(row);

    std::size_t in_title = 0, in_content = 0;
    for (const auto& t : terms) {
      in_title += contains(title, t) ? 1 : 0;
      in_content += contains(content, t) ? 1 : 0;
    }
    // Without the emptiness test, zero of zero terms would count as all.
    const bool all_title = !terms.empty() && in_title == terms.size();
    const bool all_content = !terms.empty() && in_content == terms.size();

    // Only the strongest title match counts: for the query "road map", the title "Road Map 2024"
    // earns 28 and not also 22.
    if (!query.empty() && title == query) {
      e.reasons.emplace_back("title_exact");
      e.score += 42;
    } else if (!query.empty() && contains(title, query)) {
      e.reasons.emplace_back("title_phrase");
      e.score += 28;
    } else if (all_title) {
      e.reasons.emplace_back("title_terms");
      e.score += 22;
    } else if (in_title > 0) {
      e.reasons.emplace_back("title");
      e.score += 10;
    }
    if (!query.empty() && content == query) {
      e.reasons.emplace_back("content_exact");
      e.score += 30;
    } else if (!query.empty() && contains(content, query)) {
      e.reasons.emplace_back("content_phrase");
      e.score += 18;
    } else if (all_content) {
      e.reasons.emplace_back("content_terms");
      e.score += 12;
    }
    if (!terms.empty()) {
      // With the query "road map", a full-text row titled "Road Map" whose content is "the road
      // map is ready" reaches 60 + 42 + 18 + 4 + 3 = 127.
      if (in_title >= 1) e.score += 2.0 * static_cast<double>(std::min<std::size_t>(in_title, 4));
      if (in_content >= 2) e.score += 1.5 * static_cast<double>(std::min<std::size_t>(in_content, 5));
    }
    if (row.sourceKind == "summary") {
      e.reasons.emplace_back("summary");
      e.score += 8;
    }
    if (row.pinnedAt) {
      e.reasons.emplace_back("pinned");
      e.score += 4;
    }
    const std::size_t hits = messages_per_conversation[row.conversationId].size();
    if (hits >= 2) {
      e.reasons.push_back("chat_hits:" + std::to_string(hits));
      // Three messages found in a conversation add 4 to each; from five on the bonus stays at 8.
      e.score += 2.0 * static_cast<double>(std::min<std::size_t>(hits - 1, 4));
    }
    e.row = std::move(row);

    // Holds positions in `kept`, not pointers, since push_back may move the entries.
    auto found = by_message.find(e.row.messageId);
    if (found == by_message.end()) {
      by_message.emplace(e.row.messageId, kept.size());
      kept.push_back(std::move(e));
    } else if (goes_before(e, kept[found->second])) {
      // The better row replaces the other together with its reasons; the two are not merged. On a
      // tie the earlier row stays.
      kept[found->second] = std::move(e);
    }
  }

  // Sorting makes the positions in `by_message` stale, so it comes after the last lookup. Cutting
  // afterwards makes the limit count messages, not rows.
  std::stable_sort(kept.begin(), kept.end(), goes_before);
  if (kept.size() > plan.limit) kept.resize(plan.limit);
  std::vector<RankedHitRow> out;
  out.reserve(kept.size());
  for (auto& e : kept) out.push_back(RankedHitRow{std::move(e.row), e.score, std::move(e.reasons)});
  return out;
}

}  // namespace vf::chat_history
