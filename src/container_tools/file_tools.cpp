#include "container_tools/internal/file_tools.hpp"

#include <fmt/format.h>

#include "containers/operations.hpp"
#include "core/process/host_command.hpp"
#include "core/process/process.hpp"
#include "core/text.hpp"
#include "workspace/file_edit.hpp"

namespace vf::container_tools {
namespace {

using containers::BotContainer;
using workspace::AgentToolResult;
using workspace::tool_failure;
using workspace::tool_success;

std::string access_denied(std::string_view path) {
  return fmt::format("Access denied: path '{}' is blocked for security reasons", path);
}

async::Task<Result<process::Output>> run_runtime(std::string bin, std::vector<std::string> args,
                                                 std::optional<std::uint64_t> timeout_ms) {
  auto cmd = process::host_command(std::move(bin));
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.kill_on_drop = true;
  process::RunOptions options;
  if (timeout_ms) options.timeout = std::chrono::milliseconds(*timeout_ms);
  auto task = process::output(std::move(cmd), std::move(options));
  co_return co_await std::move(task);
}

std::string status_text(const process::ExitStatus& status) {
  if (status.code) return std::to_string(*status.code);
  return "terminated by signal";
}

}  // namespace

std::string shell_quote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') out += "'\"'\"'";
    else out += c;
  }
  out += '\'';
  return out;
}

std::string read_file_command(std::string_view container_path, std::optional<std::uint64_t> start_line,
                              std::optional<std::uint64_t> end_line) {
  const auto quoted = shell_quote(container_path);
  if (!start_line) return "cat -n -- " + quoted;
  if (!end_line) return fmt::format("cat -n -- {} | tail -n +{}", quoted, *start_line);
  return fmt::format("cat -n -- {} | sed -n '{},{}p'", quoted, *start_line, *end_line);
}

std::string wrap_with_cwd_marker(std::string_view command) {
  return fmt::format("{{ {}; __veldra_exit=$?; printf '\\n{}%s\\n' \"$PWD\"; exit $__veldra_exit; }}", command,
                     kContainerCwdMarker);
}

std::string assemble_shell_output(std::string_view out_bytes, std::string_view err_bytes) {
  std::string out = text::utf8_lossy(out_bytes);
  const std::string err = text::utf8_lossy(err_bytes);
  if (!err.empty()) {
    if (!out.empty()) out += '\n';
    out += "[stderr]\n";
    out += err;
  }
  if (out.size() > kShellOutputCap) {
    out = std::string(text::truncate_utf8(out, kShellOutputCap));
    out += "\n\n[output truncated]";
  }
  if (out.empty()) out = "(no output)";
  return out;
}

async::Task<Result<ShellRun>> run_shell_in_container(BotContainer container, std::string command,
                                                     std::optional<std::string> cwd,
                                                     std::optional<std::uint64_t> timeout_ms) {
  const std::string workdir = cwd ? containers::container_path_for(*cwd, container.workspace_host, container.mounts)
                                  : container.workspace_container;
  const std::uint64_t limit = timeout_ms.value_or(kDefaultRunTimeLimitMs);
  std::vector<std::string> args{
      "exec", "--workdir", workdir, container.container_name, "sh", "-lc", wrap_with_cwd_marker(command)};
  auto task = run_runtime(container.runtime_bin, std::move(args), limit);
  auto ran = co_await std::move(task);
  if (!ran) co_return failf("Failed to exec in container: {}", ran.error());
  if (ran->timed_out) co_return ShellRun{fmt::format("Command timed out after {}ms", limit), false};
  co_return ShellRun{assemble_shell_output(ran->stdout_text, ran->stderr_text), ran->status.success()};
}

