// MLX models: whole hub repositories in the hub's cache layout under <app data>/models-mlx. MLX
// runs on Apple Silicon only; elsewhere the download fails at once and touches nothing.
#pragma once

#include <filesystem>
#include <string_view>

#include "ipc/call.hpp"
#include "model_downloads/internal/control.hpp"
#include "model_downloads/internal/jobs.hpp"

namespace vf::model_downloads {

#if defined(__APPLE__) && defined(__aarch64__)
inline constexpr bool kMlxSupported = true;
#else
inline constexpr bool kMlxSupported = false;
#endif

std::filesystem::path mlx_models_root();

// The download itself, without the platform gate: model files of the current commit into
// snapshots/<commit>, then refs/main. Running events carry no message; no final event.
DownloadOutcome download_mlx_snapshot_into(const ipc::AppHandle& app, std::string_view job_id,
                                           std::string_view model_id, DownloadControl& control,
                                           const std::filesystem::path& root);

}  // namespace vf::model_downloads
