/*
 * Applies exact text replacements to an in-memory copy, or explains in a message why one could not
 * be applied. apply_text_edits feeds the edits one by one to apply_one, each working on the result
 * of the one before. apply_one collects matches with find_occurrences and then either rebuilds the
 * text or returns an ambiguity or closest-match message. The looser matching in
 * closest_match_message serves only that message and never decides what gets replaced. Offsets and
 * size limits count bytes, not characters.
 */
#include "workspace/file_edit.hpp"

#include <locale.h>
#include <wctype.h>

#include <algorithm>
#include <functional>
#include <optional>

#include "core/result.hpp"
#include "core/text.hpp"

namespace vf::workspace {
namespace {

// These limits shape only the failure messages; changing them does not alter which edits succeed.
constexpr std::size_t kShownOccurrences = 4;
constexpr std::size_t kOccurrenceLineBytes = 120;
constexpr std::size_t kNearbyBytes = 600;
constexpr std::size_t kAnchorBytes = 8;
constexpr std::size_t kKeyWordBytes = 5;

// Start offsets of the non-overlapping occurrences, left to right.
std::vector<std::size_t> find_occurrences(std::string_view text, std::string_view needle) {
  std::vector<std::size_t> found;
  // The needle must not be empty: an empty pattern matches at `from` without advancing, so on
  // non-empty text the loop would never end. apply_one rejects an empty old_text before calling.
  const std::boyer_moore_horspool_searcher searcher(needle.begin(), needle.end());
  auto from = text.begin();
  while (true) {
    const auto [first, last] = searcher(from, text.end());
    if (first == text.end()) break;
    found.push_back(static_cast<std::size_t>(first - text.begin()));
    // Searching resumes behind the whole match, so overlapping hits are not counted. "aa" is found
    // in "aaaa" at 0 and 2, but in "aaa" only at 0, which makes it a unique match.
    from = last;
  }
  return found;
}

// Lines without their line breaks; a final line feed starts no further line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    auto end = text.find('\n', start);
    const auto next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    auto line = text.substr(start, end - start);
    // next differs from end only when a line feed was found, so a carriage return is dropped only
    // as part of a CRLF pair: "a\r\nb\r" gives "a" and "b\r". The views point into `text` and must
    // not outlive it.
    if (next != end && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    start = next;
  }
  return lines;
}

std::string cut_with_ellipsis(std::string_view s, std::size_t max_bytes) {
  return text::truncate_with_ellipsis(s, max_bytes);
}

std::string occurrences_message(std::string_view text, const std::vector<std::size_t>& found) {
  std::string entries;
  for (std::size_t k = 0; k < found.size() && k < kShownOccurrences; ++k) {
    const auto pos = found[k];
    const auto line_no = 1 + static_cast<std::size_t>(std::count(text.begin(), text.begin() + pos, '\n'));
    const auto start = text.rfind('\n', pos == 0 ? 0 : pos - 1);
    // The pos == 0 test matters when the text starts with a line feed that is itself the match:
    // rfind then returns 0, line_start would become 1 and lie behind line_end, and the length
    // would wrap around.
    const auto line_start = (start == std::string_view::npos || pos == 0) ? 0 : start + 1;
    auto line_end = text.find('\n', pos);
    if (line_end == std::string_view::npos) line_end = text.size();
    auto line = text::trim_end(text.substr(line_start, line_end - line_start));
    if (k > 0) entries += '\n';
    entries += "  line " + std::to_string(line_no) + ": " + cut_with_ellipsis(line, kOccurrenceLineBytes);
  }
  // The count covers all matches even though the list is capped: with six matches the message says
  // 6 and shows the first four.
  return "old_text found " + std::to_string(found.size()) + " times; it must match exactly once. Occurrences:\n" +
         entries +
         "\nAdd surrounding lines to old_text to pin one occurrence, or set replace_all to true to change all of them.";
}

std::string without_white_space(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    auto n = text::decode_utf8(s, i, cp);
    // A byte that does not decode is copied as it is and skipped singly, so malformed input still
    // moves the loop forward.
    if (n == 0) {
      out += s[i++];
      continue;
    }
    if (!text::is_white_space(cp)) out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

bool is_word_char(char32_t cp) {
  if (cp == U'_') return true;
  if (cp < 0x80) return (cp >= U'a' && cp <= U'z') || (cp >= U'A' && cp <= U'Z') || (cp >= U'0' && cp <= U'9');
  // Created once, on the first non-ASCII character, and kept for the life of the process. The
  // explicit locale makes the result independent of the process locale; if it cannot be created,
  // non-ASCII characters count as separators.
  static const locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return utf8 != static_cast<locale_t>(0) && iswalnum_l(static_cast<wint_t>(cp), utf8) != 0;
}

// The longest word of at least kKeyWordBytes bytes; the last of equally long ones.
std::string_view key_word(std::string_view s) {
  std::string_view best;
  std::size_t start = 0;
  bool in_word = false;
  // Called when a word ends. For "return value_1;" it sees "return" (6 bytes) and then "value_1"
  // (7 bytes), which wins; for "int x" nothing reaches the minimum and the result stays empty.
  const auto close = [&](std::size_t end) {
    const auto word = s.substr(start, end - start);
    if (word.size() >= kKeyWordBytes && word.size() >= best.size()) best = word;
  };
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    auto n = text::decode_utf8(s, i, cp);
    if (n == 0) {
      // An undecodable byte acts as a separator, since code point 0 is not a word character.
      n = 1;
      cp = 0;
    }
    const bool word = is_word_char(cp);
    if (word && !in_word) {
      start = i;
      in_word = true;
    } else if (!word && in_word) {
      close(i);
      in_word = false;
    }
    i += n;
  }
  if (in_word) close(s.size());
  return best;
}

std::string closest_match_message(std::string_view text, std::string_view old_text) {
  const auto old_lines = split_lines(old_text);
  std::optional<std::string_view> anchor;
  // The anchor is the first line long enough to be distinctive. For "}\n  return x;" the one-byte
  // "}" is passed over and "return x;" with 9 bytes is taken; if no line is long enough, the first
  // non-blank one has to do.
  for (auto line : old_lines) {
    if (text::trim(line).size() >= kAnchorBytes) {
      anchor = text::trim(line);
      break;
    }
  }
  if (!anchor) {
    for (auto line : old_lines) {
      if (!text::trim(line).empty()) {
        anchor = text::trim(line);
        break;
      }
    }
  }
  std::string not_found = "old_text not found in file";
  if (!anchor) return not_found;
  const auto lines = split_lines(text);
  const auto compact_anchor = without_white_space(*anchor);
  // May be empty, which the last test below must check, because searching for an empty view
  // succeeds on every line.
  const auto key = key_word(*anchor);
  // Ordered from strict to loose: equal after trimming, equal without white space, containing the
  // anchor, containing its key word. Each test scans the whole file before the next one runs, so
  // an equal line far down beats a partial match near the top.
  const std::function<bool(std::string_view)> tests[] = {
      [&](std::string_view l) { return text::trim(l) == *anchor; },
      [&](std::string_view l) {
        const auto compact = without_white_space(l);
        return !compact.empty() && compact == compact_anchor;
      },
      [&](std::string_view l) { return l.find(*anchor) != std::string_view::npos; },
      [&](std::string_view l) { return !key.empty() && l.find(key) != std::string_view::npos; },
  };
  std::optional<std::size_t> match;
  for (const auto& test : tests) {
    const auto it = std::find_if(lines.begin(), lines.end(), test);
    if (it != lines.end()) {
      match = static_cast<std::size_t>(it - lines.begin());
      break;
    }
  }
  if (!match) return not_found;
  const auto i = *match;
  const auto k = std::max<std::size_t>(old_lines.size(), 1);
  const auto from = i == 0 ? 0 : i - 1;
  const auto to = std::min(lines.size(), i + k + 1);
  std::string nearby;
  for (auto j = from; j < to; ++j) {
    if (j > from) nearby += '\n';
    nearby += lines[j];
  }
  return "old_text not found in file. Closest match is at line " + std::to_string(i + 1) + "; file content nearby:\n" +
         cut_with_ellipsis(nearby, kNearbyBytes) +
         "\nRebuild old_text exactly from these lines (watch indentation and whitespace).";
}

// Applies one edit to `text`; the number of replacements, or the message.
Result<std::size_t> apply_one(std::string& text, const TextEdit& edit) {
  if (edit.old_text.empty()) return fail("old_text must not be empty");
  if (edit.old_text == edit.new_text) return fail("old_text and new_text are identical; nothing to change");
  const auto found = find_occurrences(text, edit.old_text);
  if (found.empty()) return fail(closest_match_message(text, edit.old_text));
  // Several matches are accepted only with replace_all; a single match is replaced whatever the
  // flag says.
  if (found.size() > 1 && !edit.replace_all) return fail(occurrences_message(text, found));
  std::string out;
  out.reserve(text.size() + found.size() * edit.new_text.size());
  std::size_t last = 0;
  // Copies the gap before each match, then the new text. Replacing "-" by "+" in "a-b-c" finds 1
  // and 3 and appends "a", "+", "b", "+"; the tail "c" follows after the loop. `text` itself
  // changes only in the final move.
  for (const auto pos : found) {
    out.append(text, last, pos - last);
    out += edit.new_text;
    last = pos + edit.old_text.size();
  }
  out.append(text, last);
  text = std::move(out);
  return found.size();
}

}  // namespace

// Later edits see the output of earlier ones, so order matters: on "x", the edits x to y and y to
// z give "z" with 2 replacements. A failure returns the index of the edit at fault and drops the
// working copy.
TextEditOutcome apply_text_edits(std::string_view text, const std::vector<TextEdit>& edits) {
  if (edits.empty()) return TextEditFailure{"no edits were provided", 0};
  TextEditsApplied applied{std::string(text), 0};
  for (std::size_t i = 0; i < edits.size(); ++i) {
    auto count = apply_one(applied.text, edits[i]);
    if (!count) return TextEditFailure{std::move(count.error()), i};
    applied.replacements += *count;
  }
  return applied;
}

}  // namespace vf::workspace
