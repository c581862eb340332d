#include "workspace/shell_parser.hpp"

#include <deque>

#include "core/text.hpp"

namespace vf::workspace {
namespace {

bool is_wrapping(char c) {
  switch (c) {
    case '"': case '\'': case '(': case ')': case ',': case ';': case '[': case ']': case '`': case '{': case '}':
      return true;
    default:
      return false;
  }
}

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool is_name_start(char c) { return is_ascii_letter(c) || c == '_'; }
bool is_name_char(char c) { return is_name_start(c) || is_ascii_digit(c); }

// Byte length of the white-space character at s[i], or 0 when there is none.
std::size_t white_space_at(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  const auto n = text::decode_utf8(s, i, cp);
  return n != 0 && text::is_white_space(cp) ? n : 0;
}

struct PendingHeredoc {
  std::string delimiter;
  bool strip_tabs = false;
};

// Reads the delimiter word that starts at content[i]; moves i past it.
std::string read_delimiter(std::string_view content, std::size_t& i) {
  std::string word;
  while (i < content.size()) {
    const char c = content[i];
    if (white_space_at(content, i) != 0 || c == '&' || c == ';' || c == '<' || c == '>' || c == '|') break;
    if (c == '"') {
      ++i;
      while (i < content.size() && content[i] != '"') {
        if (content[i] == '\\' && i + 1 < content.size()) ++i;
        word += content[i++];
      }
      if (i < content.size()) ++i;
    } else if (c == '\'') {
      ++i;
      while (i < content.size() && content[i] != '\'') word += content[i++];
      if (i < content.size()) ++i;
    } else if (c == '\\') {
      if (i + 1 >= content.size()) {
        ++i;
        break;
      }
      word += content[i + 1];
      i += 2;
    } else {
      word += c;
      ++i;
    }
  }
  return word;
}

// Scans one line's content for heredoc operators and queues what they open.
void scan_heredoc_operators(std::string_view content, std::deque<PendingHeredoc>& pending) {
  char quote = 0;
  for (std::size_t i = 0; i < content.size();) {
    const char c = content[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      ++i;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      ++i;
      continue;
    }
    if (c == '\\') {
      i += 2;
      continue;
    }
    if (c != '<' || i + 1 >= content.size() || content[i + 1] != '<') {
      ++i;
      continue;
    }
    if (i + 2 < content.size() && content[i + 2] == '<') {  // here-string
      i += 3;
      continue;
    }
    i += 2;
    if (i >= content.size()) break;
    PendingHeredoc heredoc;
    if (content[i] == '-') {
      heredoc.strip_tabs = true;
      ++i;
    }
    while (i < content.size()) {
      const auto n = white_space_at(content, i);
      if (n == 0) break;
      i += n;
    }
    const auto after_operator = i;
    heredoc.delimiter = read_delimiter(content, i);
    if (heredoc.delimiter.empty()) {
      i = after_operator;
      continue;
    }
    pending.push_back(std::move(heredoc));
  }
}

struct Line {
  std::string_view whole;    // with its line ending
  std::string_view content;  // without "\n" and one "\r" before it
};

std::vector<Line> split_lines(std::string_view command) {
  std::vector<Line> lines;
  std::size_t start = 0;
  while (start < command.size()) {
    auto end = command.find('\n', start);
    const auto whole_end = end == std::string_view::npos ? command.size() : end + 1;
    auto content = command.substr(start, (end == std::string_view::npos ? command.size() : end) - start);
    if (!content.empty() && content.back() == '\r') content.remove_suffix(1);
    lines.push_back({command.substr(start, whole_end - start), content});
    start = whole_end;
  }
  return lines;
}

}  // namespace

std::string_view wrapping_punctuation_trimmed(std::string_view word) {
  while (!word.empty() && is_wrapping(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_wrapping(word.back())) word.remove_suffix(1);
  return word;
}

std::string strip_wrapping_punctuation(std::string_view word) { return std::string(wrapping_punctuation_trimmed(word)); }

std::string strip_heredoc_bodies(std::string_view command) {
  const auto lines = split_lines(command);
  std::string out;
  out.reserve(command.size());
  std::deque<PendingHeredoc> pending;
  // Output length and line index where the oldest pending heredoc began to swallow lines: when it
  // never ends, the text is taken back from there and read as ordinary lines.
  std::size_t swallow_from = 0;
  for (std::size_t index = 0; index < lines.size(); ++index) {
    const auto& line = lines[index];
    if (!pending.empty()) {
      auto content = line.content;
      if (pending.front().strip_tabs) {
        while (!content.empty() && content.front() == '\t') content.remove_prefix(1);
      }
      if (content == pending.front().delimiter) {
        pending.pop_front();
        if (!pending.empty()) swallow_from = index + 1;
      }
      if (index + 1 == lines.size() && !pending.empty()) {
        // Unterminated: read again from where it began, with nothing pending.
        pending.clear();
        index = swallow_from - 1;
      }
      continue;
    }
    out += line.whole;
    scan_heredoc_operators(line.content, pending);
    if (!pending.empty()) swallow_from = index + 1;
  }
  return out;
}

HeredocOperatorKind classify_heredoc_operator(std::string_view word) {
  auto rest = wrapping_punctuation_trimmed(word);
  while (!rest.empty() && is_ascii_digit(rest.front())) rest.remove_prefix(1);
  if (rest.size() < 2 || !rest.starts_with("<<")) return HeredocOperatorKind::None;
  if (rest.size() > 2 && rest[2] == '<') return HeredocOperatorKind::None;
  if (rest == "<<" || rest == "<<-") return HeredocOperatorKind::DelimiterInNextWord;
  return HeredocOperatorKind::DelimiterInWord;
}

std::optional<std::pair<std::string, std::string>> parse_shell_assignment(std::string_view word) {
  const auto w = wrapping_punctuation_trimmed(word);
  const auto eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0 || w.front() == '-') return std::nullopt;
  const auto name = w.substr(0, eq);
  if (!is_name_start(name.front())) return std::nullopt;
  for (char c : name) {
    if (!is_name_char(c)) return std::nullopt;
  }
  return std::pair{std::string(name), std::string(w.substr(eq + 1))};
}

std::string expand_shell_variables(std::string_view word, const ShellVariables& variables) {
  std::string out;
  out.reserve(word.size());
  for (std::size_t i = 0; i < word.size();) {
    const char c = word[i];
    if (c != '$' || i + 1 >= word.size()) {
      out += c;
      ++i;
      continue;
    }
    const char next = word[i + 1];
    if (next == '{') {
      const auto close = word.find('}', i + 2);
      if (close == std::string_view::npos) {
        out += '$';
        ++i;
        continue;
      }
      const auto name = word.substr(i + 2, close - i - 2);
      const auto found = variables.empty() ? variables.end() : variables.find(name);
      if (found != variables.end()) out += found->second;
      else out += word.substr(i, close + 1 - i);
      i = close + 1;
    } else if (is_name_start(next)) {
      auto end = i + 2;
      while (end < word.size() && is_name_char(word[end])) ++end;
      const auto name = word.substr(i + 1, end - i - 1);
      const auto found = variables.find(name);
      if (found != variables.end()) out += found->second;
      else out += word.substr(i, end - i);
      i = end;
    } else {
      out += '$';
      ++i;
    }
  }
  return out;
}

std::vector<std::string> find_redirection_targets(std::string_view word) {
  std::vector<std::string> targets;
  std::size_t i = 0;
  while (i < word.size()) {
    const char c = word[i];
    if (c != '<' && c != '>') {
      ++i;
      continue;
    }
    while (i < word.size() && word[i] == c) ++i;
    if (i >= word.size()) break;
    if (word[i] == '&') {
      ++i;
      while (i < word.size() && is_ascii_digit(word[i])) ++i;
      continue;
    }
    auto next = word.find_first_of("<>", i);
    if (next == std::string_view::npos) next = word.size();
    const auto target = text::trim(word.substr(i, next - i));
    if (!target.empty()) targets.emplace_back(target);
    i = next;
  }
  return targets;
}

}  // namespace vf::workspace
