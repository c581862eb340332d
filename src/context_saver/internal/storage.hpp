// The context saver's folder (`context-saver` in the application data folder), its history
// databases, the aggregate savings file `totals.json`, and the `gain` statistics of the outside
// tool `rtk`, which owns the history databases: we only pass their paths in RTK_DB_PATH.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/async/async.hpp"
#include "core/async/sync.hpp"
#include "core/json/codec.hpp"
#include "core/process/process.hpp"
#include "core/result.hpp"

namespace vf::context_saver {

namespace stdfs = std::filesystem;

#ifdef _WIN32
inline constexpr const char* kExecutableName = "rtk.exe";
#else
inline constexpr const char* kExecutableName = "rtk";
#endif

// No run of the tool may hang a shell command or a status call.
inline constexpr std::chrono::seconds kToolTimeLimit{60};

// Created once at start-up. `storage_lock` guards no data of its own: whoever reads, rebuilds or
// rewrites `totals.json` holds it for the whole sequence.
struct ContextSaverState {
  async::AsyncMutex storage_lock;
  async::AsyncMutex install_lock;  // one install or update at a time (they share the download and `extract`)
  std::string api_base;            // code-hosting API base ("https://api.github.com"); from the endpoints setting
  std::chrono::milliseconds tool_time_limit = kToolTimeLimit;

  ContextSaverState();
};

struct ContextSaverAggregateStats {
  std::uint64_t total_commands = 0;
  std::uint64_t total_input_tokens = 0;
  std::uint64_t total_output_tokens = 0;
  std::uint64_t total_saved_tokens = 0;
  double avg_savings_pct = 0;
  bool operator==(const ContextSaverAggregateStats&) const = default;
};
VF_JSON_RECORD(ContextSaverAggregateStats, VF_FIELD(total_commands), VF_FIELD(total_input_tokens),
               VF_FIELD(total_output_tokens), VF_FIELD(total_saved_tokens), VF_FIELD(avg_savings_pct));

struct GainExportSummary {
  std::uint64_t total_commands = 0;
  std::uint64_t total_input = 0;
  std::uint64_t total_output = 0;
  std::uint64_t total_saved = 0;
  double avg_savings_pct = 0;
  bool operator==(const GainExportSummary&) const = default;
};
VF_JSON_RECORD(GainExportSummary, VF_FIELD(total_commands), VF_FIELD(total_input), VF_FIELD(total_output),
               VF_FIELD(total_saved), VF_FIELD(avg_savings_pct));

struct GainExportData {
  GainExportSummary summary;
};
VF_JSON_RECORD(GainExportData, VF_FIELD(summary));

struct InstalledContextSaverMetadata {
  std::string version;
  std::string asset_name;
  std::string installed_at;
};
VF_JSON_RECORD(InstalledContextSaverMetadata, VF_FIELD(version), VF_FIELD(asset_name), VF_FIELD(installed_at));

struct InstalledContextSaverInfo {
  std::optional<InstalledContextSaverMetadata> metadata;
  bool executable_present = false;
};

// Paths (nothing touches the disk).
stdfs::path context_saver_dir();
stdfs::path context_saver_binary_path();
stdfs::path context_saver_totals_path();
stdfs::path context_saver_histories_dir();
stdfs::path context_saver_metadata_path();
stdfs::path context_saver_legacy_history_path();
// adhoc.db for a missing or blank id; otherwise histories/chat-<sha256 of the id as given>.db.
stdfs::path context_saver_history_db_path(const std::optional<std::string>& session_id);

// The environment of every run of the tool against a history database.
std::vector<std::pair<std::string, std::string>> rtk_run_env(const stdfs::path& db_path);
// The tool with `args`, no working folder, the child PATH and the three variables above.
process::Command rtk_command(const stdfs::path& executable, const stdfs::path& db_path, std::vector<std::string> args);

InstalledContextSaverInfo installed_context_saver_binary_sync();
async::Task<InstalledContextSaverInfo> installed_context_saver_binary();

Result<GainExportData> parse_gain_export(std::string_view text);
async::Task<Result<GainExportSummary>> read_rtk_gain_stats(stdfs::path executable, stdfs::path db_path,
                                                           std::chrono::milliseconds limit = kToolTimeLimit);

// Savings sums stop at the largest count instead of wrapping to a small one.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t sum = a + b;
  return sum < a ? UINT64_MAX : sum;
}

// Pretty JSON, two-space indentation, no trailing newline.
std::string context_saver_totals_text(const ContextSaverAggregateStats& totals);
// total_saved / total_input * 100, or 0 without input.
double savings_pct(std::uint64_t saved, std::uint64_t input);

async::Task<Result<ContextSaverAggregateStats>> read_context_saver_totals();
// Replaces the file through a temporary and a rename, so a failed write never leaves half a file.
async::Task<Status> write_context_saver_totals(ContextSaverAggregateStats totals);
// Sums the `gain` totals of history.db and histories/*.db (not adhoc.db) and writes them;
// zeros without writing when the tool is not installed. The caller holds `storage_lock`.
async::Task<Result<ContextSaverAggregateStats>> rebuild_context_saver_totals(
    std::chrono::milliseconds limit = kToolTimeLimit);

// The history databases a rebuild reads, sorted by path.
Result<std::vector<stdfs::path>> history_database_candidates();

}  // namespace vf::context_saver
