#include "workspace/internal/shell_parser.hpp"

#include <algorithm>
#include <deque>

#include "core/text.hpp"

namespace vf::workspace {
namespace {

bool is_wrapping(char c) {
  switch (c) {
    case '"':
    case '\'':
    case '(':
    case ')':
    case ',':
    case ';':
    case '[':
    case ']':
    case '`':
    case '{':
    case '}': return true;
    default: return false;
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

// ---- simple commands

enum class FrameKind { Top, Group, Substitution, Backtick };

// One level of nesting: the top level, a subshell "( )", or a substitution ("$( )", "<( )",
// back-quotes) whose text also stands in a word of the level around it.
struct Frame {
  FrameKind kind = FrameKind::Top;
  std::size_t open_at = 0;
  bool resume_in_double_quotes = false;
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  bool target_next = false;  // the next word is a redirection's target
  bool begun = false;        // the command being read has its first character
  std::size_t begins_at = 0;
};

bool is_reserved_word(std::string_view word) {
  for (std::string_view r :
       {"!", "{", "}", "if", "then", "else", "elif", "fi", "do", "done", "while", "until", "time", "esac"}) {
    if (word == r) return true;
  }
  return false;
}

class SimpleCommandReader {
 public:
  explicit SimpleCommandReader(std::string_view text) : text_(text) { stack_.emplace_back(); }

  std::vector<std::vector<std::string>> read() {
    const std::size_t n = text_.size();
    bool quoted = false;  // inside double quotes
    std::size_t i = 0;
    while (i < n) {
      const char c = text_[i];
      const char next = i + 1 < n ? text_[i + 1] : '\0';
      if (quoted) {
        if (c == '"') {
          quoted = false;
          ++i;
        } else if (c == '\\' && next != '\0' && std::string_view("$`\"\\\n").find(next) != std::string_view::npos) {
          if (next != '\n') add(next, i);
          i += 2;
        } else if (c == '$' && next == '(') {
          open(FrameKind::Substitution, i, true);
          quoted = false;
          i += 2;
        } else if (c == '$' && next == '{') {
          i = copy_braced(i);
        } else if (c == '`') {
          if (top().kind == FrameKind::Backtick) {
            quoted = close();
          } else {
            open(FrameKind::Backtick, i, true);
            quoted = false;
          }
          ++i;
        } else {
          add(c, i++);
        }
        continue;
      }
      if (c == '\n') {
        end_command();
        ++i;
        continue;
      }
      if (const auto blank = white_space_at(text_, i); blank != 0) {
        end_word();
        i += blank;
        continue;
      }
      switch (c) {
        case '\\':
          if (next == '\0') add(c, i++);
          else if (next == '\n') i += 2;
          else {
            add(next, i);
            i += 2;
          }
          break;
        case '\'': {
          mark(i);
          const auto close_at = text_.find('\'', i + 1);
          const auto end = close_at == std::string_view::npos ? n : close_at;
          top().word.append(text_.substr(i + 1, end - i - 1));
          i = end == n ? n : end + 1;
          break;
        }
        case '"':
          mark(i);
          quoted = true;
          ++i;
          break;
        case '`':
          if (top().kind == FrameKind::Backtick) quoted = close();
          else open(FrameKind::Backtick, i, false);
          ++i;
          break;
        case '$':
          if (next == '(') {
            open(FrameKind::Substitution, i, false);
            i += 2;
          } else if (next == '{') {
            i = copy_braced(i);
          } else {
            add(c, i++);
          }
          break;
        case '(':
          end_command();
          open(FrameKind::Group, i, false);
          ++i;
          break;
        case ')':
          end_command();
          if (top().kind == FrameKind::Group || top().kind == FrameKind::Substitution) quoted = close();
          ++i;
          break;
        case ';':
        case '|':
          end_command();
          ++i;
          break;
        case '&':
          if (next == '>') {
            end_word();
            i = redirection(i + 1);
          } else {
            end_command();
            ++i;
          }
          break;
        case '<':
        case '>': {
          // A descriptor number written against the operator belongs to it (2>err).
          auto& f = top();
          if (f.in_word && !f.word.empty() && std::all_of(f.word.begin(), f.word.end(), is_ascii_digit)) {
            f.word.clear();
            f.in_word = false;
          } else {
            end_word();
          }
          if (next == '(') {  // process substitution: a word that runs a command
            open(FrameKind::Substitution, i, false);
            i += 2;
          } else {
            i = redirection(i);
          }
          break;
        }
        case '#':
          if (top().in_word) {
            add(c, i++);
          } else {
            const auto eol = text_.find('\n', i);
            i = eol == std::string_view::npos ? n : eol;
          }
          break;
        default: add(c, i++);
      }
    }
    while (stack_.size() > 1) (void)close();
    end_command();
    std::stable_sort(out_.begin(), out_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<std::vector<std::string>> commands;
    commands.reserve(out_.size());
    for (auto& [at, words] : out_) commands.push_back(std::move(words));
    return commands;
  }

 private:
  Frame& top() { return stack_.back(); }

  void mark(std::size_t at) {
    auto& f = top();
    if (!f.begun) {
      f.begun = true;
      f.begins_at = at;
    }
    f.in_word = true;
  }

  void add(char c, std::size_t at) {
    mark(at);
    top().word += c;
  }

  void end_word() {
    auto& f = top();
    if (!f.in_word) return;
    if (f.target_next) f.target_next = false;
    else f.words.push_back(std::move(f.word));
    f.word.clear();
    f.in_word = false;
  }

  void end_command() {
    end_word();
    auto& f = top();
    auto first = f.words.begin();
    while (first != f.words.end() && (is_reserved_word(*first) || parse_shell_assignment(*first))) {
      // time before an option, or a word that may be one, is the program time (sh has no such
      // reserved word), its options its own.
      if (*first == "time" && first + 1 != f.words.end() && (first[1].starts_with('-') || is_computed_word(first[1])))
        break;
      ++first;
    }
    if (first != f.words.end())
      out_.emplace_back(f.begins_at, std::vector<std::string>(std::make_move_iterator(first),
                                                              std::make_move_iterator(f.words.end())));
    f.words.clear();
    f.target_next = false;
    f.begun = false;
  }

  void open(FrameKind kind, std::size_t at, bool resume_in_double_quotes) {
    if (kind != FrameKind::Group) mark(at);  // the substitution's text is part of a word here
    Frame inner;
    inner.kind = kind;
    inner.open_at = at;
    inner.resume_in_double_quotes = resume_in_double_quotes;
    stack_.push_back(std::move(inner));
  }

  // Ends the innermost level; answers whether the text goes on inside double quotes.
  bool close() {
    end_command();
    const Frame inner = std::move(stack_.back());
    stack_.pop_back();
    if (inner.kind != FrameKind::Group) {
      // What the substitution prints is not known here: the word holds a mark in its place (a
      // copy of its text would make each level of a deep nesting copy all the levels inside it).
      auto& f = top();
      const char open_char = text_[inner.open_at];
      if (open_char == '`') f.word += "`…`";
      else (f.word += open_char) += "(…)";
      f.in_word = true;
    }
    return inner.resume_in_double_quotes;
  }

  // ${...} taken into the word as written; answers the offset after it.
  std::size_t copy_braced(std::size_t at) {
    mark(at);
    const auto close_at = text_.find('}', at + 2);
    const auto end = close_at == std::string_view::npos ? text_.size() : close_at + 1;
    top().word.append(text_.substr(at, end - at));
    return end;
  }

  // Reads a redirection operator starting at `at` (<, >, >>, >|, >&, <&, <<, <<<, <>) and marks
  // the next word as its target ("-" of >&- and <<- included); answers the offset after it.
  std::size_t redirection(std::size_t at) {
    std::size_t i = at + 1;
    while (i < text_.size() && std::string_view("<>&|").find(text_[i]) != std::string_view::npos) ++i;
    top().target_next = true;
    return i;
  }

  std::string_view text_;
  std::vector<Frame> stack_;
  std::vector<std::pair<std::size_t, std::vector<std::string>>> out_;
};

}  // namespace

std::vector<std::vector<std::string>> split_simple_commands(std::string_view command) {
  const std::string text = strip_heredoc_bodies(command);
  return SimpleCommandReader(text).read();
}

bool is_computed_word(std::string_view word) { return word.find_first_of("$`") != std::string_view::npos; }

std::string_view wrapping_punctuation_trimmed(std::string_view word) {
  while (!word.empty() && is_wrapping(word.front())) word.remove_prefix(1);
  while (!word.empty() && is_wrapping(word.back())) word.remove_suffix(1);
  return word;
}

std::string strip_wrapping_punctuation(std::string_view word) {
  return std::string(wrapping_punctuation_trimmed(word));
}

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
