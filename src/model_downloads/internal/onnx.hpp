// Managed local ONNX models: the store laid out like the hub's cache
// (<root>/hub/models--<owner>--<repo>/{refs/main, snapshots/<commit>/...}), the installed test,
// the model files of a snapshot, and the download that fills a snapshot and writes refs/main last.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"
#include "model_downloads/internal/control.hpp"
#include "model_downloads/internal/jobs.hpp"

namespace vf::model_downloads {

enum class ManagedLocalModelRuntime { onnx };
VF_JSON_ENUM(ManagedLocalModelRuntime, {ManagedLocalModelRuntime::onnx, "onnx"});

struct StartManagedLocalModelDownloadInput {
  std::string jobId;
  ManagedLocalModelRuntime runtime = ManagedLocalModelRuntime::onnx;
  std::string model;
};
VF_JSON_RECORD(StartManagedLocalModelDownloadInput, VF_FIELD(jobId), VF_FIELD(runtime), VF_FIELD(model));

struct ManagedLocalModelStatusInput {
  ManagedLocalModelRuntime runtime = ManagedLocalModelRuntime::onnx;
  std::string model;
};
VF_JSON_RECORD(ManagedLocalModelStatusInput, VF_FIELD(runtime), VF_FIELD(model));

struct ManagedLocalModelStatus {
  ManagedLocalModelRuntime runtime = ManagedLocalModelRuntime::onnx;
  std::string model;
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> message;
};
VF_JSON_RECORD(ManagedLocalModelStatus, VF_FIELD(runtime), VF_FIELD(model), VF_FIELD(installed), VF_OPTIONAL(path),
               VF_OPTIONAL(message));

// <app data>/models-onnx.
std::filesystem::path managed_onnx_root();

// True when the folder holds a regular file (links do not count) named *.onnx or *.ort at depth 8
// or less.
bool snapshot_has_model_file(const std::filesystem::path& folder);

// The installed snapshot: the one `refs/main` names, when that name is one plain folder name and
// the snapshot holds a model file. refs/main is written only after a complete download, so a
// snapshot that an interrupted run left behind does not count.
std::optional<std::filesystem::path> find_model_snapshot(const std::filesystem::path& root, std::string_view owner,
                                                         std::string_view repository);
// The repository folder of an installed model.
std::optional<std::filesystem::path> managed_model_repo_dir_if_ready(const std::filesystem::path& root,
                                                                     std::string_view owner,
                                                                     std::string_view repository);

// <snapshot>/<name> when present, else the first regular file of that name at depth 4 or less.
std::optional<std::filesystem::path> find_named_model_file(const std::filesystem::path& snapshot,
                                                           std::string_view name);
// Every model file of the snapshot (depth 8 or less), walk order.
std::vector<std::filesystem::path> collect_model_files(const std::filesystem::path& snapshot);
// Rank (0 model.onnx, 1 onnx/*.onnx, 2 other *.onnx, 3 the rest) and the "/"-separated relative path.
std::pair<int, std::string> model_file_preference_key(const std::filesystem::path& file,
                                                      const std::filesystem::path& snapshot);
// The model file the classifier loads: the smallest preference key.
std::optional<std::filesystem::path> preferred_model_file(const std::filesystem::path& snapshot);

Result<ManagedLocalModelStatus> managed_local_model_status(const ManagedLocalModelStatusInput& input,
                                                           const std::filesystem::path& root,
                                                           std::string_view hub_host);

// Fetches every ONNX and support file of the repository's current commit into
// snapshots/<commit> (resolve/<commit> addresses), then writes refs/main, and sends running
// events. Returns the final event (completed "Model ready", or failed with the error) for the
// caller to send once the job has left the registry. Blocking.
ModelDownloadProgress download_managed_onnx_model(const ipc::AppHandle& app, const std::string& job_id,
                                                  const std::string& model, const std::string& owner,
                                                  const std::string& repository, const std::filesystem::path& root,
                                                  DownloadControl& control);

// Claims (owner, repository) for one running download; false when a download of it is running.
bool claim_managed_download(const std::string& owner, const std::string& repository);
void release_managed_download(const std::string& owner, const std::string& repository);

}  // namespace vf::model_downloads
