// Lexical routines the shell guards use to read an agent's command before it runs. None runs a
// shell or follows a full grammar: each is tolerant, never fails and has no side effects; the same
// rules serve PowerShell and POSIX commands. Outside split_simple_commands, pipes, separators,
// substitutions and back-quotes have no meaning here and stay inside the words they stand in.
//
// The path guard's order: strip_heredoc_bodies on the whole command, split_shell_words
// (core/text/command_line.hpp) on the result, then per word classify_heredoc_operator,
// parse_shell_assignment, expand_shell_variables and find_redirection_targets. The network guard
// reads the command as shell_readings gives it: split_simple_commands in each shell's dialect.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vf::workspace {

// Variables met in a command, by name; a later assignment replaces an earlier one.
using ShellVariables = std::map<std::string, std::string, std::less<>>;

enum class HeredocOperatorKind {
  None,
  DelimiterInWord,      // <<EOF, <<-EOF
  DelimiterInNextWord,  // << or <<- standing alone
};

// Removes heredoc body lines and their terminator lines; the operator lines stay. A heredoc whose
// terminator never comes strips nothing: its lines are kept and scanned like any other, so text
// that only looks like an operator (an arithmetic 1<<2) cannot hide the rest of a command.
std::string strip_heredoc_bodies(std::string_view command);

HeredocOperatorKind classify_heredoc_operator(std::string_view word);

// NAME=value (after stripping wrapping punctuation), the value taken unchanged; nothing for words
// starting with "-", without "=", starting with "=", or whose name is not [A-Za-z_][A-Za-z0-9_]*.
std::optional<std::pair<std::string, std::string>> parse_shell_assignment(std::string_view word);

// $NAME and ${NAME} replaced from the table when it holds them; everything else kept verbatim.
std::string expand_shell_variables(std::string_view word, const ShellVariables& variables);

// Targets of <, >, >>, ... inside one word ("2>err.log" -> "err.log"); descriptor duplications
// such as 2>&1 have none.
std::vector<std::string> find_redirection_targets(std::string_view word);

// The simple commands of a command line as a POSIX shell reads them, each as its words with the
// quotes removed (single quotes literal; in double quotes a backslash escapes only $ ` " \ and a
// line break; elsewhere it escapes any character), in the order in which they begin:
//   - split at ; & | && || ;; |& line breaks and the parentheses of a subshell;
//   - the commands inside $( ), back-quotes and the process substitutions <( ) >( ) are commands
//     of their own; in the word that holds one, a mark stands for it ("x$(…)", "`…`", "<(…)");
//   - heredoc bodies, comments, redirections and their targets (2>&1, >out, <in, &>log) are left
//     out, and so are assignments (A=1) and reserved words (if, then, do, !, {, ...) before the
//     program word; time followed by an option or a computed word is kept as the program word.
// Unclosed quotes and substitutions run to the end of the text; nesting depth is not limited.
//
// The dialect is the shell's: POSIX as dash reads it (`$'…'` and `$"…"` are a `$` before a quoted
// word, braces are literal); busybox ash (`$'…'` a quoted word with its escapes decoded); bash,
// as ksh, mksh and zsh read these (`$'…'` decoded, `$"…"` a double-quoted word, and an unquoted
// brace expansion the words it makes, in bash's order; a sequence such as {1..3}, braces nested
// past sixteen and an expansion costing more than a bounded multiple of the text are each a word
// part of unknown count, the mark "$(…)").
enum class ShellDialect { Posix, Busybox, Bash };
std::vector<std::vector<std::string>> split_simple_commands(std::string_view command,
                                                            ShellDialect dialect = ShellDialect::Posix);

// The readings of a command by the shells that may run it as `sh` (dash, busybox, bash): the
// POSIX reading first, then the commands of the busybox and bash readings that no earlier reading
// holds, read only where the text holds `$'`, `$"` or an unquoted brace.
std::vector<std::vector<std::vector<std::string>>> shell_readings(std::string_view command);

// A word the shell computes as it runs the command ($V, "$@", ${V}, $(…), `…`, as
// split_simple_commands gives them): it may stand for no word or for several.
bool is_computed_word(std::string_view word);

// The word without the wrapping characters " ' ( ) , ; [ ] ` { } at either end.
std::string strip_wrapping_punctuation(std::string_view word);
std::string_view wrapping_punctuation_trimmed(std::string_view word);

}  // namespace vf::workspace
