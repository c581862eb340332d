// The managed Ollama server: reachability probe, start with the saved runtime settings as its
// environment, and stop. A server on the port that no managed process runs is foreign and left alone.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "core/async/runtime.hpp"
#include "core/process/process.hpp"
#include "core/result.hpp"
#include "local_ai/runtime_descriptors.hpp"

namespace vf::local_ai {

// True when GET /api/tags receives any HTTP answer within the probe limit, whatever its status.
async::Task<bool> ollama_reachable();

async::Task<Status> start_ollama_service();
async::Task<Status> stop_ollama_service();

// Whether the application runs inside a Flatpak sandbox (FLATPAK_ID set, else /.flatpak-info).
bool running_in_flatpak();

// The launch command of the managed server: directly, or through `flatpak-spawn --host` with the
// variables passed as "--env=NAME=VALUE" arguments.
process::Command ollama_launch_command(const std::filesystem::path& executable,
                                       const std::vector<std::pair<std::string, std::string>>& env, bool sandboxed);

// Result of removing a local model (the model-removal command).
struct LocalAIModelRemovalResult {
  LocalAIProviderType provider_type = LocalAIProviderType::Ollama;
  std::string model;
  bool removed = false;
  std::string message;
  LocalAIStatus status;
};
VF_JSON_RECORD(LocalAIModelRemovalResult, VF_FIELD(provider_type), VF_FIELD(model), VF_FIELD(removed),
               VF_FIELD(message), VF_FIELD(status));

}  // namespace vf::local_ai
