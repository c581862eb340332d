// The command that an everyday wrapper runs: programs that run their arguments as a command
// (timeout, nohup, nice, command, exec, env, sudo, xargs, GNU time) and the shells given a command
// string (sh -c, bash -c, eval). Read from the words alone, the way each program reads its options;
// a computed word among the options or NAME=value words is passed over, and the first literal word
// after them is the program. A wrapper that runs nothing (command -v, sudo -l, timeout without a
// command) has no inner command.
#pragma once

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

// The words of the inner command, its program first, or the command string it runs.
using InnerCommand = std::variant<std::vector<std::string>, CommandString>;

// `program` is the program word, lower case, without ".exe"; `args` the words after it.
std::optional<InnerCommand> inner_command(std::string_view program, std::span<const std::string> args);

}  // namespace vf::workspace
