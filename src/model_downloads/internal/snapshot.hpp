// A whole hub repository at its current commit, fetched into the hub's cache layout:
// <root>/hub/models--<owner>--<repo>/snapshots/<commit>/<path> with refs/main written last. Used
// by the managed ONNX models and the MLX models. Blocking.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "ipc/call.hpp"
#include "model_downloads/internal/control.hpp"
#include "model_downloads/internal/huggingface.hpp"

namespace vf::model_downloads {

struct SnapshotFetch {
  std::string owner;
  std::string repository;
  std::filesystem::path root;
  std::function<bool(const std::string&)> keep;                                   // which listed paths to fetch
  std::function<bool(const std::vector<HubTreeEntry>&)> enough;                   // the kept list makes a model
  std::string nothing_text;                                                       // failure when it does not
  std::string snapshot_dir_text, refs_dir_text, parent_dir_text, write_ref_text;  // failure prefixes
  std::optional<std::string> message;                                             // of the running events
};

// The commit must be one plain folder name; listed paths that are absolute, hold ".." or "\" or
// ":" are never fetched. Every file comes from resolve/<commit>, so one run never mixes revisions.
// Files already present with their listed size (or any size when none is listed) are skipped.
// Returns true when the job was canceled.
Result<bool> fetch_hub_snapshot(const ipc::AppHandle& app, const std::string& job_id, const SnapshotFetch& plan,
                                DownloadControl& control);

}  // namespace vf::model_downloads
