/*
 * Manages local ONNX models: finds installed snapshots, picks the model file to load and downloads
 * new ones. A model counts as installed when refs/main names a snapshot folder that holds a model
 * file, and the status query and repository lookup both build on that one test. File searches
 * share a bounded directory walk. Downloads go through the shared hub fetch with ONNX-specific
 * rules, while a mutex-guarded set of owner and repository pairs lets a caller claim a repository
 * for one download at a time.
 */
#include "model_downloads/internal/onnx.hpp"

#include <algorithm>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "model_downloads/hub_api.hpp"
#include "model_downloads/internal/file_transfer.hpp"
#include "model_downloads/internal/huggingface.hpp"
#include "model_downloads/internal/jobs.hpp"
#include "model_downloads/internal/snapshot.hpp"
#include "paths/paths.hpp"

namespace vf::model_downloads {

namespace stdfs = std::filesystem;

namespace {

bool is_model_file_name(const stdfs::path& p) {
  const auto name = p.filename().string();
  return name.ends_with(".onnx") || name.ends_with(".ort");
}

// Depth-first walk without following links; `visit` gets each entry and its depth (1 = directly
// inside); returning true ends the walk. Unreadable entries are skipped.
template <class Visit>
void walk(const stdfs::path& root, int max_depth, Visit visit) {
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, stdfs::directory_options::skip_permission_denied, ec);
  if (ec) return;
  for (const stdfs::recursive_directory_iterator end; it != end; it.increment(ec)) {
    if (ec) {
      ec.clear();
      continue;
    }
    // The iterator counts direct children as depth 0, so one is added to match the limits the
    // callers pass.
    const int depth = it.depth() + 1;
    if (visit(*it, depth)) return;
    std::error_code type_ec;
    // With a limit of 8, a folder at depth 8 is visited but not entered. This must happen before
    // the iterator advances, since advancing is what descends.
    if (depth >= max_depth && it->is_directory(type_ec) && !it->is_symlink(type_ec)) it.disable_recursion_pending();
  }
}

bool regular_not_link(const stdfs::directory_entry& e) {
  std::error_code ec;
  // is_regular_file follows links, so a link to a regular file needs the second test to be left
  // out.
  return e.is_regular_file(ec) && !e.is_symlink(ec);
}

// The trim comparison also refuses a name with blanks around it.
bool plain_name(std::string_view s) { return static_cast<bool>(validate_hub_segment(s, "x")) && text::trim(s) == s; }

// Guards `running`; hold it for every access to the set.
std::mutex running_mutex;
std::set<std::pair<std::string, std::string>> running;

}  // namespace

stdfs::path managed_onnx_root() { return paths::app_data_dir_checked() / "models-onnx"; }

bool snapshot_has_model_file(const stdfs::path& folder) {
  std::error_code ec;
  if (!stdfs::exists(folder, ec)) return false;
  bool found = false;
  walk(folder, 8, [&](const stdfs::directory_entry& e, int) {
    // A match ends the walk at once, so `found` cannot be overwritten by a later entry.
    found = regular_not_link(e) && is_model_file_name(e.path());
    return found;
  });
  return found;
}

std::optional<stdfs::path> find_model_snapshot(const stdfs::path& root, std::string_view owner,
                                               std::string_view repository) {
  auto o = validate_hub_segment(owner, "owner");
  auto r = validate_hub_segment(repository, "repository");
  if (!o || !r) return std::nullopt;
  const auto repo_dir = hub_model_cache_dir(root, *o, *r);
  // A missing or unreadable ref simply means the model is not installed.
  auto ref = fs::read_file(repo_dir / "refs" / "main");
  if (!ref) return std::nullopt;
  // Trimming allows a ref file that ends in a newline. The text becomes part of a path below, so
  // it has to pass plain_name first.
  const auto commit = text::trim(*ref);
  if (!plain_name(commit)) return std::nullopt;
  auto snapshot = repo_dir / "snapshots" / std::string(commit);
  if (!snapshot_has_model_file(snapshot)) return std::nullopt;
  return snapshot;
}

std::optional<stdfs::path> managed_model_repo_dir_if_ready(const stdfs::path& root, std::string_view owner,
                                                           std::string_view repository) {
  if (!find_model_snapshot(root, owner, repository)) return std::nullopt;
  // The lookup above has already validated both names, so only the trimming is repeated here.
  return hub_model_cache_dir(root, text::trim(owner), text::trim(repository));
}

std::optional<stdfs::path> find_named_model_file(const stdfs::path& snapshot, std::string_view name) {
  std::error_code ec;
  const auto direct = snapshot / std::string(name);
  // Looks at the entry itself without following it, so a link placed directly in the snapshot is
  // accepted, while the walk below takes only regular files.
  if (stdfs::exists(stdfs::symlink_status(direct, ec))) return direct;
  std::optional<stdfs::path> found;
  walk(snapshot, 4, [&](const stdfs::directory_entry& e, int) {
    if (regular_not_link(e) && e.path().filename() == name) found = e.path();
    return found.has_value();
  });
  return found;
}

std::vector<stdfs::path> collect_model_files(const stdfs::path& snapshot) {
  std::vector<stdfs::path> out;
  walk(snapshot, 8, [&](const stdfs::directory_entry& e, int) {
    if (regular_not_link(e) && is_model_file_name(e.path())) out.push_back(e.path());
    return false;
  });
  return out;
}

