/*
 * Reads a command line without running a shell, by walking it one character at a time with a small
 * quote state. The three readers keep no shared state and differ in their rules:
 * parse_command_line honours backslashes and keeps empty quoted words, split_shell_words does
 * neither, and contains_shell_control_chars only answers whether shell syntax is present. A rule
 * changed in one does not carry over to the others.
 */
#include "core/text/command_line.hpp"

#include <utility>

#include "core/text.hpp"

namespace vf::text {
namespace {

// One character of the line: its code point and its bytes. A byte that starts no valid sequence
// gets a value above the Unicode range, so it matches no rule and is copied as it is.
struct Char {
  char32_t cp = 0;
  std::string_view bytes;
};

// The views in the result point into `s`, which must outlive them. Each character takes at least
// one byte, so the reserved size is enough.
std::vector<Char> characters(std::string_view s) {
  std::vector<Char> out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    char32_t cp = 0;
    auto n = decode_utf8(s, i, cp);
    if (n == 0) {
      n = 1;
      cp = 0x110000 + static_cast<unsigned char>(s[i]);
    }
    out.push_back({cp, s.substr(i, n)});
    i += n;
  }
  return out;
}

bool is_quote(char32_t c) { return c == U'"' || c == U'\''; }

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

}  // namespace

Result<CommandLine> parse_command_line(std::string_view line) {
  const auto chars = characters(trim(line));
  std::vector<std::string> tokens;
  std::string token;
  // Tells an empty quoted word from no word at all: after `""` the token is empty but started, so
  // it is still stored.
  bool started = false;
  char32_t quote = 0;
  const auto end_token = [&] {
    tokens.push_back(std::move(token));
    token.clear();
    started = false;
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const auto c = chars[i].cp;
    if (c == U'\\') {
      if (i + 1 < chars.size()) {
        const auto next = chars[i + 1].cp;
        if (is_quote(next) || next == U'\\' || (quote == 0 && is_white_space(next))) {
          token += chars[i + 1].bytes;
          started = true;
          ++i;
          continue;
        }
      }
      token += '\\';
      started = true;
      continue;
    }
    if (quote != 0) {
      // Only the kind of quote that opened the group closes it, so "it's" in double quotes keeps
      // its apostrophe.
      if (c == quote) quote = 0;
      else token += chars[i].bytes;
      started = true;
      continue;
    }
    if (is_quote(c)) {
      quote = c;
      started = true;
      if (i + 1 == chars.size()) end_token();
    } else if (is_white_space(c)) {
      if (started || !token.empty()) end_token();
    } else {
      token += chars[i].bytes;
      started = true;
    }
  }
  if (started || !token.empty()) end_token();
  if (tokens.empty()) return fail("command cannot be empty");
  CommandLine out;
  out.program = std::move(tokens.front());
  // Skipping the first token is valid because an empty list has already returned an error.
  out.args.assign(std::make_move_iterator(tokens.begin() + 1), std::make_move_iterator(tokens.end()));
  return out;
}

bool contains_shell_control_chars(std::string_view line) {
  const auto chars = characters(line);
  bool escaped = false;
  char32_t quote = 0;
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const auto c = chars[i].cp;
    if (escaped) {
      escaped = false;
      continue;
    }
    // Tested before the quote state, so an escaped quote neither opens nor closes a group.
    if (c == U'\\') {
      escaped = true;
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    switch (c) {
      case U'\n':
      case U'\r':
      case U';':
      case U'<':
      case U'>':
      case U'`':
      case U'|': return true;
      case U'$':
        // `$HOME` and `$(` count as shell syntax, while `$5` and a `$` at the end do not.
        if (i + 1 < chars.size()) {
          const auto next = chars[i + 1].cp;
          if (next == U'(' || next == U'{' || next == U'_' || is_ascii_letter(next)) return true;
        }
        break;
      case U'&':
        // The first two tests also guard the reads of the neighbours at i - 1 and i + 1. In `a&&b`
        // the first `&` is caught by the one after it.
        if (i == 0 || i + 1 == chars.size() || is_white_space(chars[i - 1].cp) || is_white_space(chars[i + 1].cp) ||
            chars[i + 1].cp == U'&')
          return true;
        break;
      case U'"':
      case U'\'': quote = c; break;
      default: break;
    }
  }
  return false;
}

std::vector<std::string> split_shell_words(std::string_view command) {
  std::vector<std::string> words;
  std::string word;
  char32_t quote = 0;
  for (std::size_t i = 0; i < command.size();) {
    char32_t cp = 0;
    auto n = decode_utf8(command, i, cp);
    if (n == 0) {
      n = 1;
      // One value serves for any broken byte, since it only has to differ from quotes and white
      // space; the byte itself is copied from `bytes`.
      cp = 0x110000;
    }
    const auto bytes = command.substr(i, n);
    i += n;
    if (quote != 0) {
      if (cp == quote) quote = 0;
      else word += bytes;
    } else if (is_quote(cp)) {
      quote = cp;
    } else if (is_white_space(cp)) {
      // Stores the word and leaves an empty one in its place. The emptiness test merges runs of
      // white space and drops `""`, while `a""b` becomes "ab".
      if (!word.empty()) words.push_back(std::exchange(word, {}));
    } else {
      word += bytes;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

}  // namespace vf::text
