// Read-only calls to local AI servers on loopback: Ollama's model listing and JSON queries, and
// the OpenAI-compatible model listing. One GET each, a fresh connection, a short total limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/async/runtime.hpp"
#include "core/result.hpp"

namespace vf::local_ai {

inline constexpr std::string_view kOllamaBaseUrl = "http://127.0.0.1:11434";

// White space trimmed at both ends, then every trailing "/" removed.
std::string trim_trailing_slashes(std::string_view text);

// GET `base` + `path` (the fixed Ollama address unless a test gives another); the body as JSON
// whatever the status, or nothing on any failure. Logs nothing.
async::Task<std::optional<nlohmann::json>> get_ollama_json(std::string path,
                                                           std::string base = std::string(kOllamaBaseUrl),
                                                           std::chrono::milliseconds limit = std::chrono::seconds(2));

// GET base + "/api/tags": the model names, or a message ("Cannot connect to Ollama at {}. Make sure
// Ollama is running (ollama serve).", "Request to Ollama at {} failed: {}", "Ollama error {}: {}",
// "Failed to decode Ollama response from {}: {}"). Writes its INFO and WARN lines to the local AI log.
async::Task<Result<std::vector<std::string>>> fetch_ollama_models(
    std::string base_url, std::chrono::milliseconds limit = std::chrono::seconds(3));

// GET base + "/v1/models" with `label` naming the server in every message and log line.
async::Task<Result<std::vector<std::string>>> fetch_openai_compatible_models(
    std::string base_url, std::string label, std::chrono::milliseconds limit = std::chrono::seconds(5));

}  // namespace vf::local_ai