// Smaller keys are preferred. Under snapshot /s, /s/onnx/q.onnx gives {1, "onnx/q.onnx"},
// /s/a.onnx gives {2, "a.onnx"} and /s/a.ort gives {3, "a.ort"}. Rank 0 looks only at the file
// name, so a model.onnx in any subfolder gets it too.
std::pair<int, std::string> model_file_preference_key(const stdfs::path& file, const stdfs::path& snapshot) {
  const auto whole = file.string();
  const auto prefix = snapshot.string();
  std::string rel = whole.starts_with(prefix) ? whole.substr(prefix.size()) : whole;
  while (rel.starts_with('/')) rel.erase(0, 1);
  rel = text::utf8_lossy(rel);
  // Separators are unified before the "onnx/" test, which would otherwise miss paths written with
  // backslashes.
  std::replace(rel.begin(), rel.end(), '\\', '/');
  int rank = 3;
  if (file.filename() == "model.onnx") rank = 0;
  else if (rel.size() < 5) rank = 3;
  else if (rel.starts_with("onnx/") && rel.ends_with(".onnx")) rank = 1;
  else if (rel.ends_with(".onnx")) rank = 2;
  return {rank, rel};
}

std::optional<stdfs::path> preferred_model_file(const stdfs::path& snapshot) {
  auto files = collect_model_files(snapshot);
  if (files.empty()) return std::nullopt;
  // Pairs compare by rank and then by path, so the choice does not depend on walk order: of a.onnx
  // and b.onnx in the snapshot folder, a.onnx wins.
  return *std::min_element(files.begin(), files.end(), [&](const auto& a, const auto& b) {
    return model_file_preference_key(a, snapshot) < model_file_preference_key(b, snapshot);
  });
}

// An id that does not parse is an error; a valid model that is absent is a normal status with
// `installed` false and no path. The reported path is the repository folder, not the snapshot
// inside it.
Result<ManagedLocalModelStatus> managed_local_model_status(const ManagedLocalModelStatusInput& input,
                                                           const stdfs::path& root, std::string_view hub_host) {
  VF_TRY(auto id, parse_hub_model_id(input.model, hub_host));
  ManagedLocalModelStatus status;
  status.model = input.model;
  if (auto dir = managed_model_repo_dir_if_ready(root, id.owner, id.repository)) {
    status.installed = true;
    status.path = text::utf8_lossy(dir->string());
  }
  return status;
}

bool claim_managed_download(const std::string& owner, const std::string& repository) {
  std::lock_guard lock(running_mutex);
  // Checking and claiming are one insert under the lock, so of two simultaneous callers exactly
  // one gets true.
  return running.emplace(owner, repository).second;
}

// Only the caller whose claim returned true may release; anyone else would free a claim still in
// use. Releasing a pair that is not in the set does nothing.
void release_managed_download(const std::string& owner, const std::string& repository) {
  std::lock_guard lock(running_mutex);
  running.erase({owner, repository});
}

namespace {

// Widens the shared filter with ONNX graphs, their .onnx_data companions and .ort files.
bool kept_for_snapshot(const std::string& path) {
  return is_model_snapshot_file(path) || path.ends_with(".onnx") || path.ends_with(".onnx_data") ||
         path.ends_with(".ort");
}

}  // namespace

ModelDownloadProgress download_managed_onnx_model(const ipc::AppHandle& app, const std::string& job_id,
                                                  const std::string& model, const std::string& owner,
                                                  const std::string& repository, const stdfs::path& root,
                                                  DownloadControl& control) {
  SnapshotFetch plan;
  plan.owner = owner;
  plan.repository = repository;
  plan.root = root;
  plan.keep = kept_for_snapshot;
  // Support files or .onnx_data alone do not make a model: a list of config.json and
  // model.onnx_data fails with `nothing_text`.
  plan.enough = [](const std::vector<HubTreeEntry>& kept) {
    return std::any_of(kept.begin(), kept.end(),
                       [](const auto& f) { return f.path.ends_with(".onnx") || f.path.ends_with(".ort"); });
  };
  plan.nothing_text = "No ONNX model files were found for " + model;
  plan.snapshot_dir_text = "Failed to create model dir: ";
  plan.refs_dir_text = "Failed to create model refs: ";
  plan.parent_dir_text = "Failed to create model dir: ";
  plan.write_ref_text = "Failed to write model ref: ";
  plan.message = "Downloading model";
  bool canceled = false;
  Result<void> done;
  // A standard exception becomes a failed result, so the caller still receives a final event to
  // send.
  try {
    auto fetched = fetch_hub_snapshot(app, job_id, plan, control);
    if (fetched) canceled = *fetched;
    else done = fail(fetched.error());
  } catch (const std::exception& e) {
    done = fail(e.what());
  }
  ModelDownloadProgress final;
  final.jobId = job_id;
  // A canceled fetch leaves `done` successful, so both must be checked before reporting the model
  // as ready.
  if (done && !canceled) {
    final.status = ModelDownloadStatus::completed;
    final.pct = 1.0;
    final.message = "Model ready";
  } else {
    final.status = ModelDownloadStatus::failed;
    // Cancellation is reported as a failure with its own text; `done` holds an error only when the
    // fetch failed or threw.
    final.error = canceled ? std::string("Download canceled.") : done.error();
  }
  return final;
}

}  // namespace vf::model_downloads
