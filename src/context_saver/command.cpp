/*
 * Decides whether a shell command may be rewritten by the context saver tool, has the tool rewrite
 * it, and measures afterwards what that saved. The path starts in `ShellStep::rewrite`, which
 * filters the command, asks the tool for a replacement and takes a snapshot of the tool's
 * statistics. The snapshot travels with the rewrite as an opaque record and comes back through
 * `after_run`, where a second reading minus the first gives the savings. These are then added to
 * the stored totals under `storage_lock`. Failures on this path leave the shell with its own
 * command or with empty savings.
 */
#include "context_saver/internal/command.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process/host_command.hpp"
#include "core/text.hpp"
#include "core/text/command_line.hpp"

namespace vf::context_saver {

namespace {

constexpr std::string_view kShellToolsTarget = "rovodo_zozuv_oro::commands::shell_tools";

// One of these anywhere rules the command out, even inside an argument: `git log | head` is
// refused for its pipe and `grep "a b" file` for its quotes.
constexpr std::string_view kMetaCharacters = "\n\r\"$&'();<>`{|}";

// Compared with the lower-cased first word, so entries must be lower case. The array size has to
// follow the list: a larger number would add empty entries, which an empty first word would match.
constexpr std::array<std::string_view, 34> kExcludedFirstWords = {
    ".",           "cd",          "cp",          "gc",           "gi",           "gl",           "ls",
    "mv",          "ni",          "rd",          "ri",           "rm",           "del",          "dir",
    "gci",         "pwd",         "ren",         "copy",         "echo",         "move",         "type",
    "chdir",       "rmdir",       "command",     "get-item",     "new-item",     "copy-item",    "move-item",
    "get-content", "remove-item", "rename-item", "get-location", "set-location", "get-childitem"};

constexpr std::string_view kStripChars = "\"'(),;[]`{}";

// The counters are unsigned, so a plain subtraction would wrap if the statistics shrank between
// readings; 5 after 8 gives 0.
std::uint64_t floored_diff(std::uint64_t after, std::uint64_t before) { return after > before ? after - before : 0; }

}  // namespace

// Works on the text alone and runs nothing. `git status` is a candidate; `ls -la` is not, because
// its first word is excluded.
bool is_context_saver_candidate(std::string_view command) {
  const std::string_view trimmed = text::trim(command);
  if (trimmed.empty()) return false;
  if (trimmed.find_first_of(kMetaCharacters) != std::string_view::npos) return false;
  const auto words = text::split_shell_words(trimmed);
  if (words.empty()) return false;
  std::string_view first = words.front();
  while (!first.empty() && kStripChars.find(first.front()) != std::string_view::npos) first.remove_prefix(1);
  while (!first.empty() && kStripChars.find(first.back()) != std::string_view::npos) first.remove_suffix(1);
  // Refuses words such as PowerShell's `[IO.File]::Exists`, whose leading bracket has been
  // stripped by now.
  if (first.find("::") != std::string_view::npos) return false;
  // Drive paths such as `C:/tools/x`: the length test comes first so that indexes 1 and 2 exist.
  if (first.size() >= 3 && first[1] == ':' && (first[2] == '/' || first[2] == '\\')) return false;
  if (first.find('\\') != std::string_view::npos) return false;
  const std::string lower = text::ascii_lower(first);
  return std::find(kExcludedFirstWords.begin(), kExcludedFirstWords.end(), lower) == kExcludedFirstWords.end();
}

std::vector<std::pair<std::string, std::string>> context_saver_command_env(const stdfs::path& executable,
                                                                           const stdfs::path& db_path) {
  // A bare file name has no parent, so the current folder stands in for it.
  const std::string folder = executable.has_parent_path() ? executable.parent_path().string() : ".";
  std::string path;
  // The process's own `PATH` is used only when no path could be computed, and only if it is valid
  // UTF-8; otherwise the variable is handed over empty.
  if (auto computed = process::child_process_path({folder})) {
    path = std::move(*computed);
  } else if (const char* inherited = std::getenv("PATH"); inherited && text::is_valid_utf8(inherited)) {
    path = inherited;
  }
  std::vector<std::pair<std::string, std::string>> env{{"PATH", std::move(path)}};
  for (auto& pair : rtk_run_env(db_path)) env.push_back(std::move(pair));
  return env;
}

async::Task<Status> prepare_history_storage(stdfs::path db_path) {
  // A bare file name needs no folder, so there is nothing to create.
  if (!db_path.has_parent_path()) co_return Status{};
  auto job1 = [parent = db_path.parent_path()]() -> Status {
    if (auto made = fs::create_dirs(parent); !made)
      return failf("Failed to prepare Context Saver storage: {}", made.error());
    return {};
  };
  co_return co_await async::run_blocking(std::move(job1));
}

// Three outcomes: an error when the tool could not do its work, an empty optional when it has no
// rewrite for the command, and otherwise the trimmed answer, which may still be blank and is
// checked by the caller.
async::Task<Result<std::optional<std::string>>> run_rtk_rewrite(stdfs::path executable, stdfs::path db_path,
                                                                std::string command, std::chrono::milliseconds limit) {
  process::RunOptions options;
  options.timeout = limit;
  options.max_output = 1u << 20;
  std::vector<std::string> args{"rewrite", std::move(command)};
  auto cmd = rtk_command(executable, db_path, std::move(args));
  auto out = co_await process::output(std::move(cmd), std::move(options));
  if (!out) co_return fail(std::string("Failed to run Context Saver rewrite: ") + out.error());
  if (out->timed_out)
    co_return fail(std::string("Failed to run Context Saver rewrite: the tool did not finish within ") +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds");
  std::string answer(text::trim(text::utf8_lossy(out->stdout_text)));
  const auto code = out->status.code;
  // `code` is optional, and an absent one equals none of these numbers, so a process that ended
  // without an exit code falls through to `!code`. That test must stay ahead of `*code` in the
  // last line.
  if (code == 0 || code == 3) co_return std::optional<std::string>(std::move(answer));
  if (code == 1) co_return std::optional<std::string>();
  if (!code) co_return fail(std::string("Failed to run Context Saver rewrite: ") + out->status.describe());
  co_return fail("Context Saver rewrite failed with exit code " + std::to_string(*code) + ".");
}

// An error means the preparation failed; an empty optional means the tool is not installed or has
// no rewrite. The history folder is made first because both tool calls below are given the
// database path.
async::Task<Result<std::optional<PreparedContextSaverCommand>>> prepare_context_saver_command(
    std::optional<std::string> session_id, std::string command, std::chrono::milliseconds limit) {
  using Out = std::optional<PreparedContextSaverCommand>;
  const auto exe = context_saver_binary_path();
  auto job2 = [exe] {
    std::error_code ec;
    // A link is judged by itself, not by its target, and a lookup that fails counts as not
    // installed.
    return stdfs::exists(stdfs::symlink_status(exe, ec));
  };
  const bool installed = co_await async::run_blocking(std::move(job2));
  if (!installed) co_return Out{};
  const auto db = context_saver_history_db_path(session_id);
  VF_CO_TRY_VOID(co_await prepare_history_storage(db));
  VF_CO_TRY(auto rewritten, co_await run_rtk_rewrite(exe, db, std::move(command), limit));
  if (!rewritten) co_return Out{};
  if (text::blank(*rewritten)) co_return fail("Context Saver rewrite returned an empty command.");
  // Must be read before the rewritten command runs, or that command's own numbers would already be
  // in the baseline. A failed reading gives up the rewrite, since nothing could be measured
  // against it.
  VF_CO_TRY(auto before, co_await read_rtk_gain_stats(exe, db, limit));
  PreparedContextSaverCommand prepared;
  prepared.command = std::move(*rewritten);
  prepared.env = context_saver_command_env(exe, db);
  prepared.db_path = db;
  prepared.stats_before = before;
  co_return Out(std::move(prepared));
}

// Takes two readings of the same history. Input going from 1000 to 1500 and saved from 400 to 700
// yields 500 and 300, and the percentage is worked out from those two differences, not from the
// totals.
ContextSaverCommandSavings savings_between(const GainExportSummary& before, const GainExportSummary& after) {
  ContextSaverCommandSavings s;
  s.optimized_commands = floored_diff(after.total_commands, before.total_commands);
  s.estimated_input_tokens = floored_diff(after.total_input, before.total_input);
  s.estimated_output_tokens = floored_diff(after.total_output, before.total_output);
  s.estimated_saved_tokens = floored_diff(after.total_saved, before.total_saved);
  if (after.total_input > before.total_input) {
    s.avg_savings_pct = savings_pct(s.estimated_saved_tokens, s.estimated_input_tokens);
    s.optimized = true;
  } else {
    // With no new input there is nothing to take a percentage of, so it keeps its default; growth
    // in another counter still marks the command as optimized.
    s.optimized = after.total_commands > before.total_commands || after.total_output > before.total_output ||
                  after.total_saved > before.total_saved;
  }
  return s;
}

// Reads the database named in `prepared`, so both readings cover the same history. A missing tool
// or failed reading gives empty savings, because the command has already run.
async::Task<ContextSaverCommandSavings> measure_context_saver_savings(ContextSaverState& state,
                                                                      PreparedContextSaverCommand prepared) {
  const auto exe = context_saver_binary_path();
  auto job3 = [exe] {
    std::error_code ec;
    return stdfs::exists(stdfs::symlink_status(exe, ec));
  };
  const bool installed = co_await async::run_blocking(std::move(job3));
  if (!installed) co_return ContextSaverCommandSavings{};
  auto after = co_await read_rtk_gain_stats(exe, prepared.db_path, state.tool_time_limit);
  if (!after) co_return ContextSaverCommandSavings{};
  auto savings = savings_between(prepared.stats_before, *after);
  // the totals are statistics; the rewrite itself succeeded
  if (savings.optimized) (void)co_await add_savings_to_totals(state, savings);
  co_return savings;
}

async::Task<Status> add_savings_to_totals(ContextSaverState& state, ContextSaverCommandSavings savings) {
  // Nothing to add, so the lock and the file are left alone.
  if (savings.optimized_commands == 0 && savings.estimated_input_tokens == 0 && savings.estimated_output_tokens == 0 &&
      savings.estimated_saved_tokens == 0)
    co_return Status{};
  // Held until return, across read, add and write; otherwise two commands finishing together could
  // start from the same totals and one addition would be lost.
  auto guard = co_await state.storage_lock.lock();
  auto totals = co_await read_context_saver_totals();
  if (!totals) {
    totals = co_await rebuild_context_saver_totals(state.tool_time_limit);
    if (!totals) co_return fail(std::move(totals.error()));
  }
  totals->total_commands = saturating_add(totals->total_commands, savings.optimized_commands);
  totals->total_input_tokens = saturating_add(totals->total_input_tokens, savings.estimated_input_tokens);
  totals->total_output_tokens = saturating_add(totals->total_output_tokens, savings.estimated_output_tokens);
  totals->total_saved_tokens = saturating_add(totals->total_saved_tokens, savings.estimated_saved_tokens);
  // Recomputed from the summed tokens, so a large command weighs more than a small one.
  totals->avg_savings_pct = savings_pct(totals->total_saved_tokens, totals->total_input_tokens);
  co_return co_await write_context_saver_totals(*totals);
}

namespace {

class ShellStep final : public shell::ContextSaverStep {
 public:
  explicit ShellStep(std::shared_ptr<ContextSaverState> state) : state_(std::move(state)) {}

  // An empty answer covers both "not suitable" and "failed"; only a failure is logged.
  async::Task<std::optional<shell::ContextSaverRewrite>> rewrite(std::string command,
                                                                 std::optional<std::string> history_scope) override {
    if (!is_context_saver_candidate(command)) co_return std::nullopt;
    auto prepared = co_await prepare_context_saver_command(std::move(history_scope), std::move(command),
                                                           state_->tool_time_limit);
    if (!prepared) {
      VF_LOG_WARN(kShellToolsTarget, "[context-saver] {}", prepared.error());
      co_return std::nullopt;
    }
    if (!*prepared) co_return std::nullopt;
    shell::ContextSaverRewrite out;
    out.command = (*prepared)->command;
    out.env = (*prepared)->env;
    // Comes last because the move empties the source that `command` and `env` are copied from.
    out.record = std::move(**prepared);
    co_return out;
  }

  async::Task<shell::ContextSaverResult> after_run(std::any record) override {
    // The pointer form of `any_cast` gives null for a foreign or empty record instead of throwing.
    auto* prepared = std::any_cast<PreparedContextSaverCommand>(&record);
    if (!prepared) co_return shell::ContextSaverResult{};
    const auto s = co_await measure_context_saver_savings(*state_, std::move(*prepared));
    co_return shell::ContextSaverResult{s.optimized,
                                        s.optimized_commands,
                                        s.estimated_input_tokens,
                                        s.estimated_output_tokens,
                                        s.estimated_saved_tokens,
                                        s.avg_savings_pct};
  }

 private:
  // Shared, so the state lives at least as long as the step.
  std::shared_ptr<ContextSaverState> state_;
};

}  // namespace

std::shared_ptr<shell::ContextSaverStep> make_shell_context_saver_step(std::shared_ptr<ContextSaverState> state) {
  return std::make_shared<ShellStep>(std::move(state));
}

}  // namespace vf::context_saver
