/*
 * Downloads one GGUF file from the model hub into a local models folder. The reference is parsed
 * and its pieces checked before they form a path on disk, then the repository listing is asked for
 * the file's size. An existing file that fits that size ends the job early; otherwise
 * transfer_file fills a part file, which is renamed onto the destination once it is complete. Both
 * successful ends report progress 1.0.
 */
#include <fmt/format.h>

#include "model_downloads/hub_api.hpp"
#include "model_downloads/internal/file_transfer.hpp"
#include "model_downloads/internal/huggingface.hpp"
#include "model_downloads/internal/providers.hpp"
#include "paths/paths.hpp"

namespace vf::model_downloads {

namespace stdfs = std::filesystem;

DownloadOutcome download_gguf_model(const ipc::AppHandle& app, std::string_view job_id, std::string_view model_id,
                                    DownloadControl& control) {
  return download_gguf_model_into(app, job_id, model_id, control, paths::local_ai_llamacpp_models_dir());
}

DownloadOutcome download_gguf_model_into(const ipc::AppHandle& app, std::string_view job_id, std::string_view model_id,
                                         DownloadControl& control, const stdfs::path& models_dir) {
  const auto failed = [](std::string text) { return DownloadOutcome{DownloadFailedOutcome{std::move(text)}}; };
  auto ref = parse_llamacpp_model_ref(model_id, hub_host());
  if (!ref) return failed(ref.error());
  if (!ref->file) return failed("Choose a specific GGUF model file for local setup.");
  auto owner = validate_hub_segment(ref->owner, "owner");
  if (!owner) return failed(owner.error());
  auto repository = validate_hub_segment(ref->repository, "repository");
  if (!repository) return failed(repository.error());
  auto relative = validate_model_file_path(*ref->file);
  if (!relative) return failed(relative.error());
  // The listing and the URL use the path as given, while the disk uses the normalised one:
  // "a//b.gguf" is requested unchanged but stored as a/b.gguf.
  const std::string& raw_path = *ref->file;
  if (!raw_path.ends_with(".gguf")) return failed("Selected model file is not a supported local model.");

  const auto destination = models_dir / *owner / *repository / *relative;

  // The listed size; a closed model API or a missing entry only leaves it unknown.
  std::optional<std::uint64_t> size;
  if (auto revision = resolve_hub_revision(*owner, *repository)) {
    for (const auto& file : revision->files)
      if (file.path == raw_path) size = file.size;
  }

  const auto report_done = [&](std::optional<std::uint64_t> bytes, const char* message) {
    ModelDownloadProgress p;
    p.jobId = std::string(job_id);
    p.pct = 1.0;
    p.bytes = bytes;
    p.totalBytes = size;
    p.currentFile = raw_path;
    p.message = message;
    emit_model_download_progress(app, p);
  };

  std::error_code ec;
  // symlink_status does not follow links, so a symbolic link here does not count as downloaded,
  // and the rename below replaces it.
  if (const auto st = stdfs::symlink_status(destination, ec); !ec && stdfs::is_regular_file(st)) {
    const auto length = stdfs::file_size(destination, ec);
    // With no listed size, a regular file of any length is accepted as complete.
    if (!ec && (!size || *size == length)) {
      report_done(size, "Already downloaded");
      return DownloadCompleted{};
    }
  }

  FileTransfer transfer;
  transfer.request = transfer_request(
      fmt::format("{}/{}/{}/resolve/main/{}", hub_base(), *owner, *repository, raw_path));
  // The part file lies beside the destination, which keeps the later rename inside one directory.
  transfer.part_path = part_path_for(destination);
  transfer.expected_size = size;
  transfer.reporter = GgufReporter{app, std::string(job_id), raw_path, size};
  const auto outcome = transfer_file(transfer, control);
  if (std::holds_alternative<TransferCanceled>(outcome)) return DownloadCanceledOutcome{};
  if (const auto* f = std::get_if<TransferFailed>(&outcome)) return failed(f->text);
  // The other two alternatives have returned by now, so get cannot throw.
  const auto bytes = std::get<std::uint64_t>(outcome);

  stdfs::create_directories(destination.parent_path(), ec);
  if (ec) return failed("Failed to create model dir: " + ec.message());
  // The final name is given after the transfer has succeeded, so an interrupted download is not
  // mistaken for a finished model on the next run.
  stdfs::rename(transfer.part_path, destination, ec);
  if (ec) return failed("Failed to finalize model: " + ec.message());
  report_done(bytes, "Model ready");
  return DownloadCompleted{};
}

}  // namespace vf::model_downloads
