#include "workspace/internal/command_wrappers.hpp"

#include <algorithm>
#include <cctype>
#include <initializer_list>

#include "core/text/command_line.hpp"
#include "workspace/internal/shell_parser.hpp"

namespace vf::workspace {
namespace {

using Args = std::span<const std::string>;

struct LongOption {
  std::string_view name;
  bool takes_value = false;  // from the next word when not written after "="
};

// How a wrapper spells its options. Every long option is listed, so that an abbreviation names
// the one option it begins, as getopt reads it.
struct OptionSyntax {
  std::string_view with_value;      // letters whose value is the rest of their word or the next word
  std::string_view attached_value;  // letters whose value, if any, is the rest of their word
  std::initializer_list<LongOption> long_options;
};

struct Option {
  std::string_view name;  // the letter, or the long option's whole name
  std::optional<std::string_view> value;
  std::size_t at = 0;    // the index of the option's word
  std::size_t next = 0;  // the index of the word after the option and its value
};

struct OptionsRead {
  std::optional<std::size_t> operand;       // the first operand; nothing when an option means no command runs
  std::optional<std::size_t> unknown_from;  // the first word whose number of words cannot be known
};

// Words whose number of words is not known here: computed words, patterns the shell expands to
// file names (which may be options: "-?" to a file "-c"), and words that hold a replace-string of
// the xargs around them. Quotes are gone by now, so a quoted pattern counts too.
struct Unknown {
  Args replaced;
  bool operator()(std::string_view word) const {
    return is_computed_word(word) || word.find_first_of("*?[") != std::string_view::npos ||
           std::ranges::any_of(replaced, [&](const std::string& r) { return word.find(r) != std::string_view::npos; });
  }
  // Whether a word not written as an option may become one: it begins with what the shell or
  // xargs puts in place of its first characters.
  bool may_be_option(std::string_view word) const {
    return (!word.empty() && std::string_view("$`*?[").find(word.front()) != std::string_view::npos) ||
           std::ranges::any_of(replaced, [&](const std::string& r) { return word.starts_with(r); });
  }
};

struct LongMatch {
  const LongOption* option = nullptr;
  bool ambiguous = false;
};

// The long option a name spells in full or begins alone; several it begins make it ambiguous.
LongMatch find_long_option(const OptionSyntax& syntax, std::string_view name) {
  LongMatch match;
  for (const auto& option : syntax.long_options) {
    if (option.name == name) return {&option, false};
    if (!name.empty() && option.name.starts_with(name)) {
      match.ambiguous = match.option != nullptr;
      match.option = &option;
    }
  }
  if (match.ambiguous) match.option = nullptr;
  return match;
}

// Reads the options at the front of `args` as these programs do: they end at the first operand,
// at "--" (which is dropped) or at "-" (which is kept). A word of unknown count there is passed
// over, so the first literal word after it is the operand; it is reported, as is a value taken
// from such a word and an ambiguous long option (which may take the next word or not). `seen` is
// told each option and returns false when the option means no command runs.
template <class Seen>
OptionsRead read_options(Args args, const OptionSyntax& syntax, const Unknown& unknown, Seen seen) {
  OptionsRead out;
  const auto mark = [&](std::size_t at) {
    if (!out.unknown_from) out.unknown_from = at;
  };
  std::size_t i = 0;
  while (i < args.size()) {
    const std::string_view arg = args[i];
    if (unknown(arg)) {
      mark(i++);
      continue;
    }
    if (arg == "--") {
      out.operand = i + 1;
      return out;
    }
    if (arg.size() < 2 || arg.front() != '-') {
      out.operand = i;
      return out;
    }
    const std::size_t at = i++;
    const auto next_word = [&]() -> std::optional<std::string_view> {
      if (i >= args.size()) return std::nullopt;
      if (unknown(args[i])) mark(i);
      return args[i++];
    };
    if (arg.starts_with("--")) {
      Option option{arg.substr(2), std::nullopt, at, 0};
      if (const auto eq = option.name.find('='); eq != std::string_view::npos) {
        option.value = option.name.substr(eq + 1);
        option.name = option.name.substr(0, eq);
      }
      const auto match = find_long_option(syntax, option.name);
      if (match.option) {
        option.name = match.option->name;
        if (!option.value && match.option->takes_value) option.value = next_word();
      } else if (match.ambiguous && !option.value) {
        mark(i);  // its value, or the program
      }
      option.next = i;
      if (!seen(option)) return out;
      continue;
    }
    for (std::size_t k = 1; k < arg.size(); ++k) {
      Option option{arg.substr(k, 1), std::nullopt, at, 0};
      const bool takes_value = syntax.with_value.find(arg[k]) != std::string_view::npos;
      const bool last = takes_value || syntax.attached_value.find(arg[k]) != std::string_view::npos;
      if (last && k + 1 < arg.size()) option.value = arg.substr(k + 1);
      else if (takes_value) option.value = next_word();
      option.next = i;
      if (!seen(option)) return out;
      if (last) break;
    }
  }
  out.operand = i;
  return out;
}

bool any_of(std::string_view name, std::initializer_list<std::string_view> names) {
  return std::ranges::find(names, name) != names.end();
}

constexpr auto kEveryOption = [](const Option&) { return true; };

InnerCommand words_from(Args args, std::optional<std::size_t> at) {
  if (!at || *at >= args.size()) return std::monostate{};
  return WordsFrom{*at};
}

WrappedCommand plain(Args args, const OptionsRead& read) {
  return WrappedCommand{words_from(args, read.operand), read.unknown_from};
}

// NAME=value words before the program, as env and sudo take them; words of unknown count among
// them are passed over as well, and reported.
std::size_t past_assignments(Args args, std::size_t at, const Unknown& unknown, OptionsRead& read) {
  for (; at < args.size(); ++at) {
    if (unknown(args[at])) {
      if (!read.unknown_from) read.unknown_from = at;
    } else if (args[at].find('=') == std::string::npos || args[at].starts_with('-')) {
      break;
    }
  }
  return at;
}

WrappedCommand timeout_command(Args args, const Unknown& unknown) {
  const auto read = read_options(args,
                                 {"ks",
                                  "",
                                  {{"foreground"},
                                   {"kill-after", true},
                                   {"preserve-status"},
                                   {"signal", true},
                                   {"verbose"},
                                   {"help"},
                                   {"version"}}},
                                 unknown, kEveryOption);
  WrappedCommand out{std::monostate{}, read.unknown_from};
  if (!read.operand) return out;
  const auto at = *read.operand;
  // The duration comes first. A first literal operand that is no number ("timeout $T curl") is the
  // program, the computed word before it the duration.
  const auto is_duration = [](std::string_view word) {
    return !word.empty() && ((word.front() >= '0' && word.front() <= '9') || word.front() == '.');
  };
  if (at > 0 && at < args.size() && unknown(args[at - 1]) && !is_duration(args[at])) out.command = WordsFrom{at};
  else out.command = words_from(args, at + 1);
  return out;
}

WrappedCommand env_command(Args args, const Unknown& unknown) {
  std::optional<std::vector<std::string>> split;
  auto read = read_options(args,
                           {"uCS",
                            "",
                            {{"ignore-environment"},
                             {"null"},
                             {"unset", true},
                             {"chdir", true},
                             {"split-string", true},
                             {"block-signal"},
                             {"default-signal"},
                             {"ignore-signal"},
                             {"list-signal-handling"},
                             {"debug"},
                             {"help"},
                             {"version"}}},
                           unknown, [&](const Option& o) {
                             if (!o.value || !any_of(o.name, {"S", "split-string"})) return true;
                             // -S splits its string into words that stand in its place; env reads
                             // on from them.
                             split = text::split_shell_words(*o.value);
                             split->insert(split->begin(), "env");
                             split->insert(split->end(), args.begin() + static_cast<std::ptrdiff_t>(o.next),
                                           args.end());
                             return false;
                           });
  if (split) return WrappedCommand{std::move(*split), read.unknown_from};
  if (!read.operand) return plain(args, read);
  std::size_t program = *read.operand;
  if (program < args.size() && args[program] == "-") ++program;
  program = past_assignments(args, program, unknown, read);
  return WrappedCommand{words_from(args, program), read.unknown_from};
}

WrappedCommand sudo_command(Args args, const Unknown& unknown) {
  auto read = read_options(args,
                           {"aCcDgpRrTtUu",
                            "h",
                            {{"askpass"},
                             {"auth-type", true},
                             {"background"},
                             {"bell"},
                             {"chdir", true},
                             {"chroot", true},
                             {"close-from", true},
                             {"command-timeout", true},
                             {"edit"},
                             {"group", true},
                             {"help"},
                             {"host", true},
                             {"list"},
                             {"login"},
                             {"login-class", true},
                             {"no-update"},
                             {"non-interactive"},
                             {"other-user", true},
                             {"preserve-env"},
                             {"preserve-groups"},
                             {"prompt", true},
                             {"remove-timestamp"},
                             {"reset-timestamp"},
                             {"role", true},
                             {"set-home"},
                             {"shell"},
                             {"stdin"},
                             {"type", true},
                             {"user", true},
                             {"validate"},
                             {"version"}}},
                           unknown, [](const Option& o) {
                             // Editing, listing, validating, help and version run no command.
                             return !any_of(o.name,
                                            {"e", "l", "V", "v", "edit", "list", "validate", "version", "help"}) &&
                                    !(o.name == "h" && !o.value);
                           });
  if (!read.operand) return plain(args, read);
  const auto program = past_assignments(args, *read.operand, unknown, read);
  return WrappedCommand{words_from(args, program), read.unknown_from};
}

WrappedCommand xargs_command(Args args, const Unknown& unknown) {
  std::optional<std::string> replace;
  std::size_t replace_at = 0;
  const auto read = read_options(args,
                                 {"aEILnPsd",
                                  "eil",
                                  {{"null"},
                                   {"arg-file", true},
                                   {"delimiter", true},
                                   {"eof"},
                                   {"replace"},
                                   {"max-lines"},
                                   {"max-args", true},
                                   {"max-chars", true},
                                   {"interactive"},
                                   {"no-run-if-empty"},
                                   {"open-tty"},
                                   {"max-procs", true},
                                   {"process-slot-var", true},
                                   {"show-limits"},
                                   {"exit"},
                                   {"verbose"},
                                   {"help"},
                                   {"version"}}},
                                 unknown, [&](const Option& o) {
                                   if (any_of(o.name, {"I", "i", "replace"})) {
                                     replace = std::string(o.value.value_or("{}"));
                                     replace_at = o.at;
                                   }
                                   return true;
                                 });
  auto out = plain(args, read);
  if (replace && !replace->empty()) {
    out.replace = std::move(replace);
    out.replace_at = replace_at;
  }
  return out;
}

// sh -c STRING and bash -c STRING: the string is the first operand after the options; without -c
// the operand is a script file. The string is the string whatever it holds past its first
// character. A word of unknown count among the options may hold -c, or take the next word as an
// option's value: every later word may be the string. A word that may become an option where the
// operand stands ("$X", "`…`", "*") is both: the string, and a word of unknown count.
WrappedCommand shell_command(Args args, const Unknown& unknown) {
  WrappedCommand out;
  out.any_is_string = true;
  const auto mark = [&](std::size_t at) {
    if (!out.any_from) out.any_from = at;
  };
  bool has_string = false;
  std::optional<std::size_t> string_at;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    if (arg == "--" || arg == "-") {
      ++i;
      break;
    }
    if (arg.size() < 2 || (arg.front() != '-' && arg.front() != '+')) {
      if (!unknown.may_be_option(arg)) break;
      if (has_string && !string_at) string_at = i;
      mark(i);
      continue;
    }
    if (unknown(arg)) {
      mark(i);
      continue;
    }
    bool value_follows = false;
    if (arg.starts_with("--")) {
      value_follows = arg == "--rcfile" || arg == "--init-file";
    } else {
      for (const char letter : arg.substr(1)) {
        if (letter == 'c' && arg.front() == '-') has_string = true;
        if (letter == 'o' || letter == 'O') value_follows = true;
      }
    }
    if (value_follows && i + 1 < args.size() && unknown(args[++i])) mark(i);
  }
  if (has_string && !string_at && i < args.size()) string_at = i;
  if (string_at) out.command = StringAt{*string_at};
  return out;
}

// busybox APPLET ... runs the applet as if it were the program, the applet also named by a path
// (busybox /bin/sh); its own options (--list, --install, --help) run none.
WrappedCommand busybox_command(Args args, const Unknown& unknown) {
  auto out = plain(args, read_options(args, {"", "", {{"help"}, {"install"}, {"list"}, {"list-full"}}}, unknown,
                                      [](const Option&) { return false; }));
  const auto* applet = std::get_if<WordsFrom>(&out.command);
  if (!applet || args[applet->index].find('/') == std::string::npos) return out;
  std::vector<std::string> words(args.begin() + static_cast<std::ptrdiff_t>(applet->index), args.end());
  words.front() = words.front().substr(words.front().rfind('/') + 1);
  out.command = std::move(words);
  return out;
}

// eval runs its arguments joined by blanks.
WrappedCommand eval_command(Args args) {
  if (args.empty()) return {};
  CommandString out;
  for (const auto& arg : args) {
    if (!out.text.empty()) out.text += ' ';
    out.text += arg;
  }
  return WrappedCommand{std::move(out)};
}

}  // namespace

