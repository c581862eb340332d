/*
 * Tracks running model downloads and turns byte counts into progress reports. A start is reduced
 * to an address, a model key and a provider; the registry refuses a second job with the same three
 * and otherwise hands out a shared control. Pause, resume and cancel look that control up by job
 * id and signal it after the registry's mutex is released. The fractions computed at the end stop
 * at 0.99, so a running report does not look finished.
 */
#include "model_downloads/internal/jobs.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/text.hpp"
#include "model_downloads/internal/huggingface.hpp"

namespace vf::model_downloads {
namespace {

std::string trimmed_without_trailing_slashes(std::string_view text) {
  auto s = text::trim(text);
  while (s.ends_with('/')) s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

void emit_model_download_progress(const ipc::AppHandle& app, const ModelDownloadProgress& progress) {
  // The JSON conversion sits inside the try too, so a failure there cannot end the download
  // either.
  try {
    app.emit(kModelDownloadProgressEvent, json::to_ordered(progress));
  } catch (...) {
    // an event that cannot be sent is dropped; the download goes on
  }
}

// Builds the key for the duplicate check. Hub ids that parse to the same owner and repository
// share a key however they were written; an id that does not parse falls back to its trimmed text
// instead of failing here.
std::tuple<std::string, std::string, DownloadProvider> download_job_identity(const StartDownloadInput& input,
                                                                             std::string_view hub_host) {
  auto base_key = trimmed_without_trailing_slashes(input.baseUrl);
  std::string model_key;
  switch (input.providerType) {
    case DownloadProvider::ollama: model_key = std::string(text::trim(input.modelId)); break;
    case DownloadProvider::mlx:
      if (auto id = parse_hub_model_id(input.modelId, hub_host)) model_key = id->owner + "/" + id->repository;
      else model_key = trimmed_without_trailing_slashes(input.modelId);
      break;
    case DownloadProvider::llamacpp:
      if (auto ref = parse_llamacpp_model_ref(input.modelId, hub_host)) {
        model_key = ref->owner + "/" + ref->repository;
        // Owner "o", repository "r" and file "a.gguf" give "o/r/a.gguf", so two files of one
        // repository count as different downloads.
        if (ref->file) model_key += "/" + *ref->file;
      } else {
        model_key = trimmed_without_trailing_slashes(input.modelId);
      }
      break;
  }
  return {std::move(base_key), std::move(model_key), input.providerType};
}

Result<std::shared_ptr<DownloadControl>> ModelDownloadRegistry::register_job(const StartDownloadInput& input,
                                                                             std::string_view hub_host) {
  auto control = std::make_shared<DownloadControl>();
  auto [base_key, model_key, provider] = download_job_identity(input, hub_host);
  // The scan and the insert stay under one lock; otherwise two simultaneous starts of the same
  // model could both pass the check.
  std::lock_guard lock(mutex_);
  for (const auto& [id, entry] : jobs_) {
    if (entry.provider == provider && entry.base_key == base_key && entry.model_key == model_key)
      return fail(
          fmt::format("{} is already downloading for this provider. Pause, resume, or cancel the existing job instead.",
                      text::trim(input.modelId)));
  }
  // A reused job id with a different identity replaces the old entry. The earlier holder keeps its
  // own control alive through its shared_ptr.
  jobs_.insert_or_assign(input.jobId, Entry{std::move(base_key), std::move(model_key), provider, control});
  return control;
}

std::shared_ptr<DownloadControl> ModelDownloadRegistry::register_managed_job(std::string_view job_id) {
  auto control = std::make_shared<DownloadControl>();
  std::lock_guard lock(mutex_);
  // An entry without a provider equals no real provider, so managed jobs do not block
  // register_job.
  jobs_.insert_or_assign(std::string(job_id), Entry{{}, {}, std::nullopt, control});
  return control;
}

std::shared_ptr<DownloadControl> ModelDownloadRegistry::find(std::string_view job_id) const {
  std::lock_guard lock(mutex_);
  const auto found = jobs_.find(job_id);
  return found == jobs_.end() ? nullptr : found->second.control;
}

void ModelDownloadRegistry::remove(std::string_view job_id, const std::shared_ptr<DownloadControl>& control) {
  std::lock_guard lock(mutex_);
  const auto found = jobs_.find(job_id);
  // Comparing controls keeps a finishing job from erasing a newer entry registered under the same
  // id.
  if (found != jobs_.end() && found->second.control == control) jobs_.erase(found);
}

std::size_t ModelDownloadRegistry::size() const {
  std::lock_guard lock(mutex_);
  return jobs_.size();
}

std::shared_ptr<ModelDownloadRegistry> download_registry(const ipc::AppHandle& app) {
  if (auto registry = app.state<ModelDownloadRegistry>()) return registry;
  app.manage(std::make_shared<ModelDownloadRegistry>());  // a concurrent first use keeps the winner
  // Reads the state again because another thread's registry may have been kept instead of the one
  // made here.
  return app.state<ModelDownloadRegistry>();
}

namespace {
Result<std::shared_ptr<DownloadControl>> active(ModelDownloadRegistry& registry, std::string_view job_id) {
  auto control = registry.find(job_id);
  if (!control) return fail(fmt::format("No active download for job {}", job_id));
  return control;
}
}  // namespace

Status pause_model_download(ModelDownloadRegistry& registry, std::string_view job_id) {
  VF_TRY(auto control, active(registry, job_id));
  control->pause();
  return {};
}

Status resume_model_download(ModelDownloadRegistry& registry, std::string_view job_id) {
  VF_TRY(auto control, active(registry, job_id));
  control->resume();
  return {};
}

void cancel_model_download(ModelDownloadRegistry& registry, std::string_view job_id) {
  // An unknown job is silently ignored here, while pause and resume report an error.
  if (auto control = registry.find(job_id)) control->cancel();
}

void GgufReporter::operator()(std::uint64_t on_disk) const {
  ModelDownloadProgress p;
  p.jobId = job_id;
  p.bytes = on_disk;
  // A known size of 0 is reported as the total but gives no fraction, which avoids dividing by
  // zero.
  if (size && *size > 0) {
    p.pct = std::min(0.99, static_cast<double>(on_disk) / static_cast<double>(*size));
    p.totalBytes = *size;
  } else if (size) {
    p.totalBytes = *size;
  }
  p.currentFile = current_file;
  p.message = "Downloading model";
  emit_model_download_progress(app, p);
}

// Prefers bytes: 400 done plus 100 on disk of 1000 gives 0.5. Without a total it counts files: 1
// of 4 done and the current one half fetched gives 1.5 / 4 = 0.375. With neither, there is no
// fraction.
std::optional<double> SnapshotTracker::pct(std::uint64_t on_disk) const {
  double ratio = 0;
  if (total && *total > 0) {
    ratio = static_cast<double>(done_bytes + on_disk) / static_cast<double>(*total);
  } else if (file_count > 0) {
    double f = 0;
    if (current_size && *current_size > 0) f = static_cast<double>(on_disk) / static_cast<double>(*current_size);
    ratio = (static_cast<double>(done_files) + f) / static_cast<double>(file_count);
  } else {
    return std::nullopt;
  }
  return std::min(0.99, ratio);
}

}  // namespace vf::model_downloads
