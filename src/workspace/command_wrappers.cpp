#include "workspace/internal/command_wrappers.hpp"

#include <algorithm>
#include <initializer_list>

#include "core/text/command_line.hpp"

namespace vf::workspace {
namespace {

using Args = std::span<const std::string>;

// How a wrapper spells its options. Long options not listed here take a value only after "=".
struct OptionSyntax {
  std::string_view with_value;      // letters whose value is the rest of their word or the next word
  std::string_view attached_value;  // letters whose value, if any, is the rest of their word
  std::initializer_list<std::string_view> long_with_value;
};

struct Option {
  std::string_view name;  // the letter, or the long name without its dashes
  std::optional<std::string_view> value;
  std::size_t next = 0;  // the index of the word after the option and its value
};

// A word the shell computes as it runs the command ($V, "$@", $(…), `…`): it may stand for no
// word or for several, options and NAME=value words among them.
bool is_computed(std::string_view word) { return word.find_first_of("$`") != std::string_view::npos; }

// Reads the options at the front of `args` as these programs do: they end at the first operand,
// at "--" (which is dropped) or at "-" (which is kept). A computed word there is passed over, so
// the first literal word after it is the operand. `seen` is told each option and returns false
// when the option means no command runs. The result is the index of the first operand.
template <class Seen>
std::optional<std::size_t> read_options(Args args, const OptionSyntax& syntax, Seen seen) {
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (is_computed(arg)) {
      ++i;
      continue;
    }
    if (arg == "--") return i + 1;
    if (arg.size() < 2 || arg.front() != '-') return i;
    ++i;
    if (arg.starts_with("--")) {
      Option option{arg.substr(2), std::nullopt, 0};
      if (const auto eq = option.name.find('='); eq != std::string_view::npos) {
        option.value = option.name.substr(eq + 1);
        option.name = option.name.substr(0, eq);
      } else if (std::ranges::find(syntax.long_with_value, option.name) != syntax.long_with_value.end() &&
                 i < args.size()) {
        option.value = args[i++];
      }
      option.next = i;
      if (!seen(option)) return std::nullopt;
      continue;
    }
    for (std::size_t k = 1; k < arg.size(); ++k) {
      Option option{arg.substr(k, 1), std::nullopt, 0};
      const bool takes_value = syntax.with_value.find(arg[k]) != std::string_view::npos;
      const bool last = takes_value || syntax.attached_value.find(arg[k]) != std::string_view::npos;
      if (last && k + 1 < arg.size()) option.value = arg.substr(k + 1);
      else if (takes_value && i < args.size()) option.value = args[i++];
      option.next = i;
      if (!seen(option)) return std::nullopt;
      if (last) break;
    }
  }
  return i;
}

bool any_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

constexpr auto kEveryOption = [](const Option&) { return true; };

std::optional<InnerCommand> words_from(Args args, std::optional<std::size_t> at) {
  if (!at || *at >= args.size()) return std::nullopt;
  return std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(*at), args.end());
}

// NAME=value words before the program, as env and sudo take them; computed words among them are
// passed over as well.
std::size_t past_assignments(Args args, std::size_t at) {
  while (at < args.size() &&
         (is_computed(args[at]) || (args[at].find('=') != std::string::npos && !args[at].starts_with('-'))))
    ++at;
  return at;
}

std::optional<InnerCommand> timeout_command(Args args) {
  const auto at = read_options(args, {"ks", "", {"kill-after", "signal"}}, kEveryOption);
  if (!at) return std::nullopt;
  // The duration comes first. A first literal operand that is no number ("timeout $T curl") is the
  // program, the computed word before it the duration.
  const auto is_duration = [](std::string_view word) {
    return !word.empty() && ((word.front() >= '0' && word.front() <= '9') || word.front() == '.');
  };
  if (*at > 0 && *at < args.size() && is_computed(args[*at - 1]) && !is_duration(args[*at]))
    return words_from(args, at);
  return words_from(args, *at + 1);
}

