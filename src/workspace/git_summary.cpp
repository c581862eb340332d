/*
 * Runs git as a child process and turns its output into a short text. git_status_summary awaits
 * run_git for the status first and then for the log, so the two runs never overlap. A failed
 * status run ends the summary with nothing, while a failed log run, as in a repository without
 * commits, only drops that section.
 */
#include "workspace/internal/git_summary.hpp"

#include <fmt/format.h>

#include "core/process/host_command.hpp"
#include "core/text.hpp"
#include "workspace/internal/file_tools.hpp"

namespace vf::workspace {

using text::is_valid_utf8;
using text::trim;
using text::trim_end;
using text::utf8_lossy;

async::Task<std::optional<std::string>> run_git(std::string folder, std::vector<std::string> args) {
  process::Command command("git");
  command.creation_flags = process::kCreateNoWindow;
  command.arg("-c").arg("core.fsmonitor=false").arg("-C").arg(folder).arg_list(args);
  if (auto path = process::child_process_path({})) command.set_env("PATH", *path);
  command.stdin_mode = process::Stdio::Null;
  // Named: an aggregate temporary inside the co_await would be destroyed twice (g++ 12).
  process::RunOptions options{.timeout = kGitRunLimit};
  auto out = co_await process::output(std::move(command), std::move(options));
  if (!out || out->timed_out || !out->status.success()) co_return std::nullopt;
  // Only the end is trimmed, since leading blanks can carry meaning, as in the status column of "
  // M a.txt".
  auto text = std::string(trim_end(utf8_lossy(out->stdout_text)));
  if (text.empty()) co_return std::nullopt;
  co_return text;
}

async::Task<std::optional<std::string>> git_status_summary(std::string folder) {
  // With --branch a clean tree still prints its "## " header, so run_git does not take it for
  // empty output.
  std::vector<std::string> status_args{"status", "--porcelain=v1", "--branch", "-uno"};
  auto status = co_await run_git(folder, std::move(status_args));
  if (!status) co_return std::nullopt;
  // These are views into *status, which must stay alive and unchanged while they are read.
  auto lines = split_text_lines(*status);
  std::string_view branch = lines.empty() ? std::string_view() : lines.front();
  while (branch.starts_with("## ")) branch.remove_prefix(3);
  std::vector<std::string> parts{fmt::format("Branch: {}", branch)};
  // The header is not a change: 24 lines give 23 changes, 20 of them listed under "Changed files
  // (23) (+3 more):".
  const std::size_t changes = lines.empty() ? 0 : lines.size() - 1;
  if (changes > 0) {
    std::string part = fmt::format(
        "Changed files ({}){}:", changes,
        changes > kGitChangedFilesShown ? fmt::format(" (+{} more)", changes - kGitChangedFilesShown) : "");
    for (std::size_t i = 1; i < lines.size() && i <= kGitChangedFilesShown; ++i) {
      part += '\n';
      part += trim(lines[i]);
    }
    parts.push_back(std::move(part));
  } else {
    parts.emplace_back("Working tree: clean (tracked files)");
  }
  std::vector<std::string> log_args{"log", "-n", "5", "--pretty=format:%h %s"};
  if (auto log = co_await run_git(folder, std::move(log_args))) parts.push_back("Recent commits:\n" + *log);
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  co_return out;
}

}  // namespace vf::workspace
