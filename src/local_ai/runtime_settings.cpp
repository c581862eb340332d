/*
 * Keeps the user's Ollama settings in one JSON file under the application data folder and turns
 * them into environment variables for the server. Saving normalizes the values, creates the folder
 * and writes the file; loading falls back to defaults when the file can't be used. The two
 * registered commands wrap this load and save. No copy is held in memory, so a load reads the file
 * again.
 */
#include "local_ai/internal/runtime_settings.hpp"

#include <filesystem>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "ipc/table.hpp"
#include "paths/paths.hpp"

namespace vf::local_ai {
namespace {

std::filesystem::path settings_path() { return paths::app_data_dir_checked() / "local-ai" / "runtime-settings.json"; }

}  // namespace

std::string ollama_runtime_settings_json(const OllamaRuntimeSettings& settings) { return json::to_text(settings); }

json::Json serialize_ollama_runtime_settings(const OllamaRuntimeSettings& settings) { return json::to_json(settings); }

// Drops values outside the accepted set instead of rejecting the whole record, so one bad field
// doesn't block a save. A context length of 255 is cleared and 256 is kept; " q8_0 " is stored as
// "q8_0", while "q5" is cleared.
OllamaRuntimeSettings normalize_ollama_runtime_settings(OllamaRuntimeSettings s) {
  if (s.kv_cache_type) {
    std::string trimmed(text::trim(*s.kv_cache_type));
    if (trimmed == "f16" || trimmed == "q8_0" || trimmed == "q4_0") s.kv_cache_type = std::move(trimmed);
    else s.kv_cache_type.reset();
  }
  if (s.keep_alive) s.keep_alive = text::trimmed_or_none(*s.keep_alive);
  if (s.context_length && *s.context_length < 256) s.context_length.reset();
  // Comparing an empty optional with 0u is false, so an unset limit simply stays unset.
  if (s.max_loaded_models == 0u) s.max_loaded_models.reset();
  if (s.num_parallel == 0u) s.num_parallel.reset();
  return s;
}

// A missing file, invalid UTF-8 and JSON that doesn't parse all end in default settings, so
// callers have no error to handle.
OllamaRuntimeSettings load_ollama_runtime_settings() {
  auto content = fs::read_file(settings_path());
  if (!content || !text::is_valid_utf8(*content)) return {};
  auto parsed = json::from_text<OllamaRuntimeSettings>(*content);
  if (!parsed) return {};
  return std::move(*parsed);
}

// Returns the normalized record, which can differ from the one passed in. The folder is created
// before the write, and a failure of either step is reported with the same prefix.
Result<OllamaRuntimeSettings> save_ollama_runtime_settings(OllamaRuntimeSettings settings) {
  settings = normalize_ollama_runtime_settings(std::move(settings));
  const auto path = settings_path();
  if (auto made = fs::create_dirs(path.parent_path()); !made) {
    return std::unexpected("Failed to save Local AI settings: " + made.error());
  }
  if (auto written = fs::atomic_write(path, json::to_text_pretty(settings)); !written) {
    return std::unexpected("Failed to save Local AI settings: " + written.error());
  }
  return settings;
}

std::vector<std::pair<std::string, std::string>> ollama_runtime_env(const OllamaRuntimeSettings& s) {
  std::vector<std::pair<std::string, std::string>> env;
  // This variable is set on every call: only an explicit false gives "0". The variables below are
  // left out when their setting is unset, which leaves the choice to the server.
  env.emplace_back("OLLAMA_FLASH_ATTENTION", s.flash_attention == false ? "0" : "1");
  if (s.context_length) env.emplace_back("OLLAMA_CONTEXT_LENGTH", std::to_string(*s.context_length));
  if (s.kv_cache_type) env.emplace_back("OLLAMA_KV_CACHE_TYPE", *s.kv_cache_type);
  if (s.keep_alive) env.emplace_back("OLLAMA_KEEP_ALIVE", *s.keep_alive);
  if (s.max_loaded_models) env.emplace_back("OLLAMA_MAX_LOADED_MODELS", std::to_string(*s.max_loaded_models));
  if (s.num_parallel) env.emplace_back("OLLAMA_NUM_PARALLEL", std::to_string(*s.num_parallel));
  return env;
}

void register_runtime_settings_commands(ipc::CommandTable& table) {
  table.calling_thread("get_local_ai_runtime_settings", [](ipc::Args&) -> Result<ipc::Answer> {
    return ipc::Answer::raw(ollama_runtime_settings_json(load_ollama_runtime_settings()));
  });
  table.calling_thread("set_local_ai_runtime_settings", [](ipc::Args& a) -> Result<ipc::Answer> {
    VF_TRY(auto settings, a.arg<OllamaRuntimeSettings>("settings"));
    VF_TRY(auto stored, save_ollama_runtime_settings(std::move(settings)));
    // Answers with what was stored, so the caller sees which values normalization dropped.
    return ipc::Answer::raw(ollama_runtime_settings_json(stored));
  });
}

}  // namespace vf::local_ai
