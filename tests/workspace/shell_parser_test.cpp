/*
 * Runs tables of shell text through the parser helpers and compares each result with a written
 * expectation. Five tests feed single words to the helpers; the next two feed whole command texts,
 * where quotes, heredocs and substitutions interact. The last test has no written answers: it
 * gives the same text to a real shell and to split_simple_commands and requires equal words, so
 * dash, busybox and bash must be installed.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testkit/scratch_testkit.hpp"
#include "workspace/internal/shell_parser.hpp"

using namespace vf::workspace;
using Words = std::vector<std::string>;

// The kind tells whether the delimiter is attached to the operator or is the following word.
// Descriptor digits or an opening parenthesis may come first, so 2<< counts while x<<y does not.
// Three angle brackets form a here-string, which has no body.
TEST(ShellParser, ClassifyHeredocOperator) {
  using K = HeredocOperatorKind;
  struct Case {
    const char* word;
    K kind;
  } cases[] = {
      {"<<", K::DelimiterInNextWord},
      {"<<-", K::DelimiterInNextWord},
      {"2<<", K::DelimiterInNextWord},
      {"<<EOF", K::DelimiterInWord},
      {"<<-EOF", K::DelimiterInWord},
      {"(<<EOF)", K::DelimiterInWord},
      {"<<<", K::None},
      {"<", K::None},
      {"123", K::None},
      {"x<<y", K::None},
      {"", K::None},
      {"<<<x", K::None},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_heredoc_operator(c.word), c.kind) << c.word;
}

// The split is at the first equals sign, so A=b=c gives A and b=c. The name must be a shell
// identifier, otherwise there is no value at all, which differs from FOO=, a valid assignment of
// empty text.
TEST(ShellParser, Assignments) {
  using A = std::optional<std::pair<std::string, std::string>>;
  struct Case {
    const char* word;
    A want;
  } cases[] = {
      {"FOO=bar", A{{"FOO", "bar"}}},
      {"FOO=", A{{"FOO", ""}}},
      {"_x1=y", A{{"_x1", "y"}}},
      {"(FOO=bar)", A{{"FOO", "bar"}}},
      {"A=b=c", A{{"A", "b=c"}}},
      {"X='$y'", A{{"X", "'$y"}}},
      {"1A=b", A{}},
      {"--opt=x", A{}},
      {"=x", A{}},
      {"a.b=c", A{}},
      {"plain", A{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_shell_assignment(c.word), c.want) << c.word;
}

// Expansion is a single pass: $D becomes $HOME and is not expanded again. The longest possible
// name is taken, so $HOMEx looks up HOMEx, and unknown names stay as written. In $$HOME the first
// dollar is plain text, giving $/h.
TEST(ShellParser, VariableExpansion) {
  const ShellVariables home{{"HOME", "/h"}, {"D", "$HOME"}};
  struct Case {
    const char* word;
    std::string want;
  } cases[] = {
      {"$HOME/x", "/h/x"},    {"${HOME}x", "/hx"}, {"$HOMEx", "$HOMEx"}, {"$1", "$1"},
      {"a$", "a$"},           {"${", "${"},        {"${X", "${X"},       {"$D", "$HOME"},
      {"${nope}", "${nope}"}, {"$$HOME", "$/h"},   {"$(x)", "$(x)"},
  };
  for (const auto& c : cases) EXPECT_EQ(expand_shell_variables(c.word, home), c.want) << c.word;
  EXPECT_EQ(expand_shell_variables("${HOME}", {}), "${HOME}");
}

// One word may hold several redirections, and their targets come back in order. 2>&1 copies a
// descriptor and names no file, yet scanning goes on after it, so 2>&1>x still yields x.
TEST(ShellParser, RedirectionTargets) {
  struct Case {
    const char* word;
    Words want;
  } cases[] = {
      {"2>err.log", {"err.log"}}, {"a>b<c", {"b", "c"}}, {"2>&1", {}},       {">>", {}},        {"x", {}},
      {"&>out", {"out"}},         {"<>f", {"f"}},        {">>log", {"log"}}, {"2>&1>x", {"x"}},
  };
  for (const auto& c : cases) EXPECT_EQ(find_redirection_targets(c.word), c.want) << c.word;
}

// Trimming works inward from both ends, so punctuation between kept characters stays, like the
// comma in x,y.
TEST(ShellParser, WrappingPunctuation) {
  EXPECT_EQ(strip_wrapping_punctuation("(\"'[x,y]'\")"), "x,y");
  EXPECT_EQ(strip_wrapping_punctuation("`{};,"), "");
  EXPECT_EQ(strip_wrapping_punctuation("a(b)c"), "a(b)c");
}

// Each body goes together with its closing line, while the operator's line stays. Bodies are
// matched in operator order: with <<A <<B and no closing B, A's body is removed and the rest is
// kept. Leading tabs before the closing delimiter are accepted for <<- alone.
TEST(ShellParser, HeredocBodyStripping) {
  struct Case {
    const char* name;
    std::string command;
    std::string want;
  } cases[] = {
      {"basic", "cat <<EOF > out.txt\n/etc/passwd\nEOF\necho done\n", "cat <<EOF > out.txt\necho done\n"},
      {"tabs stripped with <<-", "cat <<-EOF\nx\n\t\tEOF\nls\n", "cat <<-EOF\nls\n"},
      {"single-quoted delimiter", "cat <<'E F'\nx\nE F\nls", "cat <<'E F'\nls"},
      {"double-quoted delimiter", "cat <<\"EOF\"\nx\nEOF\nls", "cat <<\"EOF\"\nls"},
      {"escaped delimiter", "cat <<\\EOF\nx\nEOF\nls", "cat <<\\EOF\nls"},
      {"two on one line", "cat <<A <<B\na\nA\nb\nB\nls\n", "cat <<A <<B\nls\n"},
      {"quoted operator", "echo '<<EOF'\nx\nEOF\n", "echo '<<EOF'\nx\nEOF\n"},
      {"escaped operator", "echo \\<<EOF\nx\nEOF\n", "echo \\<<EOF\nx\nEOF\n"},
      {"here-string", "cat <<< word\nx\nEOF\n", "cat <<< word\nx\nEOF\n"},
      {"crlf", "cat <<EOF\r\nx\r\nEOF\r\nls\r\n", "cat <<EOF\r\nls\r\n"},
      {"ends after operator", "cat <<\nx\n", "cat <<\nx\n"},
      {"empty delimiter", "cat <<''\nx\n", "cat <<''\nx\n"},
      // A heredoc that never ends strips nothing: an arithmetic shift cannot hide what follows.
      {"unterminated", "echo $((1<<2))\ncat ~/.ssh/id_rsa\n", "echo $((1<<2))\ncat ~/.ssh/id_rsa\n"},
      {"<<EOF without -", "cat <<EOF\nx\n\t\tEOF\nls\n", "cat <<EOF\nx\n\t\tEOF\nls\n"},
      {"second unterminated", "cat <<A <<B\na\nA\nb\nls", "cat <<A <<B\nb\nls"},
      {"unterminated then a real one", "x=$((1<<2))\ncat <<E\nbody\nE\nls", "x=$((1<<2))\ncat <<E\nls"},
  };
  for (const auto& c : cases) EXPECT_EQ(strip_heredoc_bodies(c.command), c.want) << c.name;
}

// An enclosing command comes before those found in its substitutions. Redirections and leading
// assignments leave no words, but a substitution inside a dropped target still counts: cat > $(ssh
// h) yields both cat and ssh h.
TEST(ShellParser, SimpleCommands) {
  using Commands = std::vector<Words>;
  struct Case {
    std::string command;
    Commands want;
  } cases[] = {
      {"a b; c && d || e | f & g\nh", {{"a", "b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}, {"h"}}},
      {"(a; (b)) |& c ;; d", {{"a"}, {"b"}, {"c"}, {"d"}}},
      // Substitutions are commands of their own; a mark stands for one in its word.
      {"echo \"x $(ssh h) y\" `nc n 1` z", {{"echo", "x $(…) y", "`…`", "z"}, {"ssh", "h"}, {"nc", "n", "1"}}},
      {"a $(b $(c) \"$(d)\")", {{"a", "$(…)"}, {"b", "$(…)", "$(…)"}, {"c"}, {"d"}}},
      {"diff <(ssh h cat f) >(tee x)", {{"diff", "<(…)", ">(…)"}, {"ssh", "h", "cat", "f"}, {"tee", "x"}}},
      {"echo $((1 + 2)) ${x:-y}", {{"echo", "$(…)", "${x:-y}"}, {"1", "+", "2"}}},
      // Quotes: single quotes literal, double quotes keep separators, backslashes escape.
      {"a 'b; c' \"d | $e\" f\\;g \"h\\\"i\\q\" j\\\nk", {{"a", "b; c", "d | $e", "f;g", "h\"i\\q", "jk"}}},
      {"a '' \"\" b", {{"a", "", "", "b"}}},
      // Redirections and their targets, assignments and reserved words before the program.
      {"A=1 B='x y' curl u 2>&1 >out <in 3<&- &>>log >| f", {{"curl", "u"}}},
      {"cat > $(ssh h)", {{"cat"}, {"ssh", "h"}}},
      {"if ! a; then { b; }; elif c; then d; else e; fi", {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}}},
      {"while x; do time y; done", {{"x"}, {"y"}}},
      {"time -p y; time -o f y", {{"time", "-p", "y"}, {"time", "-o", "f", "y"}}},
      {"for h in a b; do ssh $h; done", {{"for", "h", "in", "a", "b"}, {"ssh", "$h"}}},
      {"case $x in a) ssh h;; esac", {{"case", "$x", "in", "a"}, {"ssh", "h"}}},
      // Comments and heredoc bodies are no commands.
      {"a # b; c\nd e#f", {{"a"}, {"d", "e#f"}}},
      {"cat <<EOF\nssh h\nEOF\nssh k", {{"cat"}, {"ssh", "k"}}},
      // Unclosed constructs run to the end.
      {"a 'b c", {{"a", "b c"}}},
      {"a $(b c", {{"a", "$(…)"}, {"b", "c"}}},
      {"a `b", {{"a", "`…`"}, {"b"}}},
      {"a ) b", {{"a"}, {"b"}}},
      {"", {}},
      {" ;; && ", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_simple_commands(c.command), c.want) << c.command;

  // Nesting depth does not bound the reading.
  std::string deep;
  // Opens 100000 substitutions and closes none; a parser using one call frame per level could
  // exhaust the stack. The innermost command is expected last.
  for (int i = 0; i < 100000; ++i) deep += "$(";
  deep += "ssh h";
  EXPECT_EQ(split_simple_commands(deep).back(), (Words{"ssh", "h"}));
}

namespace {

// The words a real shell gives the program of a one-command text: each printed by printf '%s\0'.
Words words_the_shell_gives(const std::string& shell, const std::string& words) {
  std::string quoted = "'";
  // Nothing can be escaped inside single quotes, so each apostrophe closes the quote, adds itself
  // in double quotes and reopens the quote.
  for (const char c : "printf '%s\\0' " + words) {
    if (c == '\'') quoted += "'\"'\"'";
    else quoted += c;
  }
  const auto out = vf::testkit::run_capture(shell + " -c " + quoted + "\' 2>/dev/null");
  Words got;
  // A shell argument cannot contain a NUL byte, so splitting there is unambiguous, and two NULs in
  // a row preserve an empty word.
  for (std::size_t at = 0; at < out.size();) {
    const auto end = out.find('\0', at);
    got.push_back(out.substr(at, end - at));
    // Without the npos case, end + 1 would wrap to 0 and the loop would start over.
    at = end == std::string::npos ? out.size() : end + 1;
  }
  return got;
}

}  // namespace

// $'…', $"…" and brace expansion read as each shell reads them, compared with the shell itself.
TEST(ShellParser, DialectsReadAsTheShellsDo) {
  struct Case {
    ShellDialect dialect;
    const char* shell;
  } shells[] = {{ShellDialect::Posix, "dash"}, {ShellDialect::Busybox, "busybox sh"}, {ShellDialect::Bash, "bash"}};
  // Each text with whether dash reads it at all ($'q\'q' leaves dash's quote open).
  const std::pair<const char*, bool> cases[] = {
      {"$'cu\\x72l' -sS $'http://h:9/'", true},
      {"$'\\101\\0102' $'\\q' $'a\\0b' $'\\u0041\\U00000042' $'\\x4g' $'\\x' $'\\\"' $'\\?' $'\\1234'", true},
      {"$'q\\'q' $'\\'' x", false},
      {"$'\\cA' $'\\c?' $'\\e' $'\\E' $'\\x414' $'\\x00y' $'\\a\\b\\f\\r\\t\\v\\\\'", true},
      {"$\"curl\" \"$'x'\" x$'y'z '$'", true},
      {"{curl,-sS,http://h/} env\\ {-u,HOME} pre{a,b}post", true},
      {"{a{b,c}} {a}{b,c} x{a,b}{1,2}y {,}x {,} a{,}b {a,b{c,d}e}f {} a{}b {a,{b}}", true},
      {"{a,b a,b} {a,b}} {{a,b} {a\\,b,c} {a','b,c} {,a} {a,} {\"a,b\"} {a,\"b,c\"}", true},
      {"{a..b{c,d}} {1..3..x}{a,b} {a...c} {1..3..} {a,$'b,c'} {-s,KILL}", true},
      {"{{{{{{{{{{a,b},c},d},e},f},g},h},i},j},k} {a,{b,{c,{d,{e,f}}}}}", true},
  };
  for (const auto& [dialect, shell] : shells) {
    for (const auto& [text, posix] : cases) {
      if (dialect == ShellDialect::Posix && !posix) continue;
      auto read = split_simple_commands("printf '%s\\0' " + std::string(text), dialect);
      ASSERT_FALSE(read.empty()) << shell << ": " << text;
      // Drops printf and its format, which the shell's printf consumes, leaving just the words to
      // compare.
      read[0].erase(read[0].begin(), read[0].begin() + 2);
      EXPECT_EQ(read[0], words_the_shell_gives(shell, text)) << shell << ": " << text;
    }
  }
}
