// The command that an everyday wrapper runs: programs that run their arguments as a command
// (timeout, nohup, nice, command, exec, env, sudo, xargs, GNU time, busybox APPLET) and the shells
// given a command string (sh, dash, ash, bash, ksh, mksh and zsh -c, eval). Read from the words alone, the way each
// program reads its options (a long option also by the prefix that names it alone, as getopt takes it). A wrapper that
// runs nothing (command -v, sudo -l, timeout without a command) has no inner command.
//
// A computed word or a file-name pattern among the options, their values or NAME=value words may
// stand for no word or for several: the inner command is read as if it stood for none, and every
// later literal word may be the program as well (for sh and bash, every later word may be the
// command string). The string of sh -c is the first operand whatever it holds past its first
// character; an operand that begins with what the shell may turn into an option ($X, `…`, *) is
// read both as the string and as a word of unknown count.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vf::workspace {

// A command line to be read as a shell reads one (the string of sh -c, the words of eval).
struct CommandString {
  std::string text;
  bool operator==(const CommandString&) const = default;
};

// The arguments from this index on, the program first.
struct WordsFrom {
  std::size_t index = 0;
  bool operator==(const WordsFrom&) const = default;
};

// The argument at this index is the command string.
struct StringAt {
  std::size_t index = 0;
  bool operator==(const StringAt&) const = default;
};

// The words of the inner command, as arguments of the wrapper or made by it (env -S), or the
// command string it runs.
using InnerCommand = std::variant<std::monostate, WordsFrom, StringAt, std::vector<std::string>, CommandString>;

struct WrappedCommand {
  // The inner command read with each computed word standing for no word; monostate when it runs
  // none.
  InnerCommand command;
  // The first argument whose number of words cannot be known: every literal argument from here on
  // may be the program, or for sh and bash every argument the command string.
  std::optional<std::size_t> any_from;
  bool any_is_string = false;
  // xargs's replace-string (-I, -i, --replace) and the index of the option that gives it: xargs
  // puts what it reads in its place inside the words after its command word.
  std::optional<std::string> replace;
  std::size_t replace_at = 0;
  bool operator==(const WrappedCommand&) const = default;
};

// `program` is the program word, lower case, without ".exe"; `args` the words after it;
// `replaced` the replace-strings of the xargs around it, which make a word that holds one as
// unknown as a computed word among the options (and one that begins with one an operand that may
// be an option). Nothing for a program that is no wrapper.
std::optional<WrappedCommand> wrapped_command(std::string_view program, std::span<const std::string> args,
                                              std::span<const std::string> replaced = {});

// Whether a shell's command string uses the words after it: $0-$9, ${N}, $@ or $*.
bool uses_positional_words(std::string_view text);

// The words of a command in such a string with the words after the string (`positional`, $0
// first) in place of $0-$9, ${N}, $@ and $* ("$@" stands for the words from $1 on, the first
// joined to what comes before it, the last to what follows); nothing when no word uses them.
std::vector<std::string> with_positional_words(const std::vector<std::string>& words,
                                               std::span<const std::string> positional);

}  // namespace vf::workspace
