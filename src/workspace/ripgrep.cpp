/*
 * Runs ripgrep as a child process and turns what comes back into values its callers can act on.
 * run_ripgrep yields RipgrepFailed when the run could not be made or timed out, else
 * RipgrepFinished with the exit code and raw output; judging that code is left to the caller. The
 * other functions word a failure, decode and split the output, and check a reported path against
 * the mount policy.
 */
#include "workspace/internal/ripgrep.hpp"

#include <filesystem>

#include <fmt/format.h>

#include "core/process/host_command.hpp"
#include "core/text.hpp"
#include "workspace/internal/file_tools.hpp"

namespace vf::workspace {

using text::is_valid_utf8;
using text::trim;
using text::trim_end;
using text::utf8_lossy;

// The parameters are taken by value so that the coroutine frame owns them across the co_await.
async::Task<RipgrepOutcome> run_ripgrep(std::vector<std::string> args, std::string dir,
                                        std::chrono::milliseconds timeout) {
  auto command = process::host_command_in_dir("rg", std::filesystem::path(dir));
  command.arg_list(args);
  // Named: an aggregate temporary inside the co_await would be destroyed twice (g++ 12).
  process::RunOptions options{.timeout = timeout};
  auto out = co_await process::output(std::move(command), std::move(options));
  if (!out) co_return RipgrepFailed{fmt::format("Could not run ripgrep in {}: {}", dir, out.error())};
  if (out->timed_out) co_return RipgrepFailed{fmt::format("Ripgrep timed out after {}ms in {}", timeout.count(), dir)};
  // Without an exit code the result is 128 plus the signal number, as shells report it: signal 9
  // gives 137.
  int code = out->status.code ? *out->status.code : 128 + out->status.signal.value_or(0);
  co_return RipgrepFinished{code, std::move(out->stdout_text), std::move(out->stderr_text)};
}

std::string describe_ripgrep_failure(std::string_view label, std::string_view dir, const RipgrepFinished& run) {
  const auto err = utf8_lossy(run.stderr_bytes);
  const auto trimmed = trim(err);
  if (trimmed.empty()) return fmt::format("rg {} failed in {} with status {}", label, dir, run.exit_code);
  return fmt::format("rg {} failed in {} with status {}: {}", label, dir, run.exit_code, trimmed);
}

// An absolute rel replaces dir in the join, so /w with /etc/x checks /etc/x.
bool joined_path_is_blocked(std::string_view dir, std::string_view rel, const policies::MountAllowlist& policy) {
  const auto joined = std::filesystem::path(std::string(dir)) / std::string(rel);
  return policies::is_path_blocked(utf8_lossy(joined.string()), policy);
}

std::string ripgrep_fallback_note(std::string_view reason) { return fmt::format("\n\n[rg fallback: {}]", reason); }

std::vector<std::string> ripgrep_output_lines(const std::string& bytes) {
  const auto text = utf8_lossy(bytes);
  std::vector<std::string> lines;
  for (auto line : split_text_lines(text)) lines.emplace_back(line);
  return lines;
}

}  // namespace vf::workspace
