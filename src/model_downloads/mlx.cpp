/*
 * Fetches an MLX model repository by describing it as a snapshot plan and leaving the transfer to
 * the shared hub fetch. The public entry point checks the platform first and then supplies the
 * default root; the inner function takes any root and turns the fetch result into a download
 * outcome.
 */
#include "model_downloads/internal/mlx.hpp"

#include "model_downloads/hub_api.hpp"
#include "model_downloads/internal/huggingface.hpp"
#include "model_downloads/internal/providers.hpp"
#include "model_downloads/internal/snapshot.hpp"
#include "paths/paths.hpp"

namespace vf::model_downloads {

std::filesystem::path mlx_models_root() { return paths::app_data_dir_checked() / "models-mlx"; }

DownloadOutcome download_mlx_snapshot_into(const ipc::AppHandle& app, std::string_view job_id,
                                           std::string_view model_id, DownloadControl& control,
                                           const std::filesystem::path& root) {
  // The id is parsed before any fetch, so a malformed one fails with the parser's own error text.
  auto id = parse_hub_model_id(model_id, hub_host());
  if (!id) return DownloadFailedOutcome{id.error()};
  SnapshotFetch plan;
  plan.owner = id->owner;
  plan.repository = id->repository;
  plan.root = root;
  plan.keep = [](const std::string& path) { return is_model_snapshot_file(path); };
  // One kept file is enough here, whereas the ONNX plan insists on an actual model file.
  plan.enough = [](const std::vector<HubTreeEntry>& kept) { return !kept.empty(); };
  plan.nothing_text = "No downloadable model files were found for " + std::string(model_id);
  plan.snapshot_dir_text = "Failed to create snapshot dir: ";
  plan.refs_dir_text = "Failed to create refs dir: ";
  plan.parent_dir_text = "Failed to create snapshot dir: ";
  plan.write_ref_text = "Failed to write refs/main: ";
  auto fetched = fetch_hub_snapshot(app, std::string(job_id), plan, control);
  if (!fetched) return DownloadFailedOutcome{fetched.error()};
  // A successful result still carries a flag: true means the job was canceled, so it must be
  // tested before reporting completion.
  if (*fetched) return DownloadCanceledOutcome{};
  return DownloadCompleted{};
}

DownloadOutcome download_mlx_snapshot(const ipc::AppHandle& app, std::string_view job_id, std::string_view model_id,
                                      DownloadControl& control) {
  // Outside a template the untaken branch is still compiled, so the call must stay valid on every
  // platform even though it runs only where MLX is supported.
  if constexpr (kMlxSupported) return download_mlx_snapshot_into(app, job_id, model_id, control, mlx_models_root());
  return DownloadFailedOutcome{"MLX model management is only supported on Apple Silicon"};
}

}  // namespace vf::model_downloads
