/*
 * Downloads the chosen files of one hub repository into a cache that keeps a folder per commit
 * under snapshots and the current commit in refs/main. The revision is resolved once, and its
 * commit names both the folder and the download URLs, so the files belong to one revision. Files
 * already in place are skipped, the rest are fetched one after another, and the ref is written
 * last. The result is true when the job was stopped, false when the snapshot is in place, and an
 * error otherwise.
 */
#include "model_downloads/internal/snapshot.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "model_downloads/hub_api.hpp"
#include "model_downloads/internal/file_transfer.hpp"
#include "model_downloads/internal/jobs.hpp"

namespace vf::model_downloads {

namespace stdfs = std::filesystem;

Result<bool> fetch_hub_snapshot(const ipc::AppHandle& app, const std::string& job_id, const SnapshotFetch& plan,
                                DownloadControl& control) {
  const auto& owner = plan.owner;
  const auto& repository = plan.repository;
  VF_TRY(auto revision, resolve_hub_revision(owner, repository));
  std::vector<HubTreeEntry> kept;
  for (auto& f : revision.files)
    if (plan.keep(f.path) && validate_model_file_path(f.path)) kept.push_back(std::move(f));
  // Tested before the folders are made, so a refused repository leaves no empty snapshot behind.
  if (!plan.enough(kept)) return fail(plan.nothing_text);

  const auto repo_dir = hub_model_cache_dir(plan.root, owner, repository);
  const auto snapshot = repo_dir / "snapshots" / revision.commit;
  std::error_code ec;
  stdfs::create_directories(snapshot, ec);
  if (ec) return fail(plan.snapshot_dir_text + ec.message());
  stdfs::create_directories(repo_dir / "refs", ec);
  if (ec) return fail(plan.refs_dir_text + ec.message());

  std::vector<HubTreeEntry> to_fetch;
  for (const auto& f : kept) {
    const auto dest = snapshot / *validate_model_file_path(f.path);
    std::error_code sec;
    // symlink_status does not follow links, so a symlink here counts as missing and is fetched. A
    // regular file is kept when its length matches, or at any length when the hub lists no size:
    // with 100 bytes listed and 60 on disk it is fetched again.
    const auto st = stdfs::symlink_status(dest, sec);
    if (!sec && stdfs::is_regular_file(st)) {
      const auto length = stdfs::file_size(dest, sec);
      if (!sec && (!f.size || length == *f.size)) continue;
    }
    to_fetch.push_back(f);
  }
  SnapshotTracker tracker;
  tracker.file_count = to_fetch.size();
  // One unknown size would make the sum too small, so the total is then left unset. With nothing
  // to fetch, all_of holds and the total is 0.
  if (std::all_of(to_fetch.begin(), to_fetch.end(), [](const auto& f) { return f.size.has_value(); })) {
    std::uint64_t total = 0;
    for (const auto& f : to_fetch) total += *f.size;
    tracker.total = total;
  }
  for (std::size_t i = 0; i < to_fetch.size(); ++i) {
    const auto& f = to_fetch[i];
    if (control.wait_while_paused() || control.is_canceled()) return true;
    const auto relative = *validate_model_file_path(f.path);
    const auto dest = snapshot / relative;
    FileTransfer transfer;
    transfer.request = transfer_request(fmt::format("{}/{}/{}/resolve/{}/{}", hub_base(), owner, repository,
                                                    revision.commit, relative.generic_string()));
    transfer.part_path = part_path_for(dest);
    transfer.expected_size = f.size;
    tracker.done_files = i;
    tracker.current_size = f.size;
    // The tracker is copied, so done_files and current_size must be set before this line to show
    // up in the reports.
    transfer.reporter = [&, tracker](std::uint64_t on_disk) {
      if (control.is_canceled()) return;
      ModelDownloadProgress p;
      p.jobId = job_id;
      p.pct = tracker.pct(on_disk);
      p.bytes = tracker.done_bytes + on_disk;
      p.totalBytes = tracker.total;
      p.currentFile = f.path;
      p.message = plan.message;
      emit_model_download_progress(app, p);
    };
    const auto outcome = transfer_file(transfer, control);
    if (std::holds_alternative<TransferCanceled>(outcome)) return true;
    if (const auto* failed = std::get_if<TransferFailed>(&outcome)) return fail(failed->text);
    stdfs::create_directories(dest.parent_path(), ec);
    if (ec) return fail(plan.parent_dir_text + ec.message());
    // The final name appears only after a successful transfer, so the skip test of a later run
    // does not take a partial file for a finished one.
    stdfs::rename(transfer.part_path, dest, ec);
    if (ec) return fail(fmt::format("Failed to finalize {}: {}", f.path, ec.message()));
    tracker.done_bytes += std::get<std::uint64_t>(outcome);
  }
  // Last on purpose: a stop or failure above returns before refs/main can name an incomplete
  // commit.
  if (auto written = fs::atomic_write(repo_dir / "refs" / "main", revision.commit); !written)
    return fail(plan.write_ref_text + written.error());
  return false;
}

}  // namespace vf::model_downloads
