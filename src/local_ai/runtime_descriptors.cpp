/*
 * Builds the fixed descriptions of the three local runtimes and reads model names out of parsed
 * JSON listings. A descriptor is assembled from the runtime kind with the base URL and path
 * helpers at the time of the call, so no state is kept between calls. The two listing readers
 * share one tolerant extractor and differ only in the member and key they ask for. Start-up,
 * status and service control take ids, URLs and folders from here.
 */
#include "local_ai/runtime_descriptors.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/fs.hpp"
#include "core/text.hpp"
#include "local_ai/internal/runtime_config.hpp"

namespace vf::local_ai {
namespace {

// A listing of the wrong shape gives an empty list, not an error, and an unusable element is
// skipped without losing the others. With "data" and "id",
// {"data":[{"id":"b"},{"id":7},{"id":"a"}]} gives "a", "b".
std::vector<std::string> collect_texts(const Json& listing, const char* member, const char* key) {
  std::vector<std::string> out;
  if (!listing.is_object()) return out;
  const auto it = listing.find(member);
  if (it == listing.end() || !it->is_array()) return out;
  for (const auto& element : *it) {
    if (!element.is_object()) continue;
    const auto value = element.find(key);
    if (value != element.end() && value->is_string()) out.push_back(value->get<std::string>());
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::string path_text(const std::filesystem::path& p) { return fs::path_to_string_lossy(p); }

}  // namespace

std::string_view provider_type_text(LocalAIProviderType kind) { return json::enum_text(kind); }

std::string_view provider_display_name(LocalAIProviderType kind) {
  switch (kind) {
    case LocalAIProviderType::Ollama: return "Ollama";
    case LocalAIProviderType::Mlx: return "MLX";
    case LocalAIProviderType::LlamaCpp: return "LLaMA.cpp";
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer.
  return "Ollama";
}

std::string_view provider_log_name(LocalAIProviderType kind) {
  switch (kind) {
    case LocalAIProviderType::Ollama: return "Ollama";
    case LocalAIProviderType::Mlx: return "Mlx";
    case LocalAIProviderType::LlamaCpp: return "LlamaCpp";
  }
  return "Ollama";
}

// The id is more than a label: start-up looks up the saved row in managed_services by it, and
// parse_managed_local_ai_id matches against it, so a changed id no longer finds rows saved under
// the old one.
ManagedLocalAIService managed_local_ai_descriptors(LocalAIProviderType kind) {
  ManagedLocalAIService s;
  s.kind = "local_ai";
  s.provider_type = kind;
  s.engine = std::string(provider_type_text(kind));
  s.version = std::nullopt;
  s.autostart = true;
  const auto app_data = paths::app_data_dir_checked();
  switch (kind) {
    case LocalAIProviderType::Ollama:
      s.id = "local-ai-ollama";
      s.name = "Local AI - Ollama";
      s.base_url = ollama_base_url();
      // Ollama is checked through its model listing, the other two through a /health route.
      s.health_url = s.base_url + "/api/tags";
      s.process_name = "ollama";
      s.install_path = path_text(app_data / "local-ai");
      s.data_path = path_text(paths::local_ai_models_dir());
      break;
    case LocalAIProviderType::Mlx:
      s.id = "local-ai-mlx";
      s.name = "Local AI - MLX";
      s.base_url = mlx_base_url();
      s.health_url = s.base_url + "/health";
      s.process_name = "veldra-mlx-studio";
      s.install_path = path_text(paths::local_ai_mlx_dir());
      s.data_path = path_text(app_data / "models-mlx");
      break;
    case LocalAIProviderType::LlamaCpp:
      s.id = "local-ai-llamacpp";
      s.name = "Local AI - LLaMA.cpp";
      s.base_url = llamacpp_base_url();
      s.health_url = s.base_url + "/health";
      s.process_name = "veldra-orlix-ai-cpp";
      s.install_path = path_text(paths::local_ai_llamacpp_dir());
      s.data_path = path_text(app_data / "models-llamacpp");
      break;
  }
  return s;
}

DetectedLocalAIService new_detected_service(std::string name, DetectedProviderType type, std::string endpoint,
                                            std::vector<std::string> models) {
  // Running is fixed to true because detection builds a record only after the endpoint has
  // answered a model listing.
  return DetectedLocalAIService{std::move(name), type, true, std::move(endpoint), std::move(models)};
}

std::vector<std::string> ollama_model_names(const Json& listing) { return collect_texts(listing, "models", "name"); }
std::vector<std::string> openai_model_ids(const Json& listing) { return collect_texts(listing, "data", "id"); }

std::optional<std::string> read_env_trimmed(const char* name) {
  const char* raw = std::getenv(name);
  // The null test must come first: building a string view from a null pointer is undefined.
  if (raw == nullptr || !text::is_valid_utf8(raw)) return std::nullopt;
  return text::trimmed_or_none(std::string_view(raw));
}

std::string serialize_managed_local_ai_service(const ManagedLocalAIService& service) { return json::to_text(service); }
std::string serialize_local_ai_hardware(const LocalAIHardware& hardware) { return json::to_text(hardware); }

}  // namespace vf::local_ai
