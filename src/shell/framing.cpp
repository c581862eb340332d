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

std::string wrap_container_shell_command(std::string_view command, const std::optional<std::string>& cwd,
                                         std::string_view token, const EnvEntries& env) {
  std::string out = "printf '%s\\n' " + shell_quote(start_line(token)) + "; __veldra_exit=0; ";
  for (const auto& [name, value] : env) out += "export " + name + "=" + shell_quote(value) + "; ";
  if (cwd) out += "cd " + shell_quote(*cwd) + " || __veldra_exit=$?; ";
  // `eval` is a special built-in, so an error in the text it runs ends a POSIX shell, and the
  // session's folder and variables with it. Through `command`, a syntax error (under dash and
  // busybox an expansion error too) is a failed command carrying the shell's own message.
  out += "if [ \"$__veldra_exit\" -eq 0 ]; then command eval " + shell_quote(command) + "; __veldra_exit=$?; fi; ";
  out += "printf '%s__EXIT=%s__CWD=%s\\n' " + shell_quote(std::string(kEndMarker) + std::string(token)) +
         " \"$__veldra_exit\" \"$PWD\"";
  return out;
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
