// The managed llama.cpp server ("Local AI"): one process on loopback serving every catalogue model
// through a models preset file. Start writes the preset and starts (or refreshes) the server and
// waits until it answers; stop kills the managed processes and waits until the port falls silent.
#pragma once

#include <filesystem>

#include "core/async/runtime.hpp"
#include "core/result.hpp"

namespace vf::local_ai {

// <llama-cpp dir>/models-preset.ini
std::filesystem::path llamacpp_preset_path();

// True when the server's OpenAI-compatible model listing answers and decodes.
async::Task<bool> llamacpp_reachable();

async::Task<Status> start_llamacpp_service();
async::Task<Status> stop_llamacpp_service();
// The managed processes of the server executable, killed with their descendants.
async::Task<Status> stop_llamacpp_processes();
// True once the probe fails within the shutdown wait; false when the server still answers.
async::Task<bool> wait_for_llamacpp_shutdown();

// Writes the preset for every catalogue model below `models_dir`. A model whose id holds a bracket
// or a control character cannot be a section name and is left out with a warning.
// Errors: "Download a model before starting local AI.", "Failed to create preset directory: {}",
// "Failed to write model preset: {}".
Status write_models_preset(const std::filesystem::path& models_dir, const std::filesystem::path& preset_path);

}  // namespace vf::local_ai
