/*
 * Checks three text functions against tables of literal inputs: splitting a command line into
 * program and arguments, spotting shell control characters, and splitting a command into words.
 * The tests share no state. The two splitters treat backslashes and empty quotes differently, so
 * an expected row can't be copied from one table to the other.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/text/command_line.hpp"

using namespace vf::text;
using Words = std::vector<std::string>;

TEST(CommandLine, ParseSplitsProgramAndArguments) {
  struct Case {
    std::string line;
    std::string program;
    Words args;
  } cases[] = {
      {"npx -y some-server", "npx", {"-y", "some-server"}},
      {"'C:\\Program Files\\node\\node.exe' server.js", "C:\\Program Files\\node\\node.exe", {"server.js"}},
      {"node my\\ server.js", "node", {"my server.js"}},
      {"node 'a \\'b\\' c'", "node", {"a 'b' c"}},
      {"x pre'fix mid'post", "x", {"prefix midpost"}},
      {"x pre\"fix mid\"post", "x", {"prefix midpost"}},
      {"cmd ''", "cmd", {""}},
      {"cmd '", "cmd", {""}},
      {"run 'open  to\tthe end", "run", {"open  to\tthe end"}},
      {"  a\xC2\xA0\xE3\x80\x80 b  ", "a", {"b"}},
      {"a \\\\ \\\" end\\", "a", {"\\", "\"", "end\\"}},
      {"a 'x\\ y'", "a", {"x\\ y"}},
  };
  for (const auto& c : cases) {
    auto got = parse_command_line(c.line);
    // Must be an ASSERT: got is dereferenced next, so a failed parse ends the test, later rows
    // included.
    ASSERT_TRUE(got) << c.line;
    EXPECT_EQ(got->program, c.program) << c.line;
    EXPECT_EQ(got->args, c.args) << c.line;
  }
  // The last input is U+2003, an em space: Unicode blanks separate words too, so no program is
  // left.
  for (const char* empty : {"", "  \t\n", "\xE2\x80\x83"}) {
    auto got = parse_command_line(empty);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "command cannot be empty");
  }
}

TEST(CommandLine, ShellControlCharacters) {
  for (const char* yes : {"a | b", "a;b", "a > out.txt", "echo $(date)", "echo ${HOME}", "echo $PATH", "a && b", "a &",
                          "&a", "x $_", "a\nb", "a\rb", "a`b`", "a < in", "a 'q' | b", "a&&b"})
    EXPECT_TRUE(contains_shell_control_chars(yes)) << yes;
  // A single & between non-blank characters passes, as in a=1&b=2, while a&&b and a trailing & are
  // reported above. $1 and a bare $ pass too, unlike $PATH or $_.
  for (const char* no : {"", "curl 'a|b'", "curl 'x;y'", "curl a\\|b", "echo $1", "echo $", "curl -d a=1&b=2",
                         "echo \"$HOME\"", "echo $\xC3\xA9"})
    EXPECT_FALSE(contains_shell_control_chars(no)) << no;
  // An escaped quote does not open a quote, so the pipe after it is seen.
  EXPECT_TRUE(contains_shell_control_chars("a \\' | b"));
}

// Here '' yields no word, whereas parse_command_line keeps it as an empty argument. A backslash is
// an ordinary character, so the blank after it still splits.
TEST(CommandLine, SplitShellWords) {
  struct Case {
    std::string command;
    Words words;
  } cases[] = {
      {"ls  -la\t'my file'", {"ls", "-la", "my file"}},
      {"say \"it's\"", {"say", "it's"}},
      {"a\"b c\"d", {"ab cd"}},
      {"echo ''", {"echo"}},
      {"a\\ b", {"a\\", "b"}},
      {"echo 'abc def", {"echo", "abc def"}},
      {"a\xC2\xA0"
       "b",
       {"a", "b"}},
      {"a>b a > b", {"a>b", "a", ">", "b"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(split_shell_words(c.command), c.words) << c.command;
}
