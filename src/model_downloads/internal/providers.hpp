// The provider downloads of a job: the Ollama pull, the GGUF model file and the MLX snapshot. Each
// blocks its thread (run it on the blocking pool), sends running reports under the job id and
// returns the outcome; the job's final event is the caller's.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "ipc/call.hpp"
#include "model_downloads/internal/control.hpp"
#include "model_downloads/internal/jobs.hpp"

namespace vf::model_downloads {

// POST {base}/api/pull {"name": model, "stream": true}; one running event per status line. A pause
// or cancel ends the pull at once (paused / canceled). It completes only after a "success" status;
// a reply that ends without one fails. Failures: "Pull request failed: …", "Ollama error <status>:
// <body>", "Stream error: …", or the server's own "error" text.
DownloadOutcome pull_ollama_model(const ipc::AppHandle& app, std::string_view job_id, std::string_view base_url,
                                  std::string_view model, DownloadControl& control);

// One GGUF file of a hub repository into models-llamacpp/<owner>/<repo>/<path>, through its part
// file, resumed with Range; "Already downloaded" / "Model ready" reports with pct 1.
DownloadOutcome download_gguf_model(const ipc::AppHandle& app, std::string_view job_id, std::string_view model_id,
                                    DownloadControl& control);
// The same into `models_dir` (tests and callers that keep models elsewhere).
DownloadOutcome download_gguf_model_into(const ipc::AppHandle& app, std::string_view job_id, std::string_view model_id,
                                         DownloadControl& control, const std::filesystem::path& models_dir);

// MLX runs on Apple Silicon only: elsewhere this fails with
// "MLX model management is only supported on Apple Silicon" and fetches nothing.
DownloadOutcome download_mlx_snapshot(const ipc::AppHandle& app, std::string_view job_id, std::string_view model_id,
                                      DownloadControl& control);

// Runs the job's provider download, sends its one final event and removes the job from the
// registry (only while the entry still holds `control`). Blocking.
void run_model_download(const ipc::AppHandle& app, ModelDownloadRegistry& registry, const StartDownloadInput& input,
                        const std::shared_ptr<DownloadControl>& control);

}  // namespace vf::model_downloads
