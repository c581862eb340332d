#include "model_downloads/internal/providers.hpp"

#include "core/assert.hpp"

namespace vf::model_downloads {

void run_model_download(const ipc::AppHandle& app, ModelDownloadRegistry& registry, const StartDownloadInput& input,
                        const std::shared_ptr<DownloadControl>& control) {
  DownloadOutcome outcome;
  try {
    switch (input.providerType) {
      case DownloadProvider::ollama:
        outcome = pull_ollama_model(app, input.jobId, input.baseUrl, input.modelId, *control);
        break;
      case DownloadProvider::mlx: outcome = download_mlx_snapshot(app, input.jobId, input.modelId, *control); break;
      case DownloadProvider::llamacpp: outcome = download_gguf_model(app, input.jobId, input.modelId, *control); break;
    }
  } catch (const std::exception& e) {
    outcome = DownloadFailedOutcome{e.what()};
  }
  ModelDownloadProgress final;
  final.jobId = input.jobId;
  if (std::holds_alternative<DownloadCompleted>(outcome)) {
    final.status = ModelDownloadStatus::completed;
    final.pct = 1.0;
  } else if (std::holds_alternative<DownloadPaused>(outcome)) {
    final.status = ModelDownloadStatus::paused;
  } else if (std::holds_alternative<DownloadCanceledOutcome>(outcome)) {
    VF_ASSERT(control->is_canceled(), "a transfer ends canceled only on the job's cancel");
    final.status = ModelDownloadStatus::canceled;
  } else {
    final.status = ModelDownloadStatus::failed;
    final.error = std::get<DownloadFailedOutcome>(outcome).text;
  }
  // Out of the registry before the final event: a listener that starts the same model again, or
  // pauses this job, as soon as it hears the outcome must find the job ended.
  registry.remove(input.jobId, control);
  emit_model_download_progress(app, final);
}

}  // namespace vf::model_downloads