std::optional<InnerCommand> env_command(Args args) {
  std::optional<std::vector<std::string>> split;
  const auto at = read_options(args, {"uCS", "", {"unset", "chdir", "split-string"}}, [&](const Option& o) {
    if (!o.value || !any_of(o.name, {"S", "split-string"})) return true;
    // -S splits its string into words that stand in its place; env reads on from them.
    split = text::split_shell_words(*o.value);
    split->insert(split->begin(), "env");
    split->insert(split->end(), args.begin() + static_cast<std::ptrdiff_t>(o.next), args.end());
    return false;
  });
  if (split) return std::move(*split);
  if (!at) return std::nullopt;
  std::size_t program = *at;
  if (program < args.size() && args[program] == "-") ++program;
  return words_from(args, past_assignments(args, program));
}

std::optional<InnerCommand> sudo_command(Args args) {
  const auto at = read_options(args,
                               {"aCcDgpRrTtUu",
                                "h",
                                {"close-from", "chdir", "group", "host", "prompt", "chroot", "role", "type",
                                 "command-timeout", "other-user", "user", "auth-type", "login-class"}},
                               [](const Option& o) {
                                 // Editing, listing, validating, help and version run no command.
                                 return !any_of(o.name,
                                                {"e", "l", "V", "v", "edit", "list", "validate", "version", "help"}) &&
                                        !(o.name == "h" && !o.value);
                               });
  if (!at) return std::nullopt;
  return words_from(args, past_assignments(args, *at));
}

// xargs puts what it reads in place of the replace-string of -I, -i and --replace: a word that is
// the replace-string stands for text not known here, as a substitution's word does.
std::optional<InnerCommand> xargs_command(Args args) {
  std::optional<std::string> replace;
  const auto at = read_options(
      args, {"aEILnPsd", "eil", {"arg-file", "delimiter", "max-args", "max-procs", "max-chars", "process-slot-var"}},
      [&](const Option& o) {
        if (any_of(o.name, {"I", "i", "replace"})) replace = std::string(o.value.value_or("{}"));
        return true;
      });
  auto inner = words_from(args, at);
  if (!inner || !replace) return inner;
  for (auto& word : std::get<std::vector<std::string>>(*inner)) {
    if (word == *replace) word = "$(…)";
  }
  return inner;
}

// sh -c STRING and bash -c STRING: the string is the first operand after the options; without -c
// the operand is a script file.
std::optional<InnerCommand> shell_command(Args args) {
  bool has_string = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--" || arg == "-") {
      ++i;
      break;
    }
    if (arg.size() < 2 || (arg.front() != '-' && arg.front() != '+')) break;
    if (arg.starts_with("--")) {
      if (arg == "--rcfile" || arg == "--init-file") ++i;
      continue;
    }
    bool value_follows = false;
    for (const char letter : arg.substr(1)) {
      if (letter == 'c' && arg.front() == '-') has_string = true;
      if (letter == 'o' || letter == 'O') value_follows = true;
    }
    if (value_follows) ++i;
  }
  if (!has_string || i >= args.size()) return std::nullopt;
  return CommandString{args[i]};
}

// eval runs its arguments joined by blanks.
std::optional<InnerCommand> eval_command(Args args) {
  if (args.empty()) return std::nullopt;
  CommandString out;
  for (const auto& arg : args) {
    if (!out.text.empty()) out.text += ' ';
    out.text += arg;
  }
  return out;
}

}  // namespace

std::optional<InnerCommand> inner_command(std::string_view program, Args args) {
  if (program == "timeout") return timeout_command(args);
  if (program == "nohup") return words_from(args, read_options(args, {}, kEveryOption));
  if (program == "nice") return words_from(args, read_options(args, {"n", "", {"adjustment"}}, kEveryOption));
  if (program == "command") {
    // command -v and -V describe the program instead of running it.
    return words_from(args, read_options(args, {}, [](const Option& o) { return !any_of(o.name, {"v", "V"}); }));
  }
  if (program == "exec") return words_from(args, read_options(args, {"a", "", {}}, kEveryOption));
  if (program == "env") return env_command(args);
  if (program == "sudo") return sudo_command(args);
  if (program == "xargs") return xargs_command(args);
  if (program == "time") {
    // GNU time; its help and version run no command.
    return words_from(args, read_options(args, {"fo", "", {"format", "output"}}, [](const Option& o) {
                        return !any_of(o.name, {"V", "version", "help"});
                      }));
  }
  if (program == "sh" || program == "bash") return shell_command(args);
  if (program == "eval") return eval_command(args);
  return std::nullopt;
}

}  // namespace vf::workspace
