// The shell tool's use of the context saver: which commands are handed to `rtk rewrite`, the
// preparation that returns the rewritten command with its environment and the history database's
// totals before the run, and the measurement of what the run saved, booked into `totals.json`.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "context_saver/internal/storage.hpp"
#include "shell/context_saver.hpp"

namespace vf::context_saver {

struct PreparedContextSaverCommand {
  std::string command;
  std::vector<std::pair<std::string, std::string>> env;  // PATH, RTK_DB_PATH, RTK_TELEMETRY_DISABLED, RTK_TEE
  stdfs::path db_path;
  GainExportSummary stats_before;
};

struct ContextSaverCommandSavings {
  bool optimized = false;
  std::uint64_t optimized_commands = 0;
  std::uint64_t estimated_input_tokens = 0;
  std::uint64_t estimated_output_tokens = 0;
  std::uint64_t estimated_saved_tokens = 0;
  double avg_savings_pct = 0;
  bool operator==(const ContextSaverCommandSavings&) const = default;
};

bool is_context_saver_candidate(std::string_view command);

// PATH (the executable's folder first, then the child PATH), RTK_DB_PATH, RTK_TELEMETRY_DISABLED, RTK_TEE.
std::vector<std::pair<std::string, std::string>> context_saver_command_env(const stdfs::path& executable,
                                                                           const stdfs::path& db_path);

async::Task<Status> prepare_history_storage(stdfs::path db_path);

// The rewritten command (exit 0 or 3), nothing (exit 1), or an error.
async::Task<Result<std::optional<std::string>>> run_rtk_rewrite(stdfs::path executable, stdfs::path db_path,
                                                                std::string command,
                                                                std::chrono::milliseconds limit = kToolTimeLimit);

// Nothing when the tool is not installed or declines the command.
async::Task<Result<std::optional<PreparedContextSaverCommand>>> prepare_context_saver_command(
    std::optional<std::string> session_id, std::string command, std::chrono::milliseconds limit = kToolTimeLimit);

// The after-minus-before differences, each floored at zero.
ContextSaverCommandSavings savings_between(const GainExportSummary& before, const GainExportSummary& after);

async::Task<ContextSaverCommandSavings> measure_context_saver_savings(ContextSaverState& state,
                                                                      PreparedContextSaverCommand prepared);
async::Task<Status> add_savings_to_totals(ContextSaverState& state, ContextSaverCommandSavings savings);

// The shell tool's context saver step over the real storage.
std::shared_ptr<shell::ContextSaverStep> make_shell_context_saver_step(std::shared_ptr<ContextSaverState> state);

}  // namespace vf::context_saver
