// The vocabulary of the managed local AI runtimes: the runtime kinds, the static descriptor of each
// runtime, the records through which detection and status reach the front-end, and the readers
// that turn a server's model listing into model names.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json/codec.hpp"
#include "paths/paths.hpp"
#include "records/managed_service.hpp"

namespace vf::paths {
VF_JSON_ENUM(LocalAiRuntimeKind, {LocalAiRuntimeKind::Ollama, "ollama"}, {LocalAiRuntimeKind::Mlx, "mlx"},
             {LocalAiRuntimeKind::LlamaCpp, "llamacpp"});
}  // namespace vf::paths

namespace vf::local_ai {

using json::Json;
using LocalAIProviderType = paths::LocalAiRuntimeKind;

// Every runtime kind, in the order lists of runtimes follow.
inline constexpr LocalAIProviderType kAllRuntimeKinds[] = {LocalAIProviderType::Ollama, LocalAIProviderType::Mlx,
                                                           LocalAIProviderType::LlamaCpp};
// The runtime the application manages by default.
inline constexpr LocalAIProviderType kDefaultRuntimeKind = LocalAIProviderType::LlamaCpp;

// "ollama", "mlx", "llamacpp".
std::string_view provider_type_text(LocalAIProviderType kind);
// "Ollama", "MLX", "LLaMA.cpp": the name in user messages.
std::string_view provider_display_name(LocalAIProviderType kind);
// "Ollama", "Mlx", "LlamaCpp": the name in log lines.
std::string_view provider_log_name(LocalAIProviderType kind);

struct ManagedLocalAIService {
  std::string id;
  std::string kind;
  std::string name;
  LocalAIProviderType provider_type = LocalAIProviderType::Ollama;
  std::string engine;
  std::string base_url;
  std::string health_url;
  std::string process_name;
  std::string install_path;
  std::string data_path;
  std::optional<std::string> version;
  bool autostart = true;
};
VF_JSON_RECORD(ManagedLocalAIService, VF_FIELD(id), VF_FIELD(kind), VF_FIELD(name), VF_FIELD(provider_type),
               VF_FIELD(engine), VF_FIELD(base_url), VF_FIELD(health_url), VF_FIELD(process_name),
               VF_FIELD(install_path), VF_FIELD(data_path), VF_OPTIONAL(version), VF_FIELD(autostart));

// The descriptor of one runtime, built afresh (paths are computed at each call).
ManagedLocalAIService managed_local_ai_descriptors(LocalAIProviderType kind);

struct LocalAIHardware {
  std::string os;
  std::string arch;
  std::optional<std::string> cpu_name;
  std::optional<std::uint64_t> cpu_cores;
  std::optional<double> memory_gb;
  std::vector<std::string> gpu_names;
};
VF_JSON_RECORD(LocalAIHardware, VF_FIELD(os), VF_FIELD(arch), VF_OPTIONAL(cpu_name), VF_OPTIONAL(cpu_cores),
               VF_OPTIONAL(memory_gb), VF_FIELD(gpu_names));

enum class DetectedProviderType { Ollama, Mlx, OpenAI };
VF_JSON_ENUM(DetectedProviderType, {DetectedProviderType::Ollama, "ollama"}, {DetectedProviderType::Mlx, "mlx"},
             {DetectedProviderType::OpenAI, "openai"});

struct DetectedLocalAIService {
  std::string name;
  DetectedProviderType provider_type = DetectedProviderType::Ollama;
  bool running = true;
  std::string endpoint;
  std::vector<std::string> models;
};
VF_JSON_RECORD(DetectedLocalAIService, VF_FIELD(name), VF_FIELD(provider_type), VF_FIELD(running), VF_FIELD(endpoint),
               VF_FIELD(models));

DetectedLocalAIService new_detected_service(std::string name, DetectedProviderType type, std::string endpoint,
                                            std::vector<std::string> models);

struct LocalAIStatus {
  std::vector<DetectedLocalAIService> services;
  bool has_binary = false;
  LocalAIProviderType default_provider_type = kDefaultRuntimeKind;
  LocalAIHardware hardware;
  ManagedLocalAIService managed_service;
};
VF_JSON_RECORD(LocalAIStatus, VF_FIELD(services), VF_FIELD(has_binary), VF_FIELD(default_provider_type),
               VF_FIELD(hardware), VF_FIELD(managed_service));

// The managed services list's record (declared in `records`), as a local AI runtime fills it.
using records::ManagedServiceCapabilities;
using records::ManagedServiceConsumerScope;
using records::ManagedServiceDesiredState;
using records::ManagedServiceHealthState;
using records::ManagedServiceInstallState;
using records::ManagedServiceRecord;
using records::ManagedServiceRuntimeMode;
using records::ManagedServiceRuntimeState;

// Model names of an Ollama listing (member "models", each element's text "name"), sorted by bytes,
// duplicates kept; empty when the member is missing or not an array.
std::vector<std::string> ollama_model_names(const Json& listing);
// Model ids of an OpenAI-compatible listing (member "data", each element's text "id"), likewise.
std::vector<std::string> openai_model_ids(const Json& listing);

// The trimmed value of an environment variable; nullopt when unset, not UTF-8 or blank.
std::optional<std::string> read_env_trimmed(const char* name);

std::string serialize_managed_local_ai_service(const ManagedLocalAIService& service);
std::string serialize_local_ai_hardware(const LocalAIHardware& hardware);

}  // namespace vf::local_ai
