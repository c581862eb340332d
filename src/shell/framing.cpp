#include "shell/framing.hpp"

#include <array>
#include <charconv>
#include <climits>

#include "core/ids.hpp"
#include "core/text.hpp"

namespace vf::shell {
namespace {

constexpr auto kEmitInterval = std::chrono::milliseconds(200);
constexpr std::size_t kPromptLines = 20;

std::string replace_all(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  std::size_t pos = 0;
  while (true) {
    const auto hit = s.find(from, pos);
    if (hit == std::string_view::npos) break;
    out.append(s, pos, hit - pos);
    out += to;
    pos = hit + from.size();
  }
  out.append(s, pos);
  return out;
}

std::string normalize_crlf(std::string_view s) { return replace_all(s, "\r\n", "\n"); }

std::string_view strip_newlines(std::string_view s) {
  while (!s.empty() && s.front() == '\n') s.remove_prefix(1);
  while (!s.empty() && s.back() == '\n') s.remove_suffix(1);
  return s;
}

// Steps 4 and 5 of the completion parser: clean the body and mark a lost start.
std::string clean_body(std::string_view body, bool truncated) {
  if (body.starts_with('\n')) body.remove_prefix(1);
  body = strip_newlines(body);
  if (!truncated) return std::string(body);
  if (body.empty()) return std::string(kOutputTruncated);
  return std::string(kOutputTruncated) + "\n" + std::string(body);
}

std::optional<std::int32_t> parse_i32(std::string_view s) {
  if (s.starts_with('+')) {
    s.remove_prefix(1);
    if (s.starts_with('-')) return std::nullopt;
  }
  if (s.empty() || s == "-") return std::nullopt;
  std::int32_t value = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

}  // namespace

std::string new_command_token() { return ids::uuid_v4_simple(); }

std::string start_line(std::string_view token) { return std::string(kStartMarker) + std::string(token); }

std::string completion_text(std::string_view token) { return std::string(kEndMarker) + std::string(token) + "__EXIT="; }

std::string shell_quote(std::string_view text) { return "'" + replace_all(text, "'", "'\"'\"'") + "'"; }

namespace {

bool is_name_start(char c) { return c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }
bool is_blank(char c) { return c == ' ' || c == '\t'; }
// Bytes that end an unquoted word.
bool ends_word(char c) {
  return is_blank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '<' || c == '>';
}

// The names of the functions the text defines outside quotes (`name()` or `function name` where a
// command begins), in order. A reading of the text good enough to find definitions, not a parser.
std::vector<std::string> defined_function_names(std::string_view text) {
  std::vector<std::string> names;
  bool command_start = true;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '\'') {
      const auto close = text.find('\'', i + 1);
      i = close == std::string_view::npos ? text.size() : close + 1;
      command_start = false;
      continue;
    }
    if (c == '"' || c == '`') {
      std::size_t j = i + 1;
      while (j < text.size() && text[j] != c) j += text[j] == '\\' ? 2 : 1;
      i = j + 1;
      command_start = false;
      continue;
    }
    if (c == '\\') {
      i += 2;
      command_start = false;
      continue;
    }
    if (c == '#' && command_start) {
      const auto nl = text.find('\n', i);
      i = nl == std::string_view::npos ? text.size() : nl;
      continue;
    }
    if (c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' || c == '{' || c == '}' || c == '!') {
      command_start = true;
      ++i;
      continue;
    }
    if (is_blank(c)) {
      ++i;
      continue;
    }
    // A word.
    std::size_t end = i;
    while (end < text.size() && !ends_word(text[end]) && text[end] != '\'' && text[end] != '"' && text[end] != '\\' &&
           text[end] != '`')
      ++end;
    const auto word = text.substr(i, end - i);
    if (command_start && word == "function") {
      auto at = end;
      while (at < text.size() && is_blank(text[at])) ++at;
      auto name_end = at;
      while (name_end < text.size() && !ends_word(text[name_end])) ++name_end;
      if (name_end > at) names.emplace_back(text.substr(at, name_end - at));
      i = name_end;
      command_start = false;
      continue;
    }
    // `x=$()` and `@()` are an empty substitution and an empty pattern, not definitions.
    const bool may_name = !word.empty() && word.find_first_of("=$") == std::string_view::npos &&
                          std::string_view("@?*+").find(word.back()) == std::string_view::npos;
    if (command_start && may_name) {
      auto at = end;
      while (at < text.size() && is_blank(text[at])) ++at;
      if (at < text.size() && text[at] == '(') {
        auto close = at + 1;
        while (close < text.size() && is_blank(text[close])) ++close;
        if (close < text.size() && text[close] == ')') names.emplace_back(word);
      }
    }
    // Reserved words before which a command begins again.
    command_start = command_start && (word == "then" || word == "do" || word == "else" || word == "elif" ||
                                      word == "if" || word == "while" || word == "until" || word == "time");
    i = end == i ? i + 1 : end;
  }
  return names;
}

// Why bash as `sh` refuses a function of this name: the refusal ends a non-interactive shell.
std::optional<std::string> bash_refused_function(std::string_view name) {
  static constexpr std::array<std::string_view, 15> kSpecial{"break",  "continue", "eval",   "exec", "exit",
                                                             "export", "readonly", "return", "set",  "shift",
                                                             "times",  "trap",     "unset",  ".",    ":"};
  for (auto s : kSpecial)
    if (name == s) return "`" + std::string(name) + "': is a special builtin";
  bool legal = !name.empty() && is_name_start(name.front());
  for (char c : name) legal = legal && is_name_char(c);
  if (!legal) return "`" + std::string(name) + "': not a valid identifier";
  return std::nullopt;
}

// Whether running the text may leave a shell function named `command` behind: it names `command`,
// or it runs text the session does not see (`eval`, `.`, `source`).
bool may_define_command_function(std::string_view text) {
  if (text.find("command") != std::string_view::npos || text.find("eval") != std::string_view::npos ||
      text.find("source") != std::string_view::npos)
    return true;
  for (std::size_t at = text.find('.'); at != std::string_view::npos; at = text.find('.', at + 1)) {
    if (at + 1 < text.size() && !is_blank(text[at + 1])) continue;
    auto before = at;
    while (before > 0 && is_blank(text[before - 1])) --before;
    if (before == 0) return true;
    const char p = text[before - 1];
    if (p == ';' || p == '&' || p == '|' || p == '(' || p == '{' || p == '}' || p == '\n') return true;
  }
  return false;
}

}  // namespace

