/*
 * Lays out the context saver's folder, runs `rtk gain` against single history databases and adds
 * the results up into `totals.json`. A rebuild lists the databases, asks the tool about them one
 * after another, sums the counts and writes the file. Disk work goes through `run_blocking`, so
 * the coroutines don't do it inline. The functions here take no lock; callers that touch the
 * totals must hold `storage_lock` around the whole sequence.
 */
#include "context_saver/internal/storage.hpp"

#include <algorithm>
#include <system_error>

#include "core/crypto.hpp"
#include "core/endpoints.hpp"
#include "core/fs.hpp"
#include "core/log.hpp"
#include "core/process/host_command.hpp"
#include "core/text.hpp"
#include "paths/paths.hpp"

namespace vf::context_saver {

namespace {

constexpr std::string_view kStorageTarget = "rovodo_zozuv_oro::context_saver::storage";

// Looks at the entry itself without following links, so a dangling link counts as present. An
// entry whose status can't be read counts as absent, since the error is dropped and an unknown
// status is not "exists".
bool entry_exists(const stdfs::path& p) {
  std::error_code ec;
  return stdfs::exists(stdfs::symlink_status(p, ec));
}

}  // namespace

// The API base is read from the environment settings once, at construction; later changes to the
// environment don't reach this state.
ContextSaverState::ContextSaverState() : api_base(ServiceEndpoints::from_env().code_hosting_api_base) {}

stdfs::path context_saver_dir() { return paths::app_data_dir() / "context-saver"; }
stdfs::path context_saver_binary_path() { return context_saver_dir() / kExecutableName; }
stdfs::path context_saver_totals_path() { return context_saver_dir() / "totals.json"; }
stdfs::path context_saver_histories_dir() { return context_saver_dir() / "histories"; }
stdfs::path context_saver_metadata_path() { return context_saver_dir() / "metadata.json"; }
stdfs::path context_saver_legacy_history_path() { return context_saver_dir() / "history.db"; }

stdfs::path context_saver_history_db_path(const std::optional<std::string>& session_id) {
  if (!session_id || text::blank(*session_id)) return context_saver_dir() / "adhoc.db";
  // Hashing lets an id with slashes or other special characters become a plain file name of fixed
  // length: "chat-", 64 hex digits and ".db" make 72 characters. The id is hashed untrimmed, so
  // "a" and "a " get different databases.
  return context_saver_histories_dir() / ("chat-" + crypto::sha256_hex(*session_id) + ".db");
}

std::vector<std::pair<std::string, std::string>> rtk_run_env(const stdfs::path& db_path) {
  return {{"RTK_DB_PATH", db_path.string()}, {"RTK_TELEMETRY_DISABLED", "1"}, {"RTK_TEE", "0"}};
}

process::Command rtk_command(const stdfs::path& executable, const stdfs::path& db_path, std::vector<std::string> args) {
  auto cmd = process::host_command_in_dir(executable.string(), std::nullopt);
  for (auto& a : args) cmd.arg(std::move(a));
  for (auto& [name, value] : rtk_run_env(db_path)) cmd.set_env(name, value);
  return cmd;
}

// Metadata and executable are reported independently. A missing, unreadable or unparsable
// `metadata.json` only leaves `metadata` empty, so a present executable can come back without a
// known version.
InstalledContextSaverInfo installed_context_saver_binary_sync() {
  InstalledContextSaverInfo info;
  const auto meta = context_saver_metadata_path();
  if (entry_exists(meta)) {
    if (auto text = fs::read_file(meta)) {
      if (auto parsed = json::from_text<InstalledContextSaverMetadata>(*text)) info.metadata = std::move(*parsed);
    }
  }
  info.executable_present = entry_exists(context_saver_binary_path());
  return info;
}

async::Task<InstalledContextSaverInfo> installed_context_saver_binary() {
  auto job1 = [] { return installed_context_saver_binary_sync(); };
  co_return co_await async::run_blocking(std::move(job1));
}

Result<GainExportData> parse_gain_export(std::string_view text) { return json::from_text<GainExportData>(text); }

async::Task<Result<GainExportSummary>> read_rtk_gain_stats(stdfs::path executable, stdfs::path db_path,
                                                           std::chrono::milliseconds limit) {
  auto job2 = [db_path] { return entry_exists(db_path); };
  const bool exists = co_await async::run_blocking(std::move(job2));
  // A database that doesn't exist yet means no history, which is a result of zeros and not an
  // error; the tool isn't started for it.
  if (!exists) co_return GainExportSummary{};
  process::RunOptions options;
  options.timeout = limit;
  // Output is limited to 16 MiB.
  options.max_output = 16u << 20;
  auto cmd = rtk_command(executable, db_path, {"gain", "--format", "json"});
  auto out = co_await process::output(std::move(cmd), std::move(options));
  if (!out) co_return fail(std::string("Failed to read Context Saver stats: ") + out.error());
  // A timeout arrives as a successful `output` call with a flag, so it is tested before the exit
  // status. The message gives whole seconds: a limit of 1500 ms reads as 1.
  if (out->timed_out)
    co_return fail(std::string("Failed to read Context Saver stats: the tool did not finish within ") +
                   std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " seconds");
  if (!out->status.success()) {
    // The tool's own error text is passed on when it has any; the fixed message covers a silent
    // failure.
    std::string err(text::trim(text::utf8_lossy(out->stderr_text)));
    if (err.empty()) co_return fail("Context Saver stats command failed.");
    co_return fail(std::move(err));
  }
  auto parsed = parse_gain_export(text::utf8_lossy(out->stdout_text));
  if (!parsed) co_return fail(std::string("Failed to parse Context Saver stats: ") + parsed.error());
  co_return parsed->summary;
}

std::string context_saver_totals_text(const ContextSaverAggregateStats& totals) { return json::to_text_pretty(totals); }

double savings_pct(std::uint64_t saved, std::uint64_t input) {
  // Avoids dividing by zero. Otherwise 300 saved of 1200 input gives 25.0, a percentage and not a
  // fraction.
  if (input == 0) return 0;
  return static_cast<double>(saved) / static_cast<double>(input) * 100.0;
}

async::Task<Result<ContextSaverAggregateStats>> read_context_saver_totals() {
  auto job3 = []() -> Result<ContextSaverAggregateStats> {
    auto text = fs::read_file(context_saver_totals_path());
    if (!text) return failf("Failed to read Context Saver totals: {}", text.error());
    auto parsed = json::from_text<ContextSaverAggregateStats>(*text);
    if (!parsed) return failf("Failed to parse Context Saver totals: {}", parsed.error());
    return *parsed;
  };
  co_return co_await async::run_blocking(std::move(job3));
}

async::Task<Status> write_context_saver_totals(ContextSaverAggregateStats totals) {
  auto job4 = [totals]() -> Status {
    // The folder has to exist before the atomic write, which places its temporary and the final
    // file there.
    if (auto made = fs::create_dirs(context_saver_dir()); !made)
      return failf("Failed to prepare Context Saver totals: {}", made.error());
    const std::string text = context_saver_totals_text(totals);
    if (auto written = fs::atomic_write(context_saver_totals_path(), text, 0644); !written)
      return failf("Failed to write Context Saver totals: {}", written.error());
    return {};
  };
  co_return co_await async::run_blocking(std::move(job4));
}

Result<std::vector<stdfs::path>> history_database_candidates() {
  std::vector<stdfs::path> out;
  if (entry_exists(context_saver_legacy_history_path())) out.push_back(context_saver_legacy_history_path());
  const auto dir = context_saver_histories_dir();
  if (entry_exists(dir)) {
    std::error_code ec;
    stdfs::directory_iterator it(dir, ec);
    if (ec) return failf("Failed to read Context Saver history: {}", fs::os_error_text(ec));
    // `increment(ec)` reports a failure through `ec` where ++ would throw. A failed step also
    // turns the iterator into the end iterator, so the loop stops and the test after it returns
    // the error instead of a partial list.
    for (; it != stdfs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      std::error_code kind_ec;
      const auto status = it->symlink_status(kind_ec);
      // An entry whose kind can't be read is passed over; it doesn't fail the listing.
      if (kind_ec) continue;
      if (stdfs::is_directory(status) || stdfs::is_symlink(status)) continue;
      const std::string ext = it->path().extension().string();
      // The extension must be exactly ".db", so side files such as "x.db-wal" are left out.
      if (ext != ".db" || !text::is_valid_utf8(it->path().filename().string())) continue;
      out.push_back(it->path());
    }
    if (ec) return failf("Failed to inspect Context Saver history: {}", fs::os_error_text(ec));
  }
  // Path order compares component by component, as the history ordering asks.
  std::sort(out.begin(), out.end());
  return out;
}

async::Task<Result<ContextSaverAggregateStats>> rebuild_context_saver_totals(std::chrono::milliseconds limit) {
  const auto exe = context_saver_binary_path();
  auto job5 = [exe] { return entry_exists(exe); };
  const bool installed = co_await async::run_blocking(std::move(job5));
  if (!installed) co_return ContextSaverAggregateStats{};
  auto job6 = [] { return history_database_candidates(); };
  VF_CO_TRY(auto candidates, co_await async::run_blocking(std::move(job6)));
  ContextSaverAggregateStats totals;
  // The databases are read one at a time and `limit` applies to each run, so a rebuild over ten
  // databases can take up to ten times the limit.
  for (const auto& db : candidates) {
    auto stats = co_await read_rtk_gain_stats(exe, db, limit);
    if (!stats) {
      VF_LOG_WARN(kStorageTarget, "[context-saver] skipping unreadable history {}: {}", db.string(), stats.error());
      // One unreadable database doesn't stop the rebuild; the totals then cover the remaining
      // ones.
      continue;
    }
    totals.total_commands = saturating_add(totals.total_commands, stats->total_commands);
    totals.total_input_tokens = saturating_add(totals.total_input_tokens, stats->total_input);
    totals.total_output_tokens = saturating_add(totals.total_output_tokens, stats->total_output);
    totals.total_saved_tokens = saturating_add(totals.total_saved_tokens, stats->total_saved);
  }
  // The percentage comes from the summed counts, not from averaging the databases' percentages.
  // With 90 of 100 and 100 of 900 saved it is 190 of 1000, so 19 and not about 50.
  totals.avg_savings_pct = savings_pct(totals.total_saved_tokens, totals.total_input_tokens);
  VF_CO_TRY_VOID(co_await write_context_saver_totals(totals));
  co_return totals;
}

}  // namespace vf::context_saver