bool uses_positional_words(std::string_view text) {
  for (auto at = text.find('$'); at != std::string_view::npos; at = text.find('$', at + 1)) {
    auto next = at + 1;
    if (next < text.size() && text[next] == '{') ++next;
    if (next < text.size() &&
        (std::isdigit(static_cast<unsigned char>(text[next])) || text[next] == '@' || text[next] == '*'))
      return true;
  }
  return false;
}

std::vector<std::string> with_positional_words(const std::vector<std::string>& words,
                                               std::span<const std::string> positional) {
  if (positional.empty()) return {};
  std::vector<std::string> out;
  bool changed = false;
  for (const auto& word : words) {
    std::vector<std::string> pieces{std::string()};
    for (std::size_t i = 0; i < word.size();) {
      std::size_t end = i + 1;
      std::optional<std::size_t> number;
      bool all = false;
      if (word[i] == '$' && end < word.size()) {
        if (std::isdigit(static_cast<unsigned char>(word[end]))) {
          number = static_cast<std::size_t>(word[end] - '0');
          end += 1;
        } else if (word[end] == '@' || word[end] == '*') {
          all = true;
          end += 1;
        } else if (word[end] == '{') {
          const auto close = word.find('}', end);
          const auto inner = std::string_view(word).substr(end + 1, close == std::string::npos ? 0 : close - end - 1);
          if (inner == "@" || inner == "*") {
            all = true;
            end = close + 1;
          } else if (!inner.empty() && inner.size() < 6 &&
                     std::all_of(inner.begin(), inner.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            number = static_cast<std::size_t>(std::stoul(std::string(inner)));
            end = close + 1;
          }
        }
      }
      if (number) {
        if (*number < positional.size()) pieces.back() += positional[*number];
      } else if (all) {
        // From $1 on: the first joins what came before, each later one begins a word of its own.
        for (std::size_t k = 1; k < positional.size(); ++k) {
          if (k > 1) pieces.emplace_back();
          pieces.back() += positional[k];
        }
      } else {
        pieces.back().append(word, i, end - i);
        i = end;
        continue;
      }
      changed = true;
      i = end;
    }
    // "$@" with no words after $0, alone in its word, stands for no word.
    if (pieces.size() == 1 && pieces.front().empty() && !word.empty() && (word == "$@" || word == "${@}")) continue;
    for (auto& piece : pieces) out.push_back(std::move(piece));
  }
  if (!changed) return {};
  return out;
}

std::optional<WrappedCommand> wrapped_command(std::string_view program, Args args,
                                              std::span<const std::string> replaced) {
  const Unknown unknown{replaced};
  if (program == "timeout") return timeout_command(args, unknown);
  if (program == "nohup")
    return plain(args, read_options(args, {"", "", {{"help"}, {"version"}}}, unknown, kEveryOption));
  if (program == "nice") {
    return plain(args,
                 read_options(args, {"n", "", {{"adjustment", true}, {"help"}, {"version"}}}, unknown, kEveryOption));
  }
  if (program == "command") {
    // command -v and -V describe the program instead of running it.
    return plain(args, read_options(args, {}, unknown, [](const Option& o) { return !any_of(o.name, {"v", "V"}); }));
  }
  if (program == "exec") return plain(args, read_options(args, {"a", "", {}}, unknown, kEveryOption));
  if (program == "env") return env_command(args, unknown);
  if (program == "sudo") return sudo_command(args, unknown);
  if (program == "xargs") return xargs_command(args, unknown);
  if (program == "time") {
    // GNU time; its help and version run no command.
    return plain(args, read_options(args,
                                    {"fo",
                                     "",
                                     {{"append"},
                                      {"format", true},
                                      {"help"},
                                      {"output", true},
                                      {"portability"},
                                      {"quiet"},
                                      {"verbose"},
                                      {"version"}}},
                                    unknown, [](const Option& o) {
                                      return !any_of(o.name, {"V", "version", "help"});
                                    }));
  }
  // dash and ash are sh; ksh, mksh and zsh read command strings as bash does.
  if (any_of(program, {"sh", "bash", "dash", "ash", "ksh", "mksh", "zsh"})) return shell_command(args, unknown);
  if (program == "busybox") return busybox_command(args, unknown);
  if (program == "eval") return eval_command(args);
  return std::nullopt;
}

}  // namespace vf::workspace