std::string wrap_container_shell_command(std::string_view command, const std::optional<std::string>& cwd,
                                         std::string_view token, const EnvEntries& env) {
  // Every word the framing runs is quoted (`\command`), so no alias applies to it, and every
  // built-in but the special ones (found before functions) and `command` itself runs through
  // `command`, so no function of the user's named `printf`, `cd`, `[` or `test` does either.
  // bash reads a pipe a byte at a time: the script is kept short.
  std::string out = "\\command printf '%s\\n' " + shell_quote(start_line(token)) + "; ";
  for (const auto& [name, value] : env) out += "\\export " + name + "=" + shell_quote(value) + "; ";
  const auto quoted = shell_quote(command);
  // bash as `sh` ends, whatever `command` says, at an array assignment left open (`x=(`) and at a
  // function name it refuses; such a text is answered as the syntax error it is, not run.
  std::string checks;
  if (command.find("=(") != std::string_view::npos)
    checks += "case $__veldra_exit${BASH_VERSION+b} in 0b) __veldra_msg=$(\\command printf '%s\\n' " + quoted +
              " | \"${BASH:-sh}\" -o posix -O extglob -n 2>&1) || { __veldra_exit=2; \\command printf '%s\\n' "
              "\"$__veldra_msg\"; };; esac; ";
  for (const auto& name : defined_function_names(command)) {
    if (auto why = bash_refused_function(name)) {
      checks += "case $__veldra_exit${BASH_VERSION+b} in 0b) __veldra_exit=2; \\command printf '%s\\n' " +
                shell_quote("sh: " + *why) + ";; esac; ";
      break;
    }
  }
  // `eval` is a special built-in, so an error in the text it runs ends a POSIX shell, and the
  // session's folder and variables with it. Through `command`, a syntax error (under dash and
  // busybox an expansion error too) is a failed command carrying the shell's own message.
  if (checks.empty()) {
    if (cwd) out += "\\command cd " + shell_quote(*cwd) + " && ";
    out += "\\command eval " + quoted + "; __veldra_exit=$?; ";
  } else {
    out += "__veldra_exit=0; ";
    if (cwd) out += "\\command cd " + shell_quote(*cwd) + " || __veldra_exit=$?; ";
    out += checks + "case $__veldra_exit in 0) \\command eval " + quoted + "; __veldra_exit=$?;; esac; ";
  }
  // A function named `command` would take over the framing: it is removed, and the answer says so.
  // It is looked for, in a child with neither the user's `type` nor aliases, only after a text
  // that can have made one, and before the framing runs `command` again.
  if (may_define_command_function(command))
    out +=
        "case $(\\unset -f type unalias; \\unalias -a; \\type command 2>&1) in *unction*) \\unset -f command; "
        "\\command printf '%s\\n' " +
        shell_quote(std::string(kCommandFunctionRemoved)) + ";; esac; ";
  // Under busybox an error in a forked child of the shell (a subshell, a pipeline's part, a
  // command substitution) returns from `command eval` into the rest of this script, in the child:
  // the child is not the shell's own process named by the session's prelude, and leaves with the
  // error's status, as under dash and bash, instead of reading the session's own input.
  out += "\\command [ -d \"${__veldra_task:-/}\" ] || \\exit \"$__veldra_exit\"; ";
  out += "\\command printf '%s__EXIT=%s__CWD=%s\\n' " + shell_quote(std::string(kEndMarker) + std::string(token)) +
         " \"$__veldra_exit\" \"$PWD\"";
  return out;
}

