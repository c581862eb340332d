// Model download jobs: the start input, the `model-download:progress` record, the registry of
// running jobs with their control records, and the progress reporters of the file transfers.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "core/json/codec.hpp"
#include "core/result.hpp"
#include "ipc/call.hpp"
#include "ipc/event_names.hpp"
#include "model_downloads/internal/control.hpp"

namespace vf::model_downloads {

inline constexpr std::string_view kModelDownloadProgressEvent = ipc::events::kModelDownloadProgress;

enum class DownloadProvider { ollama, mlx, llamacpp };
VF_JSON_ENUM(DownloadProvider, {DownloadProvider::ollama, "ollama"}, {DownloadProvider::mlx, "mlx"},
             {DownloadProvider::llamacpp, "llamacpp"});

struct StartDownloadInput {
  std::string jobId;
  DownloadProvider providerType = DownloadProvider::llamacpp;
  std::string baseUrl;
  std::string modelId;
};
VF_JSON_RECORD(StartDownloadInput, VF_FIELD(jobId), VF_FIELD(providerType), VF_FIELD(baseUrl), VF_FIELD(modelId));

enum class ModelDownloadStatus { running, paused, completed, failed, canceled };
VF_JSON_ENUM(ModelDownloadStatus, {ModelDownloadStatus::running, "running"}, {ModelDownloadStatus::paused, "paused"},
             {ModelDownloadStatus::completed, "completed"}, {ModelDownloadStatus::failed, "failed"},
             {ModelDownloadStatus::canceled, "canceled"});

// The event payload; keys without a value are left out.
struct ModelDownloadProgress {
  std::string jobId;
  ModelDownloadStatus status = ModelDownloadStatus::running;
  std::optional<double> pct;
  std::optional<std::uint64_t> bytes;
  std::optional<std::uint64_t> totalBytes;
  std::optional<std::string> currentFile;
  std::optional<std::string> message;
  std::optional<std::string> error;
};
VF_JSON_RECORD(ModelDownloadProgress, VF_FIELD(jobId), VF_FIELD(status), VF_OPTIONAL(pct).skip_if_absent(),
               VF_OPTIONAL(bytes).skip_if_absent(), VF_OPTIONAL(totalBytes).skip_if_absent(),
               VF_OPTIONAL(currentFile).skip_if_absent(), VF_OPTIONAL(message).skip_if_absent(),
               VF_OPTIONAL(error).skip_if_absent());

// Sends one `model-download:progress` event; a failure to send is ignored.
void emit_model_download_progress(const ipc::AppHandle& app, const ModelDownloadProgress& progress);

// What a provider download ends with.
struct DownloadCompleted {};
struct DownloadPaused {};
struct DownloadCanceledOutcome {};
struct DownloadFailedOutcome {
  std::string text;
};
using DownloadOutcome = std::variant<DownloadCompleted, DownloadPaused, DownloadCanceledOutcome, DownloadFailedOutcome>;

// (baseKey, modelKey, provider): the base URL trimmed without trailing "/", and the model id
// normalised per provider (Ollama: trimmed only; MLX: "owner/repo" when it parses as a hub id;
// llama.cpp: "owner/repo[/file]" when it parses as a hub file reference; otherwise trimmed without
// trailing "/").
std::tuple<std::string, std::string, DownloadProvider> download_job_identity(const StartDownloadInput& input,
                                                                             std::string_view hub_host);

// The running jobs by job id, each with its control record. Held for one lookup, insert or
// removal at a time; flags are never changed under the lock.
class ModelDownloadRegistry {
 public:
  // Registers the job (an entry under the same job id is replaced) and returns its fresh control,
  // or fails with "<model> is already downloading for this provider. …" when a job with the same
  // provider, base key and model key is registered.
  Result<std::shared_ptr<DownloadControl>> register_job(const StartDownloadInput& input, std::string_view hub_host);
  // Registers a job that has no provider identity (a managed local model, kept to one download per
  // repository by its own claim) under its job id, so the pause, resume and cancel commands reach it.
  std::shared_ptr<DownloadControl> register_managed_job(std::string_view job_id);
  std::shared_ptr<DownloadControl> find(std::string_view job_id) const;
  // Removes the job's entry only while it still holds `control` (a replaced entry is left alone).
  void remove(std::string_view job_id, const std::shared_ptr<DownloadControl>& control);
  std::size_t size() const;

 private:
  struct Entry {
    std::string base_key;
    std::string model_key;
    std::optional<DownloadProvider> provider;  // none for a managed local model
    std::shared_ptr<DownloadControl> control;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry, std::less<>> jobs_;
};

// The application's registry, made on first use.
std::shared_ptr<ModelDownloadRegistry> download_registry(const ipc::AppHandle& app);

// The pause, resume and cancel commands: pause and resume of an unknown job fail with
// "No active download for job <id>"; cancel of one succeeds.
Status pause_model_download(ModelDownloadRegistry& registry, std::string_view job_id);
Status resume_model_download(ModelDownloadRegistry& registry, std::string_view job_id);
void cancel_model_download(ModelDownloadRegistry& registry, std::string_view job_id);

// Running reports of the file transfers (one event per call, pct capped at 0.99).
struct GgufReporter {
  ipc::AppHandle app;
  std::string job_id;
  std::string current_file;
  std::optional<std::uint64_t> size;
  void operator()(std::uint64_t on_disk) const;
};

// Counts of a multi-file download: the total of all files (when every size is known), the bytes
// and number of files finished, the number of files and the current file's size.
struct SnapshotTracker {
  std::optional<std::uint64_t> total;
  std::uint64_t done_bytes = 0;
  std::size_t done_files = 0;
  std::size_t file_count = 0;
  std::optional<std::uint64_t> current_size;
  // Ratio A: bytes / total when the total is known and above 0, else by file count; capped 0.99.
  // Absent only when neither the total nor a file count is known.
  std::optional<double> pct(std::uint64_t on_disk) const;
};

}  // namespace vf::model_downloads
