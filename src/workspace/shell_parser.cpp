#include "workspace/internal/shell_parser.hpp"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <span>
#include <unordered_set>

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

// ---- brace expansion, as bash does it

// What a word of unknown content stands as: the mark of a substitution.
constexpr std::string_view kUnknownMark = "$(…)";
// Braces nested deeper than this are read as words of unknown count.
constexpr int kMaxBraceDepth = 16;

// A word holding unquoted braces, as bash expands them: the first { that has its } and, at its own
// level, a comma (or "..") opens an expansion; a comma list gives its parts, each expanded in turn,
// in front of every expansion of what follows; a sequence ({1..3}, {a..e}) is a word part of
// unknown count; a { without any of these stays as it is, and the search goes on after it.
class BraceExpansion {
 public:
  BraceExpansion(std::string_view word, std::span<const std::size_t> syntax) : word_(word) {
    const auto n = word.size();
    is_syntax_.assign(n, false);
    for (const auto at : syntax) is_syntax_[at] = true;
    close_.assign(n, std::string_view::npos);
    owner_.assign(n, std::string_view::npos);
    separators_.assign(n, 0);
    commas_before_.assign(n + 1, 0);
    for (const auto at : syntax) {
      if (word[at] == ',') ++commas_before_[at + 1];
    }
    for (std::size_t k = 0; k < n; ++k) commas_before_[k + 1] += commas_before_[k];
    std::vector<std::size_t> open;
    for (const auto at : syntax) {
      const char c = word[at];
      if (c == '{') {
        open.push_back(at);
        opens_.push_back(at);
      } else if (open.empty()) {
        continue;
      } else if (c == '}') {
        close_[open.back()] = at;
        open.pop_back();
      } else if (c == ',') {
        owner_[at] = open.back();
        ++separators_[open.back()];
      } else if (c == '.' && syntax_at(at + 1, '.') && !syntax_at(at + 2, '}')) {
        ++separators_[open.back()];
      }
    }
  }

  // Appends the words of the expansion unless they would cost more than `budget` (words plus
  // bytes); then appends one word with each expansion in place of a mark. Answers what is left.
  std::size_t expand(std::size_t budget, std::vector<std::string>& out) const {
    const auto size = size_of(0, word_.size(), 0);
    if (size.words + size.bytes > budget) {
      std::string marked;
      for (const auto& segment : chain(0, word_.size(), 0)) {
        if (segment.kind == Segment::Literal) marked.append(word_.substr(segment.begin, segment.end - segment.begin));
        else marked += kUnknownMark;
      }
      const auto cost = marked.size();
      out.push_back(std::move(marked));
      return budget > cost ? budget - cost : 0;
    }
    std::vector<std::string> words;
    expand_range(0, word_.size(), 0, words);
    for (auto& w : words) {
      if (!w.empty()) out.push_back(std::move(w));  // bash drops the words that come out empty
    }
    return budget - static_cast<std::size_t>(size.words + size.bytes);
  }

 private:
  struct Segment {
    enum Kind { Literal, Alternatives, Unknown } kind = Literal;
    std::size_t begin = 0, end = 0;  // the text of a literal; the braces of alternatives
  };
  struct Size {
    std::uint64_t words = 1, bytes = 0;
  };
  static constexpr std::uint64_t kCap = std::uint64_t{1} << 40;
  static std::uint64_t capped(std::uint64_t v) { return std::min(v, kCap); }

  bool syntax_at(std::size_t at, char c) const { return at < word_.size() && is_syntax_[at] && word_[at] == c; }

  // {x..y} or {x..y..step}, x and y both numbers or both letters.
  bool is_sequence(std::size_t open, std::size_t close) const {
    const auto inner = word_.substr(open + 1, close - open - 1);
    std::vector<std::string_view> parts;
    std::size_t from = 0;
    while (true) {
      const auto dots = inner.find("..", from);
      parts.push_back(inner.substr(from, dots == std::string_view::npos ? std::string_view::npos : dots - from));
      if (dots == std::string_view::npos) break;
      from = dots + 2;
    }
    const auto number = [](std::string_view p) {
      if (p.starts_with('-') || p.starts_with('+')) p.remove_prefix(1);
      return !p.empty() && std::all_of(p.begin(), p.end(), is_ascii_digit);
    };
    const auto letter = [](std::string_view p) { return p.size() == 1 && is_ascii_letter(p.front()); };
    if (parts.size() < 2 || parts.size() > 3 || (parts.size() == 3 && !number(parts[2]))) return false;
    return (number(parts[0]) && number(parts[1])) || (letter(parts[0]) && letter(parts[1]));
  }