std::string shell_session_prelude() {
  // Where /proc/self/task lists the shell's own process (not on macOS, nor where /proc belongs to
  // another process namespace), the framing can tell the shell from a forked child of it.
  return "\\command [ -d /proc/self/task/$$ ] && __veldra_task=/proc/self/task/$$; ";
}

Result<ShellCompletion> parse_shell_completion(std::string_view raw, std::string_view token,
                                               bool allow_truncated_start) {
  const auto text = normalize_crlf(raw);
  const auto end_at = text.find(completion_text(token));
  if (end_at == std::string::npos) return fail("shell session did not emit a completion marker");
  const auto start = start_line(token);
  const auto before = std::string_view(text).substr(0, end_at);
  const auto start_at = before.find(start);
  std::string body;
  if (start_at != std::string_view::npos) {
    body = clean_body(before.substr(start_at + start.size()), false);
  } else if (allow_truncated_start) {
    body = clean_body(before, true);
  } else {
    return fail("shell session did not emit a start marker");
  }
  auto after = std::string_view(text).substr(end_at + kEndMarker.size() + token.size());
  const auto status_line = text::trim(after.substr(0, after.find('\n')));
  const auto rest = status_line.substr(std::string_view("__EXIT=").size());
  const auto cwd_at = rest.find("__CWD=");
  if (cwd_at == std::string_view::npos)
    return fail("shell session completion marker is missing cwd: " + std::string(status_line));
  const auto code = parse_i32(text::trim(rest.substr(0, cwd_at)));
  if (!code) return fail("shell session exit code was not numeric: " + std::string(status_line));
  ShellCompletion out;
  out.cwd = std::string(text::trim(rest.substr(cwd_at + 6)));
  out.output = body.empty() ? std::string(kNoOutput) : std::move(body);
  out.success = *code == 0;
  return out;
}

std::optional<std::string> extract_marked_output(std::string_view raw, std::string_view token,
                                                 bool allow_truncated_start) {
  const auto text = normalize_crlf(raw);
  const auto start = start_line(token);
  std::string_view taken;
  bool truncated = false;
  if (const auto at = text.find(start); at != std::string::npos) {
    taken = std::string_view(text).substr(at + start.size());
  } else if (allow_truncated_start) {
    taken = text;
    truncated = true;
  } else {
    return std::nullopt;
  }
  const auto end_text = std::string(kEndMarker) + std::string(token);
  taken = taken.substr(0, taken.find(end_text));
  auto out = clean_body(taken, truncated);
  if (text::blank(out)) return std::nullopt;
  return out;
}

