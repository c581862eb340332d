/*
 * Turns rows read from the chat history database into the structures handed to callers, and match
 * kinds into text and back. to_search_hit finishes a ranked row: it picks the text for the
 * preview, normalizes it, supplies a title and moves the remaining strings across. Rows arrive by
 * value and are emptied on the way, so whatever is derived from a field has to be computed before
 * that field is moved.
 */
#include "chat_history/internal/records.hpp"

#include "core/text.hpp"

namespace vf::chat_history {

namespace {
// Counts code points, separating spaces included, whereas contentLength counts UTF-16 units.
constexpr std::size_t kPreviewChars = 240;
}

std::string_view match_kind_text(MatchKind kind) {
  switch (kind) {
    case MatchKind::fts: return "fts";
    case MatchKind::title: return "title";
    case MatchKind::semantic: return "semantic";
    case MatchKind::wildcard: break;
  }
  return "wildcard";
}

MatchKind match_kind_from_text(std::string_view text) {
  if (text == "fts") return MatchKind::fts;
  if (text == "title") return MatchKind::title;
  if (text == "semantic") return MatchKind::semantic;
  return MatchKind::wildcard;
}

std::string normalize_search_preview(std::string_view text) {
  std::string out;
  std::size_t chars = 0;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < text.size() && chars < kPreviewChars) {
    std::size_t n = 1;
    const char32_t cp = text::char_at(text, i, n);  // a broken byte is written as U+FFFD
    if (text::is_white_space(cp)) {
      // White space before the first visible character leaves this false, and a run of it sets one
      // flag, so "  a \n b " becomes "a b"; the space is written only once another visible
      // character follows.
      pending_space = !out.empty();
    } else {
      if (pending_space) {
        out.push_back(' ');
        pending_space = false;
        if (++chars == kPreviewChars) break;
      }
      text::append_utf8(out, cp);
      ++chars;
    }
    i += n;
  }
  return out;
}

ChatHistoryMessage truncate_history_message_content(SearchMessageRow message, std::uint64_t max_chars) {
  ChatHistoryMessage out;
  out.contentLength = text::utf16_length(message.content);
  std::size_t i = 0;
  std::uint64_t taken = 0;
  const std::string& s = message.content;
  while (i < s.size() && taken < max_chars) {
    std::size_t n = text::utf8_sequence_length(s, i);
    // A length of zero still advances one byte, otherwise the loop would never end.
    i += n == 0 ? 1 : n;
    ++taken;
  }
  // s refers to message.content, which the next line may move away, so its size is read first.
  // With "abcd" and max_chars 3, i stops at 3 of 4 and content becomes "abc", while contentLength
  // stays 4.
  out.truncated = i < s.size();
  out.content = out.truncated ? s.substr(0, i) : std::move(message.content);
  out.messageId = std::move(message.messageId);
  out.role = std::move(message.role);
  out.sourceKind = std::move(message.sourceKind);
  out.messageSequence = message.messageSequence;
  out.messageCreatedAt = std::move(message.messageCreatedAt);
  return out;
}

std::string display_title(const std::optional<std::string>& title) {
  if (title) {
    auto trimmed = text::trim(*title);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  return "New Conversation";
}

ChatHistorySearchHit to_search_hit(RankedHitRow ranked, bool include_content) {
  SearchHitRow& row = ranked.row;
  ChatHistorySearchHit hit;
  hit.conversationTitle = display_title(row.conversationTitle);
  std::string_view source = row.content;
  // A missing or blank snippet leaves the full content as the source; either way source is a view
  // into row.
  if (row.snippet && !text::blank(*row.snippet)) source = text::trim(*row.snippet);
  hit.snippet = normalize_search_preview(source);
  hit.contentLength = text::utf16_length(row.content);
  if (include_content) hit.content = row.content;
  hit.matchKind = std::string(match_kind_text(row.matchKind));
  hit.conversationId = std::move(row.conversationId);
  hit.conversationUpdatedAt = std::move(row.conversationUpdatedAt);
  hit.workspacePath = std::move(row.workspacePath);
  hit.folderId = std::move(row.folderId);
  hit.botId = std::move(row.botId);
  hit.sessionKind = std::move(row.sessionKind);
  hit.pinnedAt = std::move(row.pinnedAt);
  hit.messageId = std::move(row.messageId);
  hit.role = std::move(row.role);
  hit.sourceKind = std::move(row.sourceKind);
  hit.messageSequence = row.messageSequence;
  hit.messageCreatedAt = std::move(row.messageCreatedAt);
  hit.rank = row.rank;
  hit.score = ranked.score;
  hit.matchReasons = std::move(ranked.matchReasons);
  return hit;
}

}  // namespace vf::chat_history