  // The range [begin, end) as literal text, alternatives and words of unknown count, in order.
  std::vector<Segment> chain(std::size_t begin, std::size_t end, int depth) const {
    std::vector<Segment> segments;
    auto next = std::lower_bound(opens_.begin(), opens_.end(), begin);
    std::size_t at = begin;
    for (; next != opens_.end() && *next < end; ++next) {
      const auto open = *next;
      if (open < at) continue;
      const auto close = close_[open];
      // A { without a comma or ".." at its own level stays as it is; the search goes on inside it.
      if (close == std::string_view::npos || close >= end || separators_[open] == 0) continue;
      // With a comma anywhere inside, its parts are the text between the commas of its own level;
      // else it is a sequence, or text that stays as it is, nothing inside it expanded.
      Segment::Kind kind = Segment::Literal;
      if (commas_before_[close] > commas_before_[open])
        kind = depth < kMaxBraceDepth ? Segment::Alternatives : Segment::Unknown;
      else if (is_sequence(open, close)) kind = Segment::Unknown;
      if (kind == Segment::Literal) {
        next = std::lower_bound(next, opens_.end(), close + 1) - 1;
        continue;
      }
      if (open > at) segments.push_back({Segment::Literal, at, open});
      segments.push_back({kind, open, close});
      at = close + 1;
      next = std::lower_bound(next, opens_.end(), at) - 1;
    }
    if (at < end) segments.push_back({Segment::Literal, at, end});
    return segments;
  }

  // The parts of the comma list between the braces at open and close.
  std::vector<std::pair<std::size_t, std::size_t>> parts(std::size_t open, std::size_t close) const {
    std::vector<std::pair<std::size_t, std::size_t>> out;
    std::size_t from = open + 1;
    for (auto k = open + 1; k < close; ++k) {
      if (owner_[k] == open) {
        out.emplace_back(from, k);
        from = k + 1;
      }
    }
    out.emplace_back(from, close);
    return out;
  }

  Size size_of(std::size_t begin, std::size_t end, int depth) const {
    Size total;
    for (const auto& segment : chain(begin, end, depth)) {
      Size s;
      if (segment.kind == Segment::Literal) {
        s.bytes = segment.end - segment.begin;
      } else if (segment.kind == Segment::Unknown) {
        s.bytes = kUnknownMark.size();
      } else {
        s.words = 0;
        for (const auto& [b, e] : parts(segment.begin, segment.end)) {
          const auto part = size_of(b, e, depth + 1);
          s.words = capped(s.words + part.words);
          s.bytes = capped(s.bytes + part.bytes);
        }
      }
      total.bytes = capped(capped(total.bytes * s.words) + capped(s.bytes * total.words));
      total.words = capped(total.words * s.words);
    }
    return total;
  }

  void expand_range(std::size_t begin, std::size_t end, int depth, std::vector<std::string>& out) const {
    std::vector<std::string> words{std::string()};
    for (const auto& segment : chain(begin, end, depth)) {
      std::vector<std::string> pieces;
      if (segment.kind == Segment::Literal) {
        pieces.emplace_back(word_.substr(segment.begin, segment.end - segment.begin));
      } else if (segment.kind == Segment::Unknown) {
        pieces.emplace_back(kUnknownMark);
      } else {
        for (const auto& [b, e] : parts(segment.begin, segment.end)) expand_range(b, e, depth + 1, pieces);
      }
      std::vector<std::string> longer;
      longer.reserve(words.size() * pieces.size());
      for (const auto& w : words) {
        for (const auto& p : pieces) longer.push_back(w + p);
      }
      words = std::move(longer);
    }
    for (auto& w : words) out.push_back(std::move(w));
  }

