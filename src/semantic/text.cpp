#include "semantic/internal/text.hpp"

#include "core/text.hpp"

namespace vf::semantic {

std::string_view trim_unicode(std::string_view text) {
  std::size_t start = 0, end = text.size(), len = 0;
  while (start < end && text::is_white_space(text::char_at(text, start, len))) start += len;
  // Walk forward to find the end of the last non-space character.
  std::size_t last_end = start;
  for (std::size_t i = start; i < end; i += len) {
    if (!text::is_white_space(text::char_at(text, i, len))) last_end = i + len;
  }
  return text.substr(start, last_end - start);
}

bool is_blank_unicode(std::string_view text) { return trim_unicode(text).empty(); }

std::size_t count_chars(std::string_view text) {
  std::size_t n = 0, len = 0;
  for (std::size_t i = 0; i < text.size(); i += len) {
    text::char_at(text, i, len);
    ++n;
  }
  return n;
}

std::vector<std::string> chunk_text(std::string_view text, std::size_t max_chars) {
  std::vector<std::pair<std::string_view, std::size_t>> words;  // word, its character count
  std::size_t len = 0, word_start = 0, word_chars = 0;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); i += len) {
    const char32_t c = text::char_at(text, i, len);
    if (text::is_white_space(c)) {
      if (in_word) words.emplace_back(text.substr(word_start, i - word_start), word_chars);
      in_word = false;
    } else {
      if (!in_word) {
        word_start = i;
        word_chars = 0;
        in_word = true;
      }
      ++word_chars;
    }
  }
  if (in_word) words.emplace_back(text.substr(word_start), word_chars);
  std::vector<std::string> chunks;
  if (words.empty()) return chunks;
  std::size_t total = words.size() - 1;
  for (const auto& w : words) total += w.second;
  std::string current;
  std::size_t current_chars = 0;
  if (total <= max_chars) {
    for (const auto& [w, n] : words) {
      if (!current.empty()) current += ' ';
      current += w;
    }
    chunks.push_back(std::move(current));
    return chunks;
  }
  for (const auto& [w, n] : words) {
    if (!current.empty() && current_chars + 1 + n > max_chars) {
      chunks.push_back(std::move(current));
      current.clear();
      current_chars = 0;
    }
    if (!current.empty()) {
      current += ' ';
      ++current_chars;
    }
    current += w;
    current_chars += n;
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

}  // namespace vf::semantic
