// The user's tuning of the managed Ollama server, kept in <app data>/local-ai/runtime-settings.json,
// and the environment it becomes when the server is launched.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/json/codec.hpp"
#include "core/result.hpp"

namespace vf::ipc {
class CommandTable;
}

namespace vf::local_ai {

struct OllamaRuntimeSettings {
  std::optional<std::uint32_t> context_length;
  std::optional<bool> flash_attention;
  std::optional<std::string> kv_cache_type;
  std::optional<std::string> keep_alive;
  std::optional<std::uint32_t> max_loaded_models;
  std::optional<std::uint32_t> num_parallel;

  bool operator==(const OllamaRuntimeSettings&) const = default;
};
VF_JSON_RECORD(OllamaRuntimeSettings, VF_DEFAULT(context_length), VF_DEFAULT(flash_attention),
               VF_DEFAULT(kv_cache_type), VF_DEFAULT(keep_alive), VF_DEFAULT(max_loaded_models),
               VF_DEFAULT(num_parallel));

// Compact JSON with all six keys in field order, null for an absent member.
std::string ollama_runtime_settings_json(const OllamaRuntimeSettings& settings);
// The same object as a JSON value (embedded in the Ollama service status).
json::Json serialize_ollama_runtime_settings(const OllamaRuntimeSettings& settings);

// The values a save keeps: cache types f16/q8_0/q4_0 (trimmed), a non-blank keep-alive (trimmed),
// a context length of at least 256, model and request counts of at least 1.
OllamaRuntimeSettings normalize_ollama_runtime_settings(OllamaRuntimeSettings settings);

// The stored record as written; the default record when the file is missing or unreadable.
OllamaRuntimeSettings load_ollama_runtime_settings();
// Normalises, then replaces the file through a temporary file (a failed save keeps the old one).
// Error: "Failed to save Local AI settings: {cause}".
Result<OllamaRuntimeSettings> save_ollama_runtime_settings(OllamaRuntimeSettings settings);

// The variables the managed Ollama server is started with, in launch order.
std::vector<std::pair<std::string, std::string>> ollama_runtime_env(const OllamaRuntimeSettings& settings);

// get_local_ai_runtime_settings, set_local_ai_runtime_settings.
void register_runtime_settings_commands(ipc::CommandTable& table);

}  // namespace vf::local_ai