  std::string_view word_;
  std::vector<bool> is_syntax_;
  std::vector<std::size_t> close_;          // for each { that is brace syntax, its }
  std::vector<std::size_t> owner_;          // for each comma, the { of its list
  std::vector<int> separators_;             // for each {, its commas and ".." at its own level
  std::vector<std::size_t> opens_;          // the offsets of the {, in order
  std::vector<std::size_t> commas_before_;  // the commas of brace syntax before each offset
};

std::size_t expand_braces(std::string_view word, std::span<const std::size_t> syntax, std::size_t budget,
                          std::vector<std::string>& out) {
  return BraceExpansion(word, syntax).expand(budget, out);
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
  // Where bash expands braces: the offsets in `word` of the unquoted { } , and . it holds, and
  // whether a { is among them.
  std::vector<std::size_t> brace_syntax;
  bool brace_open = false;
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
  SimpleCommandReader(std::string_view text, ShellDialect dialect, std::size_t brace_budget)
      : text_(text), dialect_(dialect), brace_budget_(brace_budget) {
    stack_.emplace_back();
  }

  // What the text holds that another shell reads otherwise: $'…' or $"…", and an unquoted {.
  bool met_dollar_quotes() const { return dollar_quotes_; }
  bool met_braces() const { return braces_; }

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
          } else if (next == '\'' && dialect_ != ShellDialect::Posix) {
            i = ansi_c_quoted(i);
          } else if (next == '"' && dialect_ == ShellDialect::Bash) {
            // $"…" is a double-quoted word (translated by the locale, which leaves it as it is).
            mark(i);
            quoted = true;
            i += 2;
          } else {
            dollar_quotes_ = dollar_quotes_ || next == '\'' || next == '"';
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
            clear_word(f);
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
        default: add_unquoted(c, i++);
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

  // A character outside quotes: where bash expands braces, { } , and . may be brace syntax.
  void add_unquoted(char c, std::size_t at) {
    auto& f = top();
    if (c == '{') braces_ = true;
    if (dialect_ == ShellDialect::Bash && (c == '{' || (f.brace_open && (c == '}' || c == ',' || c == '.')))) {
      f.brace_open = true;
      f.brace_syntax.push_back(f.word.size());
    }
    add(c, at);
  }

  void clear_word(Frame& f) {
    f.word.clear();
    f.brace_syntax.clear();
    f.brace_open = false;
    f.in_word = false;
  }

  void end_word() {
    auto& f = top();
    if (!f.in_word) return;
    if (f.target_next) f.target_next = false;
    else if (f.brace_open) brace_budget_ = expand_braces(f.word, f.brace_syntax, brace_budget_, f.words);
    else f.words.push_back(std::move(f.word));
    clear_word(f);
  }

  void end_command() {
    end_word();
    auto& f = top();
    auto first = f.words.begin();
    while (first != f.words.end() && (is_reserved_word(*first) || parse_shell_assignment(*first))) {
      // time before an option, or a word that may be one (computed, or a pattern the shell may
      // expand to a file named as an option), is the program time (sh has no such reserved word),
      // its options its own.
      if (*first == "time" && first + 1 != f.words.end() &&
          (first[1].starts_with('-') || is_computed_word(first[1]) ||
           first[1].find_first_of("*?[") != std::string::npos))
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

  // $'…' as bash and busybox read it: a quoted word part with its escapes decoded; answers the
  // offset after its closing quote.
  std::size_t ansi_c_quoted(std::size_t at) {
    mark(at);
    const bool bash = dialect_ == ShellDialect::Bash;
    const std::size_t n = text_.size();
    std::string& word = top().word;
    bool cut = false;  // bash ends the text at a decoded NUL
    const auto put = [&](char32_t c, bool code_point = false) {
      if (c == 0 && bash) cut = true;
      if (cut || c == 0) return;
      if (code_point) text::append_utf8(word, c);
      else word += static_cast<char>(c);
    };
    const auto digits = [&](std::size_t& i, int base, std::size_t most) {
      std::uint32_t value = 0;
      std::size_t taken = 0;
      for (; taken < most && i < n; ++taken, ++i) {
        const char d = text_[i];
        int v = -1;
        if (d >= '0' && d <= '9') v = d - '0';
        else if (base == 16 && d >= 'a' && d <= 'f') v = d - 'a' + 10;
        else if (base == 16 && d >= 'A' && d <= 'F') v = d - 'A' + 10;
        if (v < 0 || v >= base) break;
        value = value * static_cast<std::uint32_t>(base) + static_cast<std::uint32_t>(v);
      }
      return std::pair{value, taken};
    };
    std::size_t i = at + 2;
    while (i < n && text_[i] != '\'') {
      if (text_[i] != '\\' || i + 1 >= n) {
        put(static_cast<unsigned char>(text_[i++]));
        continue;
      }
      const char e = text_[i + 1];
      i += 2;
      const auto kept = [&] {
        put('\\');
        put(static_cast<unsigned char>(e));
      };
      switch (e) {
        case 'a': put('\a'); break;
        case 'b': put('\b'); break;
        case 'f': put('\f'); break;
        case 'n': put('\n'); break;
        case 'r': put('\r'); break;
        case 't': put('\t'); break;
        case 'v': put('\v'); break;
        case '\\':
        case '\'':
        case '"': put(static_cast<unsigned char>(e)); break;
        case '?':
          if (bash) put('?');
          else kept();
          break;
        case 'e':
        case 'E':
          if (bash) put(0x1b);
          else kept();
          break;
        case 'x': {
          const auto [value, taken] = digits(i, 16, 2);
          if (taken == 0) kept();
          else put(value);
          break;
        }
        case 'u':
        case 'U': {
          if (!bash) {
            kept();
            break;
          }
          const auto [value, taken] = digits(i, 16, e == 'u' ? 4 : 8);
          if (taken == 0) kept();
          else put(value, true);
          break;
        }
        case 'c':
          if (bash && i < n && text_[i] != '\'') {
            const char x = text_[i++];
            put(x == '?' ? 0x7f : static_cast<unsigned char>(x) & 0x1f);  // a letter's case drops out
          } else {
            kept();
          }
          break;
        default:
          if (e >= '0' && e <= '7') {
            --i;
            const auto [value, taken] = digits(i, 8, 3);
            put(value & 0xff);
          } else {
            kept();
          }
      }
    }
    return i < n ? i + 1 : n;
  }

  std::string_view text_;
  ShellDialect dialect_;
  std::size_t brace_budget_;
  bool dollar_quotes_ = false;
  bool braces_ = false;
  std::vector<Frame> stack_;
  std::vector<std::pair<std::size_t, std::vector<std::string>>> out_;
};

}  // namespace

namespace {

// What the brace expansions of one reading may cost, in words and bytes.
std::size_t brace_budget(std::string_view text) { return 4 * text.size() + 4096; }

}  // namespace

std::vector<std::vector<std::string>> split_simple_commands(std::string_view command, ShellDialect dialect) {
  const std::string text = strip_heredoc_bodies(command);
  return SimpleCommandReader(text, dialect, brace_budget(text)).read();
}

std::vector<std::vector<std::vector<std::string>>> shell_readings(std::string_view command) {
  const std::string text = strip_heredoc_bodies(command);
  SimpleCommandReader posix(text, ShellDialect::Posix, 0);
  std::vector<std::vector<std::vector<std::string>>> readings{posix.read()};
  if (!posix.met_dollar_quotes() && !posix.met_braces()) return readings;
  // A later reading keeps only the commands no earlier one holds: each is read once, however deep
  // the strings holding it nest.
  const auto key = [](const std::vector<std::string>& words) {
    std::string k;
    for (const auto& w : words) (k += std::to_string(w.size()) += ':') += w;
    return k;
  };
  std::unordered_set<std::string> seen;
  for (const auto& words : readings.front()) seen.insert(key(words));
  const auto add = [&](ShellDialect dialect) {
    auto reading = SimpleCommandReader(text, dialect, brace_budget(text)).read();
    std::erase_if(reading, [&](const auto& words) { return !seen.insert(key(words)).second; });
    if (!reading.empty()) readings.push_back(std::move(reading));
  };
  if (posix.met_dollar_quotes()) add(ShellDialect::Busybox);
  add(ShellDialect::Bash);
  return readings;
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