std::string grep_listing(std::string_view stdout_bytes, std::string_view container_path) {
  const std::string text = text::utf8_lossy(stdout_bytes);
  std::vector<std::string_view> lines;
  bool cut = false;
  std::size_t start = 0;
  while (start < text.size()) {
    auto nl = text.find('\n', start);
    std::string_view line = nl == std::string::npos ? std::string_view(text).substr(start)
                                                    : std::string_view(text).substr(start, nl - start);
    if (nl != std::string::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (lines.size() == kGrepLineCap) {
      cut = true;
      break;
    }
    lines.push_back(line);
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  if (lines.empty()) return fmt::format("No matches found in {}", container_path);
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  if (cut) out += "\n\n[output truncated]";
  return out;
}

async::Task<Result<AgentToolResult>> container_read_file(containers::ContainerRuntime& runtime,
                                                         policies::MountPolicyState& mounts, ReadFileArgs args) {
  auto allowlist = co_await mounts.read();
  if (policies::is_path_blocked(args.path, allowlist)) co_return tool_failure(access_denied(args.path));
  auto found = runtime.require_bot_container(args.bot_id);
  VF_CO_TRY(auto container, co_await std::move(found));
  const auto p = containers::container_path_for(args.path, container.workspace_host, container.mounts);
  auto run = run_shell_in_container(container, read_file_command(p, args.start_line, args.end_line), std::nullopt,
                                    kReadTimeLimitMs);
  VF_CO_TRY(auto ran, co_await std::move(run));
  co_return AgentToolResult{ran.success, std::move(ran.output), std::nullopt};
}

async::Task<Result<AgentToolResult>> container_write_file(containers::ContainerRuntime& runtime,
                                                          policies::MountPolicyState& mounts, WriteFileArgs args) {
  auto allowlist = co_await mounts.read();
  if (policies::is_path_blocked(args.path, allowlist)) co_return tool_failure(access_denied(args.path));
  auto found = runtime.require_bot_container(args.bot_id);
  VF_CO_TRY(auto container, co_await std::move(found));
  auto write = containers::write_file_in_container(std::move(container), args.path, std::move(args.content));
  VF_CO_TRY(auto written, co_await std::move(write));
  co_return AgentToolResult{written.success, std::move(written.message), std::nullopt};
}

async::Task<Result<AgentToolResult>> container_edit_file(containers::ContainerRuntime& runtime,
                                                         policies::MountPolicyState& mounts, EditFileArgs args) {
  auto allowlist = co_await mounts.read();
  if (policies::is_path_blocked(args.path, allowlist)) co_return tool_failure(access_denied(args.path));
  std::vector<records::TextEdit> edits;
  if (args.edits && !args.edits->empty()) edits = std::move(*args.edits);
  else if (args.old_text && args.new_text)
    edits.push_back({std::move(*args.old_text), std::move(*args.new_text), args.replace_all.value_or(false)});
  else co_return tool_failure("Provide either old_text and new_text, or a non-empty edits array.");

  auto found = runtime.require_bot_container(args.bot_id);
  VF_CO_TRY(auto container, co_await std::move(found));
  const auto p = containers::container_path_for(args.path, container.workspace_host, container.mounts);
  auto read = run_runtime(container.runtime_bin, {"exec", container.container_name, "cat", "--", p}, kReadTimeLimitMs);
  auto current = co_await std::move(read);
  if (!current) co_return tool_failure("Error reading file: " + current.error());
  if (current->timed_out)
    co_return tool_failure(fmt::format("Error reading file: timed out after {}ms", kReadTimeLimitMs));
  if (!current->status.success())
    co_return tool_failure("Error reading file: " + std::string(text::trim(text::utf8_lossy(current->stderr_text))));

  // Editing a file that is not UTF-8 would write replacement characters over its bytes.
  if (!text::is_valid_utf8(current->stdout_text))
    co_return tool_failure("Error reading file: file is not valid UTF-8 text");
  auto outcome = workspace::apply_text_edits(current->stdout_text, edits);
  if (auto* failed = std::get_if<workspace::TextEditFailure>(&outcome)) {
    if (edits.size() == 1) co_return tool_failure(std::move(failed->message));
    co_return tool_failure(
        fmt::format("Edit {} of {} failed: {}", failed->edit_index + 1, edits.size(), failed->message));
  }
  auto& applied = std::get<workspace::TextEditsApplied>(outcome);
  auto write = containers::write_file_in_container(std::move(container), args.path, std::move(applied.text));
  VF_CO_TRY(auto written, co_await std::move(write));
  co_return AgentToolResult{written.success, std::move(written.message), std::nullopt};
}

async::Task<Result<AgentToolResult>> container_grep(containers::ContainerRuntime& runtime,
                                                    policies::MountPolicyState& mounts, GrepArgs args) {
  auto allowlist = co_await mounts.read();
  if (policies::is_path_blocked(args.path, allowlist)) co_return tool_failure(access_denied(args.path));
  auto found = runtime.require_bot_container(args.bot_id);
  VF_CO_TRY(auto container, co_await std::move(found));
  const auto p = containers::container_path_for(args.path, container.workspace_host, container.mounts);
  const std::uint64_t limit = args.timeout_ms.value_or(kDefaultGrepTimeLimitMs);
  auto run = run_runtime(container.runtime_bin,
                         containers::container_grep_args(container.container_name, p, args.pattern, args.include_glob,
                                                         args.case_insensitive),
                         limit);
  auto ran = co_await std::move(run);
  if (!ran) co_return failf("Failed to run grep in container: {}", ran.error());
  if (ran->timed_out) co_return tool_failure(fmt::format("grep timed out after {}ms", limit));
  if (ran->status.code == 0 || ran->status.code == 1) co_return tool_success(grep_listing(ran->stdout_text, p));
  const std::string e(text::trim(text::utf8_lossy(ran->stderr_text)));
  auto message = fmt::format("grep failed in container with status {}", status_text(ran->status));
  if (!e.empty()) message += ": " + e;
  co_return tool_failure(std::move(message));
}

}  // namespace vf::container_tools