std::optional<std::string> detect_interactive_prompt(std::string_view raw, std::string_view completion) {
  if (raw.find(completion) != std::string_view::npos) return std::nullopt;
  const auto text = replace_all(normalize_crlf(raw), "\r", "\n");
  std::string_view recent = text;
  if (const auto at = recent.rfind(kStartMarker); at != std::string_view::npos)
    recent = recent.substr(at + kStartMarker.size());
  recent = text::trim_end(recent);
  if (recent.empty()) return std::nullopt;
  const auto last_nl = recent.rfind('\n');
  const auto last = text::ascii_lower(
      text::trim(last_nl == std::string_view::npos ? recent : recent.substr(last_nl + 1)));
  static constexpr std::array<std::string_view, 12> kEndings{
      "(y/n)",     "[y/n]",     "(y/n):",    "[y/n]:",      "(yes/no)",  "[yes/no]",
      "(yes/no):", "[yes/no]:", "password:", "passphrase:", "username:", "login:"};
  bool waits = last.find("press any key") != std::string::npos;
  for (auto e : kEndings) waits = waits || last.ends_with(e);
  if (!waits) return std::nullopt;
  // The last lines of the recent text, in order.
  std::size_t from = recent.size();
  for (std::size_t lines = 0; lines < kPromptLines; ++lines) {
    const auto nl = from == 0 ? std::string_view::npos : recent.rfind('\n', from - 1);
    if (nl == std::string_view::npos) {
      from = 0;
      break;
    }
    from = nl;
  }
  auto tail = recent.substr(from);
  return "Command stopped because it appears to be waiting for interactive input. Rerun it with explicit "
         "non-interactive flags or provide the choice in the command.\n\nRecent output:\n" +
         std::string(text::trim(tail));
}

void ShellOutputBuffer::append(std::string_view bytes, std::size_t max_bytes) {
  {
    std::lock_guard lock(mutex);
    text.append(bytes);
    if (text.size() > max_bytes) {
      text.erase(0, text.size() - max_bytes);
      truncated = true;
    }
  }
  changed.notify_all();
}

void ShellOutputBuffer::mark_exited() {
  {
    std::lock_guard lock(mutex);
    exited = true;
  }
  changed.notify_all();
}

PartialOutputEmitter::PartialOutputEmitter(OutputCallback callback, std::string token, const bool* truncated)
    : callback_(std::move(callback)),
      token_(std::move(token)),
      completion_(completion_text(token_)),
      truncated_(truncated) {}

void PartialOutputEmitter::emit(std::string_view raw) {
  if (!callback_ || !*callback_) return;
  auto partial = extract_marked_output(raw, token_, truncated_ && *truncated_);
  if (!partial || *partial == last_) return;
  const auto now = Clock::now();
  if (last_at_ && now - *last_at_ < kEmitInterval && raw.find(completion_) == std::string_view::npos) return;
  last_ = std::move(*partial);
  last_at_ = now;
  (*callback_)(last_);
}

async::Task<ShellOutcome<std::string>> shell_output_reader_loop(
    ShellOutputBuffer& buffer, std::string completion, PartialOutputEmitter& emitter,
    std::optional<std::chrono::steady_clock::time_point> deadline) {
  using Unexpected = std::unexpected<ShellFailure>;
  while (true) {
    const auto ticket = buffer.changed.prepare();
    bool exited = false;
    {
      std::lock_guard lock(buffer.mutex);
      emitter.emit(buffer.text);
      if (buffer.text.find(completion) != std::string::npos) co_return std::string(buffer.text);
      if (auto prompt = detect_interactive_prompt(buffer.text, completion)) co_return fail(std::move(*prompt));
      exited = buffer.exited;
    }
    if (!exited) {
      if (!deadline) {
        co_await buffer.changed.wait(ticket);
        continue;
      }
      const auto now = std::chrono::steady_clock::now();
      if (now >= *deadline || !co_await buffer.changed.wait_for(ticket, *deadline - now)) {
        if (std::chrono::steady_clock::now() < *deadline) continue;
        co_return Unexpected(ShellFailure("Command timed out", ShellFailure::Kind::TimedOut));
      }
      continue;
    }
    std::lock_guard lock(buffer.mutex);
    const auto kind = buffer.text.find(kStartMarker) != std::string::npos ? ShellFailure::Kind::ExitedAfterStart
                                                                          : ShellFailure::Kind::Other;
    co_return Unexpected(ShellFailure(
        "shell session exited unexpectedly before completing command: " + std::string(text::trim(buffer.text)), kind));
  }
}

}  // namespace vf::shell
