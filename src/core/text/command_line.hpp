// Reading a command line written as one string, without a shell.
//
//   parse_command_line("npx -y 'my server'")  -> {"npx", {"-y", "my server"}}
//   contains_shell_control_chars("a | b")     -> true (a pipe a plain split cannot represent)
//   split_shell_words("ls  -la\t'my file'")   -> {"ls", "-la", "my file"}
//
// White space is the Unicode White_Space property throughout. Bytes that are not valid UTF-8 are
// taken as ordinary characters, one byte at a time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace vf::text {

struct CommandLine {
  std::string program;  // as written, with any folder
  std::vector<std::string> args;
  bool operator==(const CommandLine&) const = default;
};

// Splits at runs of white space. Single and double quotes group text and are removed (an empty
// pair makes an empty word; an unclosed quote runs to the end). A backslash before a quote or a
// backslash yields that character; outside quotes, before white space it keeps the white space in
// the word; any other backslash stays, so "C:\Tools\x.exe" is intact.
// Error: "command cannot be empty".
Result<CommandLine> parse_command_line(std::string_view line);

// True when the line uses shell syntax outside quotes and not escaped: line breaks, ; < > ` |,
// "$" before ( { _ or an ASCII letter, and "&" that is not inside a word ("a=1&b=2" is plain).
bool contains_shell_control_chars(std::string_view line);

// The tolerant word splitter the guards and sessions share: quotes group and are dropped (no
// escapes, a backslash is ordinary), touching runs join, white space separates, empty words are
// never produced, and an unclosed quote runs to the end of the text.
std::vector<std::string> split_shell_words(std::string_view command);

}  // namespace vf::text
